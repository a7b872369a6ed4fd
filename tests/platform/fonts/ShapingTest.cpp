// Itemizing, run ordering and shaping with HarfBuzz and FriBidi.
#include "platform/fonts/Shaping.h"
#include "TestFonts.h"
#include "platform/com/Bstr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs four characters with the first in the highest byte: Latn becomes 0x4C61746E. The array
// size of 5 counts the terminator, so a literal of another length does not compile. The casts
// through unsigned char stop a negative char from spreading its sign into the upper bytes.
constexpr UINT Tag(const char (&t)[5])
{
    return static_cast<UINT>(static_cast<unsigned char>(t[0])) << 24 |
           static_cast<UINT>(static_cast<unsigned char>(t[1])) << 16 |
           static_cast<UINT>(static_cast<unsigned char>(t[2])) << 8 | static_cast<unsigned char>(t[3]);
}

// Keeps just the fields under test, so whole vectors can be compared with ==.
struct Item {
    int pos;
    UINT script;
    int level;
    bool operator==(const Item&) const = default;
};

std::vector<Item> Itemize(std::u16string_view text)
{
    // At worst each UTF-16 unit is an item of its own, and the terminating item needs one more
    // place. The limit passed to ScriptItemize leaves that extra place out.
    std::vector<ScriptItem> items(text.size() + 1);
    int count = 0;
    EXPECT_EQ(
        ScriptItemize(text.data(), static_cast<int>(text.size()), static_cast<int>(text.size()), items.data(), &count),
        S_OK);
    std::vector<Item> out;
    // Runs up to and including count, to take in the terminating item, whose position is the text
    // length.
    for (int i = 0; i <= count; ++i)
        out.push_back({items[i].iCharPos, items[i].a.eScript, items[i].a.uBidiLevel});
    return out;
}

TEST(ScriptItemize, SplitsByScriptAndLevelWithATerminatingItem)
{
    // Positions count UTF-16 units. In the Hebrew case the word covers 3 to 6 at level 1, the
    // space at 7 keeps its script but drops to level 0, and the terminator stands at 10.
    struct Case {
        std::u16string text;
        std::vector<Item> items;
    } cases[] = {
        {u"Draft 2024", {{0, Tag("Latn"), 0}, {10, 0, 0}}},
        // Neutrals join the item before them; the space after the Hebrew
        // word is back at the paragraph's level.
        {u"ab \u05E9\u05DC\u05D5\u05DD cd",
         {{0, Tag("Latn"), 0}, {3, Tag("Hebr"), 1}, {7, Tag("Hebr"), 0}, {8, Tag("Latn"), 0}, {10, 0, 0}}},
        // Leading neutrals take the first script after them.
        {u"12 \u0628\u0627", {{0, Tag("Arab"), 0}, {3, Tag("Arab"), 1}, {5, 0, 0}}},
        // A surrogate pair is one character of its script.
        {u"a\U00012000", {{0, Tag("Latn"), 0}, {1, Tag("Xsux"), 0}, {3, 0, 0}}},
        {u"\u0301", {{0, Tag("Zyyy"), 0}, {1, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        EXPECT_EQ(Itemize(c.text), c.items);
    }
}

TEST(ScriptItemize, AsksForMoreRoomAndRefusesBadArguments)
{
    std::u16string text;
    // Alternating Latin and Hebrew letters start a new item at every character, so 20 characters
    // need 20 items.
    for (int i = 0; i < 20; ++i)
        text += i % 2 ? u"\u05D0" : u"a";
    std::vector<ScriptItem> items(21);
    int count = -1;
    EXPECT_EQ(ScriptItemize(text.data(), 20, 16, items.data(), &count), E_OUTOFMEMORY);
    // A limit of 20 is enough because the terminator isn't counted in it, nor in count; the buffer
    // must still hold 21.
    EXPECT_EQ(ScriptItemize(text.data(), 20, 20, items.data(), &count), S_OK);
    EXPECT_EQ(count, 20);
    // Empty text, null text and a limit of zero are bad arguments, a different error from too
    // little room.
    EXPECT_EQ(ScriptItemize(text.data(), 0, 20, items.data(), &count), E_INVALIDARG);
    EXPECT_EQ(ScriptItemize(nullptr, 3, 20, items.data(), &count), E_INVALIDARG);
    EXPECT_EQ(ScriptItemize(text.data(), 3, 0, items.data(), &count), E_INVALIDARG);
}

TEST(ScriptIsComplex, ByScript)
{
    const std::pair<UINT, bool> cases[] = {
        {SCRIPT_UNDEFINED, false}, {Tag("Latn"), false}, {Tag("Cyrl"), false}, {Tag("Grek"), false},
        {Tag("Zyyy"), false},      {Tag("Hani"), false}, {Tag("Arab"), true},  {Tag("Hebr"), true},
        {Tag("Deva"), true},       {Tag("Thai"), true},
    };
    for (const auto& [script, complex] : cases)
        EXPECT_EQ(ScriptIsComplex(script), complex) << std::hex << script;
}

TEST(ScriptLayout, ReversesRunsOfHigherLevels)
{
    // Runs are reversed from the highest level down. For levels 0 1 2 2 1 0, runs 2 and 3 swap
    // first, giving 0 1 3 2 4 5; then the stretch at level 1 or above is reversed, giving 0 4 2 3
    // 1 5.
    struct Case {
        std::vector<BYTE> levels;
        std::vector<int> visual;
    } cases[] = {
        {{0}, {0}},
        {{0, 0, 0}, {0, 1, 2}},
        {{1, 1, 1}, {2, 1, 0}},
        {{0, 1, 1, 0}, {0, 2, 1, 3}},
        {{0, 1, 2, 2, 1, 0}, {0, 4, 2, 3, 1, 5}},
        {{1, 2, 1}, {2, 1, 0}},
    };
    for (const auto& c : cases) {
        std::vector<int> visual(c.levels.size());
        ASSERT_EQ(ScriptLayout(static_cast<int>(c.levels.size()), c.levels.data(), visual.data()), S_OK);
        EXPECT_EQ(visual, c.visual);
    }
    int v = 0;
    EXPECT_EQ(ScriptLayout(0, nullptr, &v), E_INVALIDARG);
}

// Holds the DC and font for the shaping tests. Select has to come before Shape, and each Shape
// call overwrites glyphs and logClust from the one before.
class ShapeTest : public ::testing::Test {
protected:
    void Select(const char16_t* face)
    {
        LogFont lf;
        lf.height = -32;
        lf.faceName = face;
        font.reset(CreateFontIndirect(lf));
        ASSERT_TRUE(font);
        SelectObject(dc.get(), font.get());
    }
    // Deselects the font while it still exists, since the members are destroyed only after this.
    void TearDown() override { SelectObject(dc.get(), nullptr); }

    HRESULT Shape(std::u16string_view text, UINT script, BYTE level, int maxGlyphs = 64)
    {
        // The buffer always has 64 places; maxGlyphs changes only the room that is reported, so
        // values above 64 must not be passed. The clusters start as 0xFFFF so that an entry left
        // unwritten shows up.
        glyphs.assign(64, 0);
        logClust.assign(text.size(), 0xFFFF);
        ScriptAnalysis a;
        a.eScript = script;
        a.uBidiLevel = level;
        int count = 0;
        const HRESULT hr = ScriptShape(dc.get(), text.data(), static_cast<int>(text.size()), maxGlyphs, &a,
                                       glyphs.data(), logClust.data(), &count);
        glyphs.resize(static_cast<std::size_t>(count));
        return hr;
    }

    UniqueDc dc{CreateDisplayDC()};
    UniqueFont font;
    std::vector<USHORT> glyphs;
    std::vector<USHORT> logClust;
};

TEST_F(ShapeTest, LatinGlyphsInTextOrder)
{
    Select(u"Liberation Sans");
    ASSERT_EQ(Shape(u"Cop", Tag("Latn"), 0), S_OK);
    // Glyph indices belong to this particular font file; another version of it may number them
    // differently.
    EXPECT_EQ(glyphs, (std::vector<USHORT>{38, 82, 83}));
    EXPECT_EQ(logClust, (std::vector<USHORT>{0, 1, 2}));
}

TEST_F(ShapeTest, LigatureSharesOneCluster)
{
    Select(u"DejaVu Sans");
    ASSERT_EQ(Shape(u"fix", Tag("Latn"), 0), S_OK);
    ASSERT_EQ(glyphs.size(), 2u);
    // Each entry is the glyph where that character's cluster starts: f and i share glyph 0, and x
    // has glyph 1.
    EXPECT_EQ(logClust, (std::vector<USHORT>{0, 0, 1}));
}

TEST_F(ShapeTest, RightToLeftGlyphsInVisualOrderClustersAtTheirLeftmostGlyph)
{
    Select(u"DejaVu Sans");
    // Lam and alef join into one glyph, which is drawn right of the meem.
    ASSERT_EQ(Shape(u"\u0644\u0627\u0645", Tag("Arab"), 1), S_OK);
    ASSERT_EQ(glyphs.size(), 2u);
    // Glyphs run from left to right, so the meem, last in the text, is glyph 0, and both letters
    // of the ligature point to glyph 1.
    EXPECT_EQ(logClust, (std::vector<USHORT>{1, 1, 0}));

    ASSERT_EQ(Shape(u"\u05E9\u05DC\u05D5\u05DD", Tag("Hebr"), 1), S_OK);
    EXPECT_EQ(logClust, (std::vector<USHORT>{3, 2, 1, 0}));
    USHORT shin = 0;
    // Shaped alone to learn its glyph. The word is then shaped again, because this call replaced
    // the earlier result; its first letter must be the rightmost glyph.
    ASSERT_EQ(Shape(u"\u05E9", Tag("Hebr"), 1), S_OK);
    shin = glyphs[0];
    ASSERT_EQ(Shape(u"\u05E9\u05DC\u05D5\u05DD", Tag("Hebr"), 1), S_OK);
    EXPECT_EQ(glyphs.back(), shin);
}

TEST_F(ShapeTest, ScriptNotInFontAndRoomAndDefaultGlyph)
{
    Select(u"Liberation Sans");
    EXPECT_EQ(Shape(u"\u0628\u0627", Tag("Arab"), 1), USP_E_SCRIPT_NOT_IN_FONT);
    // With the script undefined the font is not checked for support, and each of the two
    // characters gets the missing glyph, 0.
    ASSERT_EQ(Shape(u"\u0628\u0627", SCRIPT_UNDEFINED, 1), S_OK);
    EXPECT_EQ(glyphs, (std::vector<USHORT>{0, 0}));
    // Three letters need three glyphs but only two fit.
    EXPECT_EQ(Shape(u"abc", Tag("Latn"), 0, 2), E_OUTOFMEMORY);
    // Starts at 1 so that the expected 0 must have been written by the call.
    USHORT def = 1;
    EXPECT_EQ(ScriptGetDefaultGlyph(dc.get(), &def), S_OK);
    EXPECT_EQ(def, 0);

    UniqueDc empty(CreateDisplayDC());
    ScriptAnalysis a;
    USHORT g[4], lc[1];
    int n = 0;
    // Without a selected font there is nothing to shape with, so both calls report E_HANDLE.
    EXPECT_EQ(ScriptShape(empty.get(), u"a", 1, 4, &a, g, lc, &n), E_HANDLE);
    EXPECT_EQ(ScriptGetDefaultGlyph(empty.get(), &def), E_HANDLE);
}

} // namespace
