/*
 * Compares the XML text of the watermark templates with literal strings: page element, resource
 * dictionary, frame, visual and density colour. A test sets up a Page with its parameters, builds
 * a WatermarkLayout over them with a made-up text measurement, and passes the layout to one of the
 * Make functions. As the measurements are given and no font is involved, the expected coordinates
 * can be worked out by hand. The last test covers the failures, which must leave no markup behind.
 */
#include "xps/filter/filters/watermark/composition/MarkupTemplates.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The opening tag of an XPS dictionary. The OpenXPS test also uses its length to cut the tag off
// and compare what follows.
const std::string kDictionaryStart = "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
                                     "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">";

struct Page {
    // The parameters point at this object's own resolution member, so a copied Page would still
    // refer to the original. The tests keep it as a named local that outlives the layouts built on
    // it. Index 0 stands for 600 dpi and index 1 for 1200 dpi.
    explicit Page(int resolutionIndex = 1) : resolution(resolutionIndex) { parameters.resolution = &resolution; }
    int resolution;
    WatermarkParameters parameters;
};

// Stands in for the measurement of a shaped text, with the ascent set to 80 percent of the height.
TextMeasurement Line(double w1, double h1, int points = 12)
{
    TextMeasurement m;
    m.fullWidth = w1;
    m.fullHeight = h1;
    m.ascentHeight = h1 * 0.8;
    m.pointSize = points;
    return m;
}

std::string Dictionary(const WatermarkLayout& layout, const char16_t* glyphs, const char16_t* fill)
{
    Bstr markup;
    EXPECT_EQ(S_OK, MakeDictionaryMarkup(layout, Bstr(glyphs), Bstr(fill), markup.Put()));
    return markup.Utf8();
}

std::string Frame(const WatermarkLayout& layout, const char16_t* fill)
{
    Bstr markup;
    EXPECT_EQ(S_OK, MakeFrameMarkup(layout, Bstr(fill), markup.Put()));
    return markup.Utf8();
}

TEST(MarkupTemplates, PageElementCoversThePageWithTheBrush)
{
    Page page;
    const WatermarkLayout layout(&page.parameters, 1.0, TextMeasurement{});
    Bstr markup;
    ASSERT_EQ(S_OK, MakePageElementMarkup(layout, Bstr(u"QXWatermark_RD_1_2_3.xml"), markup.Put()));
    // At 1200 dpi the 4960 x 7015 dots of the page become 396.8 x 561.2 units of 1/96 inch, as in
    // 4960 * 96 / 1200. The outline covers the full page, not the printable area.
    EXPECT_EQ("<Canvas><Canvas.Resources><ResourceDictionary Source=\"/QXWatermark_RD_1_2_3.xml\"/>"
              "</Canvas.Resources><Path Data=\"M 0,0 L 0,561.200000 396.800000,561.200000 396.800000,0 z\" "
              "Fill=\"{StaticResource QXdmWatermarkKey}\"/></Canvas>",
              markup.Utf8());
}

TEST(MarkupTemplates, PlacedWatermarkDictionary)
{
    // Tile 230 x 82 centred on the printable centre (198.4, 280.6) of A4 at
    // 1200 dpi; no rotation, so the visual canvas carries only its opacity.
    Page page;
    // The text of 198 x 50 gets 16 units of room on each side, which makes the tile 230 x 82 and
    // starts the viewbox at -16. Half a tile back from the centre gives the viewport corner: 198.4
    // - 115 = 83.4 and 280.6 - 41 = 239.6.
    const WatermarkLayout layout(&page.parameters, 1.0, Line(198, 50));
    EXPECT_EQ(kDictionaryStart +
                  "<VisualBrush x:Key=\"QXdmWatermarkKey\" TileMode=\"None\" "
                  "Viewbox=\"-16.000000,-16.000000,230.000000,82.000000\" ViewboxUnits=\"Absolute\" "
                  "Viewport=\"83.400000,239.600000,230.000000,82.000000\" ViewportUnits=\"Absolute\">"
                  "<VisualBrush.Visual><Canvas Opacity=\"1.000000\" ><Glyphs/></Canvas></VisualBrush.Visual>"
                  "</VisualBrush></ResourceDictionary>",
              Dictionary(layout, u"<Glyphs/>", u"#000000"));
}

TEST(MarkupTemplates, OpenXpsDictionaryDiffersOnlyInItsNamespaces)
{
    Page page;
    const WatermarkLayout layout(&page.parameters, 1.0, Line(198, 50));
    const std::string xps = Dictionary(layout, u"<Glyphs/>", u"#000000");
    Bstr markup;
    ASSERT_EQ(S_OK,
              MakeDictionaryMarkup(layout, Bstr(u"<Glyphs/>"), Bstr(u"#000000"), MarkupDialect::OpenXps, markup.Put()));
    const std::string oxps = markup.Utf8();
    const std::string start = "<ResourceDictionary xmlns=\"http://schemas.openxps.org/oxps/v1.0\" "
                              "xmlns:x=\"http://schemas.openxps.org/oxps/v1.0/resourcedictionary-key\">";
    // Searching backwards from position 0 is a test for a prefix. It is an ASSERT because substr
    // below would throw if the text were shorter than the opening tag.
    ASSERT_EQ(oxps.rfind(start, 0), 0u) << oxps;
    EXPECT_EQ(oxps.substr(start.size()), xps.substr(kDictionaryStart.size()));
}

TEST(MarkupTemplates, TiledWatermarkDictionary)
{
    // A 300 x 160 page (1875 x 1000 dots at 600 dpi, no margins) and a tile
    // of 432 x 100: one column, three rows starting at (-66, -70).
    Page page(0);
    PaperSize& paper = page.parameters.paper;
    paper.widthDot = paper.printableWidthDot = 1875;
    paper.heightDot = paper.printableHeightDot = 1000;
    paper.marginDotX = paper.marginDotY = 0;
    page.parameters.settings.repeat = 1;
    page.parameters.settings.transparentPercent = 30;
    // With 16 units on each side, 400 x 68 becomes the tile of 432 x 100. Centring gives the
    // start: (300 - 432) / 2 = -66 and (160 - 3 * 100) / 2 = -70. The viewbox undoes that start
    // and the 16 units of room, giving 50 and 54, so the tiles can be placed from zero in steps of
    // 100. The transparency of 30 percent appears once, as an opacity of 0.7 on the outer canvas.
    const WatermarkLayout layout(&page.parameters, 1.0, Line(400, 68));
    EXPECT_EQ(kDictionaryStart +
                  "<VisualBrush x:Key=\"QXdmWatermarkKey\" TileMode=\"None\" "
                  "Viewbox=\"50.000000,54.000000,300.000000,160.000000\" ViewboxUnits=\"Absolute\" "
                  "Viewport=\"0.000000,0.000000,300.000000,160.000000\" ViewportUnits=\"Absolute\">"
                  "<VisualBrush.Visual><Canvas Opacity=\"0.700000\">"
                  "<Canvas ><G/></Canvas>"
                  "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,0.000000,100.000000\"><G/></Canvas>"
                  "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,0.000000,200.000000\"><G/></Canvas>"
                  "</Canvas></VisualBrush.Visual></VisualBrush></ResourceDictionary>",
              Dictionary(layout, u"<G/>", u"#000000"));
}

TEST(MarkupTemplates, CircleFrame)
{
    Page page;
    page.parameters.settings.fontBox = FontBoxCircle;
    // The frame scale of 1.5 makes the text box of 200 x 50 an ellipse of 300 x 75, hence the
    // radii 150 and 37.5. It is drawn as two half arcs, because a single arc that ends where it
    // starts has no extent. The stroke of 8 units goes with the 50 points of the text.
    const WatermarkLayout layout(&page.parameters, 1.5, Line(200, 50, 50));
    EXPECT_EQ("<Path Stroke=\"#FF0080\" StrokeThickness=\"8.000000\"><Path.Data><PathGeometry>"
              "<PathFigure StartPoint=\"0.000000,37.500000\" IsClosed=\"true\">"
              "<ArcSegment Point=\"300.000000,37.500000\" Size=\"150.000000,37.500000\" RotationAngle=\"0\" "
              "IsLargeArc=\"true\" SweepDirection=\"Clockwise\"/>"
              "<ArcSegment Point=\"0.000000,37.500000\" Size=\"150.000000,37.500000\" RotationAngle=\"0\" "
              "IsLargeArc=\"true\" SweepDirection=\"Clockwise\"/>"
              "</PathFigure></PathGeometry></Path.Data></Path>",
              Frame(layout, u"#FF0080"));
}

TEST(MarkupTemplates, SquareFrame)
{
    Page page;
    page.parameters.settings.fontBox = FontBoxSquare;
    // The figure starts at the corner 0,0 and lists the other three; IsClosed draws the fourth
    // side. Size and stroke width follow the same scale and point size as the circle.
    const WatermarkLayout layout(&page.parameters, 1.5, Line(200, 50, 50));
    EXPECT_EQ("<Path Stroke=\"#FF0080\" StrokeThickness=\"8.000000\" StrokeLineJoin=\"Round\"><Path.Data>"
              "<PathGeometry><PathFigure StartPoint=\"0.000000,0.000000\" IsClosed=\"true\">"
              "<PolyLineSegment Points=\"300.000000,0.000000 300.000000,75.000000 0.000000,75.000000\" />"
              "</PathFigure></PathGeometry></Path.Data></Path>",
              Frame(layout, u"#FF0080"));
}

TEST(MarkupTemplates, NoFrameIsEmpty)
{
    Page page;
    const WatermarkLayout layout(&page.parameters, 1.0, Line(200, 50, 50));
    // A text without a box is no error: the call succeeds, which Frame checks, and hands back an
    // empty string.
    EXPECT_EQ("", Frame(layout, u"#FF0080"));
}

TEST(MarkupTemplates, RotatedVisualDrawsTheFrameOverTheGlyphs)
{
    Page page;
    page.parameters.settings.fontBox = FontBoxSquare;
    page.parameters.settings.angle = 30;
    const WatermarkLayout layout(&page.parameters, 1.5, Line(200, 50, 50));
    Bstr visual;
    ASSERT_EQ(S_OK, MakeVisualMarkup(layout, Bstr(u"<G/>"), Bstr(u"#000000"), visual.Put()));
    const std::string text = visual.Utf8();
    // Position 0 makes this a check of the beginning. The matrix holds cos 30 = 0.866025 and sin
    // 30 = 0.5, signed so that the text rises to the right on a page whose y axis points down. The
    // Path follows the glyphs because later elements are painted over earlier ones.
    EXPECT_EQ(0u, text.find("<Canvas Opacity=\"1.000000\" "
                            "RenderTransform=\"0.866025,-0.500000,0.500000,0.866025,0.000000,0.000000\"><G/><Path "));
    // The closing tag has nine characters. Finding the first one right at the end shows that the
    // visual holds just one canvas.
    EXPECT_EQ(text.size() - 9, text.find("</Canvas>"));
}

TEST(MarkupTemplates, DensityColours)
{
    struct Case {
        int density;
        const char* color;
    };
    // Density 100 is black and 0 is white, with the grey level rounded to nearest: 30 gives 255 *
    // 0.7 = 178.5, so 179 or B3. Values outside 0 to 100 are clamped, so 150 is black and -20 is
    // white.
    const Case cases[] = {{100, "#000000"}, {0, "#FFFFFF"},   {50, "#808080"},
                          {30, "#B3B3B3"},  {150, "#000000"}, {-20, "#FFFFFF"}};
    for (const Case& c : cases) {
        Bstr color;
        ASSERT_EQ(S_OK, MakeDensityColor(c.density, color.Put()));
        EXPECT_EQ(c.color, color.Utf8()) << c.density;
    }
}

TEST(MarkupTemplates, FailuresBuildNothing)
{
    Page page;
    page.parameters.paper.heightDot = 0;
    const WatermarkLayout flat(&page.parameters, 1.0, Line(200, 50));
    // The old text shows whether a failed call clears its output; after each failure below the
    // string has to be null.
    Bstr markup(u"stale");
    EXPECT_EQ(E_FAIL, MakeDictionaryMarkup(flat, Bstr(u"<G/>"), Bstr(u"#000000"), markup.Put()));
    EXPECT_EQ(nullptr, markup.Get());
    EXPECT_EQ(E_FAIL, MakePageElementMarkup(flat, Bstr(u"d.xml"), markup.Put()));
    EXPECT_EQ(nullptr, markup.Get());

    Page huge;
    // Two billion dots at 1200 dpi are 160 million units. With tiles 42 units wide (10 plus twice
    // 16) that would be some 3.8 million columns, so the grid is refused by its count.
    huge.parameters.paper.widthDot = 2000000000;
    huge.parameters.paper.heightDot = 2000000000;
    huge.parameters.settings.repeat = 1;
    const WatermarkLayout tiles(&huge.parameters, 1.0, Line(10, 5));
    EXPECT_EQ(kTooManyTiles, MakeDictionaryMarkup(tiles, Bstr(u"<G/>"), Bstr(u"#000000"), markup.Put()));
    EXPECT_EQ(nullptr, markup.Get());

    // Every tile copies the Glyphs element: a long text on a fine grid would
    // make hundreds of megabytes of markup.
    Page grid;
    grid.parameters.settings.repeat = 1;
    const WatermarkLayout small(&grid.parameters, 1.0, Line(10, 5));
    int columns = 0, rows = 0;
    ASSERT_EQ(S_OK, small.GetTileCounts(&columns, &rows));
    // The share of the length limit that falls to one tile. The product is computed in 64 bits so
    // that it cannot overflow an int. Half the share leaves room for the canvas written around
    // each copy; the full share uses up the limit with the glyphs alone, and the wrappers take it
    // over.
    const long long perTile = kMaxTiledVisualLength / (static_cast<long long>(columns) * rows);
    const std::u16string fits(static_cast<size_t>(perTile / 2), u'G');
    const std::u16string tooLong(static_cast<size_t>(perTile), u'G');
    EXPECT_EQ(S_OK, MakeVisualMarkup(small, Bstr(fits), Bstr(u"#000000"), markup.Put()));
    EXPECT_EQ(kTooManyTiles, MakeVisualMarkup(small, Bstr(tooLong), Bstr(u"#000000"), markup.Put()));
    EXPECT_EQ(nullptr, markup.Get());

    // This page still has the height of zero that gave E_FAIL above. Getting E_POINTER here shows
    // that the null output is checked before the layout.
    const WatermarkLayout fine(&page.parameters, 1.0, Line(200, 50));
    EXPECT_EQ(E_POINTER, MakeDictionaryMarkup(fine, Bstr(u"<G/>"), Bstr(u"#000000"), nullptr));
}

} // namespace
