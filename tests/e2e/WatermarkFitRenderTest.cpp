// A text fitted to the page: on A5, A4 and A3 pages under one A4 ticket it
// spans the same fraction of the line through the page's centre at its
// angle (the width at 0 degrees, the diagonal along it), each page laid out
// on its own size. The ink's extent along the text is measured in the
// renders of both renderers.
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Size {
    double width, height;
};
constexpr Size kA5{559.4, 793.7}, kA4{793.7, 1122.5}, kA3{1122.5, 1587.4};

// The extent, in page units, of the changed pixels along the direction of
// a text turned counter-clockwise by angle degrees (page y runs down).
double InkLengthAlong(const Image& before, const Image& after, double angle)
{
    const double r = angle * kPi / 180.0, c = std::cos(r), s = std::sin(r);
    double lo = 1e18, hi = -1e18;
    for (int y = 0; y < before.height; ++y)
        for (int x = 0; x < before.width; ++x) {
            bool differs = false;
            for (int k = 0; k < 3; ++k)
                differs = differs || std::abs(int(before.At(x, y)[k]) - int(after.At(x, y)[k])) > kInkThreshold;
            if (!differs)
                continue;
            // Both edges of the pixel count.
            for (double px : {x + 0.0, x + 1.0}) {
                const double t = (px * c - (y + 0.5) * s) / kPixelsPerUnit;
                lo = std::min(lo, t);
                hi = std::max(hi, t);
            }
        }
    return hi > lo ? hi - lo : 0;
}

// min(W / |cos a|, H / |sin a|): the line through the centre at the angle,
// clipped to the page.
double LineAcross(const Size& page, double angle)
{
    const double r = angle * kPi / 180.0;
    double l = 1e18;
    if (std::abs(std::cos(r)) > 1e-9)
        l = std::min(l, page.width / std::abs(std::cos(r)));
    if (std::abs(std::sin(r)) > 1e-9)
        l = std::min(l, page.height / std::abs(std::sin(r)));
    return l;
}

struct FitCase {
    const char* name;
    std::string text;
    int angle;
    int percent;
    bool fields = false; // the text's fields expanded, page by page
};
XPSWM_CASE_NAMES(FitCase)

class WatermarkFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(WatermarkFit, TextSpansTheSameFractionOfA5A4AndA3)
{
    const FitCase& c = GetParam();
    WorkDir dir(std::string("fit-") + c.name);
    const std::vector<Size> sizes{kA5, kA4, kA3};
    JobSpec job = SimpleJob(1, static_cast<int>(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        job.documents[0].pages[i].width = sizes[i].width;
        job.documents[0].pages[i].height = sizes[i].height;
    }
    WatermarkOptions w;
    w.text = c.text;
    w.angle = c.angle;
    w.fitPercent = c.percent;
    w.sizePoint = 12; // not what is drawn
    if (c.fields)
        w.fields = "ON";
    job.ticket = MakeTicket({.watermark = w});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    EXPECT_EQ(run.result.pagesRewritten, sizes.size());
    // Each size (and page text) its own composition: its own dictionary
    // part, one font part.
    EXPECT_EQ(run.result.dictionaryParts, sizes.size());
    EXPECT_EQ(run.result.fontParts, 1u);
    if (c.fields) {
        std::string all;
        for (const auto& [name, bytes] : ReadParts(run.out))
            all += bytes;
        for (const char* text : {"PAGE 1 / 3", "PAGE 2 / 3", "PAGE 3 / 3"})
            EXPECT_NE(all.find(text), std::string::npos) << text;
    }

    for (Renderer renderer : kRenderers) {
        std::vector<double> fractions;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(i + 1));
            const int page = static_cast<int>(i) + 1;
            const Image before = run.Before(renderer, page);
            const Image after = run.After(renderer, page);
            ASSERT_EQ(before.width, after.width);
            const double ink = InkLengthAlong(before, after, c.angle);
            const double line = LineAcross(sizes[i], c.angle);
            ASSERT_GT(ink, 0) << "no watermark";
            fractions.push_back(ink / line);
            // The ink lies a little inside the text's measured width (the
            // glyphs' side bearings), and pixels are two units.
            EXPECT_GT(ink / line, c.percent / 100.0 - 0.02) << ink << " of " << line;
            EXPECT_LT(ink / line, c.percent / 100.0 + 0.01) << ink << " of " << line;
        }
        const auto [least, most] = std::minmax_element(fractions.begin(), fractions.end());
        EXPECT_LT(*most - *least, 0.008) << RendererName(renderer) << ": the fraction differs between the sizes";
    }
}

// 55 degrees is the diagonal of an A-series page (atan sqrt 2 = 54.7).
INSTANTIATE_TEST_SUITE_P(Pages, WatermarkFit,
                         ::testing::Values(FitCase{"Across", "CONFIDENTIAL", 0, 60},
                                           FitCase{"AlongTheDiagonal", "DRAFT", 55, 70},
                                           FitCase{"TwoLinesTheWidestSpans", "TOP\nSECRET MATTER", 0, 50},
                                           FitCase{"Upright", "COPY", 90, 40},
                                           // Each page's own text is fitted: "PAGE 1 / 3" on A5, ...
                                           FitCase{"EachPagesFields", "PAGE {jobpage} / 3", 0, 45, true}),
                         CaseName());

} // namespace
} // namespace e2e
