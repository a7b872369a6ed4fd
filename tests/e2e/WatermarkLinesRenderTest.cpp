// A text of several lines: the lines centred on each other, one line height
// apart, the block framed and placed as one, on portrait and landscape pages.
#include "JobRunner.h"
#include "PageRenders.h"
#include "WatermarkTickets.h"
#include "XpsJobBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

// Bounds, in page units, of the pixels that differ by more than the
// antialiasing threshold; empty (x0 > x1) when none does.
struct Ink {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    double CentreX() const { return (x0 + x1) / 2; }
    double CentreY() const { return (y0 + y1) / 2; }
};

bool Differs(const Image& a, const Image& b, int x, int y)
{
    for (int k = 0; k < 3; ++k)
        if (std::abs(int(a.At(x, y)[k]) - int(b.At(x, y)[k])) > 48)
            return true;
    return false;
}

// The runs of rows inside region that hold changed pixels, each with the
// bounds of its ink.
std::vector<Ink> Bands(const Image& before, const Image& after, const Region& region)
{
    std::vector<Ink> bands;
    bool open = false;
    const int y0 = std::max(0, int(region.y0 * kPixelsPerUnit)), y1 = std::min(before.height, int(region.y1 * kPixelsPerUnit));
    const int x0 = std::max(0, int(region.x0 * kPixelsPerUnit)), x1 = std::min(before.width, int(region.x1 * kPixelsPerUnit));
    for (int y = y0; y < y1; ++y) {
        bool any = false;
        for (int x = x0; x < x1; ++x) {
            if (!Differs(before, after, x, y))
                continue;
            if (!open) {
                bands.emplace_back();
                open = true;
            }
            Ink& b = bands.back();
            b.x0 = std::min(b.x0, x / kPixelsPerUnit);
            b.x1 = std::max(b.x1, (x + 1) / kPixelsPerUnit);
            b.y0 = std::min(b.y0, y / kPixelsPerUnit);
            b.y1 = std::max(b.y1, (y + 1) / kPixelsPerUnit);
            any = true;
        }
        if (!any)
            open = false;
    }
    return bands;
}

struct LinesCase {
    const char* name;
    bool landscape;
    std::string box; // "" or "Square"
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class WatermarkLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(WatermarkLines, TwoLinesAreCentredOnEachOtherAndPlacedAsOne)
{
    const LinesCase& c = GetParam();
    WorkDir dir(std::string("lines-") + c.name);
    JobSpec job = SimpleJob(1, 1);
    double width = kA4Width, height = kA4Height;
    if (c.landscape)
        std::swap(width, height);
    job.documents[0].pages[0].width = width;
    job.documents[0].pages[0].height = height;
    WatermarkOptions w;
    w.text = "TOP\nSECRET MATTER";
    w.sizePoint = 36;
    w.box = c.box;
    job.ticket = MakeTicket({.watermark = w, .landscape = c.landscape});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    ASSERT_EQ(r.pagesRewritten, 1u);

    // The centre of the printable area (margins of 16 units).
    const double cx = 16 + (width - 32) / 2, cy = 16 + (height - 32) / 2;
    const double em = w.sizePoint * 96.0 / 72.0;
    for (Renderer renderer : {Renderer::MuPdf, Renderer::Gxps}) {
        SCOPED_TRACE(RendererName(renderer));
        const Image before = RenderPage(renderer, in, 1, dir.Path());
        const Image after = RenderPage(renderer, out, 1, dir.Path());
        ASSERT_EQ(before.width, after.width);
        const Region page{0, 0, width, height};
        Region inner = page;
        if (!c.box.empty()) {
            // One frame around the block, centred where the ticket puts it,
            // three line heights tall (the block of two, scaled by 1.5).
            const std::vector<Ink> all = Bands(before, after, page);
            ASSERT_EQ(all.size(), 1u);
            const Ink& frame = all[0];
            EXPECT_NEAR(frame.CentreX(), cx, 6);
            EXPECT_NEAR(frame.CentreY(), cy, 6);
            EXPECT_GT(frame.y1 - frame.y0, 3 * 1.0 * em);
            EXPECT_LT(frame.y1 - frame.y0, 3 * 1.4 * em + 0.16 * w.sizePoint + 4);
            const double stroke = 0.16 * w.sizePoint;
            const double in = stroke + 6;
            inner = Region{frame.x0 + in, frame.y0 + in, frame.x1 - in, frame.y1 - in};
        }
        const std::vector<Ink> lines = Bands(before, after, inner);
        ASSERT_EQ(lines.size(), 2u) << "the text is not drawn as two lines";
        // The second line is the wider, and both are centred on one axis.
        EXPECT_GT(lines[1].x1 - lines[1].x0, 2 * (lines[0].x1 - lines[0].x0));
        EXPECT_NEAR(lines[0].CentreX(), lines[1].CentreX(), 6);
        EXPECT_NEAR(lines[1].CentreX(), cx, 8);
        // One line height apart (the font's, a little over an em), the pair
        // centred on the placement.
        const double spacing = lines[1].y1 - lines[0].y1;
        EXPECT_GT(spacing, 1.0 * em);
        EXPECT_LT(spacing, 1.4 * em);
        EXPECT_NEAR((lines[0].y0 + lines[1].y1) / 2, cy, 0.4 * em);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, WatermarkLines,
                         ::testing::Values(LinesCase{"Portrait", false, ""}, LinesCase{"Landscape", true, ""},
                                           LinesCase{"PortraitFramed", false, "Square"},
                                           LinesCase{"LandscapeFramed", true, "Square"}),
                         [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
