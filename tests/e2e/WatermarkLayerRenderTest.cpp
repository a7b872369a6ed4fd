// Where the watermark goes among the page's content: over it (the last child
// of the page) or behind it (the first child after the page's resources).
#include "JobRunner.h"
#include "PageRenders.h"
#include "WatermarkTickets.h"
#include "XpsJobBuilder.h"

#include "pipeline/Package.h"

#include <gtest/gtest.h>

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

// Opens the package anew for each call and returns an empty string if the package or the part is
// not there. The searches in the caller then find nothing and its assertion fails.
std::string ReadPart(const std::string& package, const std::string& name)
{
    std::unique_ptr<pipeline::PackageReader> reader = pipeline::PackageReader::Open(package, pipeline::PackageLimits{});
    const pipeline::PackagePart* part = reader ? reader->Find(name) : nullptr;
    if (!part)
        return {};
    std::unique_ptr<pipeline::PartReader> in = reader->OpenPart(*part);
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = in->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

// hiddenUnderCover is the expected result for both the order in the markup and the renders.
struct LayerCase {
    const char* name;
    std::string layer; // "" leaves the keyword out
    bool hiddenUnderCover;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayerCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class WatermarkLayer : public ::testing::TestWithParam<LayerCase> {};

// Checks the order of elements in the markup, then confirms it in the renders: later siblings
// paint over earlier ones, so a watermark placed before the opaque cover disappears beneath it.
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
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    ASSERT_EQ(r.pagesRewritten, 1u);

    const std::string markup = ReadPart(out, PageName(1, 1));
    // These are offsets in the same text, so comparing them compares document order. The search
    // for the cover looks for the brush's use in the Path, not its definition in the resources.
    const std::size_t resources = markup.find("</FixedPage.Resources>");
    const std::size_t watermark = markup.find("{StaticResource QXdmWatermarkKey}");
    const std::size_t cover = markup.find("{StaticResource Cover}");
    ASSERT_NE(watermark, std::string::npos) << markup;
    EXPECT_LT(resources, watermark) << markup;
    // One comparison serves both layers: a background must come before the cover, and a foreground
    // or absent keyword must not.
    EXPECT_EQ(c.hiddenUnderCover, watermark < cover) << markup;

    // The text is centred on the page, so it runs across both halves.
    const Region covered{0, 0, 396.8, 1122.4};
    for (Renderer renderer : {Renderer::MuPdf, Renderer::Gxps}) {
        SCOPED_TRACE(RendererName(renderer));
        const Image before = RenderPage(renderer, in, 1, dir.Path());
        const Image after = RenderPage(renderer, out, 1, dir.Path());
        // The region splits the changes into those over the cover and those beside it. The outside
        // count proves that a watermark was drawn at all, without which an inside count of 0 would
        // say nothing about hiding.
        const PageDiff d = ComparePages(before, after, covered);
        ASSERT_TRUE(d.sameSize);
        EXPECT_GT(d.outside, 150) << "the watermark is missing beside the cover";
        if (c.hiddenUnderCover)
            EXPECT_EQ(d.inside, 0) << "the watermark shows through the cover";
        else
            EXPECT_GT(d.inside, 150) << "the watermark is not drawn over the cover";
    }
}

// The absent keyword expects the same result as Foreground, which pins down the default layer.
INSTANTIATE_TEST_SUITE_P(Layers, WatermarkLayer,
                         ::testing::Values(LayerCase{"Absent", "", false}, LayerCase{"Foreground", "Foreground", false},
                                           LayerCase{"Background", "Background", true}),
                         [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
