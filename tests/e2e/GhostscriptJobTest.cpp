// A job written by a real producer: Ghostscript's xpswrite device turns a
// PostScript program of our own into an XPS job (pages of their own sizes,
// text in standard fonts drawn as paths, filled rectangles, an image with
// its colour profile, no print ticket), which the tool watermarks as a user
// would. Both renderers show the page content still drawn and the watermark
// where it was asked for; the package shows nothing else changed.
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

// Four pages: A4 portrait, Letter, A4 landscape and A5 with an image. Each
// has a title near its top-left corner and a 200 x 100 pt rectangle centred
// on the page.
constexpr const char* kProgram = R"(%!PS-Adobe-3.0
%%Pages: 4
/centred { % r g b width height: a filled rectangle centred on the page
  /h exch def /w exch def setrgbcolor
  currentpagedevice /PageSize get aload pop h sub 2 div exch w sub 2 div exch
  w h rectfill 0 setgray
} def
%%Page: 1 1
<< /PageSize [595 842] >> setpagedevice
/Helvetica findfont 24 scalefont setfont 72 770 moveto (Quarterly report) show
/Times-Roman findfont 12 scalefont setfont 72 740 moveto (Page one: A4 portrait.) show
0.2 0.4 0.8 200 100 centred
showpage
%%Page: 2 2
<< /PageSize [612 792] >> setpagedevice
/Helvetica findfont 24 scalefont setfont 72 720 moveto (Letter page) show
0.8 0.2 0.2 200 100 centred
showpage
%%Page: 3 3
<< /PageSize [842 595] >> setpagedevice
/Courier findfont 18 scalefont setfont 72 520 moveto (Landscape A4) show
0 0.6 0 200 100 centred
showpage
%%Page: 4 4
<< /PageSize [420 595] >> setpagedevice
/Helvetica-Bold findfont 18 scalefont setfont 40 540 moveto (An image) show
gsave 250 480 translate 100 60 scale
8 8 8 [8 0 0 -8 0 8]
<00204060 80a0c0e0 20406080 a0c0e0ff 406080a0 c0e0ff00 6080a0c0 e0ff0020
 80a0c0e0 ff002040 a0c0e0ff 00204060 c0e0ff00 20406080 e0ff0020 406080a0>
false 3 colorimage grestore
0.5 0.3 0.6 200 100 centred
showpage
%%EOF
)";

// One page of an axial shading, which gs draws as about 300,000 paths one
// unit high: 21 MB of markup.
constexpr const char* kShadingProgram = R"(%!PS
<< /PageSize [595 1000] >> setpagedevice
<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [100 0 400 0]
   /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill
showpage
)";

struct GsPage {
    int rgb[3]; // the rectangle's colour
    // libgxps fills the path of an image drawn from a ColorConvertedBitmap
    // black, so only MuPDF shows that page.
    bool gxps;
};
constexpr GsPage kPages[] = {
    {{51, 102, 204}, true}, {{204, 51, 51}, true}, {{0, 153, 0}, true}, {{128, 77, 153}, false}};
constexpr int kPageCount = 4;

// The device's printable area: 16 units inside each edge of the page.
constexpr double kPrintableInset = 16;
constexpr double kMillimetre = 96.0 / 25.4;

// The default watermark, grey of density 30 % half transparent, is about 38
// levels off white: below kInkThreshold.
constexpr int kThreshold = 16;

bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// One element tag of page markup with its attributes in name order, so that
// a page read and written again compares equal however it was spaced.
struct Tag {
    bool end = false;
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string Text() const
    {
        std::string t = end ? "</" + name : "<" + name;
        for (const auto& [n, v] : attributes)
            t += " " + n + "=\"" + v + "\"";
        return t + ">";
    }
};

// The tags of markup, an empty element as its start and end tags; the
// declaration, comments and white space between tags are left out. A scan
// by hand: pages of 20 MB are read in Debug builds too.
std::vector<Tag> Tags(const std::string& markup)
{
    std::vector<Tag> tags;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto nameChar = [&](char c) { return !space(c) && c != '=' && c != '>' && c != '/' && c != '"'; };
    std::size_t at = 0;
    while ((at = markup.find('<', at)) != std::string::npos) {
        if (markup.compare(at, 4, "<!--") == 0) {
            at = markup.find("-->", at);
            continue;
        }
        if (markup.compare(at, 2, "<?") == 0) {
            at = markup.find("?>", at);
            continue;
        }
        Tag t;
        std::size_t i = at + 1;
        t.end = i < markup.size() && markup[i] == '/';
        i += t.end;
        const std::size_t nameStart = i;
        while (i < markup.size() && nameChar(markup[i]))
            ++i;
        t.name = markup.substr(nameStart, i - nameStart);
        bool empty = false;
        while (i < markup.size() && markup[i] != '>') {
            if (space(markup[i])) {
                ++i;
            } else if (markup[i] == '/') {
                empty = true;
                ++i;
            } else {
                const std::size_t n = i;
                while (i < markup.size() && nameChar(markup[i]))
                    ++i;
                const std::string attribute = markup.substr(n, i - n);
                while (i < markup.size() && (space(markup[i]) || markup[i] == '='))
                    ++i;
                const std::size_t open = i < markup.size() && markup[i] == '"' ? i : std::string::npos;
                const std::size_t close = open == std::string::npos ? open : markup.find('"', open + 1);
                if (close == std::string::npos)
                    break;
                t.attributes[attribute] = markup.substr(open + 1, close - open - 1);
                i = close + 1;
            }
        }
        tags.push_back(t);
        if (empty)
            tags.push_back(Tag{true, t.name, {}});
        at = i;
    }
    return tags;
}

// The output page's tags with the watermark's canvas taken out: a Canvas
// whose resources are a dictionary part the input did not have. Counts the
// canvases taken out.
std::vector<Tag> WithoutWatermark(const std::vector<Tag>& tags, const std::map<std::string, std::string>& inputParts,
                                  int* removed)
{
    std::vector<Tag> kept;
    *removed = 0;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const bool watermark = !tags[i].end && tags[i].name == "Canvas" && i + 2 < tags.size() &&
                               tags[i + 1].name == "Canvas.Resources" && tags[i + 2].name == "ResourceDictionary" &&
                               tags[i + 2].attributes.count("Source") &&
                               !inputParts.count(tags[i + 2].attributes.at("Source"));
        if (!watermark) {
            kept.push_back(tags[i]);
            continue;
        }
        ++*removed;
        for (int depth = 0; i < tags.size(); ++i) {
            depth += tags[i].end ? -1 : 1;
            if (depth == 0)
                break;
        }
    }
    return kept;
}

std::string PagePart(int page) { return "/Documents/1/Pages/" + std::to_string(page) + ".fpage"; }

// Share of the columns (across) or rows of region in which some pixel
// differs: 1 for a straight line drawn along it.
double Coverage(const Image& before, const Image& after, const Region& region, bool across)
{
    const int x0 = std::max(0, int(region.x0 * kPixelsPerUnit)),
              x1 = std::min(before.width, int(region.x1 * kPixelsPerUnit));
    const int y0 = std::max(0, int(region.y0 * kPixelsPerUnit)),
              y1 = std::min(before.height, int(region.y1 * kPixelsPerUnit));
    const int outer0 = across ? x0 : y0, outer1 = across ? x1 : y1, inner0 = across ? y0 : x0,
              inner1 = across ? y1 : x1;
    if (outer1 <= outer0)
        return 0;
    int covered = 0;
    for (int o = outer0; o < outer1; ++o) {
        for (int i = inner0; i < inner1; ++i) {
            const std::uint8_t* b = across ? before.At(o, i) : before.At(i, o);
            const std::uint8_t* a = across ? after.At(o, i) : after.At(i, o);
            if (std::abs(b[0] - a[0]) > kThreshold || std::abs(b[1] - a[1]) > kThreshold ||
                std::abs(b[2] - a[2]) > kThreshold) {
                ++covered;
                break;
            }
        }
    }
    return double(covered) / (outer1 - outer0);
}

// Pixels dark in before (the page's text) that are no longer dark in after.
long DarkLost(const Image& before, const Image& after)
{
    long lost = 0;
    for (int y = 0; y < before.height; ++y)
        for (int x = 0; x < before.width; ++x) {
            const std::uint8_t *b = before.At(x, y), *a = after.At(x, y);
            if (b[0] < 60 && b[1] < 60 && b[2] < 60 && (a[0] > 140 || a[1] > 140 || a[2] > 140))
                ++lost;
        }
    return lost;
}

class GhostscriptJob : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!OnPath("gs"))
            return;
        dir_ = std::make_unique<WorkDir>("ghostscript");
        const std::string program = dir_->File("job.ps");
        std::ofstream(program) << kProgram;
        job_ = dir_->File("job.xps");
        status_ = RunProgram(
            {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=xpswrite", "-sOutputFile=" + job_, program});
    }
    static void TearDownTestSuite()
    {
        before_.clear();
        dir_.reset();
    }
    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "Ghostscript (gs) is not installed; scripts/setup installs it";
        ASSERT_EQ(status_, 0) << "gs -sDEVICE=xpswrite failed";
    }

    // The size of a page of the job as its FixedPage gives it.
    static std::pair<double, double> PageSize(int page)
    {
        const std::string markup = ReadPart(job_, PagePart(page));
        std::smatch m;
        if (!std::regex_search(markup, m, std::regex(R"(<FixedPage[^>]*\sWidth="([\d.]+)\"[^>]*\sHeight="([\d.]+)\")")))
            return {0, 0};
        return {std::stod(m[1]), std::stod(m[2])};
    }

    // Every part of the job in is still in out. Its pages keep their own
    // markup beside `watermarks` watermark canvases, their relationships
    // and every content type are kept; every other part is byte for byte
    // the same.
    static void ExpectTheJobKept(const std::string& job, const std::string& out, int watermarks)
    {
        const std::map<std::string, std::string> in = ReadParts(job), written = ReadParts(out);
        auto inPackage = pipeline::PackageReader::Open(job, pipeline::PackageLimits{});
        auto outPackage = pipeline::PackageReader::Open(out, pipeline::PackageLimits{});
        ASSERT_TRUE(inPackage && outPackage);
        for (const auto& [name, bytes] : in) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(written.count(name)) << "the part is gone";
            EXPECT_EQ(outPackage->ContentTypeOf(name), inPackage->ContentTypeOf(name));
            for (const pipeline::Relationship& r : inPackage->ReadRelationships(name)) {
                bool kept = false;
                for (const pipeline::Relationship& o : outPackage->ReadRelationships(name))
                    kept = kept || (o.type == r.type && o.target == r.target);
                EXPECT_TRUE(kept) << "lost its relationship to " << r.target;
            }
            const bool page = inPackage->ContentTypeOf(name) == "application/vnd.ms-package.xps-fixedpage+xml";
            // A page's relationships and the content types gain the watermark's
            // parts; what they had is checked above.
            const bool grows = name == "/[Content_Types].xml" || name.ends_with(".fpage.rels");
            if (!page) {
                if (!grows) {
                    EXPECT_EQ(written.at(name), bytes) << "changed";
                }
                continue;
            }
            int canvases = 0;
            const std::vector<Tag> kept = WithoutWatermark(Tags(written.at(name)), in, &canvases);
            const std::vector<Tag> original = Tags(bytes);
            EXPECT_EQ(canvases, watermarks);
            ASSERT_EQ(kept.size(), original.size());
            for (std::size_t i = 0; i < kept.size(); ++i)
                ASSERT_EQ(kept[i].Text(), original[i].Text()) << "tag " << i;
        }
    }

    static const Image& Before(Renderer renderer, int page)
    {
        auto [it, fresh] = before_.try_emplace({renderer, page});
        if (fresh)
            it->second = RenderPage(renderer, job_, page, dir_->Path());
        return it->second;
    }

    static std::unique_ptr<WorkDir> dir_;
    static std::string job_;
    static int status_;
    static std::map<std::pair<Renderer, int>, Image> before_;
};

std::unique_ptr<WorkDir> GhostscriptJob::dir_;
std::string GhostscriptJob::job_;
int GhostscriptJob::status_ = -1;
std::map<std::pair<Renderer, int>, Image> GhostscriptJob::before_;

// The oracle first: gs wrote the pages the program draws, and both renderers
// draw them: each page's size, its rectangle in its colour, its title.
TEST_F(GhostscriptJob, WritesThePagesTheProgramDraws)
{
    const std::pair<double, double> sizes[] = {{793, 1122}, {816, 1056}, {1122, 793}, {560, 793}};
    for (int p = 1; p <= kPageCount; ++p) {
        const auto [width, height] = PageSize(p);
        EXPECT_NEAR(width, sizes[p - 1].first, 1) << "page " << p;
        EXPECT_NEAR(height, sizes[p - 1].second, 1) << "page " << p;
        for (Renderer renderer : kRenderers) {
            if (renderer == Renderer::Gxps && !kPages[p - 1].gxps)
                continue;
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(p));
            const Image& image = Before(renderer, p);
            const std::uint8_t* centre = image.At(image.width / 2, image.height / 2);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(centre[c], kPages[p - 1].rgb[c], 40);
            long dark = 0;
            for (int y = 0; y < image.height / 5; ++y)
                for (int x = 0; x < image.width / 2; ++x)
                    dark += image.At(x, y)[0] < 100 && image.At(x, y)[1] < 100;
            EXPECT_GT(dark, 30) << "no title drawn";
        }
    }
}

// Watermarked on one page, again over it, then taken off: the job gs wrote,
// with nothing of the tool's left (its job and page tickets, font and
// dictionaries, relationships), rendering as it did.
TEST_F(GhostscriptJob, WatermarkedTwiceThenRemovedIsTheJobAgain)
{
    const std::string once = dir_->File("once.xps"), twice = dir_->File("twice.xps"),
                      removed = dir_->File("removed.xps");
    ASSERT_EQ(RunTool({"--text", "DRAFT", "--pages", "2", job_, once}), 0);
    ASSERT_EQ(RunTool({"--text", "AGAIN", "--tile", "--layer", "background", once, twice}), 0);
    ASSERT_EQ(RunTool({"--remove", twice, removed}), 0);
    ExpectTheJobKept(job_, removed, 0);

    const std::map<std::string, std::string> in = ReadParts(job_), out = ReadParts(removed);
    std::vector<std::string> inNames, outNames;
    for (const auto& part : in)
        inNames.push_back(part.first);
    for (const auto& part : out)
        outNames.push_back(part.first);
    EXPECT_EQ(outNames, inNames);
    auto inPackage = pipeline::PackageReader::Open(job_, pipeline::PackageLimits{});
    auto outPackage = pipeline::PackageReader::Open(removed, pipeline::PackageLimits{});
    ASSERT_TRUE(inPackage && outPackage);
    for (const auto& part : in)
        EXPECT_EQ(outPackage->ReadRelationships(part.first).size(), inPackage->ReadRelationships(part.first).size())
            << part.first;

    for (int p = 1; p <= kPageCount; ++p) {
        for (Renderer renderer : kRenderers) {
            if (renderer == Renderer::Gxps && !kPages[p - 1].gxps)
                continue;
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(p));
            const PageDiff d = ComparePages(Before(renderer, p), RenderPage(renderer, removed, p, dir_->Path()), {}, 0);
            ASSERT_TRUE(d.sameSize);
            EXPECT_EQ(d.total, 0);
        }
    }
}

// A rewritten page larger than the pipeline holds in memory (16 MiB) goes
// on in a spool file: all of it, not only what came after the move.
TEST_F(GhostscriptJob, APageTooLargeToHoldKeepsAllItsMarkup)
{
    const std::string program = dir_->File("shading.ps"), job = dir_->File("shading.xps"),
                      out = dir_->File("shading-out.xps");
    std::ofstream(program) << kShadingProgram;
    ASSERT_EQ(RunProgram(
                  {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=xpswrite", "-sOutputFile=" + job, program}),
              0);
    // Written again without the white space between its tags, it is still
    // well past that size.
    ASSERT_GT(ReadPart(job, PagePart(1)).size(), std::size_t{18} << 20) << "the page no longer needs a spool file";
    ASSERT_EQ(RunTool({"--text", "DRAFT", job, out}), 0);
    ExpectTheJobKept(job, out, 1);

    const Image before = RenderPage(Renderer::MuPdf, job, 1, dir_->Path());
    const Image after = RenderPage(Renderer::MuPdf, out, 1, dir_->Path());
    const PageDiff d = ComparePages(before, after, {}, kThreshold);
    ASSERT_TRUE(d.sameSize);
    EXPECT_GT(d.total, 100) << "no watermark drawn";
}

enum class Place { Centre, BottomRight, Tiled };
enum class Rectangle { Either, Covered, Kept };

struct GsCase {
    const char* name;
    std::vector<std::string> options;
    Place place;
    bool frame = false;                      // a square frame at angle 0
    Rectangle rectangle = Rectangle::Either; // what becomes of the centred rectangle's inside
};
XPSWM_CASE_NAMES(GsCase)

class GhostscriptWatermark : public GhostscriptJob, public ::testing::WithParamInterface<GsCase> {};

TEST_P(GhostscriptWatermark, DrawsItWhereAskedAndChangesNothingElse)
{
    const GsCase& c = GetParam();
    const std::string out = dir_->File(std::string(c.name) + ".xps");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {job_, out});
    ASSERT_EQ(RunTool(args), 0);

    ExpectTheJobKept(job_, out, 1);

    for (int p = 1; p <= kPageCount; ++p) {
        const auto [width, height] = PageSize(p);
        for (Renderer renderer : kRenderers) {
            if (renderer == Renderer::Gxps && !kPages[p - 1].gxps)
                continue;
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(p));
            const Image& before = Before(renderer, p);
            const Image after = RenderPage(renderer, out, p, dir_->Path());
            const PageDiff d = ComparePages(before, after, {}, kThreshold);
            ASSERT_TRUE(d.sameSize);
            ASSERT_GT(d.total, 100) << "no watermark drawn";
            EXPECT_EQ(DarkLost(before, after), 0) << "the page's text is no longer drawn";
            const Region& ink = d.changed;
            switch (c.place) {
            case Place::Centre:
                // Centred on the page (the glyphs' ink is not quite centred
                // in their advances), and nothing changed towards its edges.
                EXPECT_NEAR((ink.x0 + ink.x1) / 2, width / 2, 12);
                EXPECT_NEAR((ink.y0 + ink.y1) / 2, height / 2, 12);
                EXPECT_LT(ink.x1 - ink.x0, width * 0.8);
                EXPECT_LT(ink.y1 - ink.y0, height * 0.6);
                break;
            case Place::BottomRight: {
                // The box's corner: the text's advance and its descender.
                const double inset = kPrintableInset + 10 * kMillimetre;
                EXPECT_NEAR(ink.x1, width - inset, 4);
                EXPECT_NEAR(ink.y1, height - inset, 4);
                EXPECT_GT(ink.x0, width / 3);
                EXPECT_GT(ink.y0, height / 2);
                break;
            }
            case Place::Tiled:
                // Over the whole page: ink in every quarter and near every edge.
                EXPECT_LT(ink.x0, width * 0.1);
                EXPECT_GT(ink.x1, width * 0.9);
                EXPECT_LT(ink.y0, height * 0.1);
                EXPECT_GT(ink.y1, height * 0.9);
                for (int q = 0; q < 4; ++q) {
                    const double x = q % 2 * width / 2, y = q / 2 * height / 2;
                    EXPECT_GT(ComparePages(before, after, {x, y, x + width / 2, y + height / 2}, kThreshold).inside, 20)
                        << "quarter " << q;
                }
                break;
            }
            if (c.frame) {
                // A closed frame: its edges are lines along the whole box.
                EXPECT_GT(Coverage(before, after, {ink.x0, ink.y0, ink.x1, ink.y0 + 4}, true), 0.95) << "top";
                EXPECT_GT(Coverage(before, after, {ink.x0, ink.y1 - 4, ink.x1, ink.y1}, true), 0.95) << "bottom";
                EXPECT_GT(Coverage(before, after, {ink.x0, ink.y0, ink.x0 + 4, ink.y1}, false), 0.95) << "left";
                EXPECT_GT(Coverage(before, after, {ink.x1 - 4, ink.y0, ink.x1, ink.y1}, false), 0.95) << "right";
            }
            // The rectangle's inside, clear of its antialiased edges.
            const Region rectangle{width / 2 - 125, height / 2 - 58, width / 2 + 125, height / 2 + 58};
            const long inside = ComparePages(before, after, rectangle, kThreshold).inside;
            if (c.rectangle == Rectangle::Kept) {
                EXPECT_EQ(inside, 0) << "the watermark is drawn over the page's rectangle";
            } else if (c.rectangle == Rectangle::Covered) {
                EXPECT_GT(inside, 20) << "the watermark is not drawn over the page's rectangle";
            }
        }
    }
}

using Args = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Options, GhostscriptWatermark,
    ::testing::Values(GsCase{"text", Args{"--text", "DRAFT"}, Place::Centre},
                      GsCase{"square frame over the content",
                             Args{"--text", "DRAFT", "--frame", "square", "--angle", "0", "--color", "red",
                                  "--transparency", "0"},
                             Place::Centre, true, Rectangle::Covered},
                      GsCase{"anchored bottom right",
                             Args{"--text", "Draft copy", "--anchor", "bottom-right", "--margin", "10", "--angle", "0"},
                             Place::BottomRight},
                      GsCase{"background layer",
                             Args{"--text", "DRAFT", "--size", "96", "--color", "red", "--transparency", "0", "--layer",
                                  "background"},
                             Place::Centre, false, Rectangle::Kept},
                      GsCase{"tiled", Args{"--text", "DRAFT", "--size", "24", "--tile"}, Place::Tiled}),
    CaseName());

} // namespace
} // namespace e2e
