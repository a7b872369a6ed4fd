/*
 * Decides page by page whether a watermark is due, and either sends the page on unchanged or has
 * its markup rewritten first. The sequence and document handlers prepare what the page handler
 * relies on: the tickets, the filter resolution, the first-page mark and the page counters.
 * WatermarkPage then goes from ticket to parameters, expanded text, page size, composer and
 * resources, and ends in a rewrite on this thread or a composer handed back for SubmitRewrite.
 * With worker threads, later pages are read ahead and matched to their handler through a queue in
 * page order. The composer and the job's field values are kept from page to page.
 */
#include "xps/filter/filters/watermark/WatermarkFilter.h"

#include "platform/com/Apartment.h"
#include "platform/com/Utf.h"
#include "platform/com/Variant.h"
#include "platform/fonts/Gdiplus.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ErrorReport.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/filters/watermark/PageHead.h"
#include "xps/filter/filters/watermark/PageRewriter.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

// A page read ahead: its look's result once done.
struct WatermarkPartHandlers::PageAhead {
    // Guards done and result. The worker fills head before it sets done under this lock, so a
    // handler that has seen done may go on using head after unlocking.
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    HRESULT result = S_OK;
    PageHead head;
};

GdiplusSession::GdiplusSession() noexcept
{
    GdiplusStartupInput input; // version 1, no debug callback, nothing suppressed
    ULONG_PTR token = 0;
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
    // S_FALSE counts as a success, so callers that test FAILED go on and send the page.
    // ERROR_NOT_FOUND as an HRESULT becomes S_FALSE, for example, while E_POINTER comes back as
    // E_POINTER.
    if (FAILED(hr) && !IsPassingFailure(hr))
        return S_FALSE;
    return hr;
}

namespace {

const HRESULT kNotFoundResult = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The job's field values from the property bag; what it lacks stays empty
// (the time: the clock's).
JobFieldValues ReadJobFieldValues(IPrintPipelinePropertyBag* bag)
{
    JobFieldValues values;
    // A property that is missing, of another type or a null string leaves *out as it was, so the
    // field stays empty.
    auto text = [&](const char16_t* name, std::u16string* out) {
        Variant v;
        if (bag && SUCCEEDED(bag->GetProperty(name, v.Put())) && v->vt == VT_BSTR && v->bstrVal)
            *out = CleanFieldValue(std::u16string_view(v->bstrVal, SysStringLen(v->bstrVal)));
    };
    text(u"UserName", &values.user);
    text(u"JobName", &values.title);
    Variant id;
    if (bag && SUCCEEDED(bag->GetProperty(u"JobIdentifier", id.Put())) && id->vt == VT_UI4)
        values.job = Utf8ToUtf16(std::to_string(id->ulVal));
    std::u16string stamp;
    text(u"JobTime", &stamp);
    if (!SplitFieldTime(stamp, &values))
        SetFieldTimeNow(&values);
    return values;
}

// The PageContent entries of a fixed document's page list.
HRESULT CountDocumentPages(IFixedDocument* document, std::uint64_t* count)
{
    *count = 0;
    if (!document)
        return E_POINTER;
    ComPtr<IPrintReadStream> stream;
    HRESULT hr = document->GetStream(stream.Put());
    if (FAILED(hr))
        return hr;
    if (!stream)
        return E_POINTER;
    ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(stream.Get()));
    ComPtr<IXMLDOMDocument2> dom;
    hr = LoadTicketDom(adapter.Get(), false, dom.Put());
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMElement> root;
    hr = dom->get_documentElement(root.Put());
    if (FAILED(hr) || !root)
        return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IXMLDOMNode> child;
    hr = root->get_firstChild(child.Put());
    // Counts direct children of the root by base name, so a namespace prefix on PageContent makes
    // no difference. The loop ends when there is no next sibling, which leaves child null.
    while (SUCCEEDED(hr) && child) {
        Bstr name;
        if (SUCCEEDED(child->get_baseName(name.Put())) && name.View() == u"PageContent")
            ++*count;
        ComPtr<IXMLDOMNode> next;
        hr = child->get_nextSibling(next.Put());
        child = std::move(next);
    }
    // MSXML answers S_FALSE when there is no further node; that is the normal end of the list and
    // is turned into S_OK.
    return SUCCEEDED(hr) ? S_OK : hr;
}

} // namespace

HRESULT WatermarkPartHandlers::ApplyFields(WatermarkParameters* parameters)
{
    // Works on the caller's parameters for this page. There are three ways out: text without
    // fields stays as it is, text that changes per page is passed on unexpanded with the job's
    // values, and other text is replaced by its expansion.
    WatermarkSettings& s = parameters->settings;
    if (s.fields != 1)
        return S_OK;
    const FieldUse use = ScanFields(s.text.View());
    if (!use.any)
        return S_OK;
    if (!jobFieldsRead_) {
        jobFields_ = ReadJobFieldValues(propertyBag);
        jobFieldsRead_ = true;
    }
    // The flag is set before the read, so a page list that failed once is not parsed again for the
    // later pages of the same document.
    if (use.pages && !documentPagesRead) {
        documentPagesRead = true;
        // A page list that cannot be read leaves {pages} empty.
        std::uint64_t count = 0;
        if (SUCCEEDED(CountDocumentPages(document.Get(), &count)))
            pageNumbers.pages = count;
    }
    if (use.perPage) {
        parameters->perPageFields = true;
        parameters->fieldValues = jobFields_;
        return S_OK;
    }
    const std::u16string text = ExpandFields(s.text.View(), jobFields_, pageNumbers);
    // A text that expands to nothing has nothing to draw. This failure is not one of the passing
    // five, so HandleFixedPage softens it and the page goes on unmarked.
    if (text.empty())
        return kNotFoundResult;
    s.text = Bstr(std::u16string_view(text));
    return S_OK;
}

HRESULT WatermarkPartHandlers::HandleFixedDocumentSequence(PartTickets& tickets, IXpsDocumentConsumer* consumer,
                                                           IFixedDocumentSequence* sequence) noexcept
{
    if (!sequence)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = tickets.UpdateJobTicket(sequence);
        if (FAILED(hr))
            return hr;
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
        // Checked last, so the ticket and the resolution are already recorded when a null consumer
        // is reported.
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
    // The counters restart with the document, but jobPage runs on. After a first document of three
    // pages, the first page of the next one has page 1 and jobPage 4.
    firstPagePending = 1;
    pageNumbers.page = 0;
    pageNumbers.pages = 0;
    documentPagesRead = false;
    // Kept for ApplyFields, which may have to read this document's page list while a later page is
    // handled.
    this->document.Assign(document);
    if (!consumer)
        return E_POINTER;
    return consumer->SendFixedDocument(document);
}

HRESULT WatermarkPartHandlers::WatermarkPage(PartTickets& tickets, ResourceRegistry& registry,
                                             IXpsDocumentConsumer* consumer, IFixedPage* page, bool* parsingAttempted,
                                             WatermarkComposer** rewriteLater)
{
    // S_OK with *parsingAttempted false and no composer in *rewriteLater means that no watermark
    // is due and the page is to be sent as it is. The ticket is updated before any early return,
    // so the ticket state follows the pages that get no watermark too.
    HRESULT hr = tickets.UpdatePageTicket(page);
    if (FAILED(hr))
        return hr;
    int requested = 0;
    hr = tickets.NoteWatermarkRequest(kWatermarkFeature, TicketScopePage, &requested);
    if (FAILED(hr))
        return hr;
    if (requested == 0)
        return S_OK;

    IXMLDOMDocument2* pageTicket = nullptr;
    if (FAILED(tickets.EnsureEffective(TicketScopePage)) ||
        FAILED(tickets.GetEffectiveTicket(TicketScopePage, &pageTicket)) || !pageTicket)
        return E_FAIL;

    WatermarkParameters parameters;
    hr = parameterCache.Get(&resolutionIndex, pageTicket, &parameters);
    if (FAILED(hr))
        return hr;
    if (parameters.settings.enabled != 1)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    const int firstPageOnly = parameters.settings.firstPageOnly;
    // With firstPageOnly 1, the document's first page finds firstPagePending 1 and is due; the
    // second finds 0 and is not. A value other than 0 or 1 makes no page due.
    const bool due = firstPageOnly == 0 || (firstPageOnly == 1 && firstPagePending == 1);
    if (!due)
        return S_OK;
    // Comes after the due check, so a page that gets no watermark does not cause the document's
    // page list to be read.
    hr = ApplyFields(&parameters);
    if (FAILED(hr))
        return hr;

    // The page's own size decides the box the watermark is laid out on,
    // so it is known before the dictionary part is made.
    PageHead own;
    PageHead* found = &own;
    if (aheadOfPage_) {
        PageAhead& ahead = *aheadOfPage_;
        std::unique_lock<std::mutex> lock(ahead.mutex);
        // Blocks until the worker has published its look at the page. aheadOfPage_ keeps the
        // result alive for the rest of this call, which goes on using head through found.
        ahead.ready.wait(lock, [&] { return ahead.done; });
        found = &ahead.head;
        hr = ahead.result;
    } else {
        hr = own.Read(page);
    }
    if (FAILED(hr))
        return hr;
    PageHead& head = *found;
    if (head.HasSize()) {
        parameters.pageWidth = head.Width();
        parameters.pageHeight = head.Height();
    }

    if (!composer || !SameComposition(composer->Parameters(), parameters)) {
        // The old composer goes before the new one is made. If that fails, none is left and the
        // next page due for a watermark starts afresh.
        composer.reset();
        WatermarkComposer* made = nullptr;
        hr = CreateWatermarkComposer(parameters, &made);
        // Takes ownership before hr is tested, so an object handed out along with a failure is
        // still deleted.
        std::unique_ptr<WatermarkComposer> fresh(made);
        if (FAILED(hr))
            return hr;
        if (!fresh)
            return E_FAIL;
        composer = std::move(fresh);
    }
    // Set for a reused composer as well: its parameters can be the same while the page numbers
    // have moved on.
    hr = composer->SetPageFields(pageNumbers);
    if (FAILED(hr))
        return hr;

    // A watermark wholly off the page would draw nothing: the page goes on
    // as it is, and is not counted as watermarked.
    bool meets = false;
    hr = composer->MeetsPage(&meets);
    if (FAILED(hr))
        return hr;
    if (!meets)
        return S_OK;

    composer->SetDialect(head.Dialect());
    // A dictionary part per page is made without waiting for the pages in
    // flight: a new part reaches the output with the first page sent that
    // uses it, so when it is made does not change the output.
    IXpsDocumentConsumer* maker =
        rewriteLater && directConsumer && composer->Parameters().perPageFields ? directConsumer : consumer;
    hr = composer->PrepareResources(maker, page, &registry);
    if (FAILED(hr))
        return hr;
    if (rewriteLater) {
        *rewriteLater = composer.get();
        // Cleared first, because a head without markup must not leave an earlier page's stream
        // here. SubmitRewrite then passes null and the page's own stream is read.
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
    // Shared by the work and the finish, which both outlive this call; the work leaves in
    // attempted what the finish needs to judge the result.
    auto state = std::make_shared<State>();
    // The composer's element is built here, on the loop's thread; a failure
    // is the parse's, as in the rewrite on this thread.
    state->background = with->Parameters().settings.layer == LayerBackground;
    HRESULT hr = with->PageElementXml(state->element);
    if (FAILED(hr)) {
        state->early = hr;
        // Marks the failure as one of the parse, so the finish does not soften it and the page is
        // not sent. A failure of OpenPageRewrite below leaves attempted false and can still end in
        // the unchanged page being sent.
        state->attempted = true;
    } else {
        state->early = OpenPageRewrite(page, headMarkup.Get(), &state->streams);
    }
    headMarkup.Reset();
    ComPtr<IFixedPage> keep;
    keep.Assign(page);
    IXpsDocumentConsumer* consumer = directConsumer;
    return pageWork->Submit(
        [state]() -> HRESULT {
            if (FAILED(state->early))
                return state->early;
            return RunPageRewrite(state->streams, state->element, state->background, &state->attempted);
        },
        [state, keep, consumer](HRESULT result) -> HRESULT {
            if (!state->attempted)
                result = SoftenFailure(result);
            if (FAILED(result))
                return result;
            if (!consumer)
                return E_POINTER;
            return consumer->SendFixedPage(keep.Get());
        });
}

void WatermarkPartHandlers::ReadPageAhead(IFixedPage* page) noexcept
{
    // With fewer than two threads nothing is queued, and the page's handler reads the page itself.
    if (!page || !pageWork || pageWork->Threads() < 2 || pageWork->Cancelled())
        return;
    ComBoundary([&]() -> HRESULT {
        ComPtr<IPrintReadStream> stream;
        if (FAILED(page->GetStream(stream.Put())) || !stream)
            return S_OK; // the handler meets the failure in its turn
        auto ahead = std::make_shared<PageAhead>();
        ComPtr<IFixedPage> keep;
        keep.Assign(page);
        // Appended in the order the pages are announced, since HandleFixedPage compares its page
        // with the front entry alone.
        pagesAhead.emplace_back(keep, ahead);
        const HRESULT hr = pageWork->Submit(
            [ahead, stream]() -> HRESULT {
                // The read runs outside the lock. Its failure is stored for the page's handler,
                // while the work itself returns S_OK so that the queue does not take it for a
                // failure of its own.
                const HRESULT read = ahead->head.ReadAhead(stream.Get());
                {
                    std::lock_guard<std::mutex> lock(ahead->mutex);
                    ahead->result = read;
                    ahead->done = true;
                }
                ahead->ready.notify_all();
                return S_OK;
            },
            [](HRESULT) { return S_OK; });
        // A failed queue runs nothing more: the page is read in its turn,
        // where the failure stops the job.
        if (FAILED(hr) || pageWork->Cancelled())
            pagesAhead.pop_back();
        return S_OK;
    });
}

HRESULT WatermarkPartHandlers::HandleFixedPage(PartTickets& tickets, ResourceRegistry& registry,
                                               IXpsDocumentConsumer* consumer, IFixedPage* page) noexcept
{
    bool parsingAttempted = false;
    // Stands for a null page, which skips the work below; E_POINTER is not softened, so it reaches
    // the caller.
    HRESULT hr = E_POINTER;
    const bool onWorkers = pageWork && pageWork->Threads() > 1 && directConsumer;
    WatermarkComposer* rewriteLater = nullptr;
    // Every page counts, watermarked or not.
    ++pageNumbers.page;
    ++pageNumbers.jobPage;
    aheadOfPage_.reset();
    if (page && !pagesAhead.empty() && pagesAhead.front().first.Get() == page) {
        aheadOfPage_ = std::move(pagesAhead.front().second);
        pagesAhead.pop_front();
    }
    if (page)
        hr = ComBoundary([&] {
            return WatermarkPage(tickets, registry, consumer, page, &parsingAttempted,
                                 onWorkers ? &rewriteLater : nullptr);
        });
    aheadOfPage_.reset();
    // Cleared whatever became of the page: a first page that failed softly or got no watermark
    // still uses up the first-page mark.
    firstPagePending = 0;
    // Reading ahead is on only while the page just handled goes to the workers; a page that needs
    // no rewrite turns it off again.
    readingAhead = SUCCEEDED(hr) && rewriteLater;
    if (SUCCEEDED(hr) && rewriteLater)
        return ComBoundary([&] { return SubmitRewrite(page, rewriteLater); });
    // Once the parse was attempted, hr is left as it is and a failure stops the job.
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
    // Borrowed pointers, fetched anew for each page because the handlers keep them only for the
    // call.
    handlers_.pageWork = PageWork();
    handlers_.directConsumer = DirectConsumer();
    handlers_.propertyBag = PropertyBag();
    return handlers_.HandleFixedPage(Tickets(), Resources(), Consumer(), page);
}

bool WatermarkFilter::WantsPartsAhead() { return handlers_.readingAhead; }

void WatermarkFilter::OnPageAhead(IFixedPage* page)
{
    handlers_.pageWork = PageWork();
    handlers_.ReadPageAhead(page);
}

void WatermarkFilter::OnLoopEnd() noexcept
{
    // A read still queued holds its own reference to its PageAhead, so emptying the deque does not
    // free what that read will write to.
    handlers_.DropPagesAhead();
    handlers_.readingAhead = false;
}
