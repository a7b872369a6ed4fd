// Small XPS packages built in the test with libzip, a reader for the output
// package, renders through the real consumers (MuPDF, libgxps), and filters
// written for the tests: one that sends every part on unchanged and hooks
// for those that do more.
#pragma once

#include "pipeline/Job.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Variant.h"

#include <fontconfig/fontconfig.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fixtures {

namespace fs = std::filesystem;

// MakeJob lists the items of a package, WriteZip packs them in that order, RunJob sends the file
// through a PrintJob with a filter, and ReadZip or Render looks at the result. TestFilter pulls
// parts from the provider and passes them to the consumer until the parts end, a call fails or a
// shutdown comes; FilterHooks lets a test step in. The ZIP helpers, TempDir and ReadAll throw when
// they fail, while Render answers with an empty list and WriteAll with an HRESULT.
struct Entry {
    std::string name; // ZIP item name
    std::string data;
    bool compress = true;
};

inline void WriteZip(const std::string& path, const std::vector<Entry>& entries)
{
    int err = 0;
    // Truncating drops the items of an archive already at this path; otherwise they would be kept
    // next to the new ones.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so the entries must stay alive and unchanged until then.
        zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        // No overwrite flag is given, so a name that occurs twice in the list makes this fail.
        zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (i < 0)
            throw std::runtime_error("zip_file_add failed: " + e.name);
        if (!e.compress)
            zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    // The calls above only queue the work; the data is compressed and the file written here, so a
    // full disk or an unwritable path shows up at this point.
    if (zip_close(z) != 0)
        throw std::runtime_error("zip_close failed");
}

// Item name -> content.
inline std::map<std::string, std::string> ReadZip(const std::string& path)
{
    std::map<std::string, std::string> out;
    int err = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an output whose headers disagree
    // already fails to open.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z)
        throw std::runtime_error("cannot open " + path);
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        // An empty item has nothing to read and counts as complete. For others a failed read gives
        // -1, which also differs from the size and throws below.
        zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
        zip_fclose(f);
        if (got != static_cast<zip_int64_t>(data.size()))
            throw std::runtime_error("short read in " + path);
        // A repeated item name would leave just its last content in the map.
        out[st.name] = data;
    }
    zip_close(z);
    return out;
}

inline std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The file of an installed sans-serif face (looked up once; fontconfig's
// state is released again since nothing else here uses it).
inline std::string FontFile()
{
    static const std::string file = [] {
        FcInit();
        std::string found;
        FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
        // Both substitutions have to come before FcFontMatch, which expects a completed pattern.
        // The match is the nearest installed face, so the file need not be DejaVu Sans.
        FcConfigSubstitute(nullptr, p, FcMatchPattern);
        FcDefaultSubstitute(p);
        FcResult r;
        FcPattern* m = FcFontMatch(nullptr, p, &r);
        FcChar8* f = nullptr;
        // The string f belongs to the pattern m, so it is copied into found before the pattern is
        // destroyed.
        if (m && FcPatternGetString(m, FC_FILE, 0, &f) == FcResultMatch)
            found = reinterpret_cast<const char*>(f);
        if (m)
            FcPatternDestroy(m);
        FcPatternDestroy(p);
        FcFini();
        return found;
    }();
    return file;
}

class TempDir {
public:
    TempDir()
    {
        std::string t = (fs::temp_directory_path() / "xpswm-test.XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in t, so path_ can be set only
        // afterwards.
        if (!mkdtemp(t.data()))
            throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        // A test may have taken rights away from the directory, and without them its content could
        // not be listed or removed. The error_code overloads keep the destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& Path() const { return path_; }
    // Names in the directory.
    std::vector<std::string> List() const
    {
        // The order is whatever the file system gives; a caller that needs a fixed one has to
        // sort, as Render does.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

struct JobOptions {
    int pages = 2;
    bool tickets = false; // a ticket on the sequence, the document and each page
    bool pieces = false;  // the first page stored as interleaved pieces
    // MakeJob gives the same flag to all its entries, so this stores the whole package, not single
    // parts.
    bool storeUncompressed = false;
    bool thumbnailAndCore = false; // parts outside the document structure
};

// The tag becomes the paper size option and so tells tickets apart: MakeJob uses ISOA4 for the
// sequence, ISOA5 for the document and NorthAmericaLetter for the pages.
inline std::string Ticket(const std::string& tag)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">"
           "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:" +
           tag + "\"/></psf:Feature></psf:PrintTicket>";
}

// The number appears only in the drawn text, "Page 1", "Page 2" and so on, which makes each page's
// markup and picture distinct. The font reference is inserted without escaping and has to be fit
// for an XML attribute.
inline std::string PageMarkup(int n, const std::string& fontUri = "/Resources/Fonts/Body.ttf")
{
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"400\" Height=\"300\" "
           "xml:lang=\"en-US\"><Path Data=\"M 20,20 L 200,20 200,120 20,120 Z\" Fill=\"#FF3366CC\"/>"
           "<Glyphs FontUri=\"" +
           fontUri + "\" FontRenderingEmSize=\"32\" OriginX=\"30\" OriginY=\"200\" UnicodeString=\"Page " +
           std::to_string(n) + "\" Fill=\"#FF000000\"/></FixedPage>";
}

// The extension xml stands for print tickets here, so the core properties part, also an .xml,
// needs the Override, which takes precedence over a Default. It is listed even when the job has no
// such part.
inline const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
    "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
    "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
    "<Default Extension=\"ttf\" ContentType=\"application/vnd.ms-opentype\"/>"
    "<Default Extension=\"png\" ContentType=\"image/png\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "</Types>";

// Ids are counted r1, r2 and so on within one part, where they must be unique. Types and targets
// go in without escaping.
inline std::string Rels(const std::vector<std::pair<std::string, std::string>>& typeTarget)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    int id = 0;
    for (const auto& [type, target] : typeTarget)
        x += "<Relationship Id=\"r" + std::to_string(++id) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
    return x + "</Relationships>";
}

inline const std::string kRelStart = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
inline const std::string kRelTicket = "http://schemas.microsoft.com/xps/2005/06/printticket";
inline const std::string kRelResource = "http://schemas.microsoft.com/xps/2005/06/required-resource";

// A one-document job whose pages draw a rectangle and a line of text in a
// real font that travels as a page resource.
inline std::vector<Entry> MakeJob(const JobOptions& o = {})
{
    std::vector<Entry> e;
    bool c = !o.storeUncompressed;
    e.push_back({"[Content_Types].xml", kContentTypes, c});
    std::vector<std::pair<std::string, std::string>> pkg{{kRelStart, "/FixedDocumentSequence.fdseq"}};
    if (o.thumbnailAndCore)
        pkg.push_back({"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                       "/docProps/core.xml"});
    e.push_back({"_rels/.rels", Rels(pkg), c});
    e.push_back({"FixedDocumentSequence.fdseq",
                 "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                 "<DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>",
                 c});
    std::string doc = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
    for (int i = 1; i <= o.pages; ++i)
        doc += "<PageContent Source=\"Pages/" + std::to_string(i) + ".fpage\"/>";
    doc += "</FixedDocument>";
    e.push_back({"Documents/1/FixedDocument.fdoc", doc, c});
    if (o.tickets) {
        e.push_back({"_rels/FixedDocumentSequence.fdseq.rels", Rels({{kRelTicket, "/Metadata/Job_PT.xml"}}), c});
        e.push_back({"Metadata/Job_PT.xml", Ticket("ISOA4"), c});
        e.push_back({"Documents/1/_rels/FixedDocument.fdoc.rels", Rels({{kRelTicket, "Doc_PT.xml"}}), c});
        e.push_back({"Documents/1/Doc_PT.xml", Ticket("ISOA5"), c});
    }
    for (int i = 1; i <= o.pages; ++i) {
        std::string n = std::to_string(i);
        std::string markup = PageMarkup(i);
        if (o.pieces && i == 1) {
            // The cut falls in the middle of the markup, so neither piece is well-formed alone and
            // a reader has to join them. The half is rounded down and the second piece takes the
            // rest: 301 bytes become 150 and 151.
            std::size_t half = markup.size() / 2;
            e.push_back({"Documents/1/Pages/1.fpage/[0].piece", markup.substr(0, half), c});
            e.push_back({"Documents/1/Pages/1.fpage/[1].last.piece", markup.substr(half), c});
        } else {
            e.push_back({"Documents/1/Pages/" + n + ".fpage", markup, c});
        }
        // The target is relative to the page's folder, /Documents/1/Pages/, so three steps up
        // reach the package root. The ticket target below has no folder and stays beside the page.
        std::vector<std::pair<std::string, std::string>> rels{{kRelResource, "../../../Resources/Fonts/Body.ttf"}};
        if (o.tickets) {
            rels.push_back({kRelTicket, "PT_" + n + ".xml"});
            e.push_back({"Documents/1/Pages/PT_" + n + ".xml", Ticket("NorthAmericaLetter"), c});
        }
        // The relationships are named after the whole page even when its markup is stored in
        // pieces.
        e.push_back({"Documents/1/Pages/_rels/" + n + ".fpage.rels", Rels(rels), c});
    }
    e.push_back({"Resources/Fonts/Body.ttf", ReadFile(FontFile()), c});
    if (o.thumbnailAndCore)
        e.push_back({"docProps/core.xml",
                     "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                     "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>t</dc:title>"
                     "</cp:coreProperties>",
                     c});
    return e;
}

// PNG files of every page, rendered by MuPDF or libgxps; empty on failure.
inline std::vector<std::string> Render(const std::string& xps, const std::string& tool, const TempDir& dir,
                                       const std::string& tag)
{
    std::string prefix = dir / (tag + "-" + tool);
    // A tool name other than "mutool" runs xpstopng. The paths stand in single quotes for the
    // shell, so they may not contain one themselves.
    std::string cmd = tool == "mutool" ? "mutool draw -r 48 -o '" + prefix + "-%d.png' '" + xps + "' >/dev/null 2>&1"
                                       : "xpstopng -r 48 '" + xps + "' '" + prefix + "' >/dev/null 2>&1";
    // A tool that is not installed also gives a non-zero status and so ends here.
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::vector<std::string> pngs;
    std::vector<std::string> names = dir.List();
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        // Files are chosen by the start of their name, so pictures from an earlier call with the
        // same tag and tool would be picked up again; use a new tag for each render into one
        // directory.
        if (n.rfind(tag + "-" + tool, 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".png")
            pngs.push_back(ReadFile(dir / n));
    }
    return pngs;
}

// ---- Filters for the tests ------------------------------------------------------

// What a test filter does with each part; return a failure to stop.
struct FilterHooks {
    // A hook replaces the sending: it has to pass the page to the consumer itself, or the page is
    // missing from the output.
    std::function<HRESULT(IXpsDocumentConsumer*, IFixedPage*)> page; // default: send it
    std::function<HRESULT(IXpsDocumentConsumer*, IUnknown*)> other;  // default: send it
    // Runs once the reader and writer are there and before the first part is fetched.
    std::function<void(IPrintPipelinePropertyBag*, IPrintPipelineManagerControl*)> start;
    // When false, Run returns success without calling CloseSender, so a test can see what becomes
    // of a filter that leaves its output open.
    bool closeSender = true;
};

// Sends every part on unchanged (unless a hook says otherwise); stops at
// ShutdownOperation.
class TestFilter final : public ComObject<IPrintPipelineFilter> {
public:
    explicit TestFilter(FilterHooks hooks = {}) : hooks_(std::move(hooks)) {}

    HRESULT InitializeFilter(IInterFilterCommunicator* c, IPrintPipelinePropertyBag* b,
                             IPrintPipelineManagerControl* m) override
    {
        // Run, StartOperation and Finished use these pointers without a check, so this call has to
        // come before the others.
        comm_.Assign(c);
        bag_.Assign(b);
        manager_.Assign(m);
        return S_OK;
    }
    HRESULT ShutdownOperation() override
    {
        // Set before anything else, so that Run leaves its loop at the next turn and takes a
        // failing read for the end. The flags are atomic, so this call may come from another
        // thread than StartOperation.
        stop_ = true;
        Finished();
        return S_OK;
    }
    HRESULT StartOperation() override
    {
        HRESULT hr = Run();
        // Only a failure of the filter's own asks for a shutdown; once one is under way, a late
        // error is returned but not requested again.
        if (FAILED(hr) && !stop_)
            manager_->RequestShutdown(hr, nullptr);
        Finished();
        return hr;
    }

    // Counted before the part is sent, so a part whose sending fails is included.
    std::atomic<int> partsSeen{0};

private:
    HRESULT Run()
    {
        void* r = nullptr;
        void* w = nullptr;
        ComPtr<IUnknown> reader, writer;
        HRESULT hr = comm_->RequestReader(&r);
        // The pointer is put in its holder before hr is checked, so the early returns need no
        // clean-up of their own.
        reader.Attach(static_cast<IUnknown*>(r));
        if (FAILED(hr))
            return hr;
        hr = comm_->RequestWriter(&w);
        writer.Attach(static_cast<IUnknown*>(w));
        if (FAILED(hr))
            return hr;
        ComPtr<IXpsDocumentProvider> provider;
        ComPtr<IXpsDocumentConsumer> consumer;
        if (FAILED(reader.As(provider)) || FAILED(writer.As(consumer)))
            return E_FAIL;
        if (hooks_.start)
            hooks_.start(bag_.Get(), manager_.Get());
        while (!stop_) {
            ComPtr<IUnknown> part;
            hr = provider->GetXpsPart(part.Put());
            // During a shutdown a failing read is the expected way out and counts as success.
            if (FAILED(hr))
                return stop_ ? S_OK : hr;
            // Success without a part means the input is at its end.
            if (!part)
                break;
            ++partsSeen;
            // The part is asked for one interface after another and the first that answers decides
            // the call. What answers none of them, such as a part type of no special interest
            // here, goes to the other hook or out as unknown.
            if (ComPtr<IXpsDocument> d; SUCCEEDED(part.As(d)))
                hr = consumer->SendXpsDocument(d.Get());
            else if (ComPtr<IFixedDocumentSequence> s; SUCCEEDED(part.As(s)))
                hr = consumer->SendFixedDocumentSequence(s.Get());
            else if (ComPtr<IFixedDocument> doc; SUCCEEDED(part.As(doc)))
                hr = consumer->SendFixedDocument(doc.Get());
            else if (ComPtr<IFixedPage> page; SUCCEEDED(part.As(page)))
                hr = hooks_.page ? hooks_.page(consumer.Get(), page.Get()) : consumer->SendFixedPage(page.Get());
            else
                hr = hooks_.other ? hooks_.other(consumer.Get(), part.Get()) : consumer->SendXpsUnknown(part.Get());
            if (FAILED(hr))
                return hr;
        }
        // After a shutdown the sender is not closed, since parts may be missing and closing would
        // mark the output as complete.
        if (stop_ || !hooks_.closeSender)
            return S_OK;
        return consumer->CloseSender();
    }
    void Finished()
    {
        bool expected = false;
        // Both ShutdownOperation and the end of StartOperation come here. The exchange succeeds
        // for the first caller only, so the manager is told once, even if the two run at the same
        // time.
        if (finished_.compare_exchange_strong(expected, true))
            manager_->FilterFinished();
    }

    FilterHooks hooks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    ComPtr<IInterFilterCommunicator> comm_;
    ComPtr<IPrintPipelinePropertyBag> bag_;
    ComPtr<IPrintPipelineManagerControl> manager_;
};

inline ComPtr<IPrintPipelineFilter> MakeFilter(FilterHooks hooks = {})
{
    return MakeCom<TestFilter, IPrintPipelineFilter>(std::move(hooks));
}

// Reads a whole read stream.
inline std::string ReadAll(IPrintReadStream* s)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ULONG n = 0;
        BOOL eof = FALSE;
        if (FAILED(s->ReadBytes(buf, sizeof buf, &n, &eof)))
            throw std::runtime_error("ReadBytes failed");
        // Bytes that arrive together with the end mark are added before the loop ends. A read of
        // zero bytes ends it too, so a stream that never reports its end cannot keep the loop
        // going.
        out.append(buf, n);
        if (eof || n == 0)
            return out;
    }
}

inline HRESULT WriteAll(IPrintWriteStream* s, const std::string& bytes)
{
    ULONG written = 0;
    // The HRESULT is handed back rather than thrown, so that a hook can return it as its own
    // result.
    return s->WriteBytes(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
}

// Runs a job from input to output; the filter is borrowed.
inline pipeline::JobResult RunJob(const std::string& in, const std::string& out, IPrintPipelineFilter* filter,
                                  std::function<void(pipeline::JobSettings&)> tune = {})
{
    pipeline::JobSettings s;
    s.input = in;
    s.output = out;
    // Called after both paths are set and before the job is made from the settings, so it can
    // still replace either of them.
    if (tune)
        tune(s);
    pipeline::PrintJob job(s);
    pipeline::JobResult r = job.Open();
    // When opening fails, that result is returned and the filter is never passed to the job.
    if (r.outcome != pipeline::JobOutcome::Succeeded)
        return r;
    return job.Run(filter);
}

} // namespace fixtures
