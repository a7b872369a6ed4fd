// A scripted pipeline for driving a filter in tests: a provider yielding a
// list of parts, a consumer recording what is sent, a manager recording
// RequestShutdown and FilterFinished, a property bag, and part objects
// whose print tickets are real XML.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/com/Variant.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testpipe {

// A read stream over bytes held in memory.
class MemoryReadStream : public ComObjectBase<IPrintReadStream> {
public:
    // Takes its own copy of the bytes, so a stream stays readable after the part or factory that
    // made it has gone.
    explicit MemoryReadStream(std::string data) : data_(std::move(data)) {}

    HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override
    {
        // The current position counts from the start of the data, so with 10 bytes an offset of -4
        // from STREAM_SEEK_END gives 10 - 4 = 6. An origin that matches none of the three gives -1
        // and is refused below.
        LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                        : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(data_.size())
                                                    : -1;
        if (base < 0 || base + offset < 0)
            return E_INVALIDARG;
        // A position past the end is accepted, as with a file; nothing is clamped here.
        pos_ = static_cast<std::size_t>(base + offset);
        if (newPosition)
            *newPosition = pos_;
        return S_OK;
    }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        // The sizes are unsigned, so a position past the end must give 0 here rather than wrap to
        // a huge count.
        const std::size_t left = pos_ < data_.size() ? data_.size() - pos_ : 0;
        const std::size_t n = cb < left ? cb : left;
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        if (read)
            *read = static_cast<ULONG>(n);
        // The end is reported together with the last bytes, not by a later empty read: asking for
        // 16 of 10 bytes copies 10 and sets eof at once. A short read still returns S_OK, so
        // callers must look at the count or at eof.
        if (eof)
            *eof = pos_ >= data_.size() ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// The ticket as a part hands it out. Each GetStream call builds a fresh stream at position 0, so
// two readers never share a position.
class TicketPart : public ComObjectBase<IPartPrintTicket> {
public:
    explicit TicketPart(std::string xml) : xml_(std::move(xml)) {}
    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/ticket.xml").CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = new MemoryReadStream(xml_);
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

// Carries the default ticket in the property bag, which holds an object that opens streams rather
// than the XML text itself.
class TicketStreamFactory : public ComObjectBase<IPrintReadStreamFactory> {
public:
    explicit TicketStreamFactory(std::string xml) : xml_(std::move(xml)) {}
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = new MemoryReadStream(xml_);
        return S_OK;
    }

private:
    std::string xml_;
};

// Bit flags, so one part can answer several interfaces: KindSequence | KindPage is 2 + 8 = 10, and
// QueryInterface tests each bit separately.
enum PartKind : unsigned {
    KindXpsDocument = 1,
    KindSequence = 2,
    KindDocument = 4,
    KindPage = 8,
};

// One part of a job. It answers the interfaces of the kinds it is given
// (none: a part the filter does not know) and carries an optional ticket.
class Part : public ComObject<IXpsDocument>, public IFixedDocumentSequence, public IFixedDocument, public IFixedPage {
public:
    Part(std::string name, unsigned kinds, std::string ticketXml = {})
        : name_(std::move(name)), kinds_(kinds), ticketXml_(std::move(ticketXml))
    {
    }
    virtual ~Part() = default;

    const std::string& Name() const { return name_; }
    static const std::string& NameOf(IUnknown* unk);
    // Number of Part objects alive in the whole process, kept by counter_. A test can compare it
    // before and after a run to see whether every part was released. The count is atomic because
    // parts may be destroyed on different threads.
    static std::atomic<int>& Live()
    {
        static std::atomic<int> live{0};
        return live;
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // The class inherits IUnknown along several paths, so identity needs one fixed choice: the
        // IXpsDocument base, whatever the kinds are. NameOf relies on this exact choice when it
        // casts back, so both must change together.
        if (riid == IUnknown::iid)
            *ppv = static_cast<IXpsDocument*>(this);
        else if (riid == IXpsDocument::iid && (kinds_ & KindXpsDocument))
            *ppv = static_cast<IXpsDocument*>(this);
        else if (riid == IFixedDocumentSequence::iid && (kinds_ & KindSequence))
            *ppv = static_cast<IFixedDocumentSequence*>(this);
        else if (riid == IFixedDocument::iid && (kinds_ & KindDocument))
            *ppv = static_cast<IFixedDocument*>(this);
        else if (riid == IFixedPage::iid && (kinds_ & KindPage))
            *ppv = static_cast<IFixedPage*>(this);
        else if (riid == IPartBase::iid && (kinds_ & (KindSequence | KindDocument | KindPage)))
            *ppv = static_cast<IFixedPage*>(this);
        // A kind that was not given ends up here, even though the class implements the interface.
        // That is how a part made with kinds 0 appears unknown to the filter.
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // These two override the versions of all the interface bases, so a reference taken through one
    // interface and dropped through another changes the same count.
    ULONG AddRef() override { return ComObject::AddRef(); }
    ULONG Release() override { return ComObject::Release(); }

    // IXpsDocument
    HRESULT GetThumbnail(IUnknown** t) override
    {
        *t = nullptr;
        return S_OK;
    }
    HRESULT SetThumbnail(IUnknown*) override { return S_OK; }
    // IPartBase
    HRESULT GetUri(BSTR* uri) override { return Bstr::FromUtf8(name_).CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = new MemoryReadStream("<FixedPage/>");
        return S_OK;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }
    // Sequence, document and page.
    HRESULT GetPrintTicket(IPartPrintTicket** ticket) override
    {
        *ticket = nullptr;
        // A part built without ticket XML reports "not found" as a failure code with a null
        // ticket, not as success with an empty one.
        if (ticketXml_.empty())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *ticket = new TicketPart(ticketXml_);
        return S_OK;
    }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return E_NOTIMPL; }
    // Page.
    HRESULT GetPagePart(LPCWSTR, IUnknown** part) override
    {
        *part = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetWriteStream(IPrintWriteStream** stream) override
    {
        *stream = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetPagePart(IUnknown*) override { return E_NOTIMPL; }

private:
    std::string name_;
    unsigned kinds_;
    std::string ticketXml_;
    // Being a member, it ties the live count to construction and destruction of the part without
    // code in either body.
    struct Counter {
        Counter() { ++Live(); }
        ~Counter() { --Live(); }
    } counter_;
};

// Maps any interface pointer of a Part back to its name by asking for the identity pointer and
// undoing the casts made in QueryInterface. The downcast is unchecked, so a non-null argument must
// really be a Part. The returned reference points into the part, so it is valid only while the
// caller keeps the part alive; null gives "?".
inline const std::string& Part::NameOf(IUnknown* unk)
{
    static const std::string unknown = "?";
    ComPtr<IUnknown> identity;
    if (!unk || FAILED(unk->QueryInterface(IUnknown::iid, identity.PutVoid())))
        return unknown;
    return static_cast<Part*>(static_cast<IXpsDocument*>(identity.Get()))->Name();
}

class Provider : public ComObjectBase<IXpsDocumentProvider> {
public:
    // Each part is held until handed out; failAt (an index) fails that call.
    std::vector<ComPtr<Part>> parts;
    std::size_t next = 0;
    // The default is an index that next does not reach in practice, so no call fails unless a test
    // sets it.
    std::size_t failAt = SIZE_MAX;
    HRESULT failWith = E_FAIL;
    int calls = 0;
    // Runs before each part is handed out (index of the part).
    std::function<void(std::size_t)> beforePart;

    void Add(Part* p) { parts.push_back(AdoptRef(p)); }

    HRESULT GetXpsPart(IUnknown** part) override
    {
        ++calls;
        *part = nullptr;
        // The failing call uses up its index. With three parts and failAt = 1 the calls give part
        // 0, failWith, part 2, then the end. Setting failAt to parts.size() fails the call that
        // would have reported the end.
        if (next == failAt) {
            ++next;
            return failWith;
        }
        // The end of the job is S_OK with a null part. Further calls repeat that answer and still
        // raise calls, but next stays put.
        if (next >= parts.size())
            return S_OK;
        if (beforePart)
            beforePart(next);
        // Detach passes the list's reference to the caller and leaves an empty slot, so the part
        // can die as soon as the filter lets go of it, and Live() shows that.
        Part* p = parts[next].Detach();
        ++next;
        *part = static_cast<IXpsDocument*>(p);
        return S_OK;
    }
};

class Consumer : public ComObjectBase<IXpsDocumentConsumer> {
public:
    std::vector<std::string> sent;
    std::map<std::string, HRESULT> failFor; // part name -> result of its send
    int closes = 0;
    HRESULT closeResult = S_OK;

    // Shared by all the send methods. The entry, such as "page:p1", is added before the result is
    // looked up, so sends that fail are listed too. Only the text is kept, no reference to the
    // part.
    HRESULT Record(const char* kind, IUnknown* part)
    {
        const std::string& name = Part::NameOf(part);
        sent.push_back(std::string(kind) + ":" + name);
        auto it = failFor.find(name);
        return it == failFor.end() ? S_OK : it->second;
    }
    HRESULT SendXpsUnknown(IUnknown* u) override { return Record("unknown", u); }
    HRESULT SendXpsDocument(IXpsDocument* d) override { return Record("xps", d); }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* s) override { return Record("seq", s); }
    HRESULT SendFixedDocument(IFixedDocument* d) override { return Record("doc", d); }
    HRESULT SendFixedPage(IFixedPage* p) override { return Record("page", p); }
    HRESULT CloseSender() override
    {
        ++closes;
        return closeResult;
    }
    HRESULT GetNewEmptyPart(LPCWSTR, REFIID, void** part, IPrintWriteStream** stream) override
    {
        *part = nullptr;
        *stream = nullptr;
        return E_NOTIMPL;
    }
};

class Manager : public ComObjectBase<IPrintPipelineManagerControl> {
public:
    // Guards shutdowns, which may be filled from another thread; a test reading the list while the
    // filter still runs must lock it too.
    std::mutex mutex;
    std::vector<HRESULT> shutdowns;
    std::atomic<int> finished{0};
    // Runs inside FilterFinished.
    std::function<void()> onFinished;

    HRESULT RequestShutdown(HRESULT reason, IUnknown* errorInfo) override
    {
        std::lock_guard lock(mutex);
        // A shutdown that carries an error object is stored as E_UNEXPECTED in place of its
        // reason, so a test expecting the plain reason notices it.
        shutdowns.push_back(errorInfo ? E_UNEXPECTED : reason);
        return S_OK;
    }
    HRESULT FilterFinished() override
    {
        // Counted before the callback, so onFinished already sees the new value.
        ++finished;
        if (onFinished)
            onFinished();
        return S_OK;
    }
};

class PropertyBag : public ComObjectBase<IPrintPipelinePropertyBag> {
public:
    std::map<std::u16string, Variant> items;
    std::vector<std::u16string> reads;

    HRESULT AddProperty(LPCWSTR name, const VARIANT* value) override { return VariantCopy(items[name].Put(), value); }
    HRESULT GetProperty(LPCWSTR name, VARIANT* value) override
    {
        // Noted before the lookup, so reads also lists names that were asked for but absent, and
        // repeats each repeated request.
        reads.emplace_back(name);
        auto it = items.find(name);
        if (it == items.end())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        // VariantCopy clears its destination first, so the caller must pass an initialised
        // VARIANT.
        return VariantCopy(value, &it->second.Get());
    }
    BOOL DeleteProperty(LPCWSTR name) override { return items.erase(name) ? TRUE : FALSE; }

    void SetUnknown(const char16_t* name, IUnknown* unk)
    {
        // The bag's copy takes its own reference, so the caller may release the object afterwards.
        Variant v(unk);
        AddProperty(name, &v.Get());
    }
    void SetText(const char16_t* name, const char16_t* text)
    {
        Variant v(text);
        AddProperty(name, &v.Get());
    }
    void SetUi8(const char16_t* name, ULONGLONG value)
    {
        VARIANT v;
        VariantInit(&v);
        // vt must name the union member that is written, since readers choose the member by it. An
        // integer owns nothing, so no VariantClear is needed.
        v.vt = VT_UI8;
        v.ullVal = value;
        AddProperty(name, &v);
    }
    void SetUi4(const char16_t* name, ULONG value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UI4;
        v.ulVal = value;
        AddProperty(name, &v);
    }
};

class Communicator : public ComObjectBase<IInterFilterCommunicator> {
public:
    ComPtr<IUnknown> reader;
    ComPtr<IUnknown> writer;
    HRESULT readerResult = S_OK;
    HRESULT writerResult = S_OK;

    HRESULT RequestReader(void** out) override
    {
        *out = nullptr;
        // Only failure codes are passed on; a success code such as S_FALSE would still come back
        // as S_OK. A failed request leaves a null pointer and takes no reference.
        if (FAILED(readerResult))
            return readerResult;
        // The reference added here belongs to the caller, and the communicator keeps its own.
        if (reader)
            reader->AddRef();
        *out = reader.Get();
        return S_OK;
    }
    HRESULT RequestWriter(void** out) override
    {
        *out = nullptr;
        if (FAILED(writerResult))
            return writerResult;
        if (writer)
            writer->AddRef();
        *out = writer.Get();
        return S_OK;
    }
};

constexpr const char* kPsfNs = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
constexpr const char* kPskNs = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";

// A small print ticket with the given features (psf:Feature elements).
inline std::string Ticket(const std::string& features = {})
{
    // The features are inserted as they are, without escaping, and may use the psf, psk, xsi and
    // xsd prefixes declared on the root. With no features the result is a well-formed ticket with
    // an empty root.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<psf:PrintTicket xmlns:psf=\"") + kPsfNs +
           "\" xmlns:psk=\"" + kPskNs +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"1\">" +
           features + "</psf:PrintTicket>";
}

// The pipeline around one filter: everything a job needs.
struct Pipeline {
    // The struct keeps its own references, so a test can set these objects up before Initialize
    // and still inspect them after the filter has released its own.
    ComPtr<Provider> provider = AdoptRef(new Provider);
    ComPtr<Consumer> consumer = AdoptRef(new Consumer);
    ComPtr<Manager> manager = AdoptRef(new Manager);
    ComPtr<PropertyBag> bag = AdoptRef(new PropertyBag);
    ComPtr<Communicator> communicator = AdoptRef(new Communicator);

    explicit Pipeline(const std::string& defaultTicket = Ticket())
    {
        communicator->reader.Assign(provider.Get());
        communicator->writer.Assign(consumer.Get());
        ComPtr<TicketStreamFactory> factory = AdoptRef(new TicketStreamFactory(defaultTicket));
        // The local factory pointer ends with the constructor; the bag's reference then keeps the
        // factory alive.
        bag->SetUnknown(u"PerUserPrintTicket", factory.Get());
        bag->SetText(u"PrinterName", u"Test Printer");
    }

    HRESULT Initialize(IPrintPipelineFilter* filter)
    {
        return filter->InitializeFilter(communicator.Get(), bag.Get(), manager.Get());
    }
};

} // namespace testpipe
