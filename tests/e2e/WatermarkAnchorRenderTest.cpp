// The nine anchors: the watermark's box placed inside the printable area at
// a margin from its edges, on portrait and landscape pages.
#include "RenderJob.h"

#include <string>
#include <utility>

namespace e2e {
namespace {

// Renders one page for each anchor in both orientations and measures where the watermark's ink
// lands. The column and row of a case select which edge or centre line the ink must meet, while
// the four margin limits hold for every case. Positions are compared in page units, 96 to the
// inch.
struct AnchorCase {
    const char* option;
    int column; // 0 left, 1 centre, 2 right
    int row;    // 0 top, 1 middle, 2 bottom
};

TEST(WatermarkAnchor, EachAnchorPlacesTheBoxInsideTheMargin)
{
    const AnchorCase anchors[] = {
        {"TopLeft", 0, 0}, {"Top", 1, 0},        {"TopRight", 2, 0}, {"Left", 0, 1},        {"Centre", 1, 1},
        {"Right", 2, 1},   {"BottomLeft", 0, 2}, {"Bottom", 1, 2},   {"BottomRight", 2, 2},
    };
    const double margin = 10 / 25.4 * 96; // 10 mm
    for (bool landscape : {false, true}) {
        for (const AnchorCase& a : anchors) {
            SCOPED_TRACE(std::string(a.option) + (landscape ? " landscape" : " portrait"));
            WorkDir dir(std::string("anchor-") + a.option + (landscape ? "-landscape" : ""));
            double width = kA4Width, height = kA4Height;
            if (landscape)
                std::swap(width, height);
            JobSpec job = SimpleJob(1, 1, width, height);
            WatermarkOptions w;
            w.text = "AB";
            w.sizePoint = 36;
            w.box = "Square";
            // The percentages do not count once anchored.
            w.positionX = 60;
            w.positionY = -60;
            w.anchor = a.option;
            w.anchorMargin = 1000;
            job.ticket = MakeTicket({.watermark = w, .landscape = landscape});
            const RenderJob run = WatermarkJob(dir, job);
            ASSERT_TRUE(Succeeded(run.result));

            const PageDiff d = run.Diff(Renderer::MuPdf, 1);
            ASSERT_TRUE(d.sameSize);
            ASSERT_GT(d.total, 150);
            const Region& ink = d.changed;
            // The printable area: 16 units of margin on every side.
            const double left = 16 + margin, top = 16 + margin;
            const double right = width - 16 - margin, bottom = height - 16 - margin;
            const double tolerance = 4;
            EXPECT_GE(ink.x0, left - tolerance);
            EXPECT_GE(ink.y0, top - tolerance);
            EXPECT_LE(ink.x1, right + tolerance);
            EXPECT_LE(ink.y1, bottom + tolerance);
            const double edgesX[] = {ink.x0 - left, (ink.x0 + ink.x1) / 2 - width / 2, ink.x1 - right};
            const double edgesY[] = {ink.y0 - top, (ink.y0 + ink.y1) / 2 - height / 2, ink.y1 - bottom};
            EXPECT_NEAR(edgesX[a.column], 0, tolerance);
            EXPECT_NEAR(edgesY[a.row], 0, tolerance);
        }
    }
}

} // namespace
} // namespace e2e
