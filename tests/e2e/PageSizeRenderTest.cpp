// Pages of many papers under the device's A4 ticket: the watermark is laid
// out on each page's own size. Renders of both renderers show where it
// landed: placed, the centre of its square frame is where the settings put
// it relative to that page; tiled, no band along any edge stays bare.
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

// 1 mm in page units.
constexpr double kMillimetre = 96.0 / 25.4;

struct Size {
    double width, height;
};

// The device's default ticket with its paper (in 600-dpi dots) replaced:
// Letter, margins of 100 dots as the A4 paper has.
std::string LetterDeviceTicket()
{
    std::string ticket = DefaultTicket();
    auto set = [&](const std::string& keyword, const std::string& from, const std::string& to) {
        const std::string prefix = "qxdm:" + keyword + "\"><psf:Value xsi:type=\"xsd:integer\">";
        const std::size_t at = ticket.find(prefix + from + "<");
        if (at == std::string::npos)
            throw std::runtime_error("the default ticket has no " + keyword);
        ticket.replace(at + prefix.size(), from.size(), to);
    };
    set("PageQXdmPaperSizeWidthDot", "4960", "5100");
    set("PageQXdmPaperSizeHeightDot", "7015", "6600");
    set("PageQXdmPaperSizePrintableWidthDot", "4760", "4900");
    set("PageQXdmPaperSizePrintableHeightDot", "6815", "6400");
    return ticket;
}

struct SizeCase {
    const char* name;
    std::vector<Size> pages;
    int positionX = 0, positionY = 0, angle = 0;
    bool letterDevice = false; // the device's paper is Letter, not A4
    // The watermark's box starts left of the page. libgxps then draws only
    // part of the brush, so only MuPDF shows its centre across the page.
    bool startsLeftOfThePage = false;
};
XPSWM_CASE_NAMES(SizeCase)

// Every device ticket here has margins of 16 units (100 dots at 600 dpi)
// on each side of its paper, and the page keeps them.
void ExpectedCentre(const Size& page, const WatermarkOptions& w, double* x, double* y)
{
    const double pw = page.width - 32, ph = page.height - 32;
    *x = (1 + w.positionX / 100.0) * pw / 2 + 16;
    *y = (1 - w.positionY / 100.0) * ph / 2 + 16;
}

// Bands of depth d along the four edges, cut into pieces of length d (the
// last one ends at the corner).
std::vector<Region> EdgeBands(const Size& page, double d)
{
    std::vector<Region> bands;
    auto along = [&](double length, auto make) {
        for (double from = 0; from < length; from += d)
            bands.push_back(make(std::min(from, length - d)));
    };
    along(page.width, [&](double x) { return Region{x, 0, x + d, d}; });
    along(page.width, [&](double x) { return Region{x, page.height - d, x + d, page.height}; });
    along(page.height, [&](double y) { return Region{0, y, d, y + d}; });
    along(page.height, [&](double y) { return Region{page.width - d, y, page.width, y + d}; });
    return bands;
}

class PageSizeRender : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PageSizeRender, WatermarkIsLaidOutOnThePagesOwnSize)
{
    const SizeCase& c = GetParam();
    WorkDir dir(c.name);
    JobSpec job = SimpleJob(1, static_cast<int>(c.pages.size()));
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
        job.documents[0].pages[i].width = c.pages[i].width;
        job.documents[0].pages[i].height = c.pages[i].height;
    }
    const std::string in = dir.File("in.xps");
    WriteXpsJob(job, in);
    const std::string device = c.letterDevice ? LetterDeviceTicket() : DefaultTicket();

    WatermarkOptions placed;
    placed.box = "Square";
    placed.positionX = c.positionX;
    placed.positionY = c.positionY;
    placed.angle = c.angle;
    job.ticket = MakeTicket({.watermark = placed});
    const RenderJob placedRun = WatermarkJob(dir, job, device, "placed-");
    const pipeline::JobResult& r = placedRun.result;
    ASSERT_TRUE(Succeeded(r));
    EXPECT_EQ(r.pagesRewritten, c.pages.size());
    // One dictionary part per page size.
    std::set<std::pair<double, double>> sizes;
    for (const Size& s : c.pages)
        sizes.insert({s.width, s.height});
    EXPECT_EQ(r.dictionaryParts, sizes.size());

    WatermarkOptions tiled;
    tiled.repeat = true;
    tiled.text = "COPY";
    tiled.sizePoint = 24;
    tiled.angle = 30;
    job.ticket = MakeTicket({.watermark = tiled});
    const RenderJob tiledRun = WatermarkJob(dir, job, device, "tiled-");
    ASSERT_TRUE(Succeeded(tiledRun.result));

    for (Renderer renderer : kRenderers) {
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            const Size& size = c.pages[i];
            const int page = static_cast<int>(i) + 1;
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(page));
            // The three inputs differ only in their tickets.
            const Image before = RenderPage(renderer, in, page, dir.Path());

            const PageDiff d =
                ComparePages(before, placedRun.After(renderer, page), Region{0, 0, size.width, size.height});
            ASSERT_TRUE(d.sameSize);
            ASSERT_GT(d.inside, 150) << "the watermark is missing";
            double cx = 0, cy = 0;
            ExpectedCentre(size, placed, &cx, &cy);
            if (renderer == Renderer::MuPdf || !c.startsLeftOfThePage) {
                EXPECT_NEAR((d.changed.x0 + d.changed.x1) / 2, cx, kMillimetre);
            }
            EXPECT_NEAR((d.changed.y0 + d.changed.y1) / 2, cy, kMillimetre);

            const Image after = tiledRun.After(renderer, page);
            for (const Region& band : EdgeBands(size, 120)) {
                const PageDiff b = ComparePages(before, after, band);
                EXPECT_GT(b.inside, 0) << "bare band at " << band.x0 << "," << band.y0 << " - " << band.x1 << ","
                                       << band.y1;
            }
        }
    }
}

constexpr Size kLetter{816, 1056};
constexpr Size kA4{793.6, 1122.4};

INSTANTIATE_TEST_SUITE_P(
    Papers, PageSizeRender,
    ::testing::Values(SizeCase{"LetterOnALetterDevice", {kLetter}, 40, -30, 0, true},
                      SizeCase{"LetterOnAnA4Device", {kLetter}, 40, -30}, SizeCase{"Legal", {{816, 1344}}, -60, 70, 15},
                      SizeCase{"A3", {{1122.5, 1587.4}}, 0, 0, 45}, SizeCase{"A5", {{559.4, 793.7}}, 30, 80},
                      SizeCase{"A4LandscapeLaidOutAsLandscape", {{1122.5, 793.7}}, -40, -40},
                      SizeCase{"WideAndShort", {{987.6, 419.4}}, 25, 0, 10},
                      SizeCase{"NarrowerThanTheText", {{150, 600}}, 0, 0, 0, false, true},
                      SizeCase{"MixedSizes", {kA4, kLetter, {1122.5, 793.7}, kLetter, {987.6, 419.4}}, 30, 30}),
    CaseName());

} // namespace
} // namespace e2e
