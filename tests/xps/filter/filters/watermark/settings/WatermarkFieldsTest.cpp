/*
 * Table-driven tests for the text side of the watermark: expanding fields in braces, scanning a
 * text for them, cleaning field values and splitting a time stamp. Each table row goes through
 * ExpandFields or CleanFieldValue by way of a parameterised test, and one fixed job record
 * supplies the values. The expansion rows also check that ScanFields agrees with what ExpandFields
 * did to the same text.
 */
#include "xps/filter/filters/watermark/settings/WatermarkFields.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

namespace {

// The values stand in the order user, title, job, date, time, as the first row of the Expand table
// shows.
const JobFieldValues kJob{u"alice", u"Quarterly report", u"42", u"2026-12-18", u"14:02"};

struct ExpandCase {
    const char* name;
    std::u16string text;
    PageFieldValues page;
    std::u16string expanded;
    bool perPage;
};
XPSWM_CASE_NAMES(ExpandCase)

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, ReplacesKnownFieldsOnly)
{
    const ExpandCase& c = GetParam();
    EXPECT_EQ(c.expanded, ExpandFields(c.text, kJob, c.page));
    EXPECT_EQ(c.perPage, ScanFields(c.text).perPage);
    // The flag any must be true exactly when expansion changes the text, not just when a field
    // occurs: "{{user}} {{ }}" holds no field but becomes "{user} { }", so it counts.
    EXPECT_EQ(c.text != c.expanded, ScanFields(c.text).any);
}

// Page values are page, pages, jobpage, so {3, 12, 15} gives "3 of 12, 15 in the job". In
// "{{page}" the doubled brace is taken first, which leaves plain text and perPage false.
INSTANTIATE_TEST_SUITE_P(
    Table, Expand,
    ::testing::Values(ExpandCase{"every job field",
                                 u"{user}|{title}|{job}|{date}|{time}",
                                 {},
                                 u"alice|Quarterly report|42|2026-12-18|14:02",
                                 false},
                      ExpandCase{"page fields",
                                 u"page {page} of {pages}, {jobpage} in the job",
                                 {3, 12, 15},
                                 u"page 3 of 12, 15 in the job",
                                 true},
                      ExpandCase{"no field", u"CONFIDENTIAL", {1, 1, 1}, u"CONFIDENTIAL", false},
                      ExpandCase{"doubled braces are braces", u"{{user}} {{ }}", {}, u"{user} { }", false},
                      ExpandCase{"an unknown field stays", u"{User} {name} {} %p", {}, u"{User} {name} {} %p", false},
                      ExpandCase{"a brace left open stays", u"{user {page", {1, 1, 1}, u"{user {page", false},
                      ExpandCase{"a lone closing brace stays", u"a } b", {}, u"a } b", false},
                      ExpandCase{"a brace before a field", u"{{page}", {7, 9, 7}, u"{page}", false},
                      ExpandCase{"an unknown page count is empty", u"[{pages}]", {2, 0, 2}, u"[]", true},
                      ExpandCase{"lines keep their breaks", u"{user}\n{page}", {4, 4, 4}, u"alice\n4", true}),
    CaseName());

TEST(WatermarkFields, CoverageHoldsEveryPageDigitWithoutBreaks)
{
    // The line break is dropped and each page field becomes all ten digits, while the job's own
    // field expands as usual.
    EXPECT_EQ(u"alicep0123456789/0123456789", FieldCoverage(u"{user}\np{page}/{pages}", kJob));
    EXPECT_EQ(u"{x}", FieldCoverage(u"{x}", kJob));
}

struct CleanCase {
    const char* name;
    std::u16string value;
    std::u16string cleaned;
};
XPSWM_CASE_NAMES(CleanCase)

class Clean : public ::testing::TestWithParam<CleanCase> {};

// Markup characters are the Glyphs element's escape to handle; what could
// change the lines or the order of the rest of the text is taken out here.
TEST_P(Clean, KeepsTextDropsControls) { EXPECT_EQ(GetParam().cleaned, CleanFieldValue(GetParam().value)); }

INSTANTIATE_TEST_SUITE_P(Table, Clean,
                         ::testing::Values(CleanCase{"markup stays text", u"<b>&\"x'", u"<b>&\"x'"},
                                           CleanCase{"line breaks become spaces", u"a\nb\rc\td\u2028e", u"a b c d e"},
                                           CleanCase{"C1 and DEL become spaces", u"a\u0085b\u007Fc", u"a b c"},
                                           CleanCase{"bidi overrides are dropped",
                                                     u"\u202Eevil\u202C \u2067x\u2069\u200F", u"evil x"},
                                           CleanCase{"right-to-left letters stay", u"\u05E9\u05DC\u05D5\u05DD",
                                                     u"\u05E9\u05DC\u05D5\u05DD"}),
                         CaseName());

TEST(WatermarkFields, TimeStampsSplitIntoDateAndMinutes)
{
    JobFieldValues v;
    EXPECT_TRUE(SplitFieldTime(u"2026-12-18T14:02:59", &v));
    EXPECT_EQ(u"2026-12-18", v.date);
    EXPECT_EQ(u"14:02", v.time);
    for (const char16_t* bad : {u"", u"2026-12-18", u"2026-12-18 14:02", u"26-12-18T14:02", u"2026-12-18T14:02:5x"}) {
        // A fresh record for each malformed stamp lets the empty date show that a refused stamp
        // leaves no date behind.
        JobFieldValues untouched;
        EXPECT_FALSE(SplitFieldTime(bad, &untouched));
        EXPECT_TRUE(untouched.date.empty());
    }
    JobFieldValues now;
    SetFieldTimeNow(&now);
    // The clock's values vary, so only their form is checked, by joining them with "T" and
    // splitting them again.
    EXPECT_TRUE(SplitFieldTime(now.date + u"T" + now.time, &v)) << "the clock's fields have the stated form";
}

} // namespace
