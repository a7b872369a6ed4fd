/*
 * Builds an XPS package in memory and writes it as a ZIP archive. A font file is found or taken as
 * given, cut down to printable ASCII and measured; its glyph numbers and advances feed the page
 * markup, so the font comes before the pages. Small helpers return markup as strings, and
 * WriteSampleJob adds those strings part by part to one ZipWriter. The first failure sets the
 * error text and stops the work; the archive is written out in the final Close.
 */
#include "tools/make-sample-job/SampleJob.h"

#include "platform/xml/XmlEscape.h"

#include "pipeline/FontObfuscation.h"

#include <fontconfig/fontconfig.h>
#include <hb-subset.h>
#include <hb.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

namespace xpswm::sample {

namespace {

// These are identifiers that readers compare as text, so a changed character makes a part or
// relationship unknown to them.
constexpr const char* kXpsNs = "http://schemas.microsoft.com/xps/2005/06";
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kRelFixedRepresentation = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
constexpr const char* kRelPrintTicket = "http://schemas.microsoft.com/xps/2005/06/printticket";
constexpr const char* kRelRequiredResource = "http://schemas.microsoft.com/xps/2005/06/required-resource";
constexpr double kPageWidth = 793.76; // A4 in 1/96 inch
constexpr double kPageHeight = 1122.56;

// Page draws eight lines and wraps its index at 8, so a change in the number of lines here needs
// both places changed. The text has to stay within printable ASCII, which is what the subset font
// covers.
const char* const kBody[] = {
    "Revenue for the quarter rose to 4.2 million, up 12% on the same period last year,",
    "driven by strong demand for the new product line and steady growth in services.",
    "Operating costs were held flat; the margin improved from 18.5% to 21.3%.",
    "The board approved the budget for the next two quarters (see the appendix).",
    "Headcount: 214 at the end of the period, including 9 new hires in support.",
    "Customer satisfaction scores reached 4.6 of 5 across 1,380 survey replies.",
    "Risks: supplier lead times remain long, and currency moves could cut revenue by 2%.",
    "Next steps: open the second warehouse, renew the service contracts, hire 6 engineers.",
};

// bytes and glyph belong together: the ids index the glyphs of exactly this subset, and the
// advances are in units of upem.
struct Font {
    std::string bytes; // the subset, plain
    unsigned upem = 1000;
    std::vector<std::pair<unsigned, unsigned>> glyph; // by code point < 128: (gid, advance)
};

using BlobPtr = std::unique_ptr<hb_blob_t, decltype(&hb_blob_destroy)>;
using FacePtr = std::unique_ptr<hb_face_t, decltype(&hb_face_destroy)>;
using FontPtr = std::unique_ptr<hb_font_t, decltype(&hb_font_destroy)>;

// Asks fontconfig for the regular style of the family and gives the path of its file, or an empty
// string when the configuration does not load or the family is not installed.
std::string FindFontFile(const std::string& family)
{
    std::string file;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config)
        return file;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>((family + ":style=Regular").c_str()));
    if (pattern) {
        // Both substitutions have to be applied to the pattern before FcFontMatch, which expects a
        // completed one.
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(config, pattern, &result);
        FcChar8* path = nullptr;
        FcChar8* found = nullptr;
        // FcFontMatch gives the nearest font it has, even of another family, so the family found
        // is compared with the one asked for. Without this a missing family would silently yield
        // some other font.
        if (match && FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch &&
            family == reinterpret_cast<const char*>(found) &&
            FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
            file = reinterpret_cast<const char*>(path);
        // found and path point into match, so the path is copied to file before the pattern is
        // destroyed.
        if (match)
            FcPatternDestroy(match);
        FcPatternDestroy(pattern);
    }
    FcConfigDestroy(config);
    return file;
}

// Loads the font, subsets it to printable ASCII, then opens the subset again to read its glyph ids
// and advances. On failure font may be partly filled and is not to be used.
bool MakeFont(const std::string& file, Font& font, std::string& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file + ": cannot read";
        return false;
    }
    // The blob refers to this buffer without copying it, so data is declared first and outlives
    // the blob and the faces made from it.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BlobPtr blob(
        hb_blob_create(data.data(), static_cast<unsigned>(data.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr),
        hb_blob_destroy);
    FacePtr face(hb_face_create(blob.get(), 0), hb_face_destroy);
    // hb_face_create gives an empty face rather than null for data it cannot read, so the glyph
    // count is what tells a font from other files.
    if (hb_face_get_glyph_count(face.get()) == 0) {
        error = file + ": not a font";
        return false;
    }
    std::unique_ptr<hb_subset_input_t, decltype(&hb_subset_input_destroy)> input(hb_subset_input_create_or_fail(),
                                                                                 hb_subset_input_destroy);
    if (!input) {
        error = "subsetting failed";
        return false;
    }
    // The set belongs to input and is not freed here. The loop adds 0x20 to 0x7E, 95 characters.
    hb_set_t* unicodes = hb_subset_input_unicode_set(input.get());
    for (hb_codepoint_t cp = 0x20; cp < 0x7F; ++cp)
        hb_set_add(unicodes, cp);
    FacePtr subset(hb_subset_or_fail(face.get(), input.get()), hb_face_destroy);
    if (!subset) {
        error = file + ": subsetting failed";
        return false;
    }
    BlobPtr out(hb_face_reference_blob(subset.get()), hb_blob_destroy);
    unsigned length = 0;
    const char* bytes = hb_blob_get_data(out.get(), &length);
    // bytes points into the blob that out holds, so the subset is copied into font, which outlives
    // this call.
    font.bytes.assign(bytes, length);

    // Glyph ids and advances of the subset itself, which the pages use.
    BlobPtr subsetBlob(hb_blob_create(font.bytes.data(), static_cast<unsigned>(font.bytes.size()),
                                      HB_MEMORY_MODE_READONLY, nullptr, nullptr),
                       hb_blob_destroy);
    // Subsetting renumbers the glyphs, so ids read from the full face would select wrong glyphs in
    // the embedded font.
    FacePtr subsetFace(hb_face_create(subsetBlob.get(), 0), hb_face_destroy);
    FontPtr hbFont(hb_font_create(subsetFace.get()), hb_font_destroy);
    font.upem = hb_face_get_upem(subsetFace.get());
    // With the scale equal to the units per em, the advances come back in plain font units, which
    // Glyphs divides by upem.
    hb_font_set_scale(hbFont.get(), static_cast<int>(font.upem), static_cast<int>(font.upem));
    // Code points below 0x20, and 0x7F, keep glyph 0 with no advance, so a lookup below 128 stays
    // within the vector.
    font.glyph.assign(128, {0, 0});
    for (hb_codepoint_t cp = 0x20; cp < 0x7F; ++cp) {
        hb_codepoint_t gid = 0;
        // One missing character refuses the whole font, so the pages do not have to deal with
        // gaps.
        if (!hb_font_get_nominal_glyph(hbFont.get(), cp, &gid)) {
            error = file + ": no glyph for '" + std::string(1, static_cast<char>(cp)) + "'";
            return false;
        }
        font.glyph[cp] = {gid, static_cast<unsigned>(hb_font_get_glyph_h_advance(hbFont.get(), gid))};
    }
    return true;
}

std::string Num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s(buf);
    // The two decimals guarantee a point in the text, which stops the loop: "100.00" becomes
    // "100." and then "100", not "1".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// A Glyphs element with explicit indices and advances, as a driver writes it.
std::string Glyphs(const Font& font, const std::string& fontUri, const std::string& text, double size, double x,
                   double y, const char* fill)
{
    std::string indices;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto cp = static_cast<unsigned char>(text[i]);
        // Works byte by byte, one index entry for each; a byte of 128 or more takes the glyph of
        // '?', as the table ends at 127.
        const auto [gid, advance] = font.glyph[cp < 128 ? cp : '?'];
        if (i)
            indices += ';';
        // An entry is glyph id and advance, the advance in hundredths of the em size: 1024 units
        // at 2048 per em give 50.
        indices += std::to_string(gid) + "," + Num(100.0 * advance / font.upem);
    }
    // The text goes into an attribute, so it is escaped; the indices hold digits, points and
    // separators and need no escaping.
    return "  <Glyphs Fill=\"" + std::string(fill) + "\" FontUri=\"" + fontUri + "\" FontRenderingEmSize=\"" +
           Num(size) + "\" OriginX=\"" + Num(x) + "\" OriginY=\"" + Num(y) + "\" Indices=\"" + indices +
           "\" UnicodeString=\"" + XmlEscaped(text, XmlEscape::Attribute) + "\"/>\n";
}

// A filled rectangle as a path: from the top left corner clockwise through the other three, closed
// by Z. y grows downwards.
std::string Rect(double x, double y, double w, double h, const char* fill)
{
    return "  <Path Fill=\"" + std::string(fill) + "\" Data=\"M " + Num(x) + "," + Num(y) + " L " + Num(x + w) + "," +
           Num(y) + " " + Num(x + w) + "," + Num(y + h) + " " + Num(x) + "," + Num(y + h) + " Z\"/>\n";
}

// Markup of one A4 page. page and pages count within the document, and page also varies the text
// and the chart so that neighbouring pages differ.
std::string Page(const Font& font, const std::string& fontUri, int document, int page, int pages)
{
    std::string p = "<FixedPage xmlns=\"" + std::string(kXpsNs) + "\" Width=\"" + Num(kPageWidth) + "\" Height=\"" +
                    Num(kPageHeight) + "\" xml:lang=\"en-US\">\n";
    // Later elements paint over earlier ones, so the dark band has to come before the white title
    // that lies on it.
    p += Rect(48, 48, kPageWidth - 96, 64, "#FF1F4E79");
    const std::string title = document == 1 ? "Quarterly Report" : "Appendix: Budget";
    p += Glyphs(font, fontUri, title, 28, 64, 92, "#FFFFFFFF");
    double y = 160;
    // The lines run from y 160 to 314, and each page starts one line further on: page 1 with the
    // first, page 2 with the second, page 9 with the first again.
    for (int i = 0; i < 8; ++i, y += 22)
        p += Glyphs(font, fontUri, kBody[(i + page - 1) % 8], 12, 64, y, "#FF202020");
    // A bar chart with axes.
    p += "  <Canvas RenderTransform=\"1,0,0,1,96,420\">\n";
    // The last bar depends on the page: 220 high on page 1, 230 on page 2, 240 on page 3 and 210
    // on page 4.
    const double bars[] = {120, 180, 150, 240, 210 + 10.0 * (page % 4)};
    // Bars stand on the axis at y 300, so each starts at 300 less its height. Their left edges are
    // 110 apart and the last bar ends at 540, inside the axis of 600. The canvas moves all of it
    // by 96 and 420, which puts the axis at y 720, above the caption at 750.
    for (int i = 0; i < 5; ++i)
        p += "  " + Rect(30 + i * 110, 300 - bars[i], 70, bars[i], i % 2 ? "#FF5B9BD5" : "#FFED7D31");
    p += "    <Path Stroke=\"#FF404040\" StrokeThickness=\"2\" Data=\"M 0,0 L 0,300 600,300\"/>\n";
    p += "  </Canvas>\n";
    p += Glyphs(font, fontUri, "Figure " + std::to_string(page) + ": revenue by month (thousands)", 10, 96, 750,
                "#FF606060");
    p +=
        "  <Path Stroke=\"#FFBFBFBF\" StrokeThickness=\"1\" Data=\"M 48,1060 L " + Num(kPageWidth - 48) + ",1060\"/>\n";
    p += Glyphs(font, fontUri, "Page " + std::to_string(page) + " of " + std::to_string(pages), 9, kPageWidth - 130,
                1080, "#FF808080");
    p += "</FixedPage>\n";
    return p;
}

// Takes pairs of type and target and returns a relationships part. Ids run R0, R1 and so on,
// unique within the one part. Nothing is escaped, so callers pass text that is already fit for an
// attribute.
std::string Relationships(const std::vector<std::pair<std::string, std::string>>& rels)
{
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"" + std::string(kRelsNs) + "\">\n";
    int id = 0;
    for (const auto& [type, target] : rels)
        x += "  <Relationship Id=\"R" + std::to_string(id++) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>\n";
    return x + "</Relationships>\n";
}

// Wraps body in the root element of a print ticket. body can use the prefixes psf, psk, xsi and
// xsd, which are the ones declared here.
std::string Ticket(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "version=\"1\">\n" +
           body + "</psf:PrintTicket>\n";
}

// Owns one libzip archive. The order is Open, any number of Add calls, then Close; an archive that
// is not closed successfully is dropped by the destructor.
class ZipWriter {
public:
    bool Open(const std::string& path, std::string& error)
    {
        int code = 0;
        // An existing file is treated as empty, but nothing is written to path until Close.
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (!zip_) {
            // The code is turned into words through a temporary error object, and the text is
            // copied into error before that object is released.
            zip_error_t e;
            zip_error_init_with_code(&e, code);
            error = path + ": " + zip_error_strerror(&e);
            zip_error_fini(&e);
        }
        return zip_ != nullptr;
    }
    ~ZipWriter()
    {
        // Close clears zip_ on success, so this runs after an early return or a failed Close and
        // gives up the pending archive.
        if (zip_)
            zip_discard(zip_);
    }

    bool Add(const std::string& name, const std::string& data, std::string& error)
    {
        // libzip reads the data only when the archive is closed, long after a caller's temporary
        // string is gone, so it gets its own copy. At least one byte is requested because
        // malloc(0) may return null, which would look like a lack of memory.
        void* copy = std::malloc(data.size() ? data.size() : 1);
        if (!copy) {
            error = "out of memory";
            return false;
        }
        std::memcpy(copy, data.data(), data.size());
        // The last argument hands copy to the source, which frees it. Only when no source was made
        // does it have to be freed by hand.
        zip_source_t* src = zip_source_buffer(zip_, copy, data.size(), 1);
        if (!src) {
            std::free(copy);
            error = name + ": " + zip_strerror(zip_);
            return false;
        }
        const zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A successful zip_file_add takes over src; after a failed one it is still ours, and
            // freeing it frees the copy too.
            zip_source_free(src);
            error = name + ": " + zip_strerror(zip_);
            return false;
        }
        // A fixed time keeps the committed sample reproducible.
        zip_file_set_dostime(zip_, static_cast<zip_uint64_t>(index), 0, (46 << 9) | (1 << 5) | 1, 0);
        return true;
    }

    bool Close(std::string& error)
    {
        // All writing happens here, so a full disk or an unwritable directory shows up now and not
        // in Add. A failed zip_close leaves the archive open, and the destructor then discards it.
        if (zip_close(zip_) != 0) {
            error = zip_strerror(zip_);
            return false;
        }
        zip_ = nullptr;
        return true;
    }

private:
    zip_t* zip_ = nullptr;
};

} // namespace

bool WriteSampleJob(const std::string& path, const SampleJobSpec& spec, std::string& error)
{
    // 0 pages is allowed, since it selects the layout of the sample itself.
    if (spec.documents < 1 || spec.pagesPerDocument < 0) {
        error = "a job needs at least one document";
        return false;
    }
    // A given font file wins, and then the family is not looked up at all.
    const std::string fontFile = spec.fontFile.empty() ? FindFontFile(spec.fontFamily) : spec.fontFile;
    if (fontFile.empty()) {
        error = "no installed face of '" + spec.fontFamily + "'";
        return false;
    }
    Font font;
    if (!MakeFont(fontFile, font, error))
        return false;
    const std::string fontPart = "/Resources/Fonts/" + spec.fontGuid + ".odttf";
    std::string odttf = font.bytes;
    if (!pipeline::ObfuscateFont(odttf, fontPart)) {
        error = "bad font GUID '" + spec.fontGuid + "'";
        return false;
    }

    // The archive is opened after the font is ready, so a missing or unusable font leaves a file
    // already at path as it was.
    ZipWriter zip;
    if (!zip.Open(path, error))
        return false;
    // The && chains stop at the first part that fails, so error keeps its reason. Content types go
    // by extension: an .xml part in this package is a print ticket.
    bool ok =
        zip.Add(
            "[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
            "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
            "  <Default Extension=\"fdseq\" "
            "ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>\n"
            "  <Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>\n"
            "  <Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>\n"
            "  <Default Extension=\"odttf\" ContentType=\"application/vnd.ms-package.obfuscated-opentype\"/>\n"
            "  <Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>\n"
            "</Types>\n",
            error) &&
        zip.Add("_rels/.rels", Relationships({{kRelFixedRepresentation, "/FixedDocumentSequence.fdseq"}}), error);

    std::string fdseq = "<FixedDocumentSequence xmlns=\"" + std::string(kXpsNs) + "\">\n";
    for (int d = 1; d <= spec.documents; ++d)
        fdseq += "  <DocumentReference Source=\"/Documents/" + std::to_string(d) + "/FixedDocument.fdoc\"/>\n";
    fdseq += "</FixedDocumentSequence>\n";
    // Part names start with a slash and ZIP entry names do not, hence fontPart.substr(1) for the
    // entry but fontPart in the references.
    ok = ok && zip.Add("FixedDocumentSequence.fdseq", fdseq, error) &&
         zip.Add("_rels/FixedDocumentSequence.fdseq.rels", Relationships({{kRelPrintTicket, "/Metadata/Job_PT.xml"}}),
                 error) &&
         zip.Add("Metadata/Job_PT.xml",
                 Ticket("  <psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value "
                        "xsi:type=\"xsd:integer\">1</psf:Value></psf:ParameterInit>\n"),
                 error) &&
         zip.Add(fontPart.substr(1), odttf, error);

    for (int d = 1; ok && d <= spec.documents; ++d) {
        // With 0 pages asked for, document 1 gets 2 pages and later ones get 1, so the default two
        // documents make 3 pages.
        const int pages = spec.pagesPerDocument ? spec.pagesPerDocument : (d == 1 ? 2 : 1);
        const std::string dir = "Documents/" + std::to_string(d) + "/";
        std::string fdoc = "<FixedDocument xmlns=\"" + std::string(kXpsNs) + "\">\n";
        // These sources are relative to the document's own folder: Pages/1.fpage in document 2 is
        // /Documents/2/Pages/1.fpage.
        for (int p = 1; p <= pages; ++p)
            fdoc += "  <PageContent Source=\"Pages/" + std::to_string(p) + ".fpage\" Width=\"" + Num(kPageWidth) +
                    "\" Height=\"" + Num(kPageHeight) + "\"/>\n";
        fdoc += "</FixedDocument>\n";
        ok = zip.Add(dir + "FixedDocument.fdoc", fdoc, error);
        for (int p = 1; ok && p <= pages; ++p) {
            const std::string name = std::to_string(p) + ".fpage";
            // Each page names the shared font as a required resource, since its Glyphs elements
            // refer to that part.
            std::vector<std::pair<std::string, std::string>> rels{{kRelRequiredResource, fontPart}};
            // The driver's ticket for the first page of the first document.
            if (d == 1 && p == 1)
                rels.emplace_back(kRelPrintTicket, "/" + dir + "Metadata/Page1_PT.xml");
            ok = zip.Add(dir + "Pages/" + name, Page(font, fontPart, d, p, pages), error) &&
                 zip.Add(dir + "Pages/_rels/" + name + ".rels", Relationships(rels), error);
        }
        // The relationship to this ticket was added with page 1 above. The order of entries does
        // not matter to it, as the references go by name.
        if (ok && d == 1)
            ok = zip.Add(dir + "Metadata/Page1_PT.xml",
                         Ticket("  <psf:Feature name=\"psk:PageOutputColor\"><psf:Option "
                                "name=\"psk:Color\"/></psf:Feature>\n"),
                         error);
    }
    // After a failure Close is skipped, and the destructor of zip drops the unfinished archive.
    return ok && zip.Close(error);
}

} // namespace xpswm::sample
