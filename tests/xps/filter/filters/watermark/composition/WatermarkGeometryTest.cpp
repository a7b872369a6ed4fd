/*
 * Checks the numbers WatermarkLayout derives from paper, page, settings and one measured line of
 * text against values worked out by hand. Most tests walk a table: a row adjusts a fresh Page, a
 * layout is built over its parameters, and the layout is then queried for sizes, centres, boxes,
 * placement or tile counts. Many queries return an HRESULT and write through pointers, so the
 * tests assert the status before they use the outputs. The layout is handed the address of the
 * parameters, which in turn point at the resolution index, so a Page has to stay alive and in
 * place while its layout is in use.
 */
#include "xps/filter/filters/watermark/composition/WatermarkGeometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// Half a unit in the second decimal, because expected values are written rounded: 200 cos 30 + 50
// sin 30 + 32 = 230.2051 appears in a table as 230.21 and still passes.
constexpr double kTwoDecimals = 0.005;
constexpr double kPi = 3.14159265358979323846;

// Parameters with the initial paper of the settings (A4 portrait, 4960 x
// 7015 dots, margins 100, printable 4760 x 6815), at the given resolution.
struct Page {
    // The parameters hold a pointer to the resolution member beside them. A copied Page would
    // still point at the resolution of the Page it was copied from, so build a new one for a case
    // instead of copying.
    explicit Page(int resolutionIndex = 1) : resolution(resolutionIndex) { parameters.resolution = &resolution; }
    // Index, not dots per inch: 0 stands for 600 dpi and 1 for 1200 dpi. A dot is 96 / 600 = 0.16
    // or 96 / 1200 = 0.08 units long, so 4960 dots give 793.6 or 396.8.
    int resolution;
    WatermarkParameters parameters;
};

// Builds the measurement by hand, so no font is needed and the results do not depend on the fonts
// installed. The arguments are width, height, ascent, point size and overhang, in that order;
// tests that leave out the ascent do not look at the glyph origin.
TextMeasurement Line(double w1, double h1, double h0 = 0, int points = 12, double overhangX = 0)
{
    TextMeasurement m;
    m.fullWidth = w1;
    m.fullHeight = h1;
    m.ascentHeight = h0;
    m.overhangX = overhangX;
    m.pointSize = points;
    return m;
}

// Takes the actual rectangle first and the expected numbers after it. The checks are non-fatal, so
// one wrong side does not hide the others. A failure is reported at the lines in here, so the
// caller's SCOPED_TRACE is what identifies the table row.
void ExpectRect(const RectD& r, double x, double y, double w, double h)
{
    EXPECT_NEAR(x, r.x, kTwoDecimals);
    EXPECT_NEAR(y, r.y, kTwoDecimals);
    EXPECT_NEAR(w, r.width, kTwoDecimals);
    EXPECT_NEAR(h, r.height, kTwoDecimals);
}

// Positions are percentages of half the printable size, counted from the printable centre, with
// positive X to the right and positive Y upwards. At 1200 dpi, X = 100 gives 198.4 + 380.8 / 2 =
// 388.8 and Y = 100 gives 280.6 - 545.2 / 2 = 8. The watermark's centre therefore lands on the
// edge of the printable area, not its outer side.
TEST(WatermarkGeometry, PageAndCentresFollowPaperOrientationAndResolution)
{
    struct Case {
        const char* what;
        int resolution;
        int orientation;
        int positionX, positionY;
        double width, height;
        PointD printable, position;
    };
    const Case cases[] = {
        {"1200 dpi portrait", 1, PaperOrientationPortrait, 0, 0, 396.8, 561.2, {198.4, 280.6}, {198.4, 280.6}},
        {"shifted to the top right", 1, PaperOrientationPortrait, 100, 100, 396.8, 561.2, {198.4, 280.6}, {388.8, 8}},
        {"shifted to the bottom left",
         1,
         PaperOrientationPortrait,
         -100,
         -100,
         396.8,
         561.2,
         {198.4, 280.6},
         {8, 553.2}},
        {"600 dpi doubles every length",
         0,
         PaperOrientationPortrait,
         100,
         100,
         793.6,
         1122.4,
         {396.8, 561.2},
         {777.6, 16}},
        {"1200 dpi landscape", 1, PaperOrientationLandscape, 0, 0, 561.2, 396.8, {280.6, 198.4}, {280.6, 198.4}},
        {"landscape shifted", 1, PaperOrientationLandscape, 100, 100, 561.2, 396.8, {280.6, 198.4}, {553.2, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page(c.resolution);
        page.parameters.orientation = c.orientation;
        page.parameters.settings.positionX = c.positionX;
        page.parameters.settings.positionY = c.positionY;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(100, 20));
        double w = 0, h = 0;
        ASSERT_EQ(S_OK, layout.GetPageSize(&w, &h));
        EXPECT_NEAR(c.width, w, kTwoDecimals);
        EXPECT_NEAR(c.height, h, kTwoDecimals);
        EXPECT_NEAR(c.printable.x, layout.GetPrintableCentre().x, kTwoDecimals);
        EXPECT_NEAR(c.printable.y, layout.GetPrintableCentre().y, kTwoDecimals);
        EXPECT_NEAR(c.position.x, layout.GetPositionCentre().x, kTwoDecimals);
        EXPECT_NEAR(c.position.y, layout.GetPositionCentre().y, kTwoDecimals);
    }
}

// The page's own size replaces the paper's when it is known and differs by more than a device
// pixel: 793.75 is 0.15 off and keeps 793.6, while 793.8 is 0.2 off and is used. The comparison is
// with the paper as turned by the orientation, so the same 1122.4 x 793.6 page counts as different
// on a portrait ticket and as equal on a landscape one. On an axis too short for both margins the
// printable area becomes the full page: 20 - 32 is negative, so it runs from 0 to 20.
TEST(WatermarkGeometry, PageBoxIsThePageWhereItsOwnSizeDiffersFromThePaper)
{
    // A4 at 600 dpi: 793.6 x 1122.4, margins of 16 on every side; a device
    // pixel is 0.16.
    struct Case {
        const char* what;
        int orientation;
        double pageWidth, pageHeight;
        int positionX, positionY;
        // True when the box was taken from the page's own size, false when it fell back to the
        // paper.
        bool fromPage;
        double width, height;
        RectD printable;
        PointD position;
    };
    const Case cases[] = {
        {"size unknown",
         PaperOrientationPortrait,
         0,
         0,
         0,
         0,
         false,
         793.6,
         1122.4,
         {16, 16, 761.6, 1090.4},
         {396.8, 561.2}},
        {"the paper itself",
         PaperOrientationPortrait,
         793.6,
         1122.4,
         0,
         0,
         false,
         793.6,
         1122.4,
         {16, 16, 761.6, 1090.4},
         {396.8, 561.2}},
        {"within a device pixel",
         PaperOrientationPortrait,
         793.75,
         1122.25,
         0,
         0,
         false,
         793.6,
         1122.4,
         {16, 16, 761.6, 1090.4},
         {396.8, 561.2}},
        {"just over a device pixel",
         PaperOrientationPortrait,
         793.8,
         1122.4,
         0,
         0,
         true,
         793.8,
         1122.4,
         {16, 16, 761.8, 1090.4},
         {396.9, 561.2}},
        {"Letter", PaperOrientationPortrait, 816, 1056, 0, 0, true, 816, 1056, {16, 16, 784, 1024}, {408, 528}},
        {"Letter, top right",
         PaperOrientationPortrait,
         816,
         1056,
         100,
         100,
         true,
         816,
         1056,
         {16, 16, 784, 1024},
         {800, 16}},
        {"landscape page on a portrait ticket is not turned",
         PaperOrientationPortrait,
         1122.4,
         793.6,
         0,
         0,
         true,
         1122.4,
         793.6,
         {16, 16, 1090.4, 761.6},
         {561.2, 396.8}},
        {"landscape page on a landscape ticket",
         PaperOrientationLandscape,
         1122.4,
         793.6,
         0,
         0,
         false,
         1122.4,
         793.6,
         {16, 16, 1090.4, 761.6},
         {561.2, 396.8}},
        {"wide and short",
         PaperOrientationPortrait,
         987.6,
         419.4,
         -50,
         50,
         true,
         987.6,
         419.4,
         {16, 16, 955.6, 387.4},
         {254.9, 112.85}},
        {"narrower than the margins",
         PaperOrientationPortrait,
         20,
         1000,
         0,
         0,
         true,
         20,
         1000,
         {0, 16, 20, 968},
         {10, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page(0);
        page.parameters.orientation = c.orientation;
        page.parameters.pageWidth = c.pageWidth;
        page.parameters.pageHeight = c.pageHeight;
        page.parameters.settings.positionX = c.positionX;
        page.parameters.settings.positionY = c.positionY;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(100, 20));
        PageBox box;
        ASSERT_EQ(S_OK, layout.GetPageBox(&box));
        EXPECT_EQ(c.fromPage, box.fromPage);
        EXPECT_NEAR(c.width, box.width, kTwoDecimals);
        EXPECT_NEAR(c.height, box.height, kTwoDecimals);
        ExpectRect(box.printable, c.printable.x, c.printable.y, c.printable.width, c.printable.height);
        double w = 0, h = 0;
        ASSERT_EQ(S_OK, layout.GetPageSize(&w, &h));
        // Compared exactly, unlike the table values: GetPageSize has to report the very numbers of
        // the box, or code using one and code using the other would disagree about the page.
        EXPECT_EQ(box.width, w);
        EXPECT_EQ(box.height, h);
        EXPECT_NEAR(c.position.x, layout.GetPositionCentre().x, kTwoDecimals);
        EXPECT_NEAR(c.position.y, layout.GetPositionCentre().y, kTwoDecimals);
    }
}

// The fitted width is the fraction of the line through the page box's
// centre at the angle, clipped to the box: the width across, the height
// upright, the diagonal at its own angle; the page's own size where it has one.
TEST(WatermarkGeometry, FitWidthIsAFractionOfTheLineAcrossThePageBox)
{
    struct Case {
        const char* what;
        // In whole degrees, and beyond a half turn in some rows. The line has no direction, so 0,
        // 180 and 360 give the same length, as do 90, -90 and -270.
        int angle;
        double pageWidth, pageHeight; // 0: the A4 paper, 793.6 x 1122.4
        int percent;
        double line;
    };
    // The length is the shorter of width / |cos| and height / |sin|. At 55 degrees these are
    // 1383.6 and 1370.2, so the top and bottom limit it, just under the diagonal of 1374.6, which
    // lies at about 54.7 degrees.
    const double diagonal = std::hypot(793.6, 1122.4);
    const Case cases[] = {
        {"across", 0, 0, 0, 50, 793.6},
        {"upside down", 180, 0, 0, 50, 793.6},
        {"upright", 90, 0, 0, 50, 1122.4},
        {"turned clockwise", -90, 0, 0, 100, 1122.4},
        {"30 degrees meets the sides", 30, 0, 0, 100, 793.6 / std::cos(kPi / 6)},
        {"60 degrees meets the top and bottom", 60, 0, 0, 100, 1122.4 / std::sin(kPi / 3)},
        {"the diagonal's angle, a whole degree off", 55, 0, 0, 100, 1122.4 / std::sin(55 * kPi / 180)},
        {"a full turn", 360, 0, 0, 25, 793.6},
        {"an A3 page of its own", 0, 1122.5, 1587.4, 50, 1122.5},
        {"an A5 page of its own, upright", -270, 559.4, 793.7, 50, 793.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page(0);
        page.parameters.settings.angle = c.angle;
        page.parameters.settings.fitPercent = c.percent;
        page.parameters.pageWidth = c.pageWidth;
        page.parameters.pageHeight = c.pageHeight;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(100, 20));
        double line = 0, width = 0;
        ASSERT_EQ(S_OK, layout.GetLineAcrossPage(&line));
        EXPECT_NEAR(c.line, line, kTwoDecimals);
        // The bound is the diagonal of the A4 paper for the whole table. The larger A3 page stays
        // below it because its line runs straight across, 1122.5 long; a slanted row for that page
        // would need its own bound.
        EXPECT_LE(line, diagonal + kTwoDecimals);
        ASSERT_EQ(S_OK, layout.GetFitWidth(&width));
        EXPECT_NEAR(c.line * c.percent / 100.0, width, kTwoDecimals);
    }
    // Not fitted, or no page: no width.
    Page page(0);
    double width = 0;
    EXPECT_EQ(E_FAIL, WatermarkLayout(&page.parameters, 1.0, Line(100, 20)).GetFitWidth(&width));
    // Fitting is switched on before the paper width is cleared, so that the second failure comes
    // from the missing paper and not from the absent percentage.
    page.parameters.settings.fitPercent = 50;
    page.parameters.paper.widthDot = 0;
    EXPECT_EQ(E_FAIL, WatermarkLayout(&page.parameters, 1.0, Line(100, 20)).GetFitWidth(&width));
}

// A known page size does not stand in for a paper without height: the box fails although 816 x
// 1056 is usable by itself, and MeetsPage passes the failure on instead of answering yes or no.
TEST(WatermarkGeometry, PageOfItsOwnSizeStillNeedsAPaper)
{
    Page page(0);
    page.parameters.paper.heightDot = 0;
    page.parameters.pageWidth = 816;
    page.parameters.pageHeight = 1056;
    const WatermarkLayout layout(&page.parameters, 1.0, Line(100, 20));
    PageBox box;
    EXPECT_EQ(E_FAIL, layout.GetPageBox(&box));
    bool meets = true;
    EXPECT_EQ(E_FAIL, layout.MeetsPage(&meets));
}

// A centre off the page does not decide the matter, since the text may reach back. With the centre
// 547.2 beyond the right edge, a text 100 wide reaches about 50 to the left and misses, while one
// 1200 wide reaches at least 600 and meets the page.
TEST(WatermarkGeometry, WatermarkMeetsThePageUnlessItsBoxLiesWhollyOff)
{
    struct Case {
        const char* what;
        int marginDotX; // of the 600-dpi A4 paper; the printable width stays
        double textWidth;
        bool repeat;
        bool meets;
    };
    // A left margin of 6000 dots puts the centre 960 + 380.8 units from the
    // left edge of a page 793.6 wide: 547.2 beyond it.
    const Case cases[] = {
        {"centred on the page", 100, 100, false, true},
        {"centred off the page, short text", 6000, 100, false, false},
        {"centred off the page, text reaching onto it", 6000, 1200, false, true},
        {"tiles always cover the page", 6000, 100, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page(0);
        page.parameters.paper.marginDotX = c.marginDotX;
        page.parameters.settings.repeat = c.repeat ? 1 : 0;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(c.textWidth, 20));
        // CentreOnPage looks at the position alone: the repeated row has its centre off the page
        // too, yet counts as meeting it.
        EXPECT_EQ(c.marginDotX == 100, layout.CentreOnPage());
        // Starts as the opposite of the expected answer, so a call that returned S_OK without
        // writing the result would fail the check.
        bool meets = !c.meets;
        ASSERT_EQ(S_OK, layout.MeetsPage(&meets));
        EXPECT_EQ(c.meets, meets);
    }
}

// The same layout is asked twice while the resolution changes in between. The second answer must
// follow the new index, so neither the factor nor a converted length may be cached at
// construction.
TEST(WatermarkGeometry, ResolutionIsReadWhenALengthIsConverted)
{
    Page page(0);
    const WatermarkLayout layout(&page.parameters, 1.0, Line(100, 20));
    double w600 = 0, h = 0;
    ASSERT_EQ(S_OK, layout.GetPageSize(&w600, &h));
    page.resolution = 1;
    double w1200 = 0;
    ASSERT_EQ(S_OK, layout.GetPageSize(&w1200, &h));
    EXPECT_NEAR(w600 / 2, w1200, 1e-9);
}

// Zero and negative dots on either axis and in either orientation are an error, not an empty page.
// INT_MIN is included because it has no positive counterpart in an int.
TEST(WatermarkGeometry, PageWithoutPositiveSizeFails)
{
    struct Case {
        int widthDot, heightDot, orientation;
    };
    const Case cases[] = {{4960, 0, PaperOrientationPortrait},
                          {0, 7015, PaperOrientationLandscape},
                          {-4960, 7015, PaperOrientationPortrait},
                          {4960, INT_MIN, PaperOrientationLandscape}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.widthDot);
        Page page;
        page.parameters.paper.widthDot = c.widthDot;
        page.parameters.paper.heightDot = c.heightDot;
        page.parameters.orientation = c.orientation;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(100, 20));
        double w = -1, h = -1;
        EXPECT_EQ(E_FAIL, layout.GetPageSize(&w, &h));
        page.parameters.settings.repeat = 1;
        int columns = 0, rows = 0;
        // Tile counts report the page's own failure, E_FAIL, rather than kTooManyTiles, which is
        // kept for grids that are valid but too large.
        EXPECT_EQ(E_FAIL, layout.GetTileCounts(&columns, &rows));
    }
}

// The text box is the scaled line, widened to a square if it is taller than wide. The tile box is
// the bounding box of that rectangle turned about its origin, plus 16 on every side. At 30 degrees
// the top right corner (200, 0) moves to (173.2, -100), so the tile starts at y = -100 - 16 =
// -116. The 16 is added after scaling: the framed row goes from 306 x 81 to 338 x 113.
TEST(WatermarkGeometry, TextBoxAndTileBox)
{
    struct Case {
        const char* what;
        double w1, h1;
        int points, fontBox, angle;
        double scale;
        RectD text;
        // The rotation has the opposite sign of the angle setting, because y grows downwards here:
        // a setting of 30 turns counter-clockwise and comes out as -30.
        double theta;
        RectD tile;
    };
    const Case cases[] = {
        {"angle 30", 200, 50, 12, FontBoxNone, 30, 1.0, {0, 0, 200, 50}, -30, {-16, -116, 230.21, 175.30}},
        {"angle 0, wider than tall", 200, 50, 12, FontBoxNone, 0, 1.0, {0, 0, 200, 50}, 0, {-16, -16, 232, 82}},
        {"taller than wide is squared", 30, 50, 12, FontBoxNone, 0, 1.0, {0, 0, 50, 50}, 0, {-16, -16, 82, 82}},
        // t = 0.16 x 50 = 8; the box grows by t/2 and starts t/4 out, all x 1.5.
        {"square frame", 200, 50, 50, FontBoxSquare, 0, 1.5, {-3, -3, 306, 81}, 0, {-19, -19, 338, 113}},
        {"angle -90", 200, 50, 12, FontBoxNone, -90, 1.0, {0, 0, 200, 50}, 90, {-66, -16, 82, 232}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        page.parameters.settings.fontBox = c.fontBox;
        page.parameters.settings.angle = c.angle;
        const WatermarkLayout layout(&page.parameters, c.scale, Line(c.w1, c.h1, 0, c.points));
        // No row expects 99, so an angle that was not written shows up.
        double theta = 99;
        ExpectRect(layout.GetTextBox(&theta), c.text.x, c.text.y, c.text.width, c.text.height);
        EXPECT_EQ(c.theta, theta);
        ExpectRect(layout.GetTileBox(), c.tile.x, c.tile.y, c.tile.width, c.tile.height);
    }
}

TEST(WatermarkGeometry, PlacedBrushIsCentredOnThePosition)
{
    Page page;
    page.parameters.settings.positionX = 100;
    page.parameters.settings.positionY = 100;
    const WatermarkLayout layout(&page.parameters, 1.0, Line(198, 50));
    RectD viewbox, viewport;
    PointD offset;
    ASSERT_EQ(S_OK, layout.GetPlacement(&viewbox, &offset));
    ASSERT_EQ(S_OK, layout.GetViewport(&viewport));
    ExpectRect(viewbox, -16, -16, 230, 82);
    EXPECT_NEAR(388.8 - 115, offset.x, kTwoDecimals);
    EXPECT_NEAR(8 - 41, offset.y, kTwoDecimals);
    // The viewport has the size of the viewbox, so the content is moved but not stretched.
    ExpectRect(viewport, offset.x, offset.y, 230, 82);
    int columns = 0, rows = 0;
    ASSERT_EQ(S_OK, layout.GetTileCounts(&columns, &rows));
    EXPECT_EQ(1, columns);
    EXPECT_EQ(1, rows);
}

// When repeating, the position shifts the grid by percentages of a tile instead of half the
// printable area: 25 moves it 57.5 of 230. The offset is reduced to at most one tile left of and
// above the corner. At -1000 the shift is ten whole tiles; fmod keeps the sign of 543.4 - 2300,
// giving -146.6 at once, and taking off another 230 would leave an unneeded column.
TEST(WatermarkGeometry, TiledGridStartsLeftOfAndAboveThePageCorner)
{
    struct Case {
        const char* what;
        int positionX, positionY;
        PointD offset;
        int columns, rows;
    };
    // Tile 230 x 82 on the 396.8 x 561.2 page; printable centre (198.4, 280.6).
    const Case cases[] = {
        // fmod(198.4 + 345, 230) = 83.4, so X = -146.6; fmod(280.6 + 123, 82) = 75.6.
        {"centred", 0, 0, {-146.6, -6.4}, 3, 7},
        // A quarter tile to the right: fmod(600.9, 230) = 140.9.
        {"a quarter tile right", 25, 0, {-89.1, -6.4}, 3, 7},
        // Half a tile up: fmod(362.6, 82) = 34.6 - 82.
        {"half a tile up", 0, 50, {-146.6, -47.4}, 3, 8},
        {"far to the left", -1000, 0, {-146.6, -6.4}, 3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        page.parameters.settings.repeat = 1;
        page.parameters.settings.positionX = c.positionX;
        page.parameters.settings.positionY = c.positionY;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(198, 50));
        RectD viewbox, viewport;
        PointD offset;
        ASSERT_EQ(S_OK, layout.GetPlacement(&viewbox, &offset));
        EXPECT_NEAR(c.offset.x, offset.x, kTwoDecimals);
        EXPECT_NEAR(c.offset.y, offset.y, kTwoDecimals);
        // A positive offset would leave an uncovered strip along the left or top edge.
        EXPECT_LE(offset.x, 0);
        EXPECT_LE(offset.y, 0);
        // For a grid the viewbox is a window of the page's size onto the tile content. It starts
        // at -16 - offset, so the content's left edge at -16 falls on the page at the offset; when
        // centred, the window starts at x = 130.6.
        ExpectRect(viewbox, -16 - c.offset.x, -16 - c.offset.y, 396.8, 561.2);
        ASSERT_EQ(S_OK, layout.GetViewport(&viewport));
        ExpectRect(viewport, 0, 0, 396.8, 561.2);
        int columns = 0, rows = 0;
        ASSERT_EQ(S_OK, layout.GetTileCounts(&columns, &rows));
        // Counts run from the offset to the far edge. Centred, (396.8 + 146.6) / 230 = 2.4 gives 3
        // columns and (561.2 + 6.4) / 82 = 6.9 gives 7 rows. Half a tile up, (561.2 + 47.4) / 82 =
        // 7.4 needs an eighth row.
        EXPECT_EQ(c.columns, columns);
        EXPECT_EQ(c.rows, rows);
    }
}

// A tile here is 42 x 37. A width of INT_MAX dots is about 171.8 million units, or some 4 million
// columns, so the strip is refused although its height is ordinary. The A4 page needs 11 x 17 =
// 187 tiles and passes.
TEST(WatermarkGeometry, HugeTileGridsAreRefused)
{
    struct Case {
        const char* what;
        int widthDot, heightDot;
        HRESULT expected;
    };
    const Case cases[] = {
        {"paper near 2^31 dots", INT_MAX, INT_MAX, kTooManyTiles},
        {"a long strip", INT_MAX, 7015, kTooManyTiles},
        {"A4", 4960, 7015, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        page.parameters.settings.repeat = 1;
        page.parameters.paper.widthDot = c.widthDot;
        page.parameters.paper.heightDot = c.heightDot;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(10, 5));
        int columns = -1, rows = -1;
        EXPECT_EQ(c.expected, layout.GetTileCounts(&columns, &rows));
        if (c.expected == S_OK) {
            // Widened before multiplying, so the product cannot overflow an int and slip under the
            // limit.
            EXPECT_LE(static_cast<long long>(columns) * rows, kMaxWatermarkTiles);
        }
    }
}

// The scale enlarges the box around the line, not the line itself, so half the extra space goes
// before the text on both axes. For 200 x 50 at 1.5 the origin is 0.5 x 100 + 2 = 52 across and
// 0.5 x 25 + 40 = 52.5 down. Overhang and ascent are added unscaled.
TEST(WatermarkGeometry, GlyphOriginCentresTheLineInTheFrameBox)
{
    struct Case {
        const char* what;
        double w1, h1, h0, overhangX, scale;
        PointD origin;
    };
    const Case cases[] = {
        {"no frame: the baseline below the top", 200, 50, 40, 0, 1.0, {0, 40}},
        {"overhang moves it right", 200, 50, 40, 2, 1.0, {2, 40}},
        {"frame", 200, 50, 40, 2, 1.5, {52, 52.5}},
        // Taller than wide: (1.5 - 1) x 15 + (50 - 30) x 0.75 = 22.5.
        {"taller than wide", 30, 50, 40, 0, 1.5, {22.5, 52.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page page;
        const WatermarkLayout layout(&page.parameters, c.scale, Line(c.w1, c.h1, c.h0, 12, c.overhangX));
        const PointD origin = layout.GetGlyphOrigin();
        EXPECT_NEAR(c.origin.x, origin.x, kTwoDecimals);
        EXPECT_NEAR(c.origin.y, origin.y, kTwoDecimals);
    }
}

// Both frames use the scaled box, after squaring: 200 x 50 at 1.5 gives 300 x 75, and 30 x 50
// gives 75 x 75. The circle frame is an ellipse described by its leftmost and rightmost points and
// its two radii, so it becomes a true circle just when the box is square.
TEST(WatermarkGeometry, FramesTouchTheBoxAtMidHeight)
{
    Page page;
    const WatermarkLayout wide(&page.parameters, 1.5, Line(200, 50));
    ExpectRect(wide.GetSquareFrame(), 0, 0, 300, 75);
    CircleFrame f = wide.GetCircleFrame();
    EXPECT_NEAR(0, f.start.x, kTwoDecimals);
    EXPECT_NEAR(37.5, f.start.y, kTwoDecimals);
    EXPECT_NEAR(300, f.opposite.x, kTwoDecimals);
    EXPECT_NEAR(37.5, f.opposite.y, kTwoDecimals);
    EXPECT_NEAR(150, f.radius.x, kTwoDecimals);
    EXPECT_NEAR(37.5, f.radius.y, kTwoDecimals);

    const WatermarkLayout tall(&page.parameters, 1.5, Line(30, 50));
    ExpectRect(tall.GetSquareFrame(), 0, 0, 75, 75);
    f = tall.GetCircleFrame();
    EXPECT_NEAR(75, f.opposite.x, kTwoDecimals);
    EXPECT_NEAR(37.5, f.opposite.y, kTwoDecimals);
    EXPECT_NEAR(37.5, f.radius.x, kTwoDecimals);
    EXPECT_NEAR(37.5, f.radius.y, kTwoDecimals);
}

// Opacity is 1 - percent / 100, held between 0 and 1: 150 gives 0 and -20 gives 1. The stroke is
// 0.16 of the point size, 1.92 for 12 points, and 0 without a frame. The two are independent, as a
// fully transparent frame still has a thickness of 8.
TEST(WatermarkGeometry, OpacityAndStrokeThickness)
{
    struct Case {
        int transparent, fontBox, points;
        double opacity, stroke;
    };
    const Case cases[] = {
        {0, FontBoxNone, 50, 1.0, 0.0},   {100, FontBoxSquare, 50, 0.0, 8.0}, {30, FontBoxCircle, 12, 0.7, 1.92},
        {150, FontBoxNone, 12, 0.0, 0.0}, {-20, FontBoxNone, 12, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transparent);
        Page page;
        page.parameters.settings.transparentPercent = c.transparent;
        page.parameters.settings.fontBox = c.fontBox;
        const WatermarkLayout layout(&page.parameters, 1.0, Line(10, 5, 4, c.points));
        EXPECT_NEAR(c.opacity, layout.Opacity(), 1e-12);
        EXPECT_NEAR(c.stroke, layout.StrokeThickness(), 1e-12);
    }
}

} // namespace
