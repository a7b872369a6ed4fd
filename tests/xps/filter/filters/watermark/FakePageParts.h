// Pipeline objects of the tests' own for one fixed page: a read stream over
// a string, a write stream that records every write, a page that hands them
// out, and a composer with a fixed page element. Each can be told to fail.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Each stream keeps one position, which ReadBytes advances and Seek moves, so two holders of the
// same object read on from each other.
class StringReadStream : public ComObjectBase<IPrintReadStream> {
public:
    explicit StringReadStream(std::string bytes, ULONG chunk = 0) : bytes_(std::move(bytes)), chunk_(chunk) {}

    // Origin 0 counts from the start and 1 from the current position; any other value counts from
    // the end. A target before the start is refused and leaves the position alone. A target past
    // the end is accepted, and the next read then gives no bytes.
    HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override
    {
        LONGLONG base = origin == 0   ? 0
                        : origin == 1 ? static_cast<LONGLONG>(pos_)
                                      : static_cast<LONGLONG>(bytes_.size());
        const LONGLONG target = base + offset;
        if (target < 0)
            return E_INVALIDARG;
        pos_ = static_cast<std::size_t>(target);
        if (newPosition)
            *newPosition = pos_;
        return S_OK;
    }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        // The test is on the position, so a Seek back below failAfter lets reads succeed again.
        // With failAfter at 0 the very first read fails.
        if (failWith != S_OK && pos_ >= failAfter)
            return failWith;
        if (chunk_ != 0)
            cb = std::min(cb, chunk_);
        // A read that would cross failAfter is cut short there and the failure comes with the next
        // one. With failAfter 5000 and reads of 4000 the caller gets 4000 bytes, then 1000, then
        // failWith.
        const std::size_t end = failWith != S_OK ? std::min(failAfter, bytes_.size()) : bytes_.size();
        // Seek can leave pos_ beyond end, where the unsigned subtraction would wrap to a huge
        // count.
        const std::size_t left = pos_ < end ? end - pos_ : 0;
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(cb, left));
        if (n)
            std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        if (read)
            *read = n;
        // The end is reported together with the last bytes, and is measured on the whole string,
        // so a stream cut short by failAfter does not claim to be finished.
        if (eof)
            *eof = pos_ >= bytes_.size() ? TRUE : FALSE;
        return S_OK;
    }

    // Every read fails with failWith (when set) once failAfter bytes have
    // been read.
    HRESULT failWith = S_OK;
    std::size_t failAfter = 0;

private:
    std::string bytes_;
    // Most bytes one read gives; 0 sets no limit.
    ULONG chunk_;
    std::size_t pos_ = 0;
};

class RecordingWriteStream : public ComObjectBase<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override
    {
        // A refused write is not recorded, so the count stops growing and later writes fail as
        // well. With failFromWrite 1 the first write succeeds and none after it does.
        if (failFromWrite >= 0 && static_cast<int>(writes.size()) >= failFromWrite)
            return STG_E_WRITEFAULT;
        writes.push_back(cb);
        bytes.append(static_cast<const char*>(buffer), cb);
        if (written)
            *written = cb;
        return S_OK;
    }
    HRESULT Close() override
    {
        // Counted even when closeResult is a failure, so a test can tell a failed close from one
        // that was not made.
        ++closeCount;
        return closeResult;
    }

    std::string bytes;
    std::vector<ULONG> writes; // sizes of the successful writes, in order
    int closeCount = 0;
    int failFromWrite = -1; // the index of the first write that fails; -1 none
    HRESULT closeResult = S_OK;
};

// A print ticket part over a string.
class FakeTicketPart : public ComObjectBase<IPartPrintTicket> {
public:
    explicit FakeTicketPart(std::string xml) : xml_(std::move(xml)) {}
    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/Metadata/PT.xml").CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        // Each call makes a new stream over a copy of the text, so each reader starts at the first
        // byte, unlike the page's GetStream below.
        if (!stream)
            return E_POINTER;
        *stream = new StringReadStream(xml_);
        return S_OK;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }

private:
    std::string xml_;
};

// A page without a ticket answers "not found", with the caller's pointer cleared first so that it
// holds nothing stale.
inline HRESULT HandOutTicket(const ComPtr<IPartPrintTicket>& ticket, IPartPrintTicket** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!ticket)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return ticket.CopyTo(out);
}

class FakeFixedPage : public ComObjectBase<IFixedPage> {
public:
    explicit FakeFixedPage(std::string markup, ULONG chunk = 0)
        : read_(AdoptRef(new StringReadStream(std::move(markup), chunk))), write_(AdoptRef(new RecordingWriteStream()))
    {
    }

    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/Documents/1/Pages/1.fpage").CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        if (getStreamResult != S_OK)
            return getStreamResult;
        if (!stream)
            return E_POINTER;
        // The page has a single read stream, and its position carries over from one call to the
        // next. A test that reads the markup twice needs a second page. The added reference
        // belongs to the caller.
        read_->AddRef();
        *stream = read_.Get();
        return S_OK;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }
    HRESULT GetPrintTicket(IPartPrintTicket** out) override { return HandOutTicket(ticket, out); }
    HRESULT GetPagePart(LPCWSTR, IUnknown** part) override
    {
        *part = nullptr;
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT GetWriteStream(IPrintWriteStream** stream) override
    {
        if (getWriteStreamResult != S_OK)
            return getWriteStreamResult;
        if (!stream)
            return E_POINTER;
        write_->AddRef();
        *stream = write_.Get();
        return S_OK;
    }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return S_OK; }
    HRESULT SetPagePart(IUnknown* part) override
    {
        attached.emplace_back(part);
        return S_OK;
    }

    StringReadStream& Read() { return *read_.Get(); }
    RecordingWriteStream& Written() { return *write_.Get(); }

    HRESULT getStreamResult = S_OK;
    HRESULT getWriteStreamResult = S_OK;
    ComPtr<IPartPrintTicket> ticket;
    std::vector<ComPtr<IUnknown>> attached; // parts given to SetPagePart

private:
    ComPtr<StringReadStream> read_;
    ComPtr<RecordingWriteStream> write_;
};

// A composer whose page element is a fixed text.
class FixedComposer : public MarkupComposer {
public:
    explicit FixedComposer(std::u16string xml)
        : MarkupComposer(Bstr(u"rewritertest"), WatermarkParameters{}), xml_(std::move(xml))
    {
    }

    // The call is counted before the result is given, so builds also shows attempts that fail.
    HRESULT BuildPageElement() override
    {
        ++builds;
        return buildResult;
    }
    HRESULT BuildDictionaryElement() override { return E_NOTIMPL; }
    HRESULT PrepareResources(IXpsDocumentConsumer*, IFixedPage*, ResourceRegistry*) override { return E_NOTIMPL; }
    // The caller gets its own BSTR on each call. SysAllocString answers null when memory runs out,
    // which becomes the error code.
    HRESULT GetElementXml(BSTR* xml) override
    {
        if (!xml)
            return E_POINTER;
        *xml = SysAllocString(xml_.c_str());
        return *xml ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT buildResult = S_OK;
    int builds = 0;

private:
    std::u16string xml_;
};
