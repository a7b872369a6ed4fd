/*
 * Turns a JobSpec into an XPS package, a ZIP of XML parts plus one font and one image that the
 * pages share. WriteXpsJob walks documents and pages, builds markup and relationship strings and
 * hands them to ZipWriter, which keeps them in memory until Close writes the archive. The parts
 * find each other by name, so a name used in markup or a relationship has to match the one given
 * to Add. Failures surface as exceptions, and a job interrupted by one is discarded.
 */
#include "XpsJobBuilder.h"

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

constexpr const char* kXpsNs = "http://schemas.microsoft.com/xps/2005/06";
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kRelRequired = "http://schemas.microsoft.com/xps/2005/06/required-resource";
constexpr const char* kRelTicket = "http://schemas.microsoft.com/xps/2005/06/printticket";
constexpr const char* kRelStart = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
// Part names start with a slash in markup and relationships; ZipWriter::Add strips it for the ZIP
// entry.
constexpr const char* kFontPart = "/Resources/Fonts/PageFont.ttf";
constexpr const char* kImagePart = "/Resources/Images/Checker.png";

// Two decimals, so 793.6 becomes 793.60. The markup needs a decimal point, which snprintf takes
// from the numeric locale; the default "C" locale gives one.
std::string Number(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void PutBigEndian(std::string& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Appends one PNG chunk: length, type, data, checksum. type must have four characters. The length
// counts the data alone, while the CRC covers type and data, so an empty IEND has length 0 but
// still a checksum over its name.
void PutChunk(std::string& out, const char* type, const std::string& data)
{
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    PutBigEndian(out, static_cast<std::uint32_t>(
                          crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string Relationships(const std::vector<std::pair<std::string, std::string>>& rels)
{
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><Relationships xmlns=\"") + kRelsNs + "\">";
    int id = 1;
    for (const auto& [type, target] : rels)
        x += "<Relationship Id=\"R" + std::to_string(id++) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
    return x + "</Relationships>";
}

// Markup supplied by the caller is returned untouched, without the number or size. WriteXpsJob
// still puts the spec's width and height into the document, so the two should agree.
std::string PageMarkup(const PageSpec& page, int number)
{
    if (!page.markup.empty())
        return page.markup;
    const double w = page.width, h = page.height;
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FixedPage xmlns=\"") + kXpsNs +
                    "\" Width=\"" + Number(w) + "\" Height=\"" + Number(h) + "\" xml:lang=\"en-US\">\n";
    // Content in the corners, a thin frame along the edges and a small mark
    // in the middle: the watermark lies over some of it and beside the rest.
    x += "  <Path Data=\"M 40,40 L 300,40 300,120 40,120 Z\" Fill=\"#FF3366CC\"/>\n";
    x += "  <Path Data=\"M 8,8 L " + Number(w - 8) + ",8 " + Number(w - 8) + "," + Number(h - 8) + " 8," +
         Number(h - 8) + " Z\" Stroke=\"#FF008000\" StrokeThickness=\"2\"/>\n";
    // An 8 by 8 square, started 4 units left of and above the centre: 392.80,557.20 on the default
    // A4 page.
    x += "  <Path Data=\"M " + Number(w / 2 - 4) + "," + Number(h / 2 - 4) +
         " l 8,0 0,8 -8,0 Z\" Fill=\"#FFFF8800\"/>\n";
    x += std::string("  <Glyphs Fill=\"#FF000000\" FontUri=\"") + kFontPart +
         "\" FontRenderingEmSize=\"20\" OriginX=\"48\" OriginY=\"170\" UnicodeString=\"Page " + std::to_string(number) +
         " of the test job\"/>\n";
    // The image box is 200 by 150 and ends 40 units short of the right and bottom edges. The
    // Viewbox spans the 8 by 8 picture from MakeCheckerPng and has to follow if its size changes.
    x += "  <Path Data=\"M " + Number(w - 240) + "," + Number(h - 190) +
         " l 200,0 0,150 -200,0 Z\">\n"
         "    <Path.Fill><ImageBrush ImageSource=\"" +
         std::string(kImagePart) + "\" Viewbox=\"0,0,8,8\" ViewboxUnits=\"Absolute\" Viewport=\"" + Number(w - 240) +
         "," + Number(h - 190) + ",200,150\" ViewportUnits=\"Absolute\"/></Path.Fill>\n  </Path>\n";
    return x + "</FixedPage>\n";
}

// Owns the open archive. Only a successful Close writes it; otherwise the destructor discards what
// was added, which covers exceptions thrown midway.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path)
    {
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!zip_)
            throw std::runtime_error("cannot create " + path);
    }
    ~ZipWriter()
    {
        if (zip_)
            zip_discard(zip_);
    }
    void Add(const std::string& name, std::string content)
    {
        // A deque leaves its existing elements in place when it grows, so the pointers already
        // given to libzip stay valid. A vector could move the strings, and short ones would change
        // address.
        data_.push_back(std::move(content));
        const std::string& d = data_.back();
        // The final 0 tells libzip not to free the buffer, which data_ owns.
        zip_source_t* source = zip_source_buffer(zip_, d.data(), d.size(), 0);
        if (!source)
            throw std::runtime_error("zip source for " + name);
        const std::string entry = name[0] == '/' ? name.substr(1) : name;
        if (zip_file_add(zip_, entry.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // The archive takes over the source only when adding succeeds, so here it is still
            // ours to free. A name added twice also ends here, as no overwrite flag is passed.
            zip_source_free(source);
            throw std::runtime_error("cannot add " + name);
        }
    }
    void Close()
    {
        if (zip_close(zip_) != 0)
            throw std::runtime_error("cannot write the package");
        // Cleared only after success: a failed zip_close leaves the handle open for the destructor
        // to discard.
        zip_ = nullptr;
    }

private:
    zip_t* zip_ = nullptr;
    std::deque<std::string> data_; // alive until zip_close reads it
};

} // namespace

// pagesPerDocument must not be negative, as the cast would make it a huge count. Zero or fewer
// documents give an empty job.
JobSpec SimpleJob(int documents, int pagesPerDocument, double width, double height)
{
    JobSpec job;
    PageSpec page;
    page.width = width;
    page.height = height;
    for (int d = 0; d < documents; ++d)
        job.documents.push_back(
            DocumentSpec{std::vector<PageSpec>(static_cast<std::size_t>(pagesPerDocument), page), {}});
    return job;
}

// page counts within its document, starting at 1: PageName(2, 1) is /Documents/2/Pages/1.fpage.
std::string PageName(int document, int page)
{
    return "/Documents/" + std::to_string(document) + "/Pages/" + std::to_string(page) + ".fpage";
}

// The first candidate that can be opened wins, so the pages' glyphs may differ between machines.
std::string PageFontFile()
{
    for (const char* candidate : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                  "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"}) {
        std::ifstream in(candidate);
        if (in)
            return candidate;
    }
    throw std::runtime_error("no page font installed");
}

std::string MakeCheckerPng()
{
    const int size = 8;
    std::string raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < size; ++x) {
            // Cells are 2 by 2 pixels: x 0 and 1 in the top row are dark, x 2 and 3 light.
            const bool dark = ((x / 2) + (y / 2)) % 2 == 0;
            raw += dark ? std::string("\x20\x20\xA0", 3) : std::string("\xF0\xD0\x20", 3);
        }
    }
    // compress needs room for the worst case and then stores the real length in packedSize, to
    // which the buffer is cut below.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
        throw std::runtime_error("deflate failed");
    packed.resize(packedSize);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBigEndian(header, size);
    PutBigEndian(header, size);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", "");
    return png;
}

void WriteXpsJob(const JobSpec& job, const std::string& path)
{
    ZipWriter zip(path);
    // Types are assigned by extension, so a part with a new extension needs an entry here, and an
    // xml part counts as a print ticket.
    zip.Add("[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
            "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
            "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
            "<Default Extension=\"ttf\" ContentType=\"application/vnd.ms-opentype\"/>"
            "<Default Extension=\"png\" ContentType=\"image/png\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>"
            "</Types>");
    zip.Add("/_rels/.rels", Relationships({{kRelStart, "/FixedDocumentSequence.fdseq"}}));

    std::string sequence = std::string("<FixedDocumentSequence xmlns=\"") + kXpsNs + "\">";
    for (std::size_t d = 1; d <= job.documents.size(); ++d)
        sequence += "<DocumentReference Source=\"/Documents/" + std::to_string(d) + "/FixedDocument.fdoc\"/>";
    zip.Add("/FixedDocumentSequence.fdseq", sequence + "</FixedDocumentSequence>");
    if (job.ticket) {
        zip.Add("/Metadata/Job_PT.xml", *job.ticket);
        zip.Add("/_rels/FixedDocumentSequence.fdseq.rels", Relationships({{kRelTicket, "/Metadata/Job_PT.xml"}}));
    }

    zip.Add(kFontPart, ReadFile(PageFontFile()));
    zip.Add(kImagePart, MakeCheckerPng());

    // Runs on across documents, unlike p: with two documents of three pages, the second one's
    // first page reads "Page 4".
    int pageNumber = 0;
    for (std::size_t d = 1; d <= job.documents.size(); ++d) {
        const DocumentSpec& doc = job.documents[d - 1];
        const std::string docDir = "/Documents/" + std::to_string(d);
        std::string fdoc = std::string("<FixedDocument xmlns=\"") + kXpsNs + "\">";
        for (std::size_t p = 1; p <= doc.pages.size(); ++p) {
            const PageSpec& page = doc.pages[p - 1];
            // This Source is relative to the FixedDocument's own folder, docDir.
            fdoc += "<PageContent Source=\"Pages/" + std::to_string(p) + ".fpage\" Width=\"" + Number(page.width) +
                    "\" Height=\"" + Number(page.height) + "\"/>";
            const std::string name = PageName(static_cast<int>(d), static_cast<int>(p));
            zip.Add(name, PageMarkup(page, ++pageNumber));
            // Both resources are declared for a page with its own markup too.
            std::vector<std::pair<std::string, std::string>> rels = {{kRelRequired, kFontPart},
                                                                     {kRelRequired, kImagePart}};
            if (page.ticket) {
                const std::string ticketName = docDir + "/Metadata/Page" + std::to_string(p) + "_PT.xml";
                zip.Add(ticketName, *page.ticket);
                rels.emplace_back(kRelTicket, ticketName);
            }
            zip.Add(docDir + "/Pages/_rels/" + std::to_string(p) + ".fpage.rels", Relationships(rels));
        }
        // Added after its pages because the loop above collects their references.
        zip.Add(docDir + "/FixedDocument.fdoc", fdoc + "</FixedDocument>");
        if (doc.ticket) {
            zip.Add(docDir + "/Metadata/Doc_PT.xml", *doc.ticket);
            zip.Add(docDir + "/_rels/FixedDocument.fdoc.rels",
                    Relationships({{kRelTicket, docDir + "/Metadata/Doc_PT.xml"}}));
        }
    }
    zip.Close();
}

} // namespace e2e
