/*
 * Checks how paper sizes, orientation and filter resolution are read out of a print ticket. A test
 * starts from a complete WatermarkTicket, edits what it is about, loads it through View and passes
 * the resulting TicketDocument to the readers. The size tests cover the paper itself, the output
 * paper with its two special options, and the right and bottom margins, which the ticket doesn't
 * hold and the reader has to compute. The orientation and resolution tests preset the output
 * values, because an unknown option or an absent feature is expected to leave the caller with
 * those.
 */
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"

#include "tests/xps/filter/filters/watermark/settings/WatermarkTicket.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace wmtest;

// Expected when a feature or property that the reader requires is absent from the ticket.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// A view on a loaded ticket; keeps the DOM alive.
struct View {
    // Uses EXPECT because a constructor can't contain the fatal ASSERT forms. If loading fails,
    // ticket stays null, which is why the tests assert v.ticket before dereferencing it.
    explicit View(const WatermarkTicket& t) : dom(LoadTicket(t.Xml()))
    {
        EXPECT_TRUE(dom);
        if (dom)
            ticket = std::make_unique<TicketDocument>(dom.Get(), u"PrintTicket");
    }
    // Declared before ticket so that it is destroyed after it; members are destroyed in reverse
    // order.
    ComPtr<IXMLDOMDocument2> dom;
    std::unique_ptr<TicketDocument> ticket;
};

// sizes follows the suffix order in PaperFeature: two physical sizes, two in dots, two printable,
// then the left and top margins. The other two margins are what remains: for kA4, 4960 - 100 -
// 4760 = 100 on the right and 7015 - 100 - 6815 = 100 at the bottom.
void ExpectSizes(const PaperSize& p, const int sizes[8])
{
    EXPECT_EQ(sizes[0], p.width);
    EXPECT_EQ(sizes[1], p.height);
    EXPECT_EQ(sizes[2], p.widthDot);
    EXPECT_EQ(sizes[3], p.heightDot);
    EXPECT_EQ(sizes[4], p.printableWidthDot);
    EXPECT_EQ(sizes[5], p.printableHeightDot);
    EXPECT_EQ(sizes[6], p.marginDotX);
    EXPECT_EQ(sizes[7], p.marginDotY);
    EXPECT_EQ(sizes[2] - sizes[6] - sizes[4], p.marginDotRight);
    EXPECT_EQ(sizes[3] - sizes[7] - sizes[5], p.marginDotBottom);
}

TEST(PaperGeometry, DeviceDefaultPaperIsReadAndCopiedForUsePaperSize)
{
    // The device's default ticket: A4 paper, output paper "UsePaperSize".
    const int letter[8] = {21590, 27940, 5100, 6600, 4900, 6400, 100, 100};
    WatermarkTicket t;
    // The output paper is given Letter sizes that differ from the paper's A4, so the checks below
    // can tell copying the paper from reading the feature's own sizes.
    t.outputPaper = PaperFeature("PageQXdmOutputPaperSize", "UsePaperSize", letter);
    View v(t);
    ASSERT_TRUE(v.ticket);
    PaperGeometry g;
    ASSERT_EQ(S_OK, ReadPaperGeometry(*v.ticket, &g));
    ExpectSizes(g.paper, kA4);
    EXPECT_EQ(u"A4", g.paper.sizeName.View());
    // The name is stored without its prefix. The prefix decides ticketNameClass instead: psk gives
    // the keywords class here, and qxdm gives the devmode class in the table below.
    EXPECT_EQ(u"ISOA4", g.paper.deviceTicketName.View());
    EXPECT_EQ(TicketNameKeywords, g.paper.ticketNameClass);
    // The output paper becomes the paper, whatever the ticket said for it.
    ExpectSizes(g.outputPaper, kA4);
    EXPECT_EQ(u"A4", g.outputPaper.sizeName.View());
    EXPECT_EQ(1, g.usePaperSize);
    EXPECT_EQ(0, g.paperSizeTwice);
}

TEST(PaperGeometry, Cases)
{
    const int a3[8] = {29700, 42000, 7015, 9920, 6815, 9720, 100, 100};
    // Margins differ from side to side so that a mirrored left or top margin would be noticed:
    // 5000 - 100 - 4760 = 140 on the right and 7015 - 120 - 6815 = 80 at the bottom.
    const int odd[8] = {21000, 29700, 5000, 7015, 4760, 6815, 100, 120};
    // edit changes the complete default ticket; check may be null where only the result matters.
    struct Case {
        const char* what;
        std::function<void(WatermarkTicket&)> edit;
        HRESULT result;
        std::function<void(const PaperGeometry&)> check;
    };
    const Case cases[] = {
        {"no top margin",
         [](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", kA4, "psk:ISOA4", "MarginDotY"); },
         kNotFound, nullptr},
        {"no paper feature", [](WatermarkTicket& t) { t.omit.insert("PageQXdmPaperSize"); }, kNotFound, nullptr},
        {"no device ticket name",
         [](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", kA4, ""); }, S_OK,
         [](const PaperGeometry& g) {
             // A missing name property must give an allocated empty string rather than a null one,
             // so the pointer is checked as well as the content.
             EXPECT_NE(nullptr, g.paper.deviceTicketName.Get());
             EXPECT_EQ(u"", g.paper.deviceTicketName.View());
         }},
        {"device name in the private namespace",
         [](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", kA4, "qxdm:CustomA4"); }, S_OK,
         [](const PaperGeometry& g) {
             EXPECT_EQ(TicketNameDevmode, g.paper.ticketNameClass);
             EXPECT_EQ(u"CustomA4", g.paper.deviceTicketName.View());
         }},
        {"computed margins",
         [odd](WatermarkTicket& t) {
             t.paper = PaperFeature("PageQXdmPaperSize", "A4", odd);
             t.outputPaper = PaperFeature("PageQXdmOutputPaperSize", "UsePaperSize", odd);
         },
         S_OK,
         [](const PaperGeometry& g) {
             EXPECT_EQ(140, g.paper.marginDotRight);
             EXPECT_EQ(80, g.paper.marginDotBottom);
         }},
        {"PaperSizeTwice forgives missing output sizes",
         [](WatermarkTicket& t) { t.outputPaper = Feature("PageQXdmOutputPaperSize", "PaperSizeTwice"); }, S_OK,
         [](const PaperGeometry& g) {
             // The feature carries no sizes of its own, and with this option that is no error: the
             // paper is copied. With UsePaperSize the same lack of sizes gives kNotFound, although
             // the paper is copied there too when the sizes are present.
             ExpectSizes(g.outputPaper, kA4);
             EXPECT_EQ(u"A4", g.outputPaper.sizeName.View());
             EXPECT_EQ(1, g.paperSizeTwice);
             EXPECT_EQ(0, g.usePaperSize);
         }},
        {"UsePaperSize does not",
         [](WatermarkTicket& t) { t.outputPaper = Feature("PageQXdmOutputPaperSize", "UsePaperSize"); }, kNotFound,
         nullptr},
        {"no output paper feature", [](WatermarkTicket& t) { t.omit.insert("PageQXdmOutputPaperSize"); }, kNotFound,
         nullptr},
        {"own output paper",
         [a3](WatermarkTicket& t) { t.outputPaper = PaperFeature("PageQXdmOutputPaperSize", "A3", a3, "psk:ISOA3"); },
         S_OK,
         [a3](const PaperGeometry& g) {
             // An ordinary option leaves the two papers independent and both flags at 0.
             ExpectSizes(g.paper, kA4);
             ExpectSizes(g.outputPaper, a3);
             EXPECT_EQ(u"A3", g.outputPaper.sizeName.View());
             EXPECT_EQ(u"ISOA3", g.outputPaper.deviceTicketName.View());
             EXPECT_EQ(0, g.usePaperSize);
             EXPECT_EQ(0, g.paperSizeTwice);
         }},
        {"own output paper without a size",
         [a3](WatermarkTicket& t) {
             // Dropping a single size is enough to fail the read, since this option has no paper
             // to fall back on.
             t.outputPaper = PaperFeature("PageQXdmOutputPaperSize", "A3", a3, "psk:ISOA3", "HeightDot");
         },
         kNotFound, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatermarkTicket t;
        c.edit(t);
        View v(t);
        ASSERT_TRUE(v.ticket);
        PaperGeometry g;
        EXPECT_EQ(c.result, ReadPaperGeometry(*v.ticket, &g));
        // Calling an empty std::function throws, so cases without a check have to be skipped.
        if (c.check)
            c.check(g);
    }
}

TEST(PaperGeometry, OrientationAndResolution)
{
    // Both readers run on the same ticket, so each case states a result and a value for each of
    // them.
    struct Case {
        const char* what;
        std::function<void(WatermarkTicket&)> edit;
        HRESULT orientationResult;
        int orientation;
        HRESULT resolutionResult;
        int resolution;
    };
    const Case cases[] = {
        {"device default", [](WatermarkTicket&) {}, S_OK, PaperOrientationPortrait, S_OK, 0},
        {"landscape at 1200 dpi",
         [](WatermarkTicket& t) {
             t.orientation = "Landscape";
             t.resolution = "1200dpi";
         },
         S_OK, PaperOrientationLandscape, S_OK, 1},
        {"unknown options keep the values",
         [](WatermarkTicket& t) {
             t.orientation = "Sideways";
             t.resolution = "300dpi";
         },
         S_OK, PaperOrientationPortrait, S_OK, 0},
        {"options are case-sensitive",
         [](WatermarkTicket& t) {
             t.orientation = "landscape";
             t.resolution = "1200DPI";
         },
         S_OK, PaperOrientationPortrait, S_OK, 0},
        {"absent",
         [](WatermarkTicket& t) {
             t.omit.insert("PageQXdmPaperOrientation");
             t.omit.insert("JobQXdmPrintQualityResolutionForFilter");
         },
         kNotFound, PaperOrientationPortrait, kNotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatermarkTicket t;
        c.edit(t);
        View v(t);
        ASSERT_TRUE(v.ticket);
        // These presets are the expected values wherever an option is unknown, which still gives
        // S_OK, or the feature is absent, which gives kNotFound.
        int orientation = PaperOrientationPortrait;
        int resolution = 0;
        EXPECT_EQ(c.orientationResult, ReadPaperOrientation(*v.ticket, &orientation));
        EXPECT_EQ(c.orientation, orientation);
        EXPECT_EQ(c.resolutionResult, ReadFilterResolution(*v.ticket, &resolution));
        EXPECT_EQ(c.resolution, resolution);
    }
}

TEST(PaperGeometry, NullOutsAreRefused)
{
    // Braces are needed: with parentheses the line would declare a function named v. The temporary
    // ticket may end here, because View keeps only the DOM made from it.
    View v{WatermarkTicket()};
    ASSERT_TRUE(v.ticket);
    EXPECT_EQ(E_POINTER, ReadPaperGeometry(*v.ticket, nullptr));
    EXPECT_EQ(E_POINTER, ReadPaperOrientation(*v.ticket, nullptr));
    EXPECT_EQ(E_POINTER, ReadFilterResolution(*v.ticket, nullptr));
}

TEST(PaperGeometry, DpiOfTheResolutionIndex)
{
    // The argument is the index that ReadFilterResolution stores, not a dpi value: "1200dpi" is
    // stored as 1 and maps back to 1200. An index outside the known ones, such as 7, falls back to
    // 600.
    EXPECT_EQ(600, ResolutionDpi(0));
    EXPECT_EQ(1200, ResolutionDpi(1));
    EXPECT_EQ(600, ResolutionDpi(7));
}

} // namespace
