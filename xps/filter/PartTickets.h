// The print tickets of a running job: the user's default ticket, the
// effective ticket of the current job, document and page (the parent's
// effective ticket with the part's delta merged in at the part's scope), the
// last delta seen at each scope, and how far up the watermark feature has
// been named by a delta.
//
// Tickets are DOM documents owned here. Parts are borrowed for the call.
// Every operation returns an HRESULT and lets no exception out.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <string>

// The print-ticket scopes, as the merge takes them.
enum TicketScope : std::int32_t {
    TicketScopePage = 0,
    TicketScopeDocument = 1,
    TicketScopeJob = 2,
};

class PartTickets {
public:
    PartTickets() noexcept = default;
    virtual ~PartTickets();
    PartTickets(const PartTickets&) = delete;
    PartTickets& operator=(const PartTickets&) = delete;

    // Loads the default ticket from stream (read from its start) and drops
    // the effective tickets. E_POINTER for a null stream, E_INVALIDARG for
    // an empty printer name (otherwise unused).
    HRESULT InitDefaultTicket(IPrintReadStream* stream, LPCWSTR printerName);

    // The part's own ticket becomes the delta of its scope (job, document,
    // page) and is merged into the parent's effective ticket. A part without
    // a ticket makes its scope and every narrower one share the parent's
    // effective ticket (the same document, made when first asked for).
    // E_PENDING when the part has a ticket but the parent scope has no
    // effective ticket; load and merge failures are returned, and a ticket
    // refused for what it holds (it does not load, it breaks a merge rule)
    // is named with the reason through ReportPartRefusal.
    HRESULT UpdateJobTicket(IFixedDocumentSequence* sequence);
    HRESULT UpdateDocumentTicket(IFixedDocument* document);
    HRESULT UpdatePageTicket(IFixedPage* page);

    // The effective ticket of scope, built from the parents if missing.
    // *ticket is borrowed (no reference added) and stays valid until the
    // next update. E_PENDING without a default ticket, E_FAIL for a scope
    // other than 0, 1, 2.
    HRESULT GetEffectiveTicket(std::int32_t scope, IXMLDOMDocument2** ticket);
    // Fills the missing effective tickets down to scope with their parents'
    // documents (shared, not copied). E_PENDING without a default ticket.
    HRESULT EnsureEffective(std::int32_t scope);

    // Raises the watermark level to scope + 1 when the delta of scope
    // selects an option of the feature keyword (a bare Devmode name such as
    // "PageQXdmWatermark"). *requested (optional) receives 1 once any delta
    // has named it. An empty keyword returns S_OK at once; a scope other
    // than 0, 1, 2 gives E_INVALIDARG (the flag is still written).
    HRESULT NoteWatermarkRequest(LPCWSTR keyword, std::int32_t scope, int* requested);

    // 0 = not named yet; 1, 2, 3 = named at page, document, job scope.
    std::uint32_t WatermarkLevel() const noexcept { return watermarkLevel_; }
    // Borrowed; null when none.
    IXMLDOMDocument2* DefaultTicket() const noexcept { return defaultTicket_.Get(); }
    IXMLDOMDocument2* DeltaTicket(std::int32_t scope) const noexcept;

private:
    HRESULT UpdateTicket(std::int32_t scope, IPartPrintTicket* ticket, HRESULT getTicketResult);
    HRESULT UpdateTicketOf(std::int32_t scope, IPartPrintTicket* ticket, HRESULT getTicketResult);
    HRESULT UpdateFromBytes(std::int32_t scope, const std::string& bytes);
    HRESULT UpdateFromStreams(std::int32_t scope, IPartPrintTicket* ticket);
    // Merges delta (white space dropped) into the parent's effective
    // ticket; the texts of the parent and of the result go to the outs
    // that are given, when their streams can show them.
    HRESULT Merge(std::int32_t scope, IXMLDOMDocument2* delta, ComPtr<IXMLDOMDocument2>& merged, std::string* baseText,
                  std::string* resultBytes);
    // The effective ticket a delta of scope merges into; null when none.
    IXMLDOMDocument2* BaseOf(std::int32_t scope) const noexcept;
    ComPtr<IXMLDOMDocument2>* EffectiveSlot(std::int32_t scope) noexcept;
    ComPtr<IXMLDOMDocument2>* DeltaSlot(std::int32_t scope) noexcept;

    // Released in reverse order by the destructor.
    ComPtr<IXMLDOMDocument2> defaultTicket_;
    ComPtr<IXMLDOMDocument2> effectiveJob_;
    ComPtr<IXMLDOMDocument2> effectiveDocument_;
    ComPtr<IXMLDOMDocument2> effectivePage_;
    ComPtr<IXMLDOMDocument2> jobDelta_;
    ComPtr<IXMLDOMDocument2> documentDelta_;
    ComPtr<IXMLDOMDocument2> pageDelta_;
    std::uint32_t watermarkLevel_ = 0;
    // Why the ticket being read was refused, while UpdateTicket runs.
    Bstr refusal_;

    // The last successful merge of each scope: pages of a job mostly carry
    // the same ticket bytes over the same parent, and the merge gives the
    // same result for the same inputs. The parent is known by object and
    // DocumentVersion, so an edit of it is a new input, and another object
    // by its text; the DOMs made from the delta and the result are handed
    // out again only while unchanged (the watermark side adds declarations
    // to the tickets it reads).
    struct MergeMemo {
        bool valid = false;
        ComPtr<IXMLDOMDocument2> base;
        std::uint64_t baseVersion = 0;
        std::string baseText;
        std::string delta;
        ComPtr<IXMLDOMDocument2> deltaDom;
        std::uint64_t deltaVersion = 0;
        std::string result;
        ComPtr<IXMLDOMDocument2> resultDom;
        std::uint64_t resultVersion = 0;
    };
    MergeMemo memo_[3];
};

// The default-ticket step of the filter base, before the part loop: reads
// "PerUserPrintTicket" (an object answering IPrintReadStreamFactory) and
// "PrinterName" from the property bag and hands them to InitDefaultTicket.
// E_PENDING without a bag; E_NOINTERFACE when the first item holds no such
// object; every other failure is returned.
HRESULT ReadDefaultTicket(IPrintPipelinePropertyBag* propertyBag, PartTickets& tickets);

// A new DOM loaded from stream, read from its start. E_FAIL when the load
// reports no success.
HRESULT LoadDomFromStream(IStream* stream, IXMLDOMDocument2** document);
// A new DOM with the serialised content of document.
HRESULT CloneTicket(IXMLDOMDocument2* document, IXMLDOMDocument2** copy);
