// Cost per page of the page rewriter alone: a page of the bundled sample is
// streamed through the SAX reader into PageRewriter, with a composer whose
// page element is fixed, into a write stream that only counts bytes. The
// package, the tickets and the font work are left out. Then the same with
// the look at the page's first element (PageHead) before the rewrite, which
// then reads the replayed markup, as the page handler does.
//
//   page_rewrite_bench [--iterations N]
#include "platform/com/Apartment.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/xml/Sax.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/filters/watermark/PageHead.h"
#include "xps/filter/filters/watermark/PageRewriter.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes each write in full and reports it so, which means that the rewriter never has to deal with
// a short write.
class CountingWriteStream : public ComObjectBase<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void*, ULONG cb, ULONG* written) override
    {
        bytes += cb;
        if (written)
            *written = cb;
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }
    unsigned long long bytes = 0;
};

// Reads a string from front to back. It keeps only a reference, so the string must outlive the
// stream. There is no Seek; a second pass needs a new stream.
class StringReadStream : public ComObjectBase<IPrintReadStream> {
public:
    explicit StringReadStream(const std::string& bytes) : bytes_(bytes) {}
    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        // Reads are cut to what is left. Of 100 bytes, a request for 64 gives 64 without the end
        // flag, and the next gives 36 with it. Further reads succeed with 0 bytes.
        const std::size_t n = std::min<std::size_t>(cb, bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        *read = static_cast<ULONG>(n);
        if (eof)
            *eof = pos_ == bytes_.size();
        return S_OK;
    }

private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

// A page whose markup is the sample page and whose write stream counts.
class MemoryPage : public ComObjectBase<IFixedPage> {
public:
    // The markup is held by reference, as in the read stream. Attach takes over the reference that
    // the new object starts with.
    explicit MemoryPage(const std::string& markup) : markup_(markup) { out.Attach(new CountingWriteStream); }
    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/Documents/1/Pages/1.fpage").CopyTo(uri); }
    // Each call gives a new stream at the start of the markup, and the caller owns it.
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = new StringReadStream(markup_);
        return S_OK;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }
    // Tickets and page parts cannot be fetched from this page, while the setters below accept what
    // they get and drop it.
    HRESULT GetPrintTicket(IPartPrintTicket**) override { return E_NOTIMPL; }
    HRESULT GetPagePart(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetWriteStream(IPrintWriteStream** stream) override
    {
        // The caller gets a reference of its own. Without AddRef its release would give up the one
        // the page holds.
        out->AddRef();
        *stream = out.Get();
        return S_OK;
    }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return S_OK; }
    HRESULT SetPagePart(IUnknown*) override { return S_OK; }
    ComPtr<CountingWriteStream> out;

private:
    const std::string& markup_;
};

// The page element of a real watermark, without the font and layout work.
class FixedComposer : public MarkupComposer {
public:
    explicit FixedComposer(const WatermarkParameters& p) : MarkupComposer(Bstr(u"bench").Get(), p) {}
    // Loads a constant canvas, so no layout is computed. PrepareResources does nothing, so the
    // brush that Fill names is not built; the reference is carried along as text.
    HRESULT BuildPageElement() override
    {
        return LoadElement(Bstr(u"<Canvas xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Opacity=\"0.5\">"
                                u"<Path Data=\"M 0,0 L 793.76,0 793.76,1122.56 0,1122.56 Z\" "
                                u"Fill=\"{StaticResource QXdmWatermarkKey}\"/></Canvas>")
                               .Get());
    }
    HRESULT BuildDictionaryElement() override { return E_NOTIMPL; }
    HRESULT PrepareResources(IXpsDocumentConsumer*, IFixedPage*, ResourceRegistry*) override { return S_OK; }
};

// A package that does not open or an entry that is not found gives an empty string, which main
// takes as failure.
std::string ReadPage(const std::string& package, const char* name)
{
    int code = 0;
    zip_t* zip = zip_open(package.c_str(), ZIP_RDONLY, &code);
    if (!zip)
        return {};
    std::string text;
    if (zip_file_t* f = zip_fopen(zip, name, 0)) {
        char buf[65536];
        zip_int64_t n = 0;
        // zip_fread returns 0 at the end of the entry and a negative value on error; both end the
        // loop.
        while ((n = zip_fread(f, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
    }
    zip_close(zip);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    int iterations = 5000;
    // Any other form of the command line keeps the default count.
    if (argc == 3 && std::string(argv[1]) == "--iterations")
        iterations = std::max(1, std::atoi(argv[2]));
    const std::string pageText =
        ReadPage(std::string(XPSWM_SOURCE_DIR) + "/samples/sample-job.xps", "Documents/1/Pages/1.fpage");
    const std::string& page = pageText;
    if (page.empty()) {
        std::fprintf(stderr, "page_rewrite_bench: cannot read the sample page\n");
        return 1;
    }
    // Comes before the first COM object. The matching CoUninitialize follows both lambdas, when
    // their local pointers have been released.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    unsigned long long written = 0;
    double micros = 0;
    // Failed calls leave the lambda as exceptions through ThrowIfFailed. ComBoundary turns the
    // outcome into the HRESULT that is tested after both measurements.
    const HRESULT hr = ComBoundary([&] {
        WatermarkParameters parameters;
        FixedComposer composer(parameters);
        // One full rewrite. The stream, the rewriter and the reader are made anew each time, so
        // their creation and the copy of the page are part of the figure; only the composer is
        // shared.
        auto once = [&] {
            ComPtr<IStream> in;
            ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, in.Put()));
            ULONG n = 0;
            ThrowIfFailed(in->Write(page.data(), static_cast<ULONG>(page.size()), &n));
            LARGE_INTEGER zero{};
            // Writing left the position at the end, and the reader would find no markup there.
            ThrowIfFailed(in->Seek(zero, STREAM_SEEK_SET, nullptr));
            ComPtr<CountingWriteStream> out;
            out.Attach(new CountingWriteStream);
            ComPtr<PageRewriter> rewriter;
            rewriter.Attach(new PageRewriter(out.Get(), &composer));
            ComPtr<ISAXXMLReader> reader;
            ThrowIfFailed(CoCreateInstanceAs(CLSID_SAXXMLReader60, reader.Put()));
            ThrowIfFailed(reader->putContentHandler(rewriter.Get()));
            // parse takes a variant; the stream goes in as an object, not as text.
            Variant source(static_cast<IUnknown*>(in.Get()));
            ThrowIfFailed(reader->parse(source.Get()));
            written = out->bytes;
        };
        // One untimed call, so that costs of the first use stay out of the mean.
        once();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i)
            once();
        micros =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / iterations;
        return S_OK;
    });
    // The page handler's way: the look, then the rewrite of the replayed
    // markup, against the rewrite reading the page itself.
    double plainMicros = 0, lookedMicros = 0, lookMicros = 0;
    const HRESULT paged = ComBoundary([&] {
        WatermarkParameters parameters;
        FixedComposer composer(parameters);
        // Both ways start with a new page and share the composer. Without the look RewritePage
        // reads the page itself; with it, the markup comes from head, since the page's stream has
        // already been read from.
        auto once = [&](bool look) {
            ComPtr<MemoryPage> page;
            // The local page hides the outer string of that name, so the markup is taken from
            // pageText.
            page.Attach(new MemoryPage(pageText));
            bool attempted = false;
            if (!look) {
                ThrowIfFailed(RewritePage(page.Get(), &composer, &attempted));
                return;
            }
            PageHead head;
            ThrowIfFailed(head.Read(page.Get()));
            // A head without a size counts as a failure and ends the measurement.
            if (!head.HasSize())
                throw CXDException(E_FAIL);
            ThrowIfFailed(RewritePage(page.Get(), &composer, &attempted, head.Markup()));
        };
        for (bool look : {false, true}) {
            // Each way gets its own untimed first call. The conditional below then picks the
            // variable that receives the mean.
            once(look);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < iterations; ++i)
                once(look);
            (look ? lookedMicros : plainMicros) =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                iterations;
        }
        // The look alone, its markup left unread.
        const auto start = std::chrono::steady_clock::now();
        // Making the MemoryPage is timed here too, as in the two ways above, so the three figures
        // can be compared.
        for (int i = 0; i < iterations; ++i) {
            ComPtr<MemoryPage> page;
            page.Attach(new MemoryPage(pageText));
            PageHead head;
            ThrowIfFailed(head.Read(page.Get()));
        }
        lookMicros =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / iterations;
        return S_OK;
    });
    CoUninitialize();
    // Either failure suppresses all the figures.
    if (FAILED(hr) || FAILED(paged)) {
        std::fprintf(stderr, "page_rewrite_bench: failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    // Bytes per microsecond equal MB per second: 20000 bytes in 100 us print as 200.0 MB/s.
    std::printf("page rewrite: %.1f us per page (%zu bytes in, %llu bytes out, %.1f MB/s, %d iterations)\n", micros,
                page.size(), written, page.size() / micros, iterations);
    std::printf("page rewrite from a page: %.1f us; with the look at its first element first: %.1f us; "
                "the look alone: %.1f us per page\n",
                plainMicros, lookedMicros, lookMicros);
    return 0;
}
