// Cost per page of the page rewriter alone: a page of the bundled sample is
// streamed through the SAX reader into PageRewriter, with a composer whose
// page element is fixed, into a write stream that only counts bytes. The
// package, the tickets and the font work are left out.
//
//   page_rewrite_bench [--iterations N]
#include "platform/com/Apartment.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/xml/Sax.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/filters/watermark/PageRewriter.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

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

// The page element of a real watermark, without the font and layout work.
class FixedComposer : public MarkupComposer {
public:
    explicit FixedComposer(const WatermarkParameters& p) : MarkupComposer(Bstr(u"bench").Get(), p) {}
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
    if (argc == 3 && std::string(argv[1]) == "--iterations")
        iterations = std::max(1, std::atoi(argv[2]));
    const std::string page =
        ReadPage(std::string(XPSWM_SOURCE_DIR) + "/samples/sample-job.xps", "Documents/1/Pages/1.fpage");
    if (page.empty()) {
        std::fprintf(stderr, "page_rewrite_bench: cannot read the sample page\n");
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    unsigned long long written = 0;
    double micros = 0;
    const HRESULT hr = ComBoundary([&] {
        WatermarkParameters parameters;
        FixedComposer composer(parameters);
        auto once = [&] {
            ComPtr<IStream> in;
            ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, in.Put()));
            ULONG n = 0;
            ThrowIfFailed(in->Write(page.data(), static_cast<ULONG>(page.size()), &n));
            LARGE_INTEGER zero{};
            ThrowIfFailed(in->Seek(zero, STREAM_SEEK_SET, nullptr));
            ComPtr<CountingWriteStream> out;
            out.Attach(new CountingWriteStream);
            ComPtr<PageRewriter> rewriter;
            rewriter.Attach(new PageRewriter(out.Get(), &composer));
            ComPtr<ISAXXMLReader> reader;
            ThrowIfFailed(CoCreateInstanceAs(CLSID_SAXXMLReader60, reader.Put()));
            ThrowIfFailed(reader->putContentHandler(rewriter.Get()));
            Variant source(static_cast<IUnknown*>(in.Get()));
            ThrowIfFailed(reader->parse(source.Get()));
            written = out->bytes;
        };
        once();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < iterations; ++i)
            once();
        micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                 iterations;
        return S_OK;
    });
    CoUninitialize();
    if (FAILED(hr)) {
        std::fprintf(stderr, "page_rewrite_bench: failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("page rewrite: %.1f us per page (%zu bytes in, %llu bytes out, %.1f MB/s, %d iterations)\n", micros,
                page.size(), written, page.size() / micros, iterations);
    return 0;
}
