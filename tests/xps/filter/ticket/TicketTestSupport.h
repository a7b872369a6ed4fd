// Shared pieces of the print ticket tests: tickets written inline, DOMs and
// streams made from them, and small stand-ins for the pipeline's parts.
#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/ticket/TicketNamespaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace ticket_test {

inline std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// The static is converted once, on the first call, and the reference returned stays valid for the
// rest of the run, so callers may keep it.
inline const std::string& DevmodeUri()
{
    static const std::string uri = U8(kDevmodeNamespace);
    return uri;
}
inline const std::string& VantageUri()
{
    static const std::string uri = U8(kVantageNamespace);
    return uri;
}

constexpr const char* kPsf = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
constexpr const char* kPsk = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kXsd = "http://www.w3.org/2001/XMLSchema";

// Decl("psk", kPsk) gives xmlns:psk="..." with no space around it, so the caller puts spaces
// between several declarations. The uri goes in unescaped.
inline std::string Decl(const std::string& prefix, const std::string& uri)
{
    return "xmlns:" + prefix + "=\"" + uri + "\"";
}

// The usual root declarations: psf, psk, xsi, xsd, qxdm, qx.
inline std::string StandardDeclarations()
{
    return std::string("xmlns:psf=\"") + kPsf + "\" xmlns:psk=\"" + kPsk + "\" xmlns:xsi=\"" + kXsi +
           "\" xmlns:xsd=\"" + kXsd + "\" xmlns:qxdm=\"" + DevmodeUri() + "\" xmlns:qx=\"" + VantageUri() + "\"";
}

// A ticket with the usual declarations around body.
inline std::string Ticket(const std::string& body)
{
    return "<psf:PrintTicket " + StandardDeclarations() + " version=\"1\">" + body + "</psf:PrintTicket>";
}

// A ticket whose root carries exactly the given declarations.
inline std::string TicketWith(const std::string& declarations, const std::string& body,
                              const std::string& root = "psf:PrintTicket")
{
    // The root's own prefix has to be among the declarations: with the default root they must bind
    // psf, or the text is not well-formed with namespaces and will not parse.
    return "<" + root + " " + declarations + " version=\"1\">" + body + "</" + root + ">";
}

// A file that cannot be opened gives an empty string and no test failure here, so a wrong name
// shows up only later, for instance when the text is parsed. Binary mode keeps the bytes as they
// are on disk.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void ReplaceAll(std::string& s, const std::string& from, const std::string& to)
{
    // The search goes on after the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" in "aba" matches at 0, then at 3, and ends as "aabaa". from must
    // not be empty, since an empty string is found at every position.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The device's built-in default ticket with this build's namespaces.
inline std::string DeviceDefaultTicket()
{
    std::string text = ReadFile(std::string(XPSWM_SOURCE_DIR) + "/data/device-default-ticket.xml.in");
    ReplaceAll(text, "@DEVMODE_NS@", DevmodeUri());
    ReplaceAll(text, "@VANTAGE_NS@", VantageUri());
    return text;
}

inline std::string Fixture(const std::string& name)
{
    return ReadFile(std::string(XPSWM_SOURCE_DIR) + "/tests/xps/filter/ticket/fixtures/" + name);
}

// Every test runs in an initialised apartment.
class ComTest : public ::testing::Test {
protected:
    // The check is >= 0 and not S_OK because S_FALSE, for a thread that is already initialised, is
    // also a success and also needs its CoUninitialize. Keep COM pointers local to the test body:
    // members of a fixture are destroyed only after TearDown has left the apartment.
    void SetUp() override { ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0); }
    void TearDown() override { CoUninitialize(); }
};

// EXPECT is used because ASSERT needs a function that returns void. A failed creation is therefore
// recorded and a null pointer comes back, which the caller has to check.
inline ComPtr<IXMLDOMDocument2> NewDom()
{
    ComPtr<IXMLDOMDocument2> dom;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid()), S_OK);
    return dom;
}

// A DOM of the text; white space dropped as the merge loads its inputs.
inline ComPtr<IXMLDOMDocument2> ParseTicket(const std::string& xml, bool preserveWhiteSpace = false)
{
    ComPtr<IXMLDOMDocument2> dom = NewDom();
    if (!dom)
        return dom;
    // Set before loadXML, because the setting takes effect while the text is parsed.
    EXPECT_EQ(dom->put_preserveWhiteSpace(preserveWhiteSpace ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr text = Bstr::FromUtf8(xml);
    EXPECT_EQ(dom->loadXML(text, &ok), S_OK) << xml;
    // A failed parse marks the test as failed and prints the ticket, but the DOM is still
    // returned, so the test goes on with a pointer that is not null.
    EXPECT_EQ(ok, VARIANT_TRUE) << xml;
    return dom;
}

// Works for a whole document as well as for one element inside it; node must not be null.
inline std::string XmlOf(IXMLDOMNode* node)
{
    Bstr xml;
    EXPECT_EQ(node->get_xml(xml.Put()), S_OK);
    return xml.Utf8();
}

// The TRUE makes the stream free its memory on the last release. Write leaves the position behind
// the last byte, so code that reads the stream from its current position must first seek to the
// start.
inline ComPtr<IStream> StreamOf(std::string_view bytes)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    ULONG written = 0;
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    return stream;
}

// The bytes are copied into the string, so the result may outlive the stream that owns them.
inline std::string TextOf(IStream* stream)
{
    const BYTE* data = nullptr;
    ULONGLONG size = 0;
    EXPECT_EQ(GetMemoryStreamBytes(stream, &data, &size), S_OK);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A pipeline read stream over fixed bytes.
class MemoryReadStream final : public ComObjectBase<IPrintReadStream> {
public:
    explicit MemoryReadStream(std::string bytes) : bytes_(std::move(bytes)) {}
    HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override
    {
        // Any origin other than SET and CUR counts from the end: with 10 bytes, offset -4 from the
        // end gives position 6.
        LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                                                    : static_cast<LONGLONG>(bytes_.size());
        LONGLONG next = base + offset;
        // A target before the start is refused and the position stays where it was. A target past
        // the end is accepted, and the next ReadBytes then delivers nothing.
        if (next < 0)
            return E_INVALIDARG;
        pos_ = static_cast<std::size_t>(next);
        if (newPosition)
            *newPosition = pos_;
        return S_OK;
    }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        // Comparing first keeps the unsigned subtraction from wrapping when the position is past
        // the end. With 10 bytes and cb 4, position 8 gives 2 bytes and position 12 gives 0.
        std::size_t n = pos_ < bytes_.size() ? std::min<std::size_t>(cb, bytes_.size() - pos_) : 0;
        if (n)
            std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        if (read)
            *read = static_cast<ULONG>(n);
        // The end is reported together with the last bytes and not by an extra empty read: 10
        // bytes read 4 at a time come as 4, 4 and 2, and the third call already sets eof.
        if (eof)
            *eof = pos_ >= bytes_.size() ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

inline ComPtr<IPrintReadStream> ReadStreamOf(std::string bytes)
{
    return AdoptRef<IPrintReadStream>(new MemoryReadStream(std::move(bytes)));
}

class TicketPart final : public ComObjectBase<IPartPrintTicket> {
public:
    explicit TicketPart(std::string xml) : xml_(std::move(xml)) {}
    HRESULT GetUri(BSTR* uri) override
    {
        *uri = SysAllocString(u"/Metadata/Ticket.xml");
        return S_OK;
    }
    // Each call makes a new stream over its own copy of the text, starting at position 0, so one
    // reader cannot move the position of another.
    HRESULT GetStream(IPrintReadStream** stream) override { return ReadStreamOf(xml_).CopyTo(stream); }
    HRESULT GetPartCompression(EXpsCompressionOptions*) override { return E_NOTIMPL; }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return E_NOTIMPL; }

private:
    std::string xml_;
};

inline ComPtr<IPartPrintTicket> TicketPartOf(std::string xml)
{
    return AdoptRef<IPartPrintTicket>(new TicketPart(std::move(xml)));
}

// A sequence, document or page that carries ticket (or none: null).
template <class Interface>
class TicketCarrier : public ComObjectBase<Interface> {
public:
    // failure is what GetPrintTicket returns when ticket is null; with a ticket it is never used.
    // A test can pass another code to play a carrier whose ticket cannot be fetched.
    explicit TicketCarrier(ComPtr<IPartPrintTicket> ticket, HRESULT failure = HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
        : ticket_(std::move(ticket)), failure_(failure)
    {
    }
    HRESULT GetUri(BSTR* uri) override
    {
        *uri = SysAllocString(u"/Part");
        return S_OK;
    }
    HRESULT GetStream(IPrintReadStream**) override { return E_NOTIMPL; }
    HRESULT GetPartCompression(EXpsCompressionOptions*) override { return E_NOTIMPL; }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return E_NOTIMPL; }
    HRESULT GetPrintTicket(IPartPrintTicket** ticket) override
    {
        *ticket = nullptr;
        // The out pointer is already null here, so a caller that ignores the result does not see a
        // stale pointer.
        if (!ticket_)
            return failure_;
        return ticket_.CopyTo(ticket);
    }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return E_NOTIMPL; }

private:
    ComPtr<IPartPrintTicket> ticket_;
    HRESULT failure_;
};

// The inherited constructor keeps its default failure, which is what lets MakeCarrier build any of
// these fakes from a ticket alone.
class FakeSequence final : public TicketCarrier<IFixedDocumentSequence> {
    using TicketCarrier::TicketCarrier;
};
class FakeDocument final : public TicketCarrier<IFixedDocument> {
    using TicketCarrier::TicketCarrier;
};
class FakePage final : public TicketCarrier<IFixedPage> {
public:
    using TicketCarrier::TicketCarrier;
    HRESULT GetPagePart(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetWriteStream(IPrintWriteStream**) override { return E_NOTIMPL; }
    HRESULT SetPagePart(IUnknown*) override { return E_NOTIMPL; }
};

// Part is named by the caller, as in MakeCarrier<FakePage>(&xml). Null means no ticket, so
// GetPrintTicket answers with the not-found error; a pointer to an empty string is different and
// gives a ticket part whose stream has no bytes.
template <class Part>
ComPtr<Part> MakeCarrier(const std::string* ticketXml)
{
    ComPtr<IPartPrintTicket> ticket = ticketXml ? TicketPartOf(*ticketXml) : ComPtr<IPartPrintTicket>();
    return AdoptRef(new Part(ticket));
}

} // namespace ticket_test
