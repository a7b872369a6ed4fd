// A job that already carries this filter's watermark, run through the tool
// again: renders of the result against renders of a job watermarked once.
#include "RenderJob.h"

#include <map>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Someone else's stamp that borrows this filter's key and page structure,
// but from a dictionary of its own on the page: page content, never taken off.
std::string PageWithForeignStamp()
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793.6\" Height=\"1122.4\" "
           "xml:lang=\"en-US\">\n"
           "  <Path Data=\"M 40,40 L 300,40 300,120 40,120 Z\" Fill=\"#FF3366CC\"/>\n"
           "  <Canvas><Canvas.Resources><ResourceDictionary "
           "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">"
           "<SolidColorBrush x:Key=\"QXdmWatermarkKey\" Color=\"#FFCC0000\"/></ResourceDictionary>"
           "</Canvas.Resources><Path Data=\"M 100,900 L 700,900 700,960 100,960 Z\" "
           "Fill=\"{StaticResource QXdmWatermarkKey}\"/></Canvas>\n"
           "</FixedPage>\n";
}

std::vector<std::string> NamesOf(const std::map<std::string, std::string>& parts)
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : parts)
        names.push_back(name);
    return names;
}

// Every page of a renders as the same page of b, with both renderers
// (libgxps draws only the first document: its pages are the first gxpsPages).
void ExpectSameRenders(const std::string& a, const std::string& b, int pages, const std::string& dir,
                       int gxpsPages = -1)
{
    for (Renderer renderer : kRenderers) {
        const int last = renderer == Renderer::Gxps && gxpsPages >= 0 ? gxpsPages : pages;
        for (int page = 1; page <= last; ++page) {
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(page));
            const PageDiff d = DiffPage(renderer, a, b, page, dir);
            ASSERT_TRUE(d.sameSize);
            EXPECT_EQ(d.total, 0) << "differs at " << d.changed.x0 << "," << d.changed.y0 << " - " << d.changed.x1
                                  << "," << d.changed.y1;
        }
    }
}

// A job with the watermark asked for at job scope, its second page carrying
// someone else's stamp.
std::string WriteJob(const WorkDir& dir)
{
    JobSpec job = SimpleJob(1, 2);
    job.documents[0].pages[1].markup = PageWithForeignStamp();
    job.ticket = MakeTicket({.watermark = WatermarkOptions{}});
    const std::string in = dir.File("in.xps");
    WriteXpsJob(job, in);
    return in;
}

TEST(WatermarkAgain, AJobWatermarkedTwiceRendersAsWatermarkedOnce)
{
    WorkDir dir("again");
    const std::string in = WriteJob(dir);
    const std::string once = dir.File("once.xps"), twice = dir.File("twice.xps");
    ASSERT_EQ(RunTool({in, once}), 0);
    ASSERT_EQ(RunTool({once, twice}), 0);
    ExpectSameRenders(once, twice, 2, dir.Path());
}

TEST(WatermarkAgain, ARepeatWithOtherSettingsReplacesTheEarlierWatermark)
{
    WorkDir dir("replace");
    const std::string in = WriteJob(dir);
    const std::string once = dir.File("once.xps"), replaced = dir.File("replaced.xps"), direct = dir.File("direct.xps");
    ASSERT_EQ(RunTool({in, once}), 0);
    const std::vector<std::string> other = {"--text", "REPLACED", "--angle", "45", "--frame", "square"};
    std::vector<std::string> args = other;
    args.insert(args.end(), {once, replaced});
    ASSERT_EQ(RunTool(args), 0);
    args = other;
    args.insert(args.end(), {in, direct});
    ASSERT_EQ(RunTool(args), 0);
    ExpectSameRenders(direct, replaced, 2, dir.Path());
}

TEST(WatermarkAgain, RemovedWatermarkRendersAsTheOriginalWithTheSameParts)
{
    WorkDir dir("remove");
    // Two documents, no job ticket, a page ticket of its own on page 3, and
    // someone else's stamp on page 2; --pages gives page 4 a ticket.
    JobSpec job = SimpleJob(2, 2);
    job.documents[0].pages[1].markup = PageWithForeignStamp();
    job.documents[1].pages[0].ticket = MakeTicket({.watermark = std::nullopt, .landscape = true});
    const std::string in = dir.File("in.xps"), once = dir.File("once.xps"), twice = dir.File("twice.xps"),
                      removed = dir.File("removed.xps");
    WriteXpsJob(job, in);
    ASSERT_EQ(RunTool({"--text", "DRAFT", "--tile", "--pages", "1-3", in, once}), 0);
    ASSERT_EQ(RunTool({"--text", "AGAIN", once, twice}), 0);
    ASSERT_EQ(RunTool({"--remove", twice, removed}), 0);

    const auto original = ReadParts(in), watermarked = ReadParts(twice), after = ReadParts(removed);
    EXPECT_EQ(NamesOf(after), NamesOf(original));
    for (const auto& [name, bytes] : original) {
        // What the watermark left alone comes back byte for byte.
        const auto w = watermarked.find(name);
        if (w != watermarked.end() && w->second == bytes) {
            const auto a = after.find(name);
            EXPECT_TRUE(a != after.end() && a->second == bytes) << name;
        }
    }
    for (const auto& [name, bytes] : after)
        EXPECT_EQ(bytes.find("PageQXdmWatermark"), std::string::npos) << name << " still asks for a watermark";
    ExpectSameRenders(in, removed, 4, dir.Path(), 2);
}

TEST(WatermarkPages, ChosenPagesAcrossTheJobAndNoOthers)
{
    WorkDir dir("pages");
    // Two documents of three pages; page 1 (not chosen) and page 4 (chosen)
    // have tickets of their own.
    JobSpec job = SimpleJob(2, 3);
    job.documents[0].pages[0].ticket = MakeTicket({.watermark = std::nullopt, .color = true});
    job.documents[1].pages[0].ticket = MakeTicket({.watermark = std::nullopt, .color = true});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps"), again = dir.File("again.xps");
    WriteXpsJob(job, in);
    ASSERT_EQ(RunTool({"--text", "CHOSEN", "--size", "72", "--color", "red", "--pages", "2,4-5", in, out}), 0);
    // Run again without options, the choice travels with the job's tickets.
    ASSERT_EQ(RunTool({out, again}), 0);

    const bool chosen[] = {false, true, false, true, true, false};
    for (Renderer renderer : kRenderers) {
        for (int page = 1; page <= (renderer == Renderer::Gxps ? 3 : 6); ++page) {
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(page));
            const Image before = RenderPage(renderer, in, page, dir.Path());
            for (const std::string& result : {out, again}) {
                const PageDiff d = ComparePages(before, RenderPage(renderer, result, page, dir.Path()), {});
                ASSERT_TRUE(d.sameSize);
                if (chosen[page - 1])
                    EXPECT_GT(d.total, 150) << result << ": the watermark is missing";
                else
                    EXPECT_EQ(d.total, 0) << result << ": watermarked though not chosen";
            }
        }
    }
}

} // namespace
} // namespace e2e
