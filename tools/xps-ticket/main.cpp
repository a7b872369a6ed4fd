// xps-ticket: merges print tickets and answers the keyword queries the
// watermark filter makes, for people who write tickets and for tests.
//
//   xps-ticket merge BASE DELTA [--scope job|document|page]
//   xps-ticket query TICKET FEATURE [--sub SUBFEATURE | --property NAME | --integer NAME]
//
// Success prints the merged ticket or the answer and exits 0. A failure
// prints the HRESULT by name (and a parse error's text) to standard error
// and exits 1; a usage error exits 2.
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketMerger.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Usage()
{
    std::fputs("usage: xps-ticket merge BASE DELTA [--scope job|document|page]\n"
               "       xps-ticket query TICKET FEATURE [--sub SUBFEATURE | --property NAME | --integer NAME]\n",
               stderr);
    return kUsage;
}

std::string CodeName(HRESULT hr)
{
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(hr));
    if (hr == E_PRINTTICKET_FORMAT)
        return std::string("E_PRINTTICKET_FORMAT (") + value + ")";
    if (hr == E_DELTA_PRINTTICKET_FORMAT)
        return std::string("E_DELTA_PRINTTICKET_FORMAT (") + value + ")";
    return HresultName(hr);
}

int Fail(HRESULT hr, const Bstr& errorText = Bstr())
{
    std::fprintf(stderr, "xps-ticket: %s\n", CodeName(hr).c_str());
    if (!errorText.Empty()) {
        // A parse error's text ends its line; a merge rule's does not.
        std::string text = errorText.Utf8();
        if (text.back() != '\n')
            text += '\n';
        std::fputs(text.c_str(), stderr);
    }
    return kFailed;
}

// A memory stream holding the file's bytes, positioned at 0.
HRESULT OpenFileStream(const char* path, ComPtr<IStream>& stream)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "xps-ticket: cannot read %s\n", path);
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
    if (FAILED(hr))
        return hr;
    if (bytes.size() > 0xFFFFFFFFu)
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    ULONG written = 0;
    hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    if (FAILED(hr))
        return hr;
    LARGE_INTEGER zero{};
    return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

int Merge(int argc, char** argv)
{
    if (argc != 4 && argc != 6)
        return Usage();
    std::int32_t scope = 2;
    if (argc == 6) {
        if (std::strcmp(argv[4], "--scope") != 0)
            return Usage();
        if (std::strcmp(argv[5], "job") == 0)
            scope = 2;
        else if (std::strcmp(argv[5], "document") == 0)
            scope = 1;
        else if (std::strcmp(argv[5], "page") == 0)
            scope = 0;
        else
            return Usage();
    }
    ComPtr<IStream> base, delta, output;
    HRESULT hr = OpenFileStream(argv[2], base);
    if (SUCCEEDED(hr))
        hr = OpenFileStream(argv[3], delta);
    if (SUCCEEDED(hr))
        hr = CreateStreamOnHGlobal(nullptr, TRUE, output.Put());
    if (FAILED(hr))
        return Fail(hr);
    Bstr errorText;
    hr = ComBoundary([&] { return MergeAndValidate(base.Get(), delta.Get(), scope, output.Get(), errorText.Put()); });
    if (FAILED(hr))
        return Fail(hr, errorText);
    const BYTE* data = nullptr;
    ULONGLONG size = 0;
    hr = GetMemoryStreamBytes(output.Get(), &data, &size);
    if (FAILED(hr))
        return Fail(hr);
    if (size && std::fwrite(data, 1, size, stdout) != size)
        return Fail(STG_E_WRITEFAULT);
    return 0;
}

int Query(int argc, char** argv)
{
    if (argc != 4 && argc != 6)
        return Usage();
    const char* mode = argc == 6 ? argv[4] : "";
    if (argc == 6 && std::strcmp(mode, "--sub") != 0 && std::strcmp(mode, "--property") != 0 &&
        std::strcmp(mode, "--integer") != 0)
        return Usage();
    ComPtr<IStream> stream;
    HRESULT hr = OpenFileStream(argv[2], stream);
    if (FAILED(hr))
        return Fail(hr);
    ComPtr<IXMLDOMDocument2> dom;
    Bstr errorText;
    hr = LoadTicketFromStream(stream.Get(), dom.Put(), errorText.Put());
    if (FAILED(hr))
        return Fail(hr, errorText);

    Bstr feature = Bstr::FromUtf8(argv[3]);
    Bstr other = Bstr::FromUtf8(argc == 6 ? argv[5] : "");
    Bstr text;
    std::uint32_t number = 0;
    bool isNumber = false;
    hr = ComBoundary([&] {
        TicketDocument ticket(dom.Get(), u"PrintTicket");
        if (argc == 4)
            return ticket.GetFeatureOption(feature, text.Put());
        if (std::strcmp(mode, "--sub") == 0)
            return ticket.GetSubFeatureOption(feature, other, text.Put());
        if (std::strcmp(mode, "--property") == 0)
            return ticket.GetScoredPropertyValue(feature, other, text.Put());
        isNumber = true;
        return ticket.GetScoredPropertyInteger(feature, other, &number);
    });
    if (FAILED(hr))
        return Fail(hr);
    if (isNumber)
        std::printf("%d\n", static_cast<int>(static_cast<std::int32_t>(number)));
    else
        std::printf("%s\n", text.Utf8().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return Fail(E_UNEXPECTED);
    int rc;
    if (std::strcmp(argv[1], "merge") == 0)
        rc = Merge(argc, argv);
    else if (std::strcmp(argv[1], "query") == 0)
        rc = Query(argc, argv);
    else
        rc = Usage();
    CoUninitialize();
    return rc;
}
