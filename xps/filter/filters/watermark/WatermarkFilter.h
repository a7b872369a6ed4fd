// The watermark filter: the FilterBase that the COM server hands out. It
// overrides the handlers of the fixed document sequence (reads the job's
// filter resolution), the fixed document (marks the start of a document for
// the first-page-only option) and the fixed page (decides whether the page
// gets the watermark, composes it, adds its resource parts and rewrites the
// page). Every other part, and every page without a watermark, passes on
// unchanged.
//
// Failures on the way to a watermark are softened: the page goes on without
// one, unless the failure is one of the five that always stop the job (see
// IsPassingFailure). Once the page's markup has been touched, any failure
// stops the job, because a half-rewritten page must not be sent.
#pragma once

#include "platform/com/Stream.h"
#include "platform/com/Types.h"
#include "xps/filter/FilterBase.h"
#include "xps/filter/PageWork.h"
#include "xps/filter/PartTickets.h"
#include "xps/filter/ResourceRegistry.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

// Keeps GDI+ started for as long as it lives. A failed start-up is not an
// error: the token stays 0 and GdiplusShutdown is still called with it.
class GdiplusSession {
public:
    GdiplusSession() noexcept;
    ~GdiplusSession();
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;

    std::uintptr_t Token() const noexcept { return token_; }

private:
    std::uintptr_t token_ = 0;
};

// The print-ticket feature every handler looks for in the deltas.
inline constexpr const char16_t* kWatermarkFeature = u"PageQXdmWatermark";

// E_NOTIMPL, E_POINTER, E_UNEXPECTED, E_HANDLE and E_OUTOFMEMORY: programming
// and resource failures that are never softened into an unmarked page.
bool IsPassingFailure(HRESULT hr) noexcept;
// S_FALSE for any failure but the five passing ones, which stay as they are;
// successes stay as they are.
HRESULT SoftenFailure(HRESULT hr) noexcept;

// The three handlers, on the job state they need: the tickets, the registry
// and the consumer (all borrowed for the call). WatermarkFilter runs them on
// its base's members; they are apart so the decisions can be tested on
// pipeline objects of a test's own.
class WatermarkPartHandlers {
public:
    HRESULT HandleFixedDocumentSequence(PartTickets& tickets, IXpsDocumentConsumer* consumer,
                                        IFixedDocumentSequence* sequence) noexcept;
    HRESULT HandleFixedDocument(PartTickets& tickets, IXpsDocumentConsumer* consumer,
                                IFixedDocument* document) noexcept;
    HRESULT HandleFixedPage(PartTickets& tickets, ResourceRegistry& registry, IXpsDocumentConsumer* consumer,
                            IFixedPage* page) noexcept;

    // The job's filter resolution (ReadFilterResolution), written once per
    // fixed document sequence and read by the composer through its address.
    int resolutionIndex = 0;
    // 1 from a fixed document until the next fixed page has been handled.
    int firstPagePending = 0;
    // The page ticket read last, reused while the effective ticket's text
    // stays the same.
    WatermarkParameterCache parameterCache;
    // The composer of the last watermarked page, kept for the pages after
    // while their parameters compose the same (its font is resolved and its
    // text shaped once).
    std::unique_ptr<WatermarkComposer> composer;
    // When set (and of more than one thread), a page's parse and rewrite go
    // to this queue and its finish sends the page through directConsumer;
    // both borrowed for the handler's call.
    PageWorkQueue* pageWork = nullptr;
    IXpsDocumentConsumer* directConsumer = nullptr;
    // The page's markup as its head was read, from WatermarkPage to
    // SubmitRewrite.
    ComPtr<ISequentialStream> headMarkup;
    // While pages go to the rewrite on pageWork, the pages after them are
    // read ahead of their turn there too (ReadPageAhead: the read and the
    // look at the head); their results wait here, oldest first, for their
    // page's handler.
    struct PageAhead;
    std::deque<std::pair<ComPtr<IFixedPage>, std::shared_ptr<PageAhead>>> pagesAhead;
    bool readingAhead = false;
    // Hands the read of a page still to come to pageWork; nothing when that
    // cannot be done (the handler then reads the page itself).
    void ReadPageAhead(IFixedPage* page) noexcept;
    // Drops what was read ahead (at the job's end).
    void DropPagesAhead() noexcept { pagesAhead.clear(); }
    // Where the job's field values come from (borrowed for the handler's
    // call; null: none but the clock): "UserName", "JobName" (VT_BSTR),
    // "JobIdentifier" (VT_UI4) and "JobTime" (VT_BSTR, local
    // YYYY-MM-DDTHH:MM:SS; the clock's time when absent).
    IPrintPipelinePropertyBag* propertyBag = nullptr;
    // The page numbers of the fields: the page handled last, in its
    // document and in the job; the document's page count, read from its
    // page list when a text first asks for it.
    PageFieldValues pageNumbers;
    bool documentPagesRead = false;
    ComPtr<IFixedDocument> document;

private:
    // Steps up to the rewrite; *parsingAttempted tells whether the page's
    // markup was touched.
    // With rewriteLater, the rewrite is left to the caller: *rewriteLater
    // receives the composer of a page due for it.
    HRESULT WatermarkPage(PartTickets& tickets, ResourceRegistry& registry, IXpsDocumentConsumer* consumer,
                          IFixedPage* page, bool* parsingAttempted, WatermarkComposer** rewriteLater);
    // Hands the page's rewrite to pageWork; its finish sends the page.
    HRESULT SubmitRewrite(IFixedPage* page, WatermarkComposer* with);
    // Expands the fields of parameters' text for this page: a text that
    // stays the same from page to page is replaced by its expansion, one
    // that changes is left to the composer (perPageFields).
    HRESULT ApplyFields(WatermarkParameters* parameters);

    JobFieldValues jobFields_;
    std::shared_ptr<PageAhead> aheadOfPage_; // the page's own, from HandleFixedPage to WatermarkPage
    bool jobFieldsRead_ = false;
};

class WatermarkFilter : public FilterBase {
public:
    WatermarkFilter();
    ~WatermarkFilter() override;

protected:
    HRESULT ProcessFixedDocument(IFixedDocument* document) override;
    HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;
    HRESULT ProcessFixedPage(IFixedPage* page) override;
    bool WantsPartsAhead() override;
    void OnPageAhead(IFixedPage* page) override;
    void OnLoopEnd() noexcept override;

private:
    GdiplusSession gdiplus_;
    WatermarkPartHandlers handlers_;
};
