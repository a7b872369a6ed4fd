// Shaping texts into glyphs and cluster maps with real fonts.
#include "xps/filter/filters/watermark/fonts/TextShaper.h"
#include "TestFonts.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/fonts/DisplayFont.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Clusters = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The counters start at minus one, which no successful shaping reports, so a result that was not
// filled in stands out.
struct Shaped {
    HRESULT hr = E_FAIL;
    std::vector<USHORT> glyphs;
    Clusters clusters;
    int missing = -1;
    int covered = -1;
};

// Shapes the text with exactly the given face and no search for a better one, so characters the
// face lacks stay visible in the result. Everything is copied out, because the arrays belong to
// the shaper, which ends with this function.
Shaped ShapeWith(const char16_t* face, std::u16string_view text)
{
    DisplayFont font;
    EXPECT_EQ(font.SelectRegularFont(face, 24), S_OK);
    TextShaper shaper;
    Bstr bstr(text);
    Shaped out;
    out.hr = shaper.Shape(font.Dc(), bstr);
    if (FAILED(out.hr))
        return out;
    EXPECT_EQ(shaper.shaped, 1);
    out.glyphs.assign(shaper.glyphs, shaper.glyphs + shaper.glyphsUsed);
    // Each pair is the number of characters and then the number of glyphs of one cluster.
    for (int i = 0; i < shaper.clusterCount; ++i)
        out.clusters.emplace_back(shaper.clusters[i].characters, shaper.clusters[i].glyphs);
    out.missing = shaper.missing;
    out.covered = shaper.covered;
    return out;
}

std::vector<USHORT> GlyphsOf(const char16_t* face, std::u16string_view text) { return ShapeWith(face, text).glyphs; }

struct ClusterCase {
    const char* name;
    const char16_t* face;
    std::u16string text;
    Clusters clusters;
    int missing;
};

TEST(TextShaper, ClusterMaps)
{
    // Characters are counted in UTF-16 units: U+12000 is a surrogate pair and gives {2, 1}. In
    // office the three letters ffi become one glyph, so six characters make four clusters. The
    // last row lacks two letters and still expects 1, so missing is a yes-or-no flag and not a
    // count.
    const ClusterCase cases[] = {
        {"latin", u"Liberation Sans", u"Draft", {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0},
        {"ligature ffi", u"DejaVu Sans", u"office", {{1, 1}, {3, 1}, {1, 1}, {1, 1}}, 0},
        {"combining sequence composed", u"Liberation Sans", u"e\u0301a\u0308", {{2, 1}, {2, 1}}, 0},
        {"combining sequence kept apart", u"Liberation Sans", u"q\u0301", {{2, 2}}, 0},
        {"decomposed character", u"DejaVu Sans", u"\u06C0", {{1, 2}}, 0},
        {"right-to-left run", u"DejaVu Sans", u"\u05E9\u05DC\u05D5\u05DD", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0},
        // Visual order: meem (left), then the lam-alef ligature.
        {"right-to-left ligature", u"DejaVu Sans", u"\u0644\u0627\u0645", {{1, 1}, {2, 1}}, 0},
        {"missing character", u"DejaVu Sans", u"A\U00012000", {{1, 1}, {2, 1}}, 1},
        {"lone surrogate", u"DejaVu Sans", std::u16string(u"a") + char16_t(0xD800) + u"b", {{1, 1}, {1, 1}, {1, 1}}, 0},
        {"script the face lacks", u"Liberation Sans", u"\u0628\u0627", {{1, 1}, {1, 1}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shaped s = ShapeWith(c.face, c.text);
        ASSERT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.clusters, c.clusters);
        EXPECT_EQ(s.missing, c.missing);
        std::uint32_t chars = 0;
        std::uint32_t glyphs = 0;
        for (const auto& [ch, gl] : s.clusters) {
            chars += ch;
            glyphs += gl;
        }
        // The clusters must account for each unit of the text and each glyph exactly once,
        // whatever was joined or split.
        EXPECT_EQ(chars, c.text.size());
        EXPECT_EQ(glyphs, s.glyphs.size());
        int defaults = 0;
        // Glyph 0 is what a font shows for a character it lacks. For A with U+12000 there are two
        // glyphs, one of them 0, so covered must be 1.
        for (USHORT g : s.glyphs)
            defaults += g == 0;
        EXPECT_EQ(s.covered, static_cast<int>(s.glyphs.size()) - defaults);
    }
}

// Shin is first in the text, but in a right-to-left run it is drawn last from the left, so its
// glyph must end the array.
TEST(TextShaper, RightToLeftGlyphsAreStoredInVisualOrder)
{
    const auto shin = GlyphsOf(u"DejaVu Sans", u"\u05E9");
    const auto word = GlyphsOf(u"DejaVu Sans", u"\u05E9\u05DC\u05D5\u05DD");
    ASSERT_EQ(word.size(), 4u);
    EXPECT_EQ(word.back(), shin.at(0)); // the first letter is drawn rightmost
}

TEST(TextShaper, MixedDirectionsRunInVisualOrder)
{
    const auto latin = GlyphsOf(u"DejaVu Sans", u"ab ");
    const auto hebrew = GlyphsOf(u"DejaVu Sans", u"\u05E9\u05DC\u05D5\u05DD");
    const Shaped mixed = ShapeWith(u"DejaVu Sans", u"ab \u05E9\u05DC\u05D5\u05DD");
    ASSERT_EQ(mixed.hr, S_OK);
    // The text begins with Latin, so that run stands on the left with its space, followed by the
    // Hebrew run in its own visual order: 3 and 4 glyphs make 7 clusters.
    std::vector<USHORT> expected = latin;
    expected.insert(expected.end(), hebrew.begin(), hebrew.end());
    EXPECT_EQ(mixed.glyphs, expected);
    EXPECT_EQ(mixed.clusters.size(), 7u);
}

TEST(TextShaper, ManyItemsGrowTheItemBuffer)
{
    // Latin and Hebrew letters alternate, so the direction changes at each character and the text
    // falls into 40 items of one character.
    std::u16string text;
    for (int i = 0; i < 20; ++i)
        text += u"a\u05D0";
    const Shaped s = ShapeWith(u"DejaVu Sans", text);
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.glyphs.size(), 40u);
    EXPECT_EQ(s.clusters.size(), 40u);
    EXPECT_EQ(s.missing, 0);
}

TEST(TextShaper, LongTextGrowsTheGlyphBuffer)
{
    // Each x gives one glyph, so the expected count is simply the length of the text.
    const std::u16string text(5000, u'x');
    const Shaped s = ShapeWith(u"Liberation Sans", text);
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.glyphs.size(), 5000u);
}

TEST(TextShaper, RefusesEmptyTextAndMissingContext)
{
    DisplayFont font;
    ASSERT_EQ(font.SelectRegularFont(u"Liberation Sans", 12), S_OK);
    TextShaper shaper;
    EXPECT_EQ(shaper.Shape(font.Dc(), nullptr), E_INVALIDARG);
    Bstr empty(u"");
    EXPECT_EQ(shaper.Shape(font.Dc(), empty), E_INVALIDARG);
    Bstr text(u"x");
    EXPECT_EQ(shaper.Shape(nullptr, text), E_HANDLE);
    // A refused call must not leave the shaper marked as shaped.
    EXPECT_EQ(shaper.shaped, 0);

    // A font object in which nothing was selected is refused in the same way as a null context.
    DisplayFont none;
    EXPECT_EQ(shaper.Shape(none.Dc(), text), E_HANDLE);

    // A second Shape starts afresh.
    ASSERT_EQ(shaper.Shape(font.Dc(), text), S_OK);
    Bstr two(u"xy");
    ASSERT_EQ(shaper.Shape(font.Dc(), two), S_OK);
    // Two and not three: the glyph of the earlier text is dropped, not added to.
    EXPECT_EQ(shaper.glyphsUsed, 2);
    EXPECT_EQ(shaper.clusterCount, 2);
}

// The arrays give a glyph index for each character, rising for left-to-right text and falling for
// right-to-left. The cursor walks a falling array from its end, so {3, 2, 2, 0} is seen as 0, 2,
// 2, 3 and callers meet rising indices in both cases.
TEST(ClusterCursor, WalksInIncreasingGlyphOrder)
{
    const USHORT forward[] = {0, 0, 1, 3};
    ClusterCursor f(forward, 4);
    std::vector<USHORT> seen;
    for (; f.HasCharacters(); f.Step())
        seen.push_back(f.Glyph());
    EXPECT_EQ(seen, (std::vector<USHORT>{0, 0, 1, 3}));

    const USHORT backward[] = {3, 2, 2, 0};
    ClusterCursor b(backward, 4);
    seen.clear();
    for (; b.HasCharacters(); b.Step())
        seen.push_back(b.Glyph());
    EXPECT_EQ(seen, (std::vector<USHORT>{0, 2, 2, 3}));

    // A constructor cannot return an error, so the cursor throws; the lambda turns the exception
    // back into its HRESULT for comparison.
    auto make = [](const USHORT* p, int n) {
        try {
            ClusterCursor c(p, n);
            return S_OK;
        } catch (const CXDException& e) {
            return e.Hr();
        }
    };
    EXPECT_EQ(make(nullptr, 3), E_POINTER);
    EXPECT_EQ(make(forward, 0), E_INVALIDARG);
}

} // namespace
