/*
 * Keeps a job's tickets and merges each part's ticket into its parent's: job into default,
 * document into job, page into document. An update first tries to read the part's ticket whole;
 * UpdateFromBytes then reuses the last merge of the scope if delta and parent are unchanged, while
 * a ticket that could not be held goes to UpdateFromStreams, which loads and merges anew. Both end
 * in Merge, and a part without a ticket goes to EnsureEffective instead. The parent is whatever
 * its slot holds at that moment, so the default ticket comes first, then job, document and page.
 */
#include "xps/filter/PartTickets.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Stream.h"
#include "platform/com/Variant.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ErrorReport.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketMerger.h"

#include <memory>
#include <new>
#include <string_view>

namespace {

// The GetPrintTicket result that UpdateTicketOf takes as "this part has no ticket"; any other
// failure is handed back to the caller.
constexpr HRESULT kNoTicket = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
// Tickets are a few kilobytes; a part stream past this is not held in
// memory but loaded as it is read.
constexpr size_t kMaxHeldTicket = 1024 * 1024;

// The bytes of a memory stream; false for any other stream.
bool BytesOf(IStream* stream, std::string_view& bytes)
{
    const BYTE* data = nullptr;
    ULONGLONG size = 0;
    if (FAILED(GetMemoryStreamBytes(stream, &data, &size)))
        return false;
    // An empty stream is a success with an empty view. Otherwise the view points at memory that is
    // not copied here, so callers keep the stream and compare or copy the bytes at once.
    bytes =
        size ? std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(size)) : std::string_view();
    return true;
}

// Reads a part's ticket whole: S_OK with its bytes, or S_FALSE when the
// stream fails, misreports a read or runs past kMaxHeldTicket, so that the
// part is loaded from its stream as it goes and fails as such a load does.
// The failure of GetStream is returned.
HRESULT ReadTicketBytes(IPartPrintTicket* part, std::string& bytes)
{
    ComPtr<IPrintReadStream> stream;
    HRESULT hr = part->GetStream(stream.Put());
    if (FAILED(hr))
        return hr;
    if (!stream)
        return S_FALSE;
    // Pieces as large as the DOM's load asks for.
    constexpr ULONG kPiece = 64 * 1024;
    // The buffer starts uninitialised; only the first got bytes of it are used after a read.
    auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
        ULONG got = 0;
        BOOL eof = FALSE;
        hr = stream->ReadBytes(piece.get(), kPiece, &got, &eof);
        // A count above the buffer size would make the append below read past the end of piece.
        if (FAILED(hr) || got > kPiece)
            return S_FALSE;
        // The end is a read of nothing, as the load takes it.
        if (got == 0)
            return S_OK;
        // Tested before appending, so bytes stays within the limit: 16 full pieces of 65536 bytes
        // make exactly 1048576 and pass, and one byte more gives S_FALSE.
        if (bytes.size() + got > kMaxHeldTicket)
            return S_FALSE;
        bytes.append(piece.get(), got);
    }
}

// The kept DOM while nobody has changed it, else a new one from bytes that
// is kept from then on.
HRESULT KeptOrReloaded(ComPtr<IXMLDOMDocument2>& kept, std::uint64_t& version, const std::string& bytes,
                       bool preserveWhiteSpace)
{
    // A version of 0 counts as unknown and forces a reload, even if the DOM still reports 0.
    if (kept && version != 0 && DocumentVersion(kept.Get()) == version)
        return S_OK;
    ComPtr<IXMLDOMDocument2> fresh;
    HRESULT hr = LoadTicketFromBytes(bytes, preserveWhiteSpace, fresh.Put());
    if (FAILED(hr))
        return hr;
    // Read before the DOM is handed out, so that a later edit by whoever holds it shows as a
    // different version on the next call.
    version = DocumentVersion(fresh.Get());
    kept = std::move(fresh);
    return S_OK;
}

// "MergePrintTicket IXMLDOMParseError: (ErrCode)<hex> (Reason)<reason>\n"
// as a refusal of the part's ticket.
Bstr LoadRefusal(const Bstr& errorText)
{
    // With the marker, only what follows it is used: "(Reason)Bad tag.\r\n" becomes "the print
    // ticket does not load: Bad tag.". Text without the marker replaces the whole sentence, and
    // empty text leaves the general one.
    std::u16string_view text = errorText.View();
    std::u16string reason(u"the print ticket does not load");
    if (const std::size_t at = text.find(u"(Reason)"); at != std::u16string_view::npos) {
        text.remove_prefix(at + 8);
        while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
            text.remove_suffix(1);
        if (!text.empty()) {
            reason += u": ";
            reason += text;
        }
    } else if (!text.empty()) {
        reason = text;
    }
    return Bstr(std::u16string_view(reason));
}

// Why bytes do not load as a ticket, in the words of the parser.
Bstr LoadRefusalOf(const std::string& bytes)
{
    // The first load gave only an HRESULT, so the bytes are parsed a second time to get the
    // parser's text. The result of that load is not looked at, since the text alone matters;
    // without a stream the general sentence is used.
    ComPtr<IStream> stream;
    if (bytes.size() > kMaxHeldTicket || FAILED(CreateStreamOnBytes(bytes.data(), bytes.size(), stream.Put())))
        return LoadRefusal(Bstr());
    ComPtr<IXMLDOMDocument2> dom;
    Bstr errorText;
    LoadTicketFromStream(stream.Get(), dom.Put(), errorText.Put());
    return LoadRefusal(errorText);
}

} // namespace

HRESULT LoadDomFromStream(IStream* stream, IXMLDOMDocument2** document)
{
    if (!stream || !document)
        return E_POINTER;
    *document = nullptr;
    // The stream may stand anywhere: Merge passes one that has just been written and so stands at
    // its end.
    LARGE_INTEGER zero{};
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    return LoadTicketDom(stream, false, document);
}

HRESULT CloneTicket(IXMLDOMDocument2* document, IXMLDOMDocument2** copy)
{
    if (!document || !copy)
        return E_POINTER;
    *copy = nullptr;
    // The DOM itself answers IStream with its serialised text, which is parsed into a new
    // document; the copy shares no nodes with the original.
    ComPtr<IStream> stream;
    HRESULT hr = QueryInterfaceAs(document, stream.Put());
    if (FAILED(hr))
        return hr;
    return LoadDomFromStream(stream.Get(), copy);
}

PartTickets::~PartTickets()
{
    // Several slots may hold the same DOM, and each Reset drops just one reference. memo_ has
    // references of its own, which go when the members are destroyed after this body.
    pageDelta_.Reset();
    documentDelta_.Reset();
    jobDelta_.Reset();
    effectivePage_.Reset();
    effectiveDocument_.Reset();
    effectiveJob_.Reset();
    defaultTicket_.Reset();
}

// Returns the slot itself, so callers can replace its document. It is null for an unknown scope,
// so a caller that dereferences it at once must have a scope known to be 0, 1 or 2.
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
        // AdoptRef takes over the reference the new object starts with. The adapter supplies the
        // Seek that LoadDomFromStream needs and a print read stream is not asked for.
        ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(stream));
        // Dropped before the load, as they were built on the old default. If the load fails there
        // is no default ticket, and later updates and lookups give E_PENDING. The deltas and the
        // watermark level are kept.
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
    // hr goes along untested, because UpdateTicketOf must tell a missing ticket from a real
    // failure.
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
    // Cleared first, so that a reason left from an earlier part cannot be reported against this
    // one.
    refusal_.Reset();
    const HRESULT hr = UpdateTicketOf(scope, ticket, getTicketResult);
    if (FAILED(hr) && ticket && !refusal_.Empty()) {
        Bstr uri;
        // The report is an extra: if the part gives no URI nothing is reported, and the caller
        // gets the update's own failure either way.
        if (SUCCEEDED(ticket->GetUri(uri.Put())))
            ReportPartRefusal(uri.View(), refusal_.View());
    }
    refusal_.Reset();
    return hr;
}

HRESULT PartTickets::UpdateTicketOf(std::int32_t scope, IPartPrintTicket* ticket, HRESULT getTicketResult)
{
    return ComBoundary([&]() -> HRESULT {
        if (SUCCEEDED(getTicketResult)) {
            if (!ticket)
                return E_POINTER;
            std::string bytes;
            HRESULT hr = ReadTicketBytes(ticket, bytes);
            if (FAILED(hr))
                return hr;
            // On S_FALSE bytes may hold only the beginning of the ticket, so it is not used and
            // the part is read again as a stream.
            return hr == S_OK ? UpdateFromBytes(scope, bytes) : UpdateFromStreams(scope, ticket);
        }
        if (getTicketResult != kNoTicket)
            return getTicketResult;
        // Scopes count from page upwards, so this clears the part's scope and the narrower ones: a
        // document (1) clears page and document and leaves the job. EnsureEffective fills only
        // empty slots, so without the reset the previous part's ticket would stay in force.
        for (std::int32_t s = TicketScopePage; s <= scope; ++s)
            EffectiveSlot(s)->Reset();
        return EnsureEffective(scope);
    });
}

HRESULT PartTickets::UpdateFromBytes(std::int32_t scope, const std::string& bytes)
{
    if (scope < TicketScopePage || scope > TicketScopeJob)
        return E_INVALIDARG;
    MergeMemo& memo = memo_[scope];
    // Borrowed from the parent's slot, which keeps it alive even after the memo drops its
    // reference below.
    IXMLDOMDocument2* base = BaseOf(scope);
    // The cheap test comes first: with equal delta bytes and the same unedited parent object,
    // nothing is parsed or written out.
    const bool sameDelta = memo.valid && base && memo.delta == bytes;
    bool sameBase = sameDelta && memo.base.Get() == base && DocumentVersion(base) == memo.baseVersion;
    if (sameDelta && !sameBase) {
        // Another parent object, as each document without a ticket of its
        // own gets a new copy: its text decides.
        ComPtr<IStream> baseStream;
        std::string_view baseText;
        // The parent is written out and compared with the text kept from the last merge. This also
        // runs for the same object with a new version, where a changed text leads to a new merge.
        sameBase = SUCCEEDED(QueryInterfaceAs(base, baseStream.Put())) && BytesOf(baseStream.Get(), baseText) &&
                   baseText == memo.baseText;
        if (sameBase) {
            // The memo moves to the new parent object, so the next page under it passes the
            // pointer and version test without writing the parent out again.
            memo.base.Assign(base);
            memo.baseVersion = DocumentVersion(base);
        }
    }
    if (sameBase) {
        // The white space flags match those of the first load: kept in the delta, dropped in the
        // result. A DOM that a reader has edited is parsed again from the kept text, so the edit
        // does not pass to the next part.
        HRESULT hr = KeptOrReloaded(memo.deltaDom, memo.deltaVersion, memo.delta, true);
        if (FAILED(hr))
            return hr;
        *DeltaSlot(scope) = memo.deltaDom;
        hr = KeptOrReloaded(memo.resultDom, memo.resultVersion, memo.result, false);
        if (FAILED(hr))
            return hr;
        *EffectiveSlot(scope) = memo.resultDom;
        return S_OK;
    }

    // Cleared before anything can fail, so an update that stops half way leaves no memo that mixes
    // old and new inputs.
    memo = MergeMemo{};
    ComPtr<IXMLDOMDocument2> delta;
    HRESULT hr = LoadTicketFromBytes(bytes, true, delta.Put());
    if (FAILED(hr)) {
        // E_FAIL is the parser's refusal; others are the system's.
        if (hr == E_FAIL)
            refusal_ = LoadRefusalOf(bytes);
        return hr;
    }
    *DeltaSlot(scope) = delta;
    // The ticket is parsed twice: the delta slot keeps the white space, while the merge takes a
    // DOM without it. The delta slot already holds the new ticket here, but the effective slot
    // changes only once the merge has succeeded.
    ComPtr<IXMLDOMDocument2> plain;
    hr = LoadTicketFromBytes(bytes, false, plain.Put());
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMDocument2> merged;
    std::string baseText, result;
    // Gives E_PENDING when there is no parent, so base is not null in the lines after it.
    hr = Merge(scope, plain.Get(), merged, &baseText, &result);
    if (FAILED(hr))
        return hr;
    // Taken after the merge: writing the parent out may have declared what
    // an edit of it left undeclared.
    memo.baseVersion = DocumentVersion(base);
    memo.deltaVersion = DocumentVersion(delta.Get());
    memo.resultVersion = DocumentVersion(merged.Get());
    // Holding a reference keeps the address in use, so another DOM cannot later appear at it and
    // pass the pointer test.
    memo.base.Assign(base);
    memo.baseText = std::move(baseText);
    memo.delta = bytes;
    memo.deltaDom = std::move(delta);
    memo.result = std::move(result);
    // The memo and the effective slot share this DOM; a reader's edit is noticed through
    // resultVersion.
    memo.resultDom = merged;
    // Merge leaves a text empty when its stream cannot show the bytes, and without both texts and
    // a parent version a later call could not prove its inputs equal. Such a merge is still used,
    // but not repeated from the memo.
    memo.valid = memo.baseVersion != 0 && !memo.baseText.empty() && !memo.result.empty();
    *EffectiveSlot(scope) = std::move(merged);
    return S_OK;
}

HRESULT PartTickets::UpdateFromStreams(std::int32_t scope, IPartPrintTicket* ticket)
{
    if (scope < TicketScopePage || scope > TicketScopeJob)
        return E_INVALIDARG;
    // There are no whole bytes to compare next time, so the memo of this scope is given up and the
    // next update merges in full.
    memo_[scope] = MergeMemo{};
    ComPtr<IXMLDOMDocument2> delta;
    HRESULT hr = LoadTicketFromPart(ticket, delta.Put());
    if (FAILED(hr)) {
        // No parser text is at hand on this path, so the refusal carries the general sentence.
        if (hr == E_FAIL)
            refusal_ = LoadRefusal(Bstr());
        return hr;
    }
    *DeltaSlot(scope) = std::move(delta);

    ComPtr<IXMLDOMDocument2> plain;
    hr = LoadTicketFromPart(ticket, plain.Put(), false);
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMDocument2> merged;
    hr = Merge(scope, plain.Get(), merged, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    *EffectiveSlot(scope) = std::move(merged);
    return S_OK;
}

// The parent is one scope wider, and the default ticket stands above the job. The slot is read as
// it is: an empty one is not filled from further up, so Merge answers E_PENDING.
IXMLDOMDocument2* PartTickets::BaseOf(std::int32_t scope) const noexcept
{
    switch (scope) {
    case TicketScopePage:
        return effectiveDocument_.Get();
    case TicketScopeDocument:
        return effectiveJob_.Get();
    case TicketScopeJob:
        return defaultTicket_.Get();
    default:
        return nullptr;
    }
}

HRESULT PartTickets::Merge(std::int32_t scope, IXMLDOMDocument2* delta, ComPtr<IXMLDOMDocument2>& merged,
                           std::string* baseText, std::string* resultBytes)
{
    IXMLDOMDocument2* base = BaseOf(scope);
    if (!base)
        return E_PENDING;

    ComPtr<IStream> result, baseStream, deltaStream;
    // TRUE lets the stream free its memory on its last release. Each later step runs only if the
    // one before it succeeded, so the first failure is the one returned.
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, result.Put());
    if (SUCCEEDED(hr))
        hr = QueryInterfaceAs(base, baseStream.Put());
    if (SUCCEEDED(hr))
        hr = QueryInterfaceAs(delta, deltaStream.Put());
    if (FAILED(hr))
        return hr;
    Bstr errorText;
    hr = MergeAndValidate(baseStream.Get(), deltaStream.Get(), scope, result.Get(), errorText.Put());
    if (FAILED(hr)) {
        // Only a failure that comes with text counts as a refusal of the ticket; without text
        // refusal_ stays empty and UpdateTicket reports nothing.
        if (!errorText.Empty())
            refusal_ = LoadRefusal(errorText);
        return hr;
    }
    std::string_view bytes;
    // Read after the merge, while baseStream is still open, and copied because the view does not
    // outlive the stream.
    if (baseText && BytesOf(baseStream.Get(), bytes))
        baseText->assign(bytes);
    if (resultBytes && BytesOf(result.Get(), bytes))
        resultBytes->assign(bytes);
    return LoadDomFromStream(result.Get(), merged.Put());
}

HRESULT PartTickets::EnsureEffective(std::int32_t scope)
{
    if (!defaultTicket_)
        return E_PENDING;
    // A scope without a ticket of its own holds its parent's document, not a
    // copy: most jobs have no page tickets, and a copy per page is a
    // serialise and a parse of the whole ticket. Readers only add namespace
    // declarations, which change no setting of the parent either.
    if (scope <= TicketScopeJob && !effectiveJob_)
        effectiveJob_ = defaultTicket_;
    // Filled from the widest scope down, since each slot takes the one filled just before. With
    // only a default ticket, a request for page scope leaves all three slots on that same DOM. A
    // scope above 2 fills nothing and still returns S_OK.
    if (scope <= TicketScopeDocument && !effectiveDocument_)
        effectiveDocument_ = effectiveJob_;
    if (scope == TicketScopePage && !effectivePage_)
        effectivePage_ = effectiveDocument_;
    return S_OK;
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
    // EnsureEffective has filled the slot of every known scope, so this catches the scopes for
    // which EffectiveSlot gives null.
    if (!slot || !*slot)
        return E_FAIL;
    *ticket = slot->Get();
    return S_OK;
}

HRESULT PartTickets::NoteWatermarkRequest(LPCWSTR keyword, std::int32_t scope, int* requested)
{
    // Leaves before the flag is written, so *requested keeps the value the caller gave it.
    if (!keyword || !*keyword)
        return S_OK;
    HRESULT result = S_OK;
    if (scope < TicketScopePage || scope > TicketScopeJob) {
        result = E_INVALIDARG;
    } else {
        const std::uint32_t level = static_cast<std::uint32_t>(scope) + 1;
        IXMLDOMDocument2* delta = DeltaTicket(scope);
        // The level only rises: once a job delta has set 3, a page delta (level 1) is not even
        // read. A scope without a delta is passed over and is no error.
        if (level >= watermarkLevel_ && delta) {
            HRESULT hr = ComBoundary([&] {
                TicketDocument ticket(delta, u"PrintTicket");
                Bstr option;
                // A failed lookup means that this delta does not select the feature; the level
                // stays and the call goes on.
                if (SUCCEEDED(ticket.GetFeatureOption(keyword, option.Put())))
                    watermarkLevel_ = level;
                return S_OK;
            });
            // A delta that cannot be read as a ticket ends the call here.
            if (FAILED(hr))
                return hr;
        }
    }
    // Tells whether any delta so far has named the feature, not just the one of this scope.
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
        // The type is tested before punkVal is used, as the union holds an interface pointer only
        // for VT_UNKNOWN, and that pointer may still be null.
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
        // A printer name that is not a string becomes null, which InitDefaultTicket answers with
        // E_INVALIDARG before it touches any ticket.
        LPCWSTR printer = printerItem->vt == VT_BSTR ? printerItem->bstrVal : nullptr;
        return tickets.InitDefaultTicket(stream.Get(), printer);
    });
}
