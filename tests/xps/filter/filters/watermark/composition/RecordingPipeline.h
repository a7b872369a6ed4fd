// A recording stand-in for the pipeline's side of resource parts: a
// consumer that makes new parts with write streams and keeps them for
// inspection, and a page that records what is attached to it.
#pragma once

#include "platform/com/ComPtr.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"

#include <string>
#include <vector>

namespace recording {

// Collects what a part's writer sends. Successive writes are joined in order, so bytes holds the
// full content of the part however it was split up.
class RecordingStream : public ComObjectBase<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override
    {
        bytes.append(static_cast<const char*>(buffer), cb);
        // The caller may pass null when it does not need the count. Otherwise the full length is
        // reported, so there are no short writes.
        if (written)
            *written = cb;
        return S_OK;
    }
    HRESULT Close() override
    {
        // The call is counted even when closeResult is set to a failure, so a test can tell a
        // failed close from a missing one.
        ++closes;
        return closeResult;
    }

    std::string bytes;
    int closes = 0;
    HRESULT closeResult = S_OK;
};

// A new part as the consumer makes it: it answers its own interface, and
// IPartBase unless told not to.
class NewPart : public ComObjectBase<IPartFont> {
public:
    NewPart(REFIID iid, std::u16string name, bool answersPartBase)
        : ComObjectBase<IPartFont>(iid), iid_(iid), name_(std::move(name)), answersPartBase_(answersPartBase)
    {
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // IPartBase is answered here, ahead of the base class, so that the flag decides the
        // outcome. A null ppv fails this test and is left to the base class.
        if (ppv && riid == IPartBase::iid) {
            *ppv = nullptr;
            // The output is already null at this point, as COM requires of a refused
            // QueryInterface.
            if (!answersPartBase_)
                return E_NOINTERFACE;
            *ppv = static_cast<IPartBase*>(this);
            // This reference belongs to the caller, who has to release it.
            AddRef();
            return S_OK;
        }
        return ComObjectBase<IPartFont>::QueryInterface(riid, ppv);
    }
    HRESULT GetUri(BSTR* uri) override { return Bstr(name_).CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream**) override { return E_NOTIMPL; }
    HRESULT GetPartCompression(EXpsCompressionOptions*) override { return E_NOTIMPL; }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return E_NOTIMPL; }
    HRESULT GetFontProperties(BSTR*, EXpsFontOptions*) override { return E_NOTIMPL; }
    HRESULT SetFontContent(BSTR) override { return S_OK; }
    HRESULT SetFontOptions(EXpsFontOptions) override { return S_OK; }

    const IID& Iid() const { return iid_; }

private:
    IID iid_;
    std::u16string name_;
    bool answersPartBase_;
};

class RecordingConsumer : public ComObjectBase<IXpsDocumentConsumer> {
public:
    HRESULT SendXpsUnknown(IUnknown*) override { return E_NOTIMPL; }
    HRESULT SendXpsDocument(IXpsDocument*) override { return E_NOTIMPL; }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence*) override { return E_NOTIMPL; }
    HRESULT SendFixedDocument(IFixedDocument*) override { return E_NOTIMPL; }
    HRESULT SendFixedPage(IFixedPage*) override { return E_NOTIMPL; }
    HRESULT CloseSender() override { return E_NOTIMPL; }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** newPart, IPrintWriteStream** writeStream) override
    {
        // The request is noted before it can fail. After a failure names and iids are therefore
        // longer than parts and streams, and an index into the first two must be checked before it
        // is used on the others. A null uri is recorded as an empty name.
        names.emplace_back(uri ? uri : u"");
        iids.push_back(riid);
        if (FAILED(newPartResult))
            return newPartResult;
        auto part = AdoptRef(new NewPart(riid, names.back(), partsAnswerPartBase));
        auto stream = AdoptRef<RecordingStream>(new RecordingStream);
        parts.push_back(part);
        streams.push_back(stream);
        *newPart = static_cast<IPartFont*>(part.Get());
        // One reference stays with the parts list and this one goes to the caller, so the part can
        // still be inspected after the caller has released it. The stream is handled the same way.
        part->AddRef();
        *writeStream = stream.Get();
        stream->AddRef();
        return S_OK;
    }

    std::vector<std::u16string> names;
    std::vector<IID> iids;
    std::vector<ComPtr<NewPart>> parts;
    std::vector<ComPtr<RecordingStream>> streams;
    // Set to a failure code, it makes GetNewEmptyPart refuse before a part exists.
    HRESULT newPartResult = S_OK;
    bool partsAnswerPartBase = true;
};

class RecordingPage : public ComObjectBase<IFixedPage> {
public:
    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/Documents/1/Pages/1.fpage").CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream**) override { return E_NOTIMPL; }
    HRESULT GetPartCompression(EXpsCompressionOptions*) override { return E_NOTIMPL; }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return E_NOTIMPL; }
    // Reports that the page has no print ticket of its own, unlike the E_NOTIMPL of the calls that
    // are not supported here.
    HRESULT GetPrintTicket(IPartPrintTicket**) override { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }
    HRESULT GetPagePart(LPCWSTR, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetWriteStream(IPrintWriteStream**) override { return E_NOTIMPL; }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return E_NOTIMPL; }
    HRESULT SetPagePart(IUnknown* part) override
    {
        // The part is recorded before the result is returned, so a part refused through
        // setPagePartResult is listed as well.
        attached.emplace_back(part);
        return setPagePartResult;
    }

    std::vector<ComPtr<IUnknown>> attached;
    HRESULT setPagePartResult = S_OK;
};

} // namespace recording
