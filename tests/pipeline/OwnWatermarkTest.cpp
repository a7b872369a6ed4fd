// Taking this filter's earlier page element off page markup: only the exact
// element it writes, pointing to one of its own dictionaries, is cut.
#include "pipeline/JobAdjustments.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pipeline {
namespace {

// Wraps each body from the case table in a fixed page head and tail, hands the whole to
// StripOwnWatermarkMarkup with a predicate that knows one dictionary key, and compares what comes
// back. Stamp builds the element that is to be cut; a different source or fill turns it into a
// near miss that has to stay.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?><FixedPage xmlns=\"x\" Width=\"10\" Height=\"10\">"
                          "<Path Data=\"M 0,0 L 1,1\" Fill=\"#FF000000\"/>";
const std::string kTail = "</FixedPage>";

std::string Stamp(const std::string& source, const std::string& fill = "{StaticResource QXdmWatermarkKey}")
{
    return "<Canvas><Canvas.Resources><ResourceDictionary Source=\"" + source +
           "\"/></Canvas.Resources><Path Data=\"M 0,0 L 0,10 10,10 10,0 z\" Fill=\"" + fill + "\"/></Canvas>";
}

struct StripCase {
    const char* name;
    std::string body;               // between kHead and kTail
    // An empty string and nullopt are different results here: "" means the whole body was cut and
    // the bare page is returned, nullopt means the function returned no markup at all.
    std::optional<std::string> out; // the body left, or nothing cut
};
XPSWM_CASE_NAMES(StripCase)

class StripOwnWatermark : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripOwnWatermark, CutsOnlyTheFiltersOwnElement)
{
    const StripCase& c = GetParam();
    // The predicate compares with a lower-case absolute key, while the markup carries mixed case
    // and, in one case, a relative source. The source therefore has to be resolved against the
    // page name and lowered before the predicate is asked: from /Documents/1/Pages/ three "../"
    // lead to the root.
    const std::optional<std::string> out =
        StripOwnWatermarkMarkup(kHead + c.body + kTail, "/Documents/1/Pages/1.fpage",
                                [](const std::string& key) { return key == "/qxwatermark_rd_1_2_3.xml"; });
    if (!c.out) {
        EXPECT_FALSE(out) << *out;
    } else {
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, kHead + *c.out + kTail);
    }
}

const std::string kOwn = Stamp("/QXWatermark_RD_1_2_3.xml");

// StampedTwiceBefore wants both copies gone, so cutting may not end with the first. In
// CommentAndSpaceStay the newlines before and after the element both remain. UnreadableMarkup
// starts with a complete element of the filter, yet the broken path after it makes the whole call
// return nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripOwnWatermark,
    ::testing::Values(
        StripCase{"Last", kOwn, ""}, StripCase{"RelativeSource", Stamp("../../../QXWatermark_RD_1_2_3.xml"), ""},
        StripCase{"StampedTwiceBefore", kOwn + kOwn, ""},
        StripCase{"FirstChildOfThePage", kOwn + "<Glyphs UnicodeString=\"a > b\"/>",
                  "<Glyphs UnicodeString=\"a > b\"/>"},
        StripCase{"CommentAndSpaceStay", "<!-- <Canvas> -->\n" + kOwn + "\n", "<!-- <Canvas> -->\n\n"},
        StripCase{"AnotherDictionary", Stamp("/Other_RD.xml"), std::nullopt},
        StripCase{"AnotherKey", Stamp("/QXWatermark_RD_1_2_3.xml", "{StaticResource Other}"), std::nullopt},
        StripCase{"NestedDeeper", "<Canvas>" + kOwn + "</Canvas>", std::nullopt},
        StripCase{"MoreInTheCanvas",
                  "<Canvas><Canvas.Resources><ResourceDictionary Source=\"/QXWatermark_RD_1_2_3.xml\"/>"
                  "</Canvas.Resources><Path Fill=\"{StaticResource QXdmWatermarkKey}\"/><Glyphs/></Canvas>",
                  std::nullopt},
        StripCase{"InlineDictionary",
                  "<Canvas><Canvas.Resources><ResourceDictionary><SolidColorBrush x:Key=\"QXdmWatermarkKey\"/>"
                  "</ResourceDictionary></Canvas.Resources><Path Fill=\"{StaticResource QXdmWatermarkKey}\"/></Canvas>",
                  std::nullopt},
        StripCase{"UnreadableMarkup", kOwn + "<Path Data=\"unterminated/>", std::nullopt}),
    CaseName());

} // namespace
} // namespace pipeline
