// The output package of a watermarked job, checked part by part: the
// renderers read neither relationships nor content types, and accept an
// unobfuscated font, so those are checked here.
#include "RenderJob.h"

#include "pipeline/FontObfuscation.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Collects the first capture group of every match, in text order, so the pattern needs a group
// around the wanted value: from FontUri="/f.odttf" the pattern used below yields /f.odttf. No
// match gives an empty vector, which is why the callers assert the size before they index it.
std::vector<std::string> Matches(const std::string& text, const std::regex& pattern)
{
    std::vector<std::string> found;
    // A default-constructed iterator marks the end of the matches. The iterator keeps referring to
    // the text and the pattern, which outlive the loop as the caller's arguments.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

// Gathers what a page part declares it needs, under either of the two relationship types. Being a
// set, it folds repeated relationships to one target together, so the sizes compared in the tests
// below count distinct parts, not relationship entries.
std::set<std::string> RequiredResources(const pipeline::PackageReader& package, const std::string& page)
{
    std::set<std::string> targets;
    for (const pipeline::Relationship& rel : package.ReadRelationships(page))
        if (pipeline::IsRelType(rel.type, pipeline::kRelRequiredResource, pipeline::kRelRequiredResourceOxps))
            targets.insert(rel.target);
    return targets;
}

// The font as consumers read it back.
std::string Deobfuscate(std::string font, const std::string& partName)
{
    return pipeline::ObfuscateFont(font, partName) ? font : std::string();
}

bool IsSfnt(const std::string& bytes)
{
    // The explicit length 4 is needed because the first signature starts with a NUL: built from
    // the bare literal, the string would be empty and the comparison would test nothing useful.
    return bytes.size() >= 12 && (bytes.compare(0, 4, std::string("\0\1\0\0", 4)) == 0 ||
                                  bytes.compare(0, 4, "true") == 0 || bytes.compare(0, 4, "OTTO") == 0);
}

// Follows the chain from page markup to dictionary to font on four pages and checks at each link
// that the page has a relationship to the part. Pages 1, 2 and 4 take the job's watermark and page
// 3 its own, so four pages must end up with two dictionaries.
TEST(WatermarkPackage, ResourcesOncePerKeyRelatedFromEveryPageThatUsesThem)
{
    WorkDir dir("package");
    JobSpec job = SimpleJob(1, 4);
    job.ticket = MakeTicket({.watermark = WatermarkOptions{}});
    // Page 3 asks for another text: a second dictionary.
    WatermarkOptions other;
    // The text is the one option that differs from the job's watermark, so it alone must be enough
    // to separate the dictionaries.
    other.text = "COPY";
    job.documents[0].pages[2].ticket = MakeTicket({.watermark = other});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    // Stops here on failure, because the output opened next need not exist:
    // MalformedPageStopsTheJobWithoutOutput expects none.
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(r.pagesRewritten, 4u);
    EXPECT_EQ(r.dictionaryParts, 2u);

    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(out, pipeline::PackageLimits{});
    std::set<std::string> dictionaries, fonts;
    std::map<std::string, std::set<std::string>> fontsOfDictionary;
    for (int p = 1; p <= 4; ++p) {
        SCOPED_TRACE(p);
        const std::string page = PageName(1, p);
        const std::string markup = ReadPart(*package, page);
        // The page names its dictionary by Source rather than holding the resources inline.
        // Exactly one is expected, even though the page had resources of its own before.
        const std::vector<std::string> sources = Matches(markup, std::regex("ResourceDictionary Source=\"([^\"]+)\""));
        ASSERT_EQ(sources.size(), 1u) << markup;
        const std::string dictionary = sources[0];
        dictionaries.insert(dictionary);
        EXPECT_EQ(package->ContentTypeOf(dictionary), pipeline::kCtResourceDictionary);

        const std::string content = ReadPart(*package, dictionary);
        ASSERT_FALSE(content.empty()) << dictionary;
        const std::vector<std::string> fontUris = Matches(content, std::regex("FontUri=\"([^\"]+)\""));
        ASSERT_EQ(fontUris.size(), 1u) << content;
        fonts.insert(fontUris[0]);
        fontsOfDictionary[dictionary].insert(fontUris[0]);

        // The font is named in the dictionary and not in the page's markup, yet the page itself
        // must be related to it. Checking the dictionary's relationship alone would miss that.
        const std::set<std::string> required = RequiredResources(*package, page);
        EXPECT_TRUE(required.count(dictionary)) << "no relationship to " << dictionary;
        EXPECT_TRUE(required.count(fontUris[0])) << "no relationship to " << fontUris[0];
        // The page's own resources stay related.
        EXPECT_TRUE(required.count("/Resources/Fonts/PageFont.ttf"));
        EXPECT_TRUE(required.count("/Resources/Images/Checker.png"));
    }
    // Four insertions, two distinct names: the pages that agree point at the same part and not at
    // equal copies of it.
    EXPECT_EQ(dictionaries.size(), 2u);
    // Compares the reported count with the distinct fonts that the dictionaries name, so the job
    // result and the package have to agree.
    EXPECT_EQ(r.fontParts, fonts.size());

    for (const std::string& font : fonts) {
        SCOPED_TRACE(font);
        EXPECT_EQ(package->ContentTypeOf(font), pipeline::kCtObfuscatedFont);
        EXPECT_EQ(std::filesystem::path(font).extension(), ".odttf");
        const std::string stored = ReadPart(*package, font);
        // The two checks work as a pair. The first alone would pass for any garbage; the second
        // shows that the bytes come back as a font with the key of this very part name.
        EXPECT_FALSE(IsSfnt(stored)) << "the font part is stored in the clear";
        EXPECT_TRUE(IsSfnt(Deobfuscate(stored, font)));
    }
}

// The four pages lie in two documents, two in each, so the single font and dictionary must be
// shared across the document boundary and not just within one document.
TEST(WatermarkPackage, OneFontAndOneDictionaryForPagesThatAgree)
{
    WorkDir dir("samekey");
    JobSpec job = SimpleJob(2, 2);
    job.ticket = MakeTicket({.watermark = WatermarkOptions{}});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(r.pagesRewritten, 4u);
    EXPECT_EQ(r.fontParts, 1u);
    EXPECT_EQ(r.dictionaryParts, 1u);
}

TEST(WatermarkPackage, PagesOfOneSizeShareOneDictionary)
{
    // Letter is 8.5 by 11 inches at 96 units per inch: 8.5 * 96 = 816 and 11 * 96 = 1056.
    constexpr double kLetterWidth = 816, kLetterHeight = 1056;
    struct Case {
        const char* name;
        std::vector<bool> letter; // per page: Letter, else A4 as the device's paper
        std::uint64_t dictionaries;
    };
    // In the mixed case the sizes alternate, A4, Letter, A4, Letter. Reusing just the previous
    // page's dictionary would give 4 there; the expected 2 requires finding an earlier one again.
    const Case cases[] = {
        {"letter", {true, true, true, true, true, true}, 1},
        {"a4-and-letter", {false, true, false, true}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir(c.name);
        JobSpec job = SimpleJob(1, static_cast<int>(c.letter.size()));
        for (std::size_t i = 0; i < c.letter.size(); ++i) {
            if (c.letter[i]) {
                job.documents[0].pages[i].width = kLetterWidth;
                job.documents[0].pages[i].height = kLetterHeight;
            }
        }
        job.ticket = MakeTicket({.watermark = WatermarkOptions{}});
        const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
        WriteXpsJob(job, in);
        const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
        ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
        EXPECT_EQ(r.pagesRewritten, c.letter.size());
        // The page size affects the dictionary but not the font, so one font part is expected in
        // the mixed case as well.
        EXPECT_EQ(r.fontParts, 1u);
        EXPECT_EQ(r.dictionaryParts, c.dictionaries);
    }
}

TEST(WatermarkPackage, PageTheWatermarkMissesIsSentAsItWasAndNotCounted)
{
    // A device whose left margin lies beyond its paper puts the centre
    // 547 units right of the page, and a short text then stays off it.
    std::string device = DefaultTicket();
    // The pattern runs up to the "<" after the value, so it matches a margin of exactly 100 and
    // not a longer number that begins with 100.
    const std::string margin = "qxdm:PageQXdmPaperSizeMarginDotX\"><psf:Value xsi:type=\"xsd:integer\">100<";
    const std::size_t at = device.find(margin);
    // Without this check a ticket that no longer holds the margin would make replace() throw on
    // npos instead of failing with a plain message.
    ASSERT_NE(at, std::string::npos);
    // At 600 dpi 6000 dots are 960 units. Half the printable width, 380.8, puts the centre at
    // 1340.8, which is 547.2 beyond the right edge of a page 793.6 wide.
    device.replace(at, margin.size(), "qxdm:PageQXdmPaperSizeMarginDotX\"><psf:Value xsi:type=\"xsd:integer\">6000<");
    WorkDir dir("offpage");
    JobSpec job = SimpleJob(1, 2);
    WatermarkOptions w;
    w.text = "X";
    job.ticket = MakeTicket({.watermark = w});
    WatermarkOptions tiled = w;
    // Copied from the other page's options, so that tiling is the one difference between the page
    // that is missed and the page that is marked.
    tiled.repeat = true;
    job.documents[0].pages[1].ticket = MakeTicket({.watermark = tiled});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, device);
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    // Only the tiled page, whose tiles cover it, is watermarked.
    EXPECT_EQ(r.pagesRewritten, 1u);
    EXPECT_EQ(r.dictionaryParts, 1u);
    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(out, pipeline::PackageLimits{});
    std::unique_ptr<pipeline::PackageReader> input = pipeline::PackageReader::Open(in, pipeline::PackageLimits{});
    // The page part must be unchanged byte for byte, not merely look the same when rendered.
    EXPECT_EQ(ReadPart(*package, PageName(1, 1)), ReadPart(*input, PageName(1, 1)));
    // Two targets are the page's own font and image; a page given a watermark has four, as the
    // next test counts.
    EXPECT_EQ(RequiredResources(*package, PageName(1, 1)).size(), 2u);
}

TEST(WatermarkPackage, PagesWithoutTheWatermarkRelateToNoneOfItsParts)
{
    WorkDir dir("firstonly");
    JobSpec job = SimpleJob(2, 2);
    WatermarkOptions w;
    w.firstPageOnly = true;
    job.ticket = MakeTicket({.watermark = w});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(out, pipeline::PackageLimits{});
    for (int d = 1; d <= 2; ++d) {
        for (int p = 1; p <= 2; ++p) {
            SCOPED_TRACE(PageName(d, p));
            const std::set<std::string> required = RequiredResources(*package, PageName(d, p));
            // The watermark's parts are recognised by content type, because their names are
            // generated and differ from run to run. The page's own font and image have other types
            // and are not counted.
            const auto added = std::count_if(required.begin(), required.end(), [&](const std::string& target) {
                const std::string type = package->ContentTypeOf(target);
                return type == pipeline::kCtObfuscatedFont || type == pipeline::kCtResourceDictionary;
            });
            // On the first page of each document a font and a dictionary join the page's own two
            // resources, 2 + 2 = 4. The second pages keep their 2.
            EXPECT_EQ(added, p == 1 ? 2 : 0);
            EXPECT_EQ(required.size(), p == 1 ? 4u : 2u);
        }
    }
}

// The bad page is the second of three, so a good page comes before it, and still no output file
// may be left behind.
TEST(WatermarkPackage, MalformedPageStopsTheJobWithoutOutput)
{
    WorkDir dir("malformed");
    JobSpec job = SimpleJob(1, 3);
    job.ticket = MakeTicket({.watermark = WatermarkOptions{}});
    // The Path element is never closed, so the end tag of FixedPage does not match the element
    // that is open.
    job.documents[0].pages[1].markup =
        "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793.6\" Height=\"1122.4\">"
        "<Path Data=\"M 0,0 L 10,10\"></FixedPage>";
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    // A malformed page is the job's fault, not the filter's: bad input.
    EXPECT_EQ(r.outcome, pipeline::JobOutcome::BadInput) << r.Message();
    EXPECT_FALSE(std::filesystem::exists(out));
    // The message names the page that stopped the job and why.
    EXPECT_NE(r.Message().find(PageName(1, 2)), std::string::npos) << r.Message();
    EXPECT_NE(r.Message().find("malformed XML"), std::string::npos) << r.Message();
}

// Checks that the job goes through and embeds one font for both pages; which face was chosen is
// not examined here.
TEST(WatermarkPackage, UnknownFamilyFallsBackToTheSystemFace)
{
    WorkDir dir("nofont");
    JobSpec job = SimpleJob(1, 2);
    WatermarkOptions w;
    w.fontName = "No Such Family Anywhere";
    job.ticket = MakeTicket({.watermark = w});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(r.pagesRewritten, 2u);
    EXPECT_EQ(r.fontParts, 1u);
}

// Generated part names hold the time and a GUID: each becomes "{name N}",
// numbered by first appearance, so two runs compare byte for byte.
std::string WithStableNames(const std::string& text, std::map<std::string, std::string>& names)
{
    // Group 1 is the attribute's name and group 2 its value; only the value is replaced. The
    // leading space keeps the pattern from matching the tail of a longer attribute name.
    static const std::regex generated(" (Source|FontUri)=\"([^\"]+)\"");
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), generated); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        // emplace leaves a known name alone, so it keeps its number. A new one is already in the
        // map when size() is read, so numbering starts at 1. The caller passes the same map for
        // all pages, which gives a part one number wherever it is mentioned.
        auto [at, added] = names.emplace(name, "");
        if (added)
            at->second = "{name " + std::to_string(names.size()) + "}";
        // Copies the text between the previous value and this one, then the stable name. In '
        // Source="/a"' the value starts at 9 and is 2 long, so nine characters are copied, {name
        // 1} is added and last becomes 11, leaving the closing quote for the next copy.
        out += text.substr(last, static_cast<std::size_t>(it->position(2)) - last) + at->second;
        last = static_cast<std::size_t>(it->position(2) + it->length(2));
    }
    return out + text.substr(last);
}

// Pages laid out on the paper their ticket gives keep the output they had
// before pages were measured: the expected text was made by the tool as it
// was then. XPSWM_REGENERATE_GOLDEN=1 rewrites it from this build.
TEST(WatermarkPackage, PagesThatMatchTheirTicketAreWrittenAsBefore)
{
    WorkDir dir("golden");
    JobSpec job = SimpleJob(1, 4);
    job.ticket = MakeTicket({.watermark = WatermarkOptions{}});
    std::vector<PageSpec>& pages = job.documents[0].pages;
    WatermarkOptions framed;
    framed.angle = 30;
    framed.box = "Square";
    framed.positionX = 50;
    framed.positionY = -40;
    pages[1].ticket = MakeTicket({.watermark = framed});
    WatermarkOptions tiled;
    tiled.repeat = true;
    tiled.angle = 45;
    tiled.text = "COPY";
    // The page is turned together with its landscape ticket; turning just one of them would make
    // the page no longer match its ticket.
    std::swap(pages[2].width, pages[2].height);
    pages[2].ticket = MakeTicket({.watermark = tiled, .landscape = true});
    // Starts from the tiled options, so page 4 keeps the repeat, the 45 degrees and the text
    // "COPY" beneath its own frame, transparency and offset.
    WatermarkOptions circled = tiled;
    circled.box = "Circle";
    circled.transparentPercent = 50;
    circled.positionX = -30;
    pages[3].ticket = MakeTicket({.watermark = circled});
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
    ASSERT_EQ(r.pagesRewritten, 4u);

    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(out, pipeline::PackageLimits{});
    std::map<std::string, std::string> names;
    std::string actual;
    for (int p = 1; p <= 4; ++p) {
        const std::string markup = ReadPart(*package, PageName(1, p));
        const std::vector<std::string> sources = Matches(markup, std::regex("ResourceDictionary Source=\"([^\"]+)\""));
        ASSERT_EQ(sources.size(), 1u) << markup;
        // The markup goes before its dictionary, and this order fixes the numbering: page 1's
        // dictionary is {name 1} and the font it names {name 2}. Swapping the two lines would
        // change the expected text.
        actual += WithStableNames(markup, names) + "\n";
        actual += WithStableNames(ReadPart(*package, sources[0]), names) + "\n";
    }

    const std::string golden = SourceFile("tests/e2e/golden/pages-that-match-their-ticket.txt");
    // The variable's presence counts and not its value, so setting it to 0 regenerates the file
    // too. The run then ends as skipped, since comparing the output with itself would prove
    // nothing.
    if (std::getenv("XPSWM_REGENERATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << actual;
        GTEST_SKIP() << "rewrote " << golden;
    }
    // Binary mode here and in the write above keeps line ends untranslated, as the comparison is
    // byte for byte.
    std::ifstream expectedFile(golden, std::ios::binary);
    ASSERT_TRUE(expectedFile) << golden;
    std::ostringstream expected;
    expected << expectedFile.rdbuf();
    EXPECT_EQ(actual, expected.str());
}

} // namespace
} // namespace e2e
