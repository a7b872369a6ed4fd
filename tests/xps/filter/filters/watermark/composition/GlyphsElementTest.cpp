/*
 * Checks how GlyphsElement turns shaped text into the markup of one Glyphs element. SetIndices
 * folds glyph ids and a cluster map into the Indices attribute, EmSize converts points to em
 * units, and ToMarkup puts these together with fill, font, transform, style and text. The markup
 * tests start from Sample, change a field or two and compare what Markup returns, either as a
 * whole string or by searching for one attribute.
 */
#include "xps/filter/filters/watermark/composition/GlyphsElement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One SetIndices call and its outcome. A cluster is a pair of character count and glyph count, and
// attribute holds the complete attribute text expected, which is empty for a refused call.
struct IndicesCase {
    const char* what;
    std::vector<USHORT> glyphs;
    std::vector<ClusterRecord> clusters;
    HRESULT result;
    const char* attribute;
};

TEST(GlyphsElement, IndicesFollowTheClusterMap)
{
    // A cluster of one character and one glyph writes the bare glyph id; other shapes get a prefix
    // of characters and glyphs. So {1,1},{2,1},{1,2} over 10, 20, 30, 40 gives 10, then (2:1)20,
    // then (1:2)30;40. In the refused cases the clusters add up to more glyphs than the array
    // holds, such as 1 + 2 against two.
    const IndicesCase cases[] = {
        {"one glyph per character", {43, 72, 79}, {{1, 1}, {1, 1}, {1, 1}}, S_OK, "Indices=\"43;72;79\""},
        {"ligature", {611, 3}, {{2, 1}, {1, 1}}, S_OK, "Indices=\"(2:1)611;3\""},
        {"mixed clusters", {10, 20, 30, 40}, {{1, 1}, {2, 1}, {1, 2}}, S_OK, "Indices=\"10;(2:1)20;(1:2)30;40\""},
        {"glyph index at the top of the range", {65535}, {{1, 1}}, S_OK, "Indices=\"65535\""},
        {"no clusters", {}, {}, S_OK, "Indices=\"\""},
        {"more glyphs asked than given", {10, 20}, {{1, 1}, {1, 2}}, E_INVALIDARG, ""},
        {"a single cluster past the end", {10}, {{1, 1}, {1, 1}}, E_INVALIDARG, ""},
    };
    for (const IndicesCase& c : cases) {
        SCOPED_TRACE(c.what);
        GlyphsElement element;
        // Text left over from earlier must not survive: a refused call has to leave the attribute
        // empty, not keep the old value.
        element.indicesAttribute = Bstr(u"stale");
        // An empty vector may return a null data pointer, and null arrays are refused with
        // E_POINTER. These dummies give the empty case a valid address with a count of zero.
        const USHORT none = 0;
        const ClusterRecord noCluster{0, 0};
        EXPECT_EQ(c.result,
                  element.SetIndices(c.glyphs.empty() ? &none : c.glyphs.data(), static_cast<UINT>(c.glyphs.size()),
                                     c.clusters.empty() ? &noCluster : c.clusters.data(),
                                     static_cast<UINT>(c.clusters.size())));
        EXPECT_EQ(c.attribute, element.indicesAttribute.Utf8());
    }
}

TEST(GlyphsElement, NullArraysAreRefused)
{
    GlyphsElement element;
    const USHORT glyphs[1] = {1};
    const ClusterRecord clusters[1] = {{1, 1}};
    EXPECT_EQ(E_POINTER, element.SetIndices(nullptr, 1, clusters, 1));
    EXPECT_EQ(E_POINTER, element.SetIndices(glyphs, 1, nullptr, 1));
}

TEST(GlyphsElement, EmSizeRoundsHalfAwayFromZero)
{
    struct Case {
        int points, em;
    };
    // The expected values are points times 96/72, rounded to the nearest whole unit: 50 points
    // give 66.67 and so 67, while 10 points give 13.33 and so 13.
    const Case cases[] = {{12, 16}, {10, 13}, {50, 67}, {7, 9}, {3, 4}, {1, 1}, {72, 96}};
    for (const Case& c : cases) {
        int em = 0;
        ASSERT_EQ(S_OK, GlyphsElement::EmSize(c.points, &em));
        EXPECT_EQ(c.em, em) << c.points;
    }
    int em = 0;
    // Two billion points would be about 2.67 billion units, more than an int can hold, so the size
    // is refused instead of wrapping round.
    EXPECT_EQ(E_INVALIDARG, GlyphsElement::EmSize(2000000000, &em));
}

// An element complete enough for ToMarkup: five glyphs for the five letters of DRAFT, one glyph
// per character, at 12 points and with neither transform nor style simulation.
GlyphsElement Sample()
{
    GlyphsElement element;
    element.SetFill(u"#FF0000");
    element.fontUri = Bstr(u"/0A1B2C3D-0000-0000-0000-000000000000.odttf");
    element.unicodeString = Bstr(u"DRAFT");
    element.fontSizePoint = 12;
    const USHORT glyphs[] = {39, 53, 36, 41, 55};
    const ClusterRecord clusters[] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    EXPECT_EQ(S_OK, element.SetIndices(glyphs, 5, clusters, 5));
    return element;
}

// EXPECT is used because the ASSERT macros return without a value and so do not compile in a
// function that returns a string.
std::string Markup(const GlyphsElement& element)
{
    Bstr markup;
    EXPECT_EQ(S_OK, element.ToMarkup(markup.Put()));
    return markup.Utf8();
}

TEST(GlyphsElement, MarkupFillsTheTemplate)
{
    GlyphsElement element = Sample();
    // The doubled spaces belong to the expected text: they mark the places where RenderTransform
    // and StyleSimulations stand when they are present. The 12 points appear as an em size of 16.
    EXPECT_EQ("<Glyphs Fill=\"#FF0000\" FontUri=\"/0A1B2C3D-0000-0000-0000-000000000000.odttf\"  "
              "FontRenderingEmSize=\"16\" OriginX=\"0.000000\" OriginY=\"0.000000\" IsSideways=\"false\"  "
              "Indices=\"39;53;36;41;55\" UnicodeString=\"DRAFT\" />",
              Markup(element));

    ASSERT_EQ(S_OK, element.transform.Translate(2, 40.5));
    element.styleSimulation = StyleSimulationBold;
    element.fontSizePoint = 50;
    EXPECT_EQ("<Glyphs Fill=\"#FF0000\" FontUri=\"/0A1B2C3D-0000-0000-0000-000000000000.odttf\" "
              "RenderTransform=\"1.000000,0.000000,0.000000,1.000000,2.000000,40.500000\" "
              "FontRenderingEmSize=\"67\" OriginX=\"0.000000\" OriginY=\"0.000000\" IsSideways=\"false\" "
              "StyleSimulations=\"BoldSimulation\" Indices=\"39;53;36;41;55\" UnicodeString=\"DRAFT\" />",
              Markup(element));
}

TEST(GlyphsElement, StyleSimulationNames)
{
    // The index is the styleSimulation value, so 3 combines bold (1) and italic (2). The null
    // entry for 0 means the attribute has to be left out altogether.
    const char* names[] = {nullptr, "BoldSimulation", "ItalicSimulation", "BoldItalicSimulation"};
    for (int i = 0; i < 4; ++i) {
        GlyphsElement element = Sample();
        element.styleSimulation = i;
        const std::string markup = Markup(element);
        if (names[i]) {
            EXPECT_NE(std::string::npos, markup.find(std::string("StyleSimulations=\"") + names[i] + "\""));
        } else {
            EXPECT_EQ(std::string::npos, markup.find("StyleSimulations"));
        }
    }
}

TEST(GlyphsElement, TextIsEscapedForTheAttribute)
{
    struct Case {
        const char16_t* text;
        const char* written;
    };
    // In XAML an attribute value that opens with a brace is read as a markup extension, so such a
    // text gets the prefix {}. A brace further on, as in a{b}, is written unchanged. The XML
    // special characters become entities.
    const Case cases[] = {
        {u"{X}", "UnicodeString=\"{}{X}\""},
        {u"a{b}", "UnicodeString=\"a{b}\""},
        {u"Say \"A&B\"", "UnicodeString=\"Say &quot;A&amp;B&quot;\""},
        {u"<it's>", "UnicodeString=\"&lt;it&apos;s&gt;\""},
        {u"", "UnicodeString=\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        GlyphsElement element = Sample();
        element.unicodeString = Bstr(c.text);
        EXPECT_NE(std::string::npos, Markup(element).find(c.written));
    }
}

TEST(GlyphsElement, NullOutIsRefused) { EXPECT_EQ(E_POINTER, Sample().ToMarkup(nullptr)); }

} // namespace
