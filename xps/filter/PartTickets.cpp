#include "xps/filter/PartTickets.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Stream.h"
#include "platform/com/Variant.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketMerger.h"

#include <new>
#include <string_view>

namespace {

constexpr HRESULT kNoTicket = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

HRESULT CreateDom(ComPtr<IXMLDOMDocument2>& dom)
{
    return CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid());
}

// The bytes of a memory stream; false for any other stream.
bool BytesOf(IStream* stream, std::string_view& bytes)
{
    const BYTE* data = nullptr;
    ULONGLONG size = 0;
    if (FAILED(GetMemoryStreamBytes(stream, &data, &size)))
        return false;
    bytes = size ? std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
                 : std::string_view();
    return true;
}

} // namespace

HRESULT LoadDomFromStream(IStream* stream, IXMLDOMDocument2** document)
{
    if (!stream || !document)
        return E_POINTER;
    *document = nullptr;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> dom;
        HRESULT hr = CreateDom(dom);
        if (FAILED(hr))
            return hr;
        LARGE_INTEGER zero{};
        hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr))
            return hr;
        Variant source(static_cast<IUnknown*>(stream));
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = dom->load(source.Get(), &ok);
        if (FAILED(hr))
            return hr;
        if (ok != VARIANT_TRUE)
            return E_FAIL;
        *document = dom.Detach();
        return S_OK;
    });
}

HRESULT CloneTicket(IXMLDOMDocument2* document, IXMLDOMDocument2** copy)
{
    if (!document || !copy)
        return E_POINTER;
    *copy = nullptr;
    ComPtr<IStream> stream;
    HRESULT hr = QueryInterfaceAs(document, stream.Put());
    if (FAILED(hr))
        return hr;
    return LoadDomFromStream(stream.Get(), copy);
}

PartTickets::~PartTickets()
{
    pageDelta_.Reset();
    documentDelta_.Reset();
    jobDelta_.Reset();
    effectivePage_.Reset();
    effectiveDocument_.Reset();
    effectiveJob_.Reset();
    defaultTicket_.Reset();
}

ComPtr<IXMLDOMDocument2>* PartTickets::EffectiveSlot(std::int32_t scope) noexcept
{
    switch (scope) {
    case TicketScopePage:
        return &effectivePage_;
    case TicketScopeDocument:
        return &effectiveDocument_;
    case TicketScopeJob:
        return &effectiveJob_;
    default:
        return nullptr;
    }
}

ComPtr<IXMLDOMDocument2>* PartTickets::DeltaSlot(std::int32_t scope) noexcept
{
    switch (scope) {
    case TicketScopePage:
        return &pageDelta_;
    case TicketScopeDocument:
        return &documentDelta_;
    case TicketScopeJob:
        return &jobDelta_;
    default:
        return nullptr;
    }
}

IXMLDOMDocument2* PartTickets::DeltaTicket(std::int32_t scope) const noexcept
{
    switch (scope) {
    case TicketScopePage:
        return pageDelta_.Get();
    case TicketScopeDocument:
        return documentDelta_.Get();
    case TicketScopeJob:
        return jobDelta_.Get();
    default:
        return nullptr;
    }
}

HRESULT PartTickets::InitDefaultTicket(IPrintReadStream* stream, LPCWSTR printerName)
{
    if (!stream)
        return E_POINTER;
    if (!printerName || !*printerName)
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(stream));
        effectivePage_.Reset();
        effectiveDocument_.Reset();
        effectiveJob_.Reset();
        defaultTicket_.Reset();
        return LoadDomFromStream(adapter.Get(), defaultTicket_.Put());
    });
}

HRESULT PartTickets::UpdateJobTicket(IFixedDocumentSequence* sequence)
{
    if (!sequence)
        return E_POINTER;
    ComPtr<IPartPrintTicket> ticket;
    HRESULT hr = sequence->GetPrintTicket(ticket.Put());
    return UpdateTicket(TicketScopeJob, ticket.Get(), hr);
}

HRESULT PartTickets::UpdateDocumentTicket(IFixedDocument* document)
{
    if (!document)
        return E_POINTER;
    ComPtr<IPartPrintTicket> ticket;
    HRESULT hr = document->GetPrintTicket(ticket.Put());
    return UpdateTicket(TicketScopeDocument, ticket.Get(), hr);
}

HRESULT PartTickets::UpdatePageTicket(IFixedPage* page)
{
    if (!page)
        return E_POINTER;
    ComPtr<IPartPrintTicket> ticket;
    HRESULT hr = page->GetPrintTicket(ticket.Put());
    return UpdateTicket(TicketScopePage, ticket.Get(), hr);
}

HRESULT PartTickets::UpdateTicket(std::int32_t scope, IPartPrintTicket* ticket, HRESULT getTicketResult)
{
    return ComBoundary([&]() -> HRESULT {
        if (SUCCEEDED(getTicketResult)) {
            if (!ticket)
                return E_POINTER;
            ComPtr<IXMLDOMDocument2> delta;
            HRESULT hr = LoadTicketFromPart(ticket, delta.Put());
            if (FAILED(hr))
                return hr;
            *DeltaSlot(scope) = std::move(delta);
            return MergePartTicket(scope, ticket);
        }
        if (getTicketResult != kNoTicket)
            return getTicketResult;
        for (std::int32_t s = TicketScopePage; s <= scope; ++s)
            EffectiveSlot(s)->Reset();
        return EnsureEffective(scope);
    });
}

HRESULT PartTickets::MergePartTicket(std::int32_t scope, IPartPrintTicket* ticket)
{
    ComPtr<IXMLDOMDocument2> delta;
    HRESULT hr = CreateDom(delta);
    if (FAILED(hr))
        return hr;
    ComPtr<IPrintReadStream> stream;
    hr = ticket->GetStream(stream.Put());
    if (FAILED(hr))
        return hr;
    ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(stream.Get()));
    Variant source(static_cast<IUnknown*>(adapter.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    hr = delta->load(source.Get(), &ok);
    if (FAILED(hr))
        return hr;
    if (ok != VARIANT_TRUE)
        return E_FAIL;

    IXMLDOMDocument2* base = nullptr;
    switch (scope) {
    case TicketScopePage:
        base = effectiveDocument_.Get();
        break;
    case TicketScopeDocument:
        base = effectiveJob_.Get();
        break;
    case TicketScopeJob:
        base = defaultTicket_.Get();
        break;
    default:
        return E_INVALIDARG;
    }
    if (!base)
        return E_PENDING;

    ComPtr<IStream> result, baseStream, deltaStream;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, result.Put());
    if (SUCCEEDED(hr))
        hr = QueryInterfaceAs(base, baseStream.Put());
    if (SUCCEEDED(hr))
        hr = QueryInterfaceAs(delta.Get(), deltaStream.Put());
    if (FAILED(hr))
        return hr;
    MergeMemo& memo = memo_[scope];
    std::string_view baseBytes, deltaBytes;
    const bool comparable = BytesOf(baseStream.Get(), baseBytes) && BytesOf(deltaStream.Get(), deltaBytes);
    if (comparable && memo.valid && memo.base == baseBytes && memo.delta == deltaBytes) {
        ULONG written = 0;
        hr = result->Write(memo.result.data(), static_cast<ULONG>(memo.result.size()), &written);
        if (FAILED(hr))
            return hr;
    } else {
        memo.valid = false;
        // The error text of a parse failure is not reported past this point.
        Bstr errorText;
        hr = MergeAndValidate(baseStream.Get(), deltaStream.Get(), scope, result.Get(), errorText.Put());
        if (FAILED(hr))
            return hr;
        std::string_view resultBytes;
        if (comparable && BytesOf(result.Get(), resultBytes)) {
            memo.base.assign(baseBytes);
            memo.delta.assign(deltaBytes);
            memo.result.assign(resultBytes);
            memo.valid = true;
        }
    }
    ComPtr<IXMLDOMDocument2> merged;
    hr = LoadDomFromStream(result.Get(), merged.Put());
    if (FAILED(hr))
        return hr;
    *EffectiveSlot(scope) = std::move(merged);
    return S_OK;
}

HRESULT PartTickets::EnsureEffective(std::int32_t scope)
{
    if (!defaultTicket_)
        return E_PENDING;
    HRESULT hr = S_OK;
    if (scope <= TicketScopeJob && !effectiveJob_)
        hr = CloneTicket(defaultTicket_.Get(), effectiveJob_.Put());
    if (SUCCEEDED(hr) && scope <= TicketScopeDocument && !effectiveDocument_)
        hr = CloneTicket(effectiveJob_.Get(), effectiveDocument_.Put());
    if (SUCCEEDED(hr) && scope == TicketScopePage && !effectivePage_)
        hr = CloneTicket(effectiveDocument_.Get(), effectivePage_.Put());
    return hr;
}

HRESULT PartTickets::GetEffectiveTicket(std::int32_t scope, IXMLDOMDocument2** ticket)
{
    if (!ticket)
        return E_POINTER;
    *ticket = nullptr;
    HRESULT hr = EnsureEffective(scope);
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMDocument2>* slot = EffectiveSlot(scope);
    if (!slot || !*slot)
        return E_FAIL;
    *ticket = slot->Get();
    return S_OK;
}

HRESULT PartTickets::NoteWatermarkRequest(LPCWSTR keyword, std::int32_t scope, int* requested)
{
    if (!keyword || !*keyword)
        return S_OK;
    HRESULT result = S_OK;
    if (scope < TicketScopePage || scope > TicketScopeJob) {
        result = E_INVALIDARG;
    } else {
        const std::uint32_t level = static_cast<std::uint32_t>(scope) + 1;
        IXMLDOMDocument2* delta = DeltaTicket(scope);
        if (level >= watermarkLevel_ && delta) {
            HRESULT hr = ComBoundary([&] {
                TicketDocument ticket(delta, u"PrintTicket");
                Bstr option;
                if (SUCCEEDED(ticket.GetFeatureOption(keyword, option.Put())))
                    watermarkLevel_ = level;
                return S_OK;
            });
            // A delta that cannot be read as a ticket ends the call here.
            if (FAILED(hr))
                return hr;
        }
    }
    if (requested)
        *requested = watermarkLevel_ != 0 ? 1 : 0;
    return result;
}

HRESULT ReadDefaultTicket(IPrintPipelinePropertyBag* propertyBag, PartTickets& tickets)
{
    if (!propertyBag)
        return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        Variant ticketItem, printerItem;
        HRESULT hr = propertyBag->GetProperty(u"PerUserPrintTicket", ticketItem.Put());
        if (FAILED(hr))
            return hr;
        hr = propertyBag->GetProperty(u"PrinterName", printerItem.Put());
        if (FAILED(hr))
            return hr;
        if (ticketItem->vt != VT_UNKNOWN || !ticketItem->punkVal)
            return E_NOINTERFACE;
        ComPtr<IPrintReadStreamFactory> factory;
        hr = QueryInterfaceAs(ticketItem->punkVal, factory.Put());
        if (FAILED(hr))
            return hr;
        ComPtr<IPrintReadStream> stream;
        hr = factory->GetStream(stream.Put());
        if (FAILED(hr))
            return hr;
        if (!stream)
            return E_POINTER;
        LPCWSTR printer = printerItem->vt == VT_BSTR ? printerItem->bstrVal : nullptr;
        return tickets.InitDefaultTicket(stream.Get(), printer);
    });
}
