// Jobs shaped the way producers write them, watermarked by the real filter
// and rendered: ZIP records as desktop writers, packaging libraries and
// streaming writers leave them, structure parts in UTF-16, interleaved
// pieces, relationship parts wherever a package may have them, and the
// same job in the OpenXPS dialect.
#include "../pipeline/HandZip.h"
#include "RenderJob.h"

#include "tests/CaseNames.h"

#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>

namespace e2e {
namespace {

// Builds small two-page packages by hand, runs them through the watermark job and checks both the
// resulting markup and the rendered pages. A case pairs a Dialect, which supplies the namespace
// and relationship types, with a ZIP shape. ProducerItems turns the dialect into parts,
// handzip::Build writes them in that shape, and RunJob reads the file from disk. The output
// package is then opened for its dictionary, content type and relationships, and input and output
// are rendered page by page. The rels prefix ends in a slash because type names are appended to it
// directly.
struct Dialect {
    const char* ns;
    const char* rels; // prefix of the relationship types
};
constexpr Dialect kXps{"http://schemas.microsoft.com/xps/2005/06", "http://schemas.microsoft.com/xps/2005/06/"};
constexpr Dialect kOxps{"http://schemas.openxps.org/oxps/v1.0", "http://schemas.openxps.org/oxps/v1.0/"};

// UTF-16LE with a byte-order mark, the declaration saying so.
std::string Utf16(const std::string& ascii)
{
    // Each character becomes its own byte followed by a zero, which is valid UTF-16LE for ASCII
    // input only. "<?" becomes FF FE 3C 00 3F 00, so n characters give 2n + 2 bytes.
    std::string x = "\xFF\xFE";
    for (char c : ascii) {
        x.push_back(c);
        x.push_back('\0');
    }
    return x;
}

// The declaration has to name the encoding the bytes really have, so both are chosen here by the
// same flag. The body must be ASCII for either choice to hold.
std::string Declared(const std::string& body, bool utf16)
{
    return utf16 ? Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body)
                 : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body;
}

// Ids count up from R1, which keeps them unique within the part. An empty list still yields a
// well-formed part with no relationships in it, which the core properties and the fixed document
// use.
std::string Rels(const std::vector<std::pair<std::string, std::string>>& typeTarget, bool utf16)
{
    std::string x = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    int id = 0;
    for (const auto& [type, target] : typeTarget)
        x += "<Relationship Id=\"R" + std::to_string(++id) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
    return Declared(x + "</Relationships>", utf16);
}

// The page number in the text is the one difference between the two pages. FontUri is absolute and
// must name the font part that ProducerItems adds.
std::string Page(const Dialect& d, int n)
{
    return "<FixedPage xmlns=\"" + std::string(d.ns) +
           "\" Width=\"793.6\" Height=\"1122.4\" xml:lang=\"en-US\">"
           "<Path Data=\"M 40,40 L 300,40 300,120 40,120 Z\" Fill=\"#FF3366CC\"/>"
           "<Glyphs FontUri=\"/Resources/Fonts/Body.ttf\" FontRenderingEmSize=\"24\" OriginX=\"48\" OriginY=\"200\" "
           "UnicodeString=\"Page " +
           std::to_string(n) + "\" Fill=\"#FF000000\"/></FixedPage>";
}

// Two pages: page 1 in interleaved pieces, page 2 and every structure part
// in UTF-16; relationship parts on the package, the sequence, the document,
// the pages and the core properties; the font stored.
std::vector<handzip::Item> ProducerItems(const Dialect& d)
{
    const std::string rel = d.rels;
    std::vector<handzip::Item> items;
    items.push_back({"[Content_Types].xml",
                     Declared("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                              "<Default Extension=\"rels\" "
                              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                              "<Default Extension=\"fdseq\" "
                              "ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
                              "<Default Extension=\"fdoc\" "
                              "ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
                              "<Default Extension=\"fpage\" "
                              "ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
                              "<Default Extension=\"ttf\" ContentType=\"application/vnd.ms-opentype\"/>"
                              "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>"
                              "<Override PartName=\"/docProps/core.psmdcp\" "
                              "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/></Types>",
                              true)});
    items.push_back(
        {"_rels/.rels", Rels({{rel + "fixedrepresentation", "/FixedDocumentSequence.fdseq"},
                              {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                               "/docProps/core.psmdcp"}},
                             true)});
    items.push_back({"docProps/core.psmdcp",
                     Declared("<coreProperties xmlns=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                              "core-properties\"/>",
                              false)});
    items.push_back({"docProps/_rels/core.psmdcp.rels", Rels({}, false)});
    items.push_back(
        {"FixedDocumentSequence.fdseq", Declared("<FixedDocumentSequence xmlns=\"" + std::string(d.ns) +
                                                     "\"><DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/>"
                                                     "</FixedDocumentSequence>",
                                                 true)});
    items.push_back(
        {"_rels/FixedDocumentSequence.fdseq.rels", Rels({{rel + "printticket", "/Metadata/Job_PT.xml"}}, true)});
    items.push_back({"Metadata/Job_PT.xml", MakeTicket({.watermark = WatermarkOptions{}})});
    items.push_back({"Documents/1/FixedDocument.fdoc",
                     Declared("<FixedDocument xmlns=\"" + std::string(d.ns) +
                                  "\"><PageContent Source=\"Pages/1.fpage\"/><PageContent Source=\"Pages/2.fpage\"/>"
                                  "</FixedDocument>",
                              true)});
    items.push_back({"Documents/1/_rels/FixedDocument.fdoc.rels", Rels({}, true)});
    const std::string page1 = Declared(Page(d, 1), false);
    items.push_back({"Documents/1/Pages/1.fpage/[0].piece", page1.substr(0, 200)});
    items.push_back({"Documents/1/Pages/1.fpage/[1].last.piece", page1.substr(200)});
    items.push_back({"Documents/1/Pages/2.fpage", Declared(Page(d, 2), true)});
    for (int p = 1; p <= 2; ++p)
        items.push_back({"Documents/1/Pages/_rels/" + std::to_string(p) + ".fpage.rels",
                         Rels({{rel + "required-resource", "../../../Resources/Fonts/Body.ttf"}}, p == 2)});
    // Whole: libgxps loads no font from pieces.
    items.push_back({"Resources/Fonts/Body.ttf", ReadFileBytes(PageFontFile()), false});
    return items;
}

// The dialect is held by pointer, which stays valid because kXps and kOxps live as long as the
// program. The name also goes into the case's working directory.
struct ProducerCase {
    const char* name;
    const Dialect* dialect;
    handzip::Shape shape;
};
XPSWM_CASE_NAMES(ProducerCase)

class ProducerJob : public ::testing::TestWithParam<ProducerCase> {};

TEST_P(ProducerJob, IsWatermarkedAndRenders)
{
    const ProducerCase& c = GetParam();
    WorkDir dir(std::string("producer-") + c.name);
    const std::string in = dir.File("in.xps");
    std::ofstream(in, std::ios::binary) << handzip::Build(ProducerItems(*c.dialect), c.shape).bytes;
    const RenderJob run = WatermarkPackage(dir, in);
    ASSERT_TRUE(Succeeded(run.result));
    EXPECT_EQ(run.result.pagesRewritten, 2u);

    // The watermark speaks the page's dialect: its dictionary and its key.
    auto package = pipeline::PackageReader::Open(run.out, pipeline::PackageLimits{});
    const std::string page = ReadPart(*package, "/Documents/1/Pages/2.fpage");
    std::smatch source;
    ASSERT_TRUE(std::regex_search(page, source, std::regex("ResourceDictionary Source=\"([^\"]+)\""))) << page;
    const std::string dictionaryName = source[1];
    const std::string dictionary = ReadPart(*package, dictionaryName);
    const std::string ns = c.dialect->ns;
    EXPECT_NE(
        dictionary.find("<ResourceDictionary xmlns=\"" + ns + "\" xmlns:x=\"" + ns + "/resourcedictionary-key\">"),
        std::string::npos)
        << dictionary;
    EXPECT_EQ(package->ContentTypeOf(dictionaryName), pipeline::kCtResourceDictionary);
    for (const auto& rel : package->ReadRelationships("/Documents/1/Pages/2.fpage"))
        EXPECT_EQ(rel.type.rfind(c.dialect->rels, 0), 0u) << rel.type;

    for (Renderer renderer : kRenderers) {
        for (int p = 1; p <= 2; ++p) {
            SCOPED_TRACE(std::string(RendererName(renderer)) + " page " + std::to_string(p));
            Image before;
            try {
                before = run.Before(renderer, p);
            } catch (const std::runtime_error&) {
                // libgxps reads only some dialects; MuPDF must read all.
                ASSERT_EQ(renderer, Renderer::Gxps);
                continue;
            }
            const Image after = run.After(renderer, p);
            const PageDiff diff = ComparePages(before, after, Region{0, 0, 793.6, 1122.4});
            EXPECT_TRUE(diff.sameSize);
            EXPECT_GT(diff.total, 500) << "no watermark drawn";
        }
    }
}

// Starts from the default shape and applies one change, so a case in the list below states just
// the fields in which it differs.
handzip::Shape Shaped(const std::function<void(handzip::Shape&)>& change)
{
    handzip::Shape s;
    change(s);
    return s;
}

// An extra field is its id, the length of its data and then the data. Five data bytes therefore
// give a field of nine, and the data must stay below 65536 bytes for the length to fit.
std::string Extra(std::uint16_t id, const std::string& data)
{
    std::string x;
    handzip::Put16(x, id);
    handzip::Put16(x, static_cast<std::uint16_t>(data.size()));
    return x + data;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProducerJob,
    ::testing::Values(ProducerCase{"deflated", &kXps, {}},
                      ProducerCase{"stored", &kXps, Shaped([](auto& s) { s.deflate = false; })},
                      ProducerCase{"headersDisagreeHarmlessly", &kXps, Shaped([](auto& s) {
                                       s.localTime = 0x6001;
                                       s.centralDate = 0x5a22;
                                       s.localExtra = Extra(0x5455, std::string("\x01\x10\x20\x30\x40", 5));
                                       s.centralExtra = Extra(0x000A, std::string(32, '\x01'));
                                       s.localVersion = 45;
                                       s.localFlags = 0x0002;
                                   })},
                      ProducerCase{"descriptorWithSignature", &kXps,
                                   Shaped([](auto& s) { s.descriptor = handzip::Descriptor::Signed; })},
                      ProducerCase{"descriptorWithoutSignature", &kXps,
                                   Shaped([](auto& s) { s.descriptor = handzip::Descriptor::Unsigned; })},
                      ProducerCase{"openXps", &kOxps, {}}, ProducerCase{"openXpsStreamed", &kOxps, Shaped([](auto& s) {
                                                                            s.descriptor = handzip::Descriptor::Signed;
                                                                        })}),
    CaseName());

} // namespace
} // namespace e2e
