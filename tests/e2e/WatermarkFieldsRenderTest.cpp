// Fields in the watermark text: each page shows its own numbers and every
// page the same user, title and time, drawn exactly as the same words typed
// as a fixed text; a ticket that does not turn fields on draws braces and
// percent signs as they are.
#include "RenderJob.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Two documents of two and one pages.
JobSpec ThreePages()
{
    JobSpec job = SimpleJob(2, 2);
    job.documents[1].pages.resize(1);
    return job;
}

WatermarkOptions Text(const std::string& text, const std::string& fields = "")
{
    WatermarkOptions w;
    w.text = text;
    w.sizePoint = 20;
    w.angle = 30;
    w.fields = fields;
    return w;
}

pipeline::JobResult RunFieldsJob(const WorkDir& dir, const std::string& name, const WatermarkOptions& w,
                                 unsigned threads = 0)
{
    JobSpec job = ThreePages();
    job.ticket = MakeTicket({.watermark = w});
    WriteXpsJob(job, dir.File(name + "-in.xps"));
    pipeline::JobSettings settings;
    settings.input = dir.File(name + "-in.xps");
    settings.output = dir.File(name + "-out.xps");
    settings.defaultTicket = DefaultTicket();
    settings.userName = u"alice";
    settings.jobTitle = u"Quarterly report";
    settings.jobNumber = 4711;
    settings.jobTime = "2026-12-18T14:02:37";
    return RunJob(std::move(settings), threads);
}

// The render helper's xpstopng draws the pages of the first document.
int LastPage(Renderer renderer) { return renderer == Renderer::Gxps ? 2 : 3; }

// The UnicodeString of every Glyphs element in the output's dictionaries.
std::set<std::string> DrawnTexts(const std::string& package)
{
    std::set<std::string> texts;
    static const std::regex glyphs("UnicodeString=\"([^\"]*)\"");
    for (const auto& [name, bytes] : ReadParts(package)) {
        if (name.find("/QXWatermark_RD_") != 0)
            continue;
        for (std::sregex_iterator it(bytes.begin(), bytes.end(), glyphs), end; it != end; ++it)
            texts.insert((*it)[1]);
    }
    return texts;
}

TEST(WatermarkFields, EachPageShowsItsNumbersAndTheJobsValues)
{
    WorkDir dir("fields");
    const pipeline::JobResult fields = RunFieldsJob(
        dir, "fields", Text("{user} | {title} | job {job} | {date} {time} | page {page}/{pages} | {jobpage}", "ON"));
    ASSERT_TRUE(Succeeded(fields));
    EXPECT_EQ(fields.pagesRewritten, 3u);
    // A dictionary part per page, one font part for them all.
    EXPECT_EQ(fields.dictionaryParts, 3u);
    EXPECT_EQ(fields.fontParts, 1u);

    // Each page as the same words typed as a fixed text, one job per page.
    const std::vector<std::string> expected = {
        "alice | Quarterly report | job 4711 | 2026-12-18 14:02 | page 1/2 | 1",
        "alice | Quarterly report | job 4711 | 2026-12-18 14:02 | page 2/2 | 2",
        "alice | Quarterly report | job 4711 | 2026-12-18 14:02 | page 1/1 | 3",
    };
    EXPECT_EQ(DrawnTexts(dir.File("fields-out.xps")), std::set<std::string>(expected.begin(), expected.end()));
    for (int page = 1; page <= 3; ++page)
        ASSERT_TRUE(Succeeded(RunFieldsJob(dir, "fixed" + std::to_string(page), Text(expected[page - 1]))));
    const auto fixed = [&](int page) { return dir.File("fixed" + std::to_string(page) + "-out.xps"); };
    for (Renderer renderer : kRenderers) {
        SCOPED_TRACE(RendererName(renderer));
        for (int page = 1; page <= LastPage(renderer); ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            const PageDiff same = DiffPage(renderer, dir.File("fields-out.xps"), fixed(page), page, dir.Path());
            ASSERT_TRUE(same.sameSize);
            EXPECT_EQ(same.total, 0) << "the page does not show its own expansion";
            // Nor another page's: the numbers do change.
            const PageDiff other =
                DiffPage(renderer, dir.File("fields-out.xps"), fixed(page % 3 + 1), page, dir.Path());
            EXPECT_GT(other.total, 0);
        }
    }
}

// A ticket that names no fields (every ticket written before they existed)
// or turns them Off draws the text as typed; with fields On, doubled braces
// draw the same.
TEST(WatermarkFields, WithoutFieldsBracesAndPercentsStayAsTyped)
{
    WorkDir dir("fields-off");
    const std::string typed = "{user} %p {page} {{x}}";
    ASSERT_TRUE(Succeeded(RunFieldsJob(dir, "absent", Text(typed))));
    ASSERT_TRUE(Succeeded(RunFieldsJob(dir, "off", Text(typed, "OFF"))));
    ASSERT_TRUE(Succeeded(RunFieldsJob(dir, "escaped", Text("{{user}} %p {{page}} {{{{x}}}}", "ON"))));
    EXPECT_EQ(DrawnTexts(dir.File("absent-out.xps")), std::set<std::string>{"{}{user} %p {page} {{x}}"});
    for (Renderer renderer : kRenderers) {
        SCOPED_TRACE(RendererName(renderer));
        for (int page = 1; page <= LastPage(renderer); ++page) {
            const PageDiff off =
                DiffPage(renderer, dir.File("absent-out.xps"), dir.File("off-out.xps"), page, dir.Path());
            EXPECT_EQ(off.total, 0);
            const PageDiff escaped =
                DiffPage(renderer, dir.File("absent-out.xps"), dir.File("escaped-out.xps"), page, dir.Path());
            EXPECT_EQ(escaped.total, 0);
        }
    }
}

} // namespace
} // namespace e2e
