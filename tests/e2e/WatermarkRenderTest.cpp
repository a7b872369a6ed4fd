// Jobs whose tickets ask for a watermark, run through the pipeline with the
// real module; every output page is rendered and compared with the render
// of its input page by the same renderer.
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace e2e {
namespace {

// The device's A4 paper in page units at 600 dpi: margins of 16, printable
// area 761.6 x 1090.4; at 1200 dpi every length halves.
struct Paper {
    // The defaults describe portrait at 600 dpi. With equal margins on both sides they add up to
    // the page: 16 + 761.6 + 16 = 793.6 and 16 + 1090.4 + 16 = 1122.4.
    double left = 16, top = 16, printableWidth = 761.6, printableHeight = 1090.4;
};

// Landscape swaps just the printable lengths, as the left and top margins are equal. At 1200 dpi
// portrait gives margins of 8 and a printable area of 380.8 x 545.2.
Paper PaperFor(bool landscape, bool dpi1200)
{
    Paper p;
    if (landscape)
        std::swap(p.printableWidth, p.printableHeight);
    if (dpi1200) {
        p.left /= 2;
        p.top /= 2;
        p.printableWidth /= 2;
        p.printableHeight /= 2;
    }
    return p;
}

// Where the placed watermark is centred.
void PositionCentre(const Paper& p, const WatermarkOptions& w, double* x, double* y)
{
    *x = (1 + w.positionX / 100.0) * p.printableWidth / 2 + p.left;
    *y = (1 - w.positionY / 100.0) * p.printableHeight / 2 + p.top;
}

// A generous bound of the rotated watermark around its centre: the text
// line is at most 0.8 em per character wide and 1.3 em high; a frame makes
// the box 1.5 times larger and adds its stroke.
Region WatermarkRegion(double cx, double cy, const WatermarkOptions& w)
{
    // Points to page units: 72 pt is an em of 96. "COPY" at that size is then bounded by 0.8 * 96
    // * 4 = 307.2 by 1.3 * 96 = 124.8. The height allows for one line and the length counts bytes,
    // so the bound suits single-line texts.
    const double em = w.sizePoint * 96.0 / 72.0;
    double width = 0.8 * em * static_cast<double>(w.text.size()), height = 1.3 * em;
    // Continuing with 72 pt, a frame adds a stroke of 0.16 * 72 = 11.52, which makes the box
    // 472.32 by 198.72.
    if (!w.box.empty()) {
        width = width * 1.5 + 0.16 * w.sizePoint;
        height = height * 1.5 + 0.16 * w.sizePoint;
    }
    // The upright box around a turned rectangle. At 45 degrees the unframed 307.2 by 124.8 becomes
    // about 305.5 both ways. The absolute values keep the extents positive for angles whose sine
    // or cosine is negative.
    const double r = w.angle * std::numbers::pi / 180.0;
    const double bw = std::abs(width * std::cos(r)) + std::abs(height * std::sin(r));
    const double bh = std::abs(width * std::sin(r)) + std::abs(height * std::cos(r));
    // Slack on every side, needed because the tests accept no changed pixel at all outside this
    // region.
    const double margin = 12;
    return Region{cx - bw / 2 - margin, cy - bh / 2 - margin, cx + bw / 2 + margin, cy + bh / 2 + margin};
}

// The flags after the watermark are given by position in the case list, so their order matters
// there: landscape, dpi1200, gxps.
struct RenderCase {
    const char* name;
    WatermarkOptions watermark;
    bool landscape = false;
    bool dpi1200 = false;
    bool gxps = true; // libgxps draws no ArcSegment
};
XPSWM_CASE_NAMES(RenderCase)

WatermarkOptions With(void (*change)(WatermarkOptions&))
{
    // Starting from the defaults lets a case state just what it changes. The parameter is a plain
    // function pointer, so the lambdas passed in cannot capture anything.
    WatermarkOptions w;
    change(w);
    return w;
}

class WatermarkRender : public ::testing::TestWithParam<RenderCase> {};

// Compares input and output renders page by page and asks for three things: enough change inside
// the expected region, none outside it, and ink centred on the computed point. Both pages get the
// same watermark, so one expected region serves for both.
TEST_P(WatermarkRender, DrawsTheWatermarkWhereExpectedAndNothingElse)
{
    const RenderCase& c = GetParam();
    WorkDir dir(c.name);
    JobSpec job = SimpleJob(1, 2);
    for (PageSpec& page : job.documents[0].pages) {
        if (c.landscape)
            std::swap(page.width, page.height);
        // The device's paper in dots at 1200 dpi is half as long: the pages
        // are laid out on it.
        if (c.dpi1200) {
            page.width /= 2;
            page.height /= 2;
        }
    }
    // The ticket's orientation and resolution must agree with the page sizes set above, because
    // the expected centre is computed from the paper and not from the pages.
    job.ticket = MakeTicket({.watermark = c.watermark, .landscape = c.landscape, .dpi1200 = c.dpi1200});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    EXPECT_EQ(run.result.pagesRewritten, 2u);

    double cx = 0, cy = 0;
    // For an offset of 50, 50 the centre is x = 1.5 * 380.8 + 16 = 587.2 and y = 0.5 * 545.2 + 16
    // = 288.6. A positive vertical offset moves the watermark up, since page y runs down.
    PositionCentre(PaperFor(c.landscape, c.dpi1200), c.watermark, &cx, &cy);
    const Region expected = WatermarkRegion(cx, cy, c.watermark);

    std::vector<Renderer> renderers = {Renderer::MuPdf};
    if (c.gxps)
        renderers.push_back(Renderer::Gxps);
    for (Renderer renderer : renderers) {
        for (int page = 1; page <= 2; ++page) {
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(page));
            const Image before = run.Before(renderer, page);
            const Image after = run.After(renderer, page);
            const PageDiff d = ComparePages(before, after, expected);
            ASSERT_TRUE(d.sameSize);
            EXPECT_GT(d.inside, 150) << "the watermark is missing";
            EXPECT_EQ(d.outside, 0) << "changed outside the watermark: " << d.changed.x0 << "," << d.changed.y0 << " - "
                                    << d.changed.x1 << "," << d.changed.y1;
            // The ink is centred where the ticket puts the watermark.
            EXPECT_NEAR((d.changed.x0 + d.changed.x1) / 2, cx, 24);
            // The region is deliberately wide, so a misplaced text could still lie inside it; the
            // centre of the changed pixels narrows this to 24 units in each direction.
            EXPECT_NEAR((d.changed.y0 + d.changed.y1) / 2, cy, 24);
            // Colour is examined once per case, on the first page as MuPDF draws it. The checks
            // above still run for the other page and renderer.
            if (page == 1 && renderer == Renderer::MuPdf) {
                const ChangedColour colour = ColourOfChange(before, after);
                // A nonzero red singles out the coloured case, whose green and blue are 0. The
                // limits are loose because pixels at the glyphs' edges blend with the page.
                if (c.watermark.red) {
                    EXPECT_GT(colour.red, 170);
                    EXPECT_LT(colour.green, 120);
                    EXPECT_LT(colour.blue, 120);
                } else if (c.watermark.transparentPercent > 0) {
                    // Half-transparent black over white: mid grey, never black.
                    EXPECT_GT(colour.darkest, 90);
                } else {
                    // Opaque black must come out nearly black somewhere. Half-transparent black
                    // over white lies near 127, so neither of the two cases could pass the other's
                    // check.
                    EXPECT_LT(colour.darkest, 40);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatermarkRender,
    ::testing::Values(RenderCase{"Placed", WatermarkOptions{}},
                      RenderCase{"PlacedOffCentre", With([](WatermarkOptions& w) {
                                     w.positionX = 50;
                                     w.positionY = 50;
                                 })},
                      RenderCase{"Rotated", With([](WatermarkOptions& w) { w.angle = 45; })},
                      RenderCase{"CircleFrame", With([](WatermarkOptions& w) { w.box = "Circle"; }), false, false,
                                 false},
                      RenderCase{"SquareFrame", With([](WatermarkOptions& w) { w.box = "Square"; })},
                      RenderCase{"Transparent", With([](WatermarkOptions& w) { w.transparentPercent = 50; })},
                      RenderCase{"Coloured", With([](WatermarkOptions& w) {
                                     w.red = 255;
                                     w.green = 0;
                                     w.blue = 0;
                                 })},
                      RenderCase{"Landscape", WatermarkOptions{}, true},
                      RenderCase{"Resolution1200", WatermarkOptions{}, false, true}),
    CaseName());

// Differences of each output page from its input, by MuPDF, to the last
// pixel.
std::vector<PageDiff> DiffAllPages(const RenderJob& run, int pages)
{
    // Entry page - 1 belongs to the given page, which the callers rely on when they index the
    // result.
    std::vector<PageDiff> diffs;
    for (int page = 1; page <= pages; ++page) {
        // The last argument sets the threshold to 0, so the slightest difference counts. The
        // region is empty because the callers read the total and not its split into inside and
        // outside.
        diffs.push_back(run.Diff(Renderer::MuPdf, page, Region{}, 0));
        // This cannot be an ASSERT, which needs a function returning void. The loop goes on after
        // a mismatch and still fills one entry per page.
        EXPECT_TRUE(diffs.back().sameSize) << "page " << page;
    }
    return diffs;
}

TEST(WatermarkPages, TiledCoversThePage)
{
    WorkDir dir("tiled");
    JobSpec job = SimpleJob(1, 1);
    WatermarkOptions w;
    w.repeat = true;
    w.sizePoint = 24;
    w.angle = 30;
    job.ticket = MakeTicket({.watermark = w});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    for (Renderer renderer : kRenderers) {
        SCOPED_TRACE(RendererName(renderer));
        const Image before = run.Before(renderer, 1);
        const Image after = run.After(renderer, 1);
        // Each quadrant of the page holds tiles of its own.
        const double w2 = kA4Width / 2, h2 = kA4Height / 2;
        // The quadrants are compared one at a time, so a gap in one cannot be made up by dense
        // tiles in another. Changes outside a quadrant are expected and not checked, as its
        // neighbours hold tiles too.
        for (const Region& q : {Region{0, 0, w2, h2}, Region{w2, 0, kA4Width, h2}, Region{0, h2, w2, kA4Height},
                                Region{w2, h2, kA4Width, kA4Height}}) {
            const PageDiff d = ComparePages(before, after, q);
            ASSERT_TRUE(d.sameSize);
            EXPECT_GT(d.inside, 300) << "quadrant at " << q.x0 << "," << q.y0;
        }
    }
}

TEST(WatermarkPages, StyleSimulationDrawsHeavierText)
{
    // This family has a regular face only: bold is simulated.
    WorkDir dir("simulated");
    // Runs the same job in the given style and returns the amount of change inside the watermark's
    // region. Both runs share one directory, so the name prefix keeps their files apart.
    auto run = [&](const std::string& style, const std::string& name) {
        JobSpec job = SimpleJob(1, 1);
        WatermarkOptions w;
        w.fontName = "DejaVu Math TeX Gyre";
        w.fontStyle = style;
        job.ticket = MakeTicket({.watermark = w});
        const RenderJob run = WatermarkJob(dir, job, DefaultTicket(), name + "-");
        EXPECT_TRUE(Succeeded(run.result));
        double cx = 0, cy = 0;
        // A default Paper fits here because the job is portrait and its ticket does not ask for
        // 1200 dpi.
        PositionCentre(Paper{}, w, &cx, &cy);
        const PageDiff d = run.Diff(Renderer::MuPdf, 1, WatermarkRegion(cx, cy, w));
        EXPECT_GT(d.inside, 150);
        EXPECT_EQ(d.outside, 0);
        return d.inside;
    };
    const long regular = run("Regular", "regular");
    const long bold = run("Bold", "bold");
    // Bold must change over a tenth more than regular: with 1000 for regular it has to exceed
    // 1100. A style that was silently ignored would give equal numbers and fail.
    EXPECT_GT(bold, regular + regular / 10) << "regular " << regular << ", simulated bold " << bold;
}

TEST(WatermarkPages, FirstPageOnlyMarksTheFirstPageOfEachDocument)
{
    WorkDir dir("firstpage");
    JobSpec job = SimpleJob(2, 3);
    WatermarkOptions w;
    w.firstPageOnly = true;
    job.ticket = MakeTicket({.watermark = w});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    EXPECT_EQ(run.result.pagesRewritten, 2u);
    const std::vector<PageDiff> diffs = DiffAllPages(run, 6);
    for (int page = 1; page <= 6; ++page) {
        SCOPED_TRACE(page);
        // Rendered pages are numbered through the whole job. With two documents of three pages,
        // page 4 is the first page of the second document.
        if (page == 1 || page == 4)
            EXPECT_GT(diffs[page - 1].total, 150);
        else
            EXPECT_EQ(diffs[page - 1].total, 0);
    }
}

// Pairs the device's default ticket, with its watermark on or off, with the options of the job's
// own ticket.
struct UnmarkedCase {
    const char* name;
    bool defaultOn;
    TicketOptions job;
};
XPSWM_CASE_NAMES(UnmarkedCase)

class UnmarkedJob : public ::testing::TestWithParam<UnmarkedCase> {};

// Beyond identical renders, the counters must be zero: a job without a watermark must not gain a
// font or a dictionary that no page uses.
TEST_P(UnmarkedJob, EveryPageRendersAsItsInput)
{
    const UnmarkedCase& c = GetParam();
    WorkDir dir(c.name);
    JobSpec job = SimpleJob(1, 2);
    job.ticket = MakeTicket(c.job);
    const RenderJob run = WatermarkJob(dir, job, DefaultTicket(c.defaultOn));
    const pipeline::JobResult& r = run.result;
    ASSERT_TRUE(Succeeded(r));
    EXPECT_EQ(r.pagesRewritten, 0u);
    EXPECT_EQ(r.fontParts, 0u);
    EXPECT_EQ(r.dictionaryParts, 0u);
    for (const PageDiff& d : DiffAllPages(run, 2))
        EXPECT_EQ(d.total, 0);
}

WatermarkOptions Off()
{
    WatermarkOptions w;
    w.option = "OFF";
    return w;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmarkedJob,
                         ::testing::Values(
                             // The default ticket asks for it, but no delta of the job names it.
                             UnmarkedCase{"FeatureNeverNamed", true,
                                          TicketOptions{.watermark = std::nullopt, .color = true}},
                             UnmarkedCase{"OptionOff", false, TicketOptions{.watermark = Off()}},
                             // Option names are case-sensitive.
                             UnmarkedCase{"LowerCaseOn", false,
                                          TicketOptions{.watermark =
                                                            [] {
                                                                // The lambda is called on the spot, which allows an
                                                                // option set with one changed field to be built
                                                                // inside the initializer.
                                                                WatermarkOptions w;
                                                                w.option = "on";
                                                                return w;
                                                            }()}}),
                         CaseName());

// The job itself has no ticket here; the request comes from the second page alone and must not
// spread to the page before it or the page after.
TEST(WatermarkPages, PageDeltaMarksOnlyItsPage)
{
    WorkDir dir("pagedelta");
    JobSpec job = SimpleJob(1, 3);
    job.documents[0].pages[1].ticket = MakeTicket({.watermark = WatermarkOptions{}});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    EXPECT_EQ(run.result.pagesRewritten, 1u);
    const std::vector<PageDiff> diffs = DiffAllPages(run, 3);
    EXPECT_EQ(diffs[0].total, 0);
    EXPECT_GT(diffs[1].total, 150);
    EXPECT_EQ(diffs[2].total, 0);
}

} // namespace
} // namespace e2e
