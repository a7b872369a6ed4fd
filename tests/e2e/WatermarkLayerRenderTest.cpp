// Where the watermark goes among the page's content: over it (the last child
// of the page) or behind it (the first child after the page's resources).
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <string>

namespace e2e {
namespace {

// An opaque red rectangle over the left half of the page, its brush in the
// page's own resources (which must stay the page's first child).
std::string HalfCoveredPage()
{
    // The cover ends at 396.8, half the page width of 793.6. The page has no text, so every glyph
    // in the output's render comes from the watermark.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
           "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" Width=\"793.6\" "
           "Height=\"1122.4\" xml:lang=\"en-US\">\n"
           "  <FixedPage.Resources><ResourceDictionary><SolidColorBrush x:Key=\"Cover\" Color=\"#FFFF0000\"/>"
           "</ResourceDictionary></FixedPage.Resources>\n"
           "  <Path Data=\"M 0,0 L 396.8,0 396.8,1122.4 0,1122.4 Z\" Fill=\"{StaticResource Cover}\"/>\n"
           "</FixedPage>\n";
}

struct LayerCase {
    const char* name;
    std::string layer; // "" leaves the keyword out
    bool hiddenUnderCover;
};
XPSWM_CASE_NAMES(LayerCase)

class WatermarkLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(WatermarkLayer, BackgroundIsHiddenUnderOpaqueContentAndVisibleElsewhere)
{
    const LayerCase& c = GetParam();
    WorkDir dir(std::string("layer-") + c.name);
    JobSpec job = SimpleJob(1, 1);
    job.documents[0].pages[0].markup = HalfCoveredPage();
    WatermarkOptions w;
    w.text = "HIDDEN";
    w.sizePoint = 96;
    w.layer = c.layer;
    job.ticket = MakeTicket({.watermark = w});
    const RenderJob run = WatermarkJob(dir, job);
    ASSERT_TRUE(Succeeded(run.result));
    ASSERT_EQ(run.result.pagesRewritten, 1u);

    const std::string markup = ReadPart(run.out, PageName(1, 1));
    const std::size_t resources = markup.find("</FixedPage.Resources>");
    const std::size_t watermark = markup.find("{StaticResource QXdmWatermarkKey}");
    const std::size_t cover = markup.find("{StaticResource Cover}");
    ASSERT_NE(watermark, std::string::npos) << markup;
    EXPECT_LT(resources, watermark) << markup;
    EXPECT_EQ(c.hiddenUnderCover, watermark < cover) << markup;

    // The text is centred on the page, so it runs across both halves.
    const Region covered{0, 0, 396.8, 1122.4};
    for (Renderer renderer : kRenderers) {
        SCOPED_TRACE(RendererName(renderer));
        const PageDiff d = run.Diff(renderer, 1, covered);
        ASSERT_TRUE(d.sameSize);
        EXPECT_GT(d.outside, 150) << "the watermark is missing beside the cover";
        if (c.hiddenUnderCover)
            EXPECT_EQ(d.inside, 0) << "the watermark shows through the cover";
        else
            EXPECT_GT(d.inside, 150) << "the watermark is not drawn over the cover";
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, WatermarkLayer,
                         ::testing::Values(LayerCase{"Absent", "", false}, LayerCase{"Foreground", "Foreground", false},
                                           LayerCase{"Background", "Background", true}),
                         CaseName());

} // namespace
} // namespace e2e
