// A text of several lines: the lines centred on each other, one line height
// apart, the block framed and placed as one, on portrait and landscape pages.
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

struct LinesCase {
    const char* name;
    bool landscape;
    std::string box; // "" or "Square"
};
XPSWM_CASE_NAMES(LinesCase)

class WatermarkLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(WatermarkLines, TwoLinesAreCentredOnEachOtherAndPlacedAsOne)
{
    const LinesCase& c = GetParam();
    WorkDir dir(std::string("lines-") + c.name);
    double width = kA4Width, height = kA4Height;
    if (c.landscape)
        std::swap(width, height);
    JobSpec job = SimpleJob(1, 1, width, height);
    WatermarkOptions w;
    w.text = "TOP\nSECRET MATTER";
    w.sizePoint = 36;
    w.box = c.box;
    job.ticket = MakeTicket({.watermark = w, .landscape = c.landscape});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    ASSERT_EQ(run.result.pagesRewritten, 1u);

    // The centre of the printable area (margins of 16 units).
    const double cx = 16 + (width - 32) / 2, cy = 16 + (height - 32) / 2;
    const double em = w.sizePoint * 96.0 / 72.0;
    for (Renderer renderer : kRenderers) {
        SCOPED_TRACE(RendererName(renderer));
        const Image before = run.Before(renderer, 1);
        const Image after = run.After(renderer, 1);
        ASSERT_EQ(before.width, after.width);
        const Region page{0, 0, width, height};
        Region inner = page;
        if (!c.box.empty()) {
            // One frame around the block, centred where the ticket puts it,
            // three line heights tall (the block of two, scaled by 1.5).
            const std::vector<Ink> all = InkBands(before, after, page);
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
        const std::vector<Ink> lines = InkBands(before, after, inner);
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
                         CaseName());

} // namespace
} // namespace e2e
