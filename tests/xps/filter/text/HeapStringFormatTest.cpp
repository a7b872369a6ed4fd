#include "xps/filter/text/FormatNumber.h"
#include "xps/filter/text/HeapString.h"

#include "TextTestSupport.h"
#include "platform/com/Bstr.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

struct FormatCase {
    const char* name;
    std::function<std::size_t(HeapString&)> format;
    const char16_t* expected;
};
XPSWM_CASE_NAMES(FormatCase)

class AssignFormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AssignFormatTable, WritesWhatPrintfWould)
{
    const FormatCase& c = GetParam();
    HeapString s;
    s.Assign(u"previous content that is longer than any result");
    const std::size_t n = c.format(s);
    EXPECT_EQ(Text(s), c.expected);
    EXPECT_EQ(n, std::u16string(c.expected).size());
}

#define CASE(expected, ...)                                                                                            \
    FormatCase                                                                                                         \
    {                                                                                                                  \
#__VA_ARGS__, [](HeapString & s) { return s.AssignFormat(__VA_ARGS__); }, expected                             \
    }

INSTANTIATE_TEST_SUITE_P(
    Conversions, AssignFormatTable,
    ::testing::Values(CASE(u"plain", u"plain"), CASE(u"", u""), CASE(u"100%", u"100%%"),
                      CASE(u"<a b=\"x\"/>", u"<a b=\"%s\"/>", u"x"), CASE(u"é→漢", u"%ws", u"é→漢"),
                      CASE(u"(null)", u"%s", static_cast<const char16_t*>(nullptr)), CASE(u"-42 7", u"%d %ld", -42, 7L),
                      CASE(u"-2147483648", u"%d", INT32_MIN), CASE(u"4294967295", u"%u", 0xFFFFFFFFu),
                      CASE(u"4294967295", u"%u", -1), CASE(u"ff FF", u"%x %X", 255, 255u), CASE(u"0A", u"%02X", 10),
                      CASE(u"00AB", u"%.4X", 0xAB), CASE(u"DEADBEEF", u"%X", 0xDEADBEEFu), CASE(u"0x1f", u"%#x", 31),
                      CASE(u"   12", u"%5d", 12), CASE(u"13   |", u"%-5d|", 13), CASE(u"-0012", u"%05d", -12),
                      CASE(u"+3", u"%+d", 3), CASE(u"   007", u"%6.3d", 7), CASE(u"", u"%.0d", 0),
                      CASE(u"12.500000", u"%f", 12.5), CASE(u"-0.250000", u"%.6f", -0.25), CASE(u"2", u"%.0f", 2.5),
                      CASE(u"0.33", u"%.2f", 1.0 / 3), CASE(u"  1.5", u"%5.1f", 1.5), CASE(u"001.5", u"%05.1f", 1.5),
                      CASE(u"1e+20 is 100000000000000000000.0", u"1e+20 is %.1f", 1e20),
                      CASE(u"ab   |", u"%-5s|", u"ab"), CASE(u"  abc", u"%5s", u"abc"), CASE(u"ab", u"%.2s", u"abcdef"),
                      CASE(u"{EB146CCF-0001}", u"{%08X-%04X}", 0xEB146CCFu, 1),
                      CASE(u"/Resources/Watermark_3.dict", u"/Resources/%s_%u.dict", u"Watermark", 3u)),
    CaseName());

#undef CASE

TEST(AssignFormat, LongPrecisionPadsWithZeros)
{
    HeapString s;
    s.AssignFormat(u"%.1100f", 0.5);
    const std::u16string text = Text(s);
    // One digit, the full stop and 1100 decimals make 1102 characters, well past the first block
    // of 128.
    ASSERT_EQ(text.size(), 1102u);
    EXPECT_EQ(text.substr(0, 3), u"0.5");
    EXPECT_EQ(text.find_first_not_of(u'0', 3), std::u16string::npos);
}

TEST(AssignFormat, LargestDoubleIsWrittenInFull)
{
    HeapString s;
    s.AssignFormat(u"%.0f", std::numeric_limits<double>::max());
    // The largest double is about 1.797e308, which takes 309 digits before the decimal point.
    EXPECT_EQ(s.Length(), 309u);
    EXPECT_EQ(std::u16string(s.Data()).substr(0, 6), u"179769");
}

TEST(AssignFormat, ResultLongerThanTheBlockGrowsIt)
{
    HeapString s;
    const std::u16string piece(200, u'p');
    EXPECT_EQ(s.AssignFormat(u"%s|%s", piece.c_str(), piece.c_str()), 401u);
    // The result needs 200 + 1 + 200 characters plus a terminator, 402 in all, so doubling from
    // 128 passes 256 and stops at 512.
    EXPECT_EQ(s.Capacity(), 512u);
}

struct MalformedCase {
    const char* name;
    std::function<void(HeapString&)> format;
};
XPSWM_CASE_NAMES(MalformedCase)

class AssignFormatMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(AssignFormatMalformed, RaisesInvalidArgAndKeepsTheOldContent)
{
    HeapString s;
    s.Assign(u"old");
    EXPECT_EQ(RaisedBy([&] { GetParam().format(s); }), E_INVALIDARG);
    EXPECT_EQ(Text(s), u"old");
}

#define BAD(...)                                                                                                       \
    MalformedCase                                                                                                      \
    {                                                                                                                  \
#__VA_ARGS__, [](HeapString & s) { s.AssignFormat(__VA_ARGS__); }                                              \
    }

INSTANTIATE_TEST_SUITE_P(Table, AssignFormatMalformed,
                         ::testing::Values(BAD(static_cast<const char16_t*>(nullptr)), BAD(u"trailing %"),
                                           BAD(u"%q", 1),
                                           BAD(u"%d"),               // too few arguments
                                           BAD(u"%d %d", 1),         // too few arguments
                                           BAD(u"%s", 5),            // integer for a string
                                           BAD(u"%d", u"text"),      // string for an integer
                                           BAD(u"%f", 3),            // integer for a double
                                           BAD(u"%d", 2.5),          // double for an integer
                                           BAD(u"%wd", 1),           // w only before s
                                           BAD(u"%99999999999d", 1), // width beyond any output
                                           BAD(u"%2147483647d%2147483647d", 1, 2)),
                         CaseName());

#undef BAD

// ---- FormatNumber -------------------------------------------------------------

struct NumberCase {
    const char* name;
    double value;
    const char16_t* expected;
};
XPSWM_CASE_NAMES(NumberCase)

class FormatNumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FormatNumberTable, SixDecimalsAndAFullStop)
{
    Bstr out(u"replaced");
    // The BSTR leaves its wrapper for the call because FormatNumber may put a different one in its
    // place. Attaching the result afterwards gives it an owner again.
    BSTR raw = out.Detach();
    FormatNumber(GetParam().value, &raw);
    out.Attach(raw);
    EXPECT_EQ(std::u16string(out.View()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatNumberTable,
    ::testing::Values(NumberCase{"12 point 5", 12.5, u"12.500000"}, NumberCase{"minus 0 point 25", -0.25, u"-0.250000"},
                      NumberCase{"100", 100, u"100.000000"}, NumberCase{"0", 0, u"0.000000"},
                      NumberCase{"minus 0 point 0", -0.0, u"-0.000000"}, NumberCase{"1e minus 7", 1e-7, u"0.000000"},
                      NumberCase{"0 point 0000006", 0.0000006, u"0.000001"},
                      NumberCase{"793 point 7007874015748", 793.7007874015748, u"793.700787"},
                      NumberCase{"minus 45", -45, u"-45.000000"}, NumberCase{"1122 point 52", 1122.52, u"1122.520000"}),
    CaseName());

TEST(FormatNumber, NullOutIsRefused)
{
    EXPECT_EQ(RaisedBy([] { FormatNumber(1.0, nullptr); }), E_POINTER);
}

TEST(FormatNumber, StartsFromANullBstr)
{
    BSTR out = nullptr;
    FormatNumber(2.25, &out);
    Bstr owned;
    owned.Attach(out);
    EXPECT_EQ(std::u16string(owned.View()), u"2.250000");
}

TEST(FormatNumber, FailureLeavesTheOutAsItWas)
{
    Bstr out(u"kept");
    // Here raw is borrowed and the wrapper keeps ownership, so a FormatNumber that freed the old
    // BSTR before securing the new one would leave the wrapper with a dangling pointer.
    BSTR raw = out.Get();
    {
        RefusingHeap refuse;
        EXPECT_EQ(RaisedBy([&] { FormatNumber(1.0, &raw); }), E_OUTOFMEMORY);
    }
    EXPECT_EQ(raw, out.Get());
    EXPECT_EQ(std::u16string(out.View()), u"kept");
}

} // namespace
