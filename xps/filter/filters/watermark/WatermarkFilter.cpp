/*
 * Decides page by page whether a watermark is due, gets a composer for it and has the page's
 * markup rewritten, either at once or on a work queue, before the page is sent on. The sequence
 * handler runs first and leaves the resolution index, the document handler sets the first-page
 * flag, and the page handler uses both. Each handler merges its part's ticket before it looks for
 * the watermark feature. Until the parse begins, most failures turn into an unmarked page; after
 * that they are returned.
 */
#include "xps/filter/filters/watermark/WatermarkFilter.h"

#include "platform/fonts/Gdiplus.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ErrorReport.h"
#include "xps/filter/filters/watermark/PageHead.h"
#include "xps/filter/filters/watermark/PageRewriter.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <memory>

GdiplusSession::GdiplusSession() noexcept
{
    GdiplusStartupInput input; // version 1, no debug callback, nothing suppressed
    ULONG_PTR token = 0;
    // The output argument may be null because the default input leaves GDI+'s background thread
    // on.
    if (GdiplusStartup(&token, &input, nullptr) == Ok)
        token_ = token;
}

GdiplusSession::~GdiplusSession()
{
    GdiplusShutdown(token_);
    token_ = 0;
}

bool IsPassingFailure(HRESULT hr) noexcept
{
    return hr == E_NOTIMPL || hr == E_POINTER || hr == E_UNEXPECTED || hr == E_HANDLE || hr == E_OUTOFMEMORY;
}

HRESULT SoftenFailure(HRESULT hr) noexcept
{
    // S_FALSE is still a success code, so callers go on and send the page. E_FAIL becomes S_FALSE,
    // for example, while E_OUTOFMEMORY comes back as it is.
    if (FAILED(hr) && !IsPassingFailure(hr))
        return S_FALSE;
    return hr;
}

HRESULT WatermarkPartHandlers::HandleFixedDocumentSequence(PartTickets& tickets, IXpsDocumentConsumer* consumer,
                                                           IFixedDocumentSequence* sequence) noexcept
{
    if (!sequence)
        return E_POINTER;
    // The handler is noexcept, so an exception that got past this boundary would end the process.
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = tickets.UpdateJobTicket(sequence);
        if (FAILED(hr))
            return hr;
        // The null says that the answer is not needed here; only the page handler asks whether a
        // watermark is requested.
        hr = tickets.NoteWatermarkRequest(kWatermarkFeature, TicketScopeJob, nullptr);
        if (FAILED(hr))
            return hr;
        IXMLDOMDocument2* jobTicket = nullptr;
        hr = tickets.GetEffectiveTicket(TicketScopeJob, &jobTicket);
        if (FAILED(hr))
            return hr;
        {
            TicketDocument ticket(jobTicket, u"PrintTicket");
            hr = ReadFilterResolution(ticket, &resolutionIndex);
            // The resolution only refines the geometry: a ticket without it
            // keeps the default, but the five passing failures stop the job.
            if (FAILED(hr) && IsPassingFailure(hr))
                return hr;
        }
        if (!consumer)
            return E_POINTER;
        return consumer->SendFixedDocumentSequence(sequence);
    });
}

HRESULT WatermarkPartHandlers::HandleFixedDocument(PartTickets& tickets, IXpsDocumentConsumer* consumer,
                                                   IFixedDocument* document) noexcept
{
    if (!document)
        return E_POINTER;
    HRESULT hr = tickets.UpdateDocumentTicket(document);
    if (FAILED(hr))
        return hr;
    hr = tickets.NoteWatermarkRequest(kWatermarkFeature, TicketScopeDocument, nullptr);
    if (FAILED(hr))
        return hr;
    // Set before the document is sent, so the flag already stands when the first page arrives. A
    // ticket failure above leaves it as it was.
    firstPagePending = 1;
    if (!consumer)
        return E_POINTER;
    return consumer->SendFixedDocument(document);
}

// S_OK means either that the page is not due or that its work is done; a deferred rewrite shows
// only in *rewriteLater. Nothing before RewritePage sets *parsingAttempted, so the caller may
// soften any failure up to there.
HRESULT WatermarkPartHandlers::WatermarkPage(PartTickets& tickets, ResourceRegistry& registry,
                                             IXpsDocumentConsumer* consumer, IFixedPage* page,
                                             bool* parsingAttempted, WatermarkComposer** rewriteLater)
{
    HRESULT hr = tickets.UpdatePageTicket(page);
    if (FAILED(hr))
        return hr;
    int requested = 0;
    hr = tickets.NoteWatermarkRequest(kWatermarkFeature, TicketScopePage, &requested);
    if (FAILED(hr))
        return hr;
    // Leaves before the effective ticket is fetched, so pages without a request cost little.
    if (requested == 0)
        return S_OK;

    IXMLDOMDocument2* pageTicket = nullptr;
    // Whatever code these calls give, the result is E_FAIL, which is not a passing failure, so the
    // page goes on unmarked.
    if (FAILED(tickets.EnsureEffective(TicketScopePage)) ||
        FAILED(tickets.GetEffectiveTicket(TicketScopePage, &pageTicket)) || !pageTicket)
        return E_FAIL;

    WatermarkParameters parameters;
    hr = parameterCache.Get(&resolutionIndex, pageTicket, &parameters);
    if (FAILED(hr))
        return hr;
    // This code is not a passing failure either: HandleFixedPage softens it, clears the refusal
    // and sends the page unchanged.
    if (parameters.settings.enabled != 1)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    const int firstPageOnly = parameters.settings.firstPageOnly;
    // With 0 every page is due, with 1 only the page that finds the flag set, and with another
    // value none. In a three-page document the flag reads 1, 0, 0, so option 1 marks page one
    // alone.
    const bool due = firstPageOnly == 0 || (firstPageOnly == 1 && firstPagePending == 1);
    if (!due)
        return S_OK;

    // The page's own size decides the box the watermark is laid out on,
    // so it is known before the dictionary part is made.
    PageHead head;
    hr = head.Read(page);
    if (FAILED(hr))
        return hr;
    if (head.HasSize()) {
        parameters.pageWidth = head.Width();
        parameters.pageHeight = head.Height();
    }

    // The comparison comes after the page size is filled in, so it sees the size of this page and
    // not the cached one.
    if (!composer || !SameComposition(composer->Parameters(), parameters)) {
        // Dropped before the new one is made: if creation fails, no outdated composer stays behind
        // and the next page tries again.
        composer.reset();
        WatermarkComposer* made = nullptr;
        hr = CreateWatermarkComposer(parameters, &made);
        // Takes ownership before the result is checked, so an object handed out along with a
        // failure is freed too.
        std::unique_ptr<WatermarkComposer> fresh(made);
        if (FAILED(hr))
            return hr;
        if (!fresh)
            return E_FAIL;
        composer = std::move(fresh);
    }

    // A watermark wholly off the page would draw nothing: the page goes on
    // as it is, and is not counted as watermarked.
    bool meets = false;
    hr = composer->MeetsPage(&meets);
    if (FAILED(hr))
        return hr;
    if (!meets)
        return S_OK;

    // A reused composer still holds the last page's dialect, so it is set for each page, and
    // before the resource parts are made.
    composer->SetDialect(head.Dialect());
    hr = composer->PrepareResources(consumer, page, &registry);
    if (FAILED(hr))
        return hr;
    if (rewriteLater) {
        *rewriteLater = composer.get();
        // The head is local to this call, so its markup moves to the member that SubmitRewrite
        // reads. The reset keeps an earlier page's stream from being used when this head has none.
        headMarkup.Reset();
        if (head.Markup())
            headMarkup.Assign(head.Markup());
        return S_OK;
    }
    return RewritePage(page, composer.get(), parsingAttempted, head.Markup());
}

HRESULT WatermarkPartHandlers::SubmitRewrite(IFixedPage* page, WatermarkComposer* with)
{
    struct State {
        PageRewriteStreams streams;
        Bstr element;
        bool background = false;
        HRESULT early = S_OK; // a failure met here, reported by the work in its turn
        bool attempted = false;
    };
    // Shared by the work and the finish, which both may run after this function has returned.
    auto state = std::make_shared<State>();
    // The composer's element is built here, on the loop's thread; a failure
    // is the parse's, as in the rewrite on this thread.
    state->background = with->Parameters().settings.layer == LayerBackground;
    HRESULT hr = with->PageElementXml(state->element);
    if (FAILED(hr)) {
        state->early = hr;
        state->attempted = true;
    } else {
        // A failure to open leaves attempted false, so the finish can still soften it and send the
        // page unmarked.
        state->early = OpenPageRewrite(page, headMarkup.Get(), &state->streams);
    }
    headMarkup.Reset();
    // The finish may outlast the caller's use of the page, so it captures a pointer of its own.
    ComPtr<IFixedPage> keep;
    keep.Assign(page);
    // Copied to a local so that the finish captures the pointer itself and does not read a member
    // that is set anew for each page.
    IXpsDocumentConsumer* consumer = directConsumer;
    return pageWork->Submit(
        [state]() -> HRESULT {
            if (FAILED(state->early))
                return state->early;
            // The worker gets only the streams and the finished element text, never the composer,
            // which the next page may replace meanwhile.
            return RunPageRewrite(state->streams, state->element, state->background, &state->attempted);
        },
        [state, keep, consumer](HRESULT result) -> HRESULT {
            // The same rule as in HandleFixedPage, applied here because the outcome is known only
            // once the work has run.
            if (!state->attempted)
                result = SoftenFailure(result);
            if (FAILED(result))
                return result;
            if (!consumer)
                return E_POINTER;
            return consumer->SendFixedPage(keep.Get());
        });
}

HRESULT WatermarkPartHandlers::HandleFixedPage(PartTickets& tickets, ResourceRegistry& registry,
                                               IXpsDocumentConsumer* consumer, IFixedPage* page) noexcept
{
    bool parsingAttempted = false;
    // A null page keeps this value. As a passing failure it is not softened, so it is returned and
    // nothing is sent.
    HRESULT hr = E_POINTER;
    // A queue with a single thread gains nothing, so the rewrite then runs in this call.
    const bool onWorkers = pageWork && pageWork->Threads() > 1 && directConsumer;
    WatermarkComposer* rewriteLater = nullptr;
    if (page)
        hr = ComBoundary([&] {
            return WatermarkPage(tickets, registry, consumer, page, &parsingAttempted,
                                 onWorkers ? &rewriteLater : nullptr);
        });
    // Cleared after WatermarkPage has read it, and also when that failed, so a first page that
    // stayed unmarked does not pass its turn to the second.
    firstPagePending = 0;
    // Returns without sending: the finish given to the queue does that.
    if (SUCCEEDED(hr) && rewriteLater)
        return ComBoundary([&] { return SubmitRewrite(page, rewriteLater); });
    if (!parsingAttempted) {
        const HRESULT softened = SoftenFailure(hr);
        // The page goes on unchanged: what refused its ticket ends nothing.
        if (FAILED(hr) && SUCCEEDED(softened))
            ClearPartRefusal();
        hr = softened;
    }
    if (FAILED(hr))
        return hr;
    if (!consumer)
        return E_POINTER;
    return consumer->SendFixedPage(page);
}

WatermarkFilter::WatermarkFilter() = default;

WatermarkFilter::~WatermarkFilter() = default;

HRESULT WatermarkFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence)
{
    return handlers_.HandleFixedDocumentSequence(Tickets(), Consumer(), sequence);
}

HRESULT WatermarkFilter::ProcessFixedDocument(IFixedDocument* document)
{
    return handlers_.HandleFixedDocument(Tickets(), Consumer(), document);
}

HRESULT WatermarkFilter::ProcessFixedPage(IFixedPage* page)
{
    // Both pointers are borrowed for one call, so they are renewed before the handler reads them.
    handlers_.pageWork = PageWork();
    handlers_.directConsumer = DirectConsumer();
    return handlers_.HandleFixedPage(Tickets(), Resources(), Consumer(), page);
}
