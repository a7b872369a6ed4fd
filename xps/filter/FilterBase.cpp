#include "xps/filter/FilterBase.h"

#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/spooler/Spooler.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ErrorReport.h"
#include "xps/filter/text/LastError.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

namespace {

// A handler's result; what it throws becomes its HRESULT.
template <class F>
HRESULT CallHandler(F&& f) noexcept
{
    return ComBoundary(std::forward<F>(f));
}

// Succeeds only on an exact type match: a VT_I4 value asked for as VT_UI4 gives E_INVALIDARG.
// Callers can therefore read the matching union member without a further check.
HRESULT ReadProperty(IPrintPipelinePropertyBag* bag, const char16_t* name, VARTYPE type, Variant& value)
{
    if (!bag)
        return E_PENDING;
    HRESULT hr = bag->GetProperty(name, value.Put());
    if (FAILED(hr))
        return hr;
    return value->vt == type ? S_OK : E_INVALIDARG;
}

// The bag carries handles as 64-bit unsigned integers. On failure *out keeps the value it had.
HRESULT ReadHandle(IPrintPipelinePropertyBag* bag, const char16_t* name, HANDLE* out)
{
    Variant value;
    HRESULT hr = ReadProperty(bag, name, VT_UI8, value);
    if (SUCCEEDED(hr))
        *out = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value->ullVal));
    return hr;
}

// Ends an impersonation on every way out.
class Impersonation {
public:
    // Remembers whether the impersonation took hold, so that the destructor reverts only what was
    // begun here.
    explicit Impersonation(HANDLE token) : active_(ImpersonateLoggedOnUser(token) != FALSE) {}
    ~Impersonation()
    {
        if (active_)
            RevertToSelf();
    }
    // A copy would revert twice, the first time while the other object still counts on the user's
    // identity.
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    bool Active() const { return active_; }

private:
    bool active_;
};

// S_OK when the job was deleted under its user's identity, else why not.
HRESULT DeleteJobAsUser(IPrintPipelinePropertyBag* bag)
{
    // The three properties are read before impersonating, so a missing one ends the call with the
    // thread's identity untouched.
    HANDLE token = nullptr;
    HRESULT hr = ReadHandle(bag, u"UserSecurityToken", &token);
    if (FAILED(hr))
        return hr;
    HANDLE printer = nullptr;
    hr = ReadHandle(bag, u"PrinterHandle", &printer);
    if (FAILED(hr))
        return hr;
    Variant jobId;
    hr = ReadProperty(bag, u"JobIdentifier", VT_UI4, jobId);
    if (FAILED(hr))
        return hr;

    // Without the user's identity the deletion would run with the
    // spooler's rights over every job, so it is not attempted.
    Impersonation asUser(token);
    if (!asUser.Active())
        return LastErrorAsHresult();
    // The error code is read while the return value is computed, which is before asUser's
    // destructor reverts and could overwrite it.
    if (!SetJobW(printer, jobId->ulVal, 0, nullptr, JOB_CONTROL_DELETE))
        return LastErrorAsHresult();
    return S_OK;
}

// Worker threads of a job's page work: "PageWorkerThreads" (VT_UI4), 1 when
// the bag does not say.
unsigned ReadWorkerThreads(IPrintPipelinePropertyBag* bag)
{
    Variant value;
    if (FAILED(ReadProperty(bag, u"PageWorkerThreads", VT_UI4, value)))
        return 1;
    // Keeps the count usable whatever the bag holds: 0 becomes 1, 8 stays 8 and 1000 becomes 256.
    constexpr ULONG kMaxThreads = 256;
    return static_cast<unsigned>(std::clamp<ULONG>(value->ulVal, 1, kMaxThreads));
}

// The consumer as handlers see it: the page work in flight is finished
// (its pages sent) before anything else reaches the consumer.
class OrderedConsumer final : public ComObjectBase<IXpsDocumentConsumer> {
public:
    OrderedConsumer(IXpsDocumentConsumer* next, PageWorkQueue* work) : work_(work) { next_.Assign(next); }

    HRESULT SendXpsUnknown(IUnknown* unknown) override
    {
        return Then([&] { return next_->SendXpsUnknown(unknown); });
    }
    HRESULT SendXpsDocument(IXpsDocument* document) override
    {
        return Then([&] { return next_->SendXpsDocument(document); });
    }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) override
    {
        return Then([&] { return next_->SendFixedDocumentSequence(sequence); });
    }
    HRESULT SendFixedDocument(IFixedDocument* document) override
    {
        return Then([&] { return next_->SendFixedDocument(document); });
    }
    HRESULT SendFixedPage(IFixedPage* page) override
    {
        return Then([&] { return next_->SendFixedPage(page); });
    }
    HRESULT CloseSender() override
    {
        return Then([&] { return next_->CloseSender(); });
    }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** newPart, IPrintWriteStream** writeStream) override
    {
        return Then([&] { return next_->GetNewEmptyPart(uri, riid, newPart, writeStream); });
    }

private:
    // When draining fails, f is not run and the drain's HRESULT is returned, so a handler may get
    // an earlier page's failure as the result of its own send.
    template <class F>
    HRESULT Then(F&& f)
    {
        const HRESULT drained = work_->Drain();
        if (FAILED(drained))
            return drained;
        return f();
    }

    ComPtr<IXpsDocumentConsumer> next_;
    PageWorkQueue* work_; // outlives this object's use by the filter
};

} // namespace

// ---- First layer ------------------------------------------------------------

PipelineFilterBase::PipelineFilterBase() noexcept = default;

// Covers a filter that is released without having been started or shut down; after an earlier
// report the flag turns this into a no-op.
PipelineFilterBase::~PipelineFilterBase() { ReportFinished(); }

HRESULT PipelineFilterBase::InitializeFilter(IInterFilterCommunicator* communicator,
                                             IPrintPipelinePropertyBag* propertyBag,
                                             IPrintPipelineManagerControl* manager)
{
    if (!communicator || !propertyBag || !manager) {
        if (manager_)
            manager_->RequestShutdown(E_POINTER, nullptr);
        return E_POINTER;
    }
    manager_.Assign(manager);
    communicator_.Assign(communicator);
    propertyBag_.Assign(propertyBag);
    return S_OK;
}

HRESULT PipelineFilterBase::ShutdownOperation()
{
    ReportFinished();
    return S_OK;
}

void PipelineFilterBase::ReportFinished() noexcept
{
    // The flag stays 0 without a manager, so a call made after InitializeFilter can still report.
    if (!manager_)
        return;
    LONG expected = 0;
    if (finishReported_.compare_exchange_strong(expected, 1))
        manager_->FilterFinished();
}

// ---- Second layer -----------------------------------------------------------

FilterBase::FilterBase() noexcept = default;

FilterBase::~FilterBase() = default;

HRESULT FilterBase::StartOperation()
{
    ClearPartRefusal();
    HRESULT result;
    if (const ApartmentScope apartment; FAILED(apartment.Result())) {
        result = apartment.Result();
    } else {
        result = ComBoundary([&]() -> HRESULT {
            HRESULT hr = ConnectStreams();
            if (hr != S_OK)
                return hr;
            if (!provider_ || !consumer_)
                return E_UNEXPECTED;

            hr = ReadDefaultTicket(PropertyBag(), Tickets());
            if (FAILED(hr))
                return hr;

            const unsigned threads = ReadWorkerThreads(PropertyBag());
            // Twice the threads for the pages' work, so that a worker finds
            // the next page ready while the loop sends the one before, and as
            // many again for the pages read ahead.
            pageWork_ = std::make_unique<PageWorkQueue>(threads, 4 * static_cast<std::size_t>(threads));
            orderedConsumer_ = AdoptRef<IXpsDocumentConsumer>(new OrderedConsumer(consumer_.Get(), pageWork_.get()));
            struct EndPageWork {
                FilterBase* self;
                ~EndPageWork()
                {
                    self->pageWork_->Cancel();
                    self->OnLoopEnd();
                    self->orderedConsumer_.Reset();
                    self->pageWork_.reset();
                }
            } endPageWork{this};

            hr = RunPartLoop();
            // Pages in flight after a failure are never sent.
            if (FAILED(hr))
                pageWork_->Cancel();
            if (FAILED(hr))
                hr = ApplyErrorPolicy(hr);
            const HRESULT closed = consumer_->CloseSender();
            // An output that could not be completed is a failed job, not a
            // finished one.
            if (hr == S_OK && FAILED(closed))
                hr = ApplyErrorPolicy(closed);
            return hr;
        });
    }
    ReportFinished();
    return result;
}

HRESULT FilterBase::RunPartLoop()
{
    // Parts taken from the provider and not yet handed to their handler, in
    // order; the provider's failure or end (a null part) holds its place.
    struct Taken {
        ComPtr<IUnknown> part;
        HRESULT hr = S_OK;
    };
    std::deque<Taken> taken;
    const std::size_t window = pageWork_->Threads() > 1 ? 2 * static_cast<std::size_t>(pageWork_->Threads()) : 0;
    bool providerDone = false;
    // Only a run of pages is read ahead: what the provider hands out after
    // a part that is not a page may depend on that part having been sent
    // (a document's ticket, the parts no page took along).
    bool lastTakenIsPage = false;
    for (;;) {
        while (!providerDone && !FinishReported() &&
               (taken.empty() || (lastTakenIsPage && taken.size() <= window && WantsPartsAhead()))) {
            Taken next;
            next.hr = provider_->GetXpsPart(next.part.Put());
            providerDone = FAILED(next.hr) || !next.part;
            ComPtr<IFixedPage> page;
            lastTakenIsPage = !providerDone && SUCCEEDED(QueryInterfaceAs(next.part.Get(), page.Put())) && page;
            if (lastTakenIsPage && !taken.empty())
                OnPageAhead(page.Get());
            taken.push_back(std::move(next));
        }
        if (taken.empty())
            break; // finished before the first part
        Taken part = std::move(taken.front());
        taken.pop_front();
        if (FAILED(part.hr))
            return part.hr;
        if (!part.part || FinishReported())
            break;
        const HRESULT hr = DispatchPart(part.part.Get());
        if (FAILED(hr))
            return hr;
    }
    if (FinishReported()) {
        pageWork_->Cancel();
    } else {
        const HRESULT drained = pageWork_->Drain();
        if (FAILED(drained))
            return drained;
    }
    return CallHandler([&] { return OnPartsEnd(); });
}

HRESULT FilterBase::DispatchPart(IUnknown* part)
{
    // The first interface that answers, in this order, picks the handler.
    if (ComPtr<IXpsDocument> doc; SUCCEEDED(QueryInterfaceAs(part, doc.Put())) && doc)
        return CallHandler([&] { return ProcessXpsDocument(doc.Get()); });
    if (ComPtr<IFixedDocumentSequence> seq; SUCCEEDED(QueryInterfaceAs(part, seq.Put())) && seq)
        return CallHandler([&] { return ProcessFixedDocumentSequence(seq.Get()); });
    if (ComPtr<IFixedDocument> doc; SUCCEEDED(QueryInterfaceAs(part, doc.Put())) && doc)
        return CallHandler([&] { return ProcessFixedDocument(doc.Get()); });
    if (ComPtr<IFixedPage> page; SUCCEEDED(QueryInterfaceAs(part, page.Put())) && page)
        return CallHandler([&] { return ProcessFixedPage(page.Get()); });
    // A part of no known kind is passed on as it is, not refused.
    return Consumer()->SendXpsUnknown(part);
}

HRESULT FilterBase::ApplyErrorPolicy(HRESULT hr)
{
    // Once the finish has been reported, a failure no longer counts: the result is S_OK, with no
    // shutdown request and no deletion.
    if (FinishReported())
        return S_OK;
    // Tested ahead of the version check, so a cancelled job is never deleted here. Its remaining
    // parts are read and discarded before the shutdown request.
    if (hr == HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED)) {
        DrainProvider();
        RequestShutdown(hr);
        return hr;
    }
    if (IsUnservicedWindows6())
        return DeleteJob(hr);
    RequestShutdown(hr);
    return hr;
}

// Each part is released at the end of its turn, and a provider that fails ends the loop just as an
// exhausted one does.
void FilterBase::DrainProvider() noexcept
{
    for (;;) {
        ComPtr<IUnknown> part;
        if (FAILED(provider_->GetXpsPart(part.Put())) || !part)
            return;
    }
}

void FilterBase::RequestShutdown(HRESULT hr) noexcept
{
    if (IPrintPipelineManagerControl* manager = Manager())
        manager->RequestShutdown(hr, nullptr);
}

HRESULT FilterBase::ConnectStreams()
{
    provider_.Reset();
    consumer_.Reset();
    IInterFilterCommunicator* communicator = Communicator();
    if (!communicator)
        return E_PENDING;

    ComPtr<IUnknown> reader;
    ComPtr<IUnknown> writer;
    void* raw = nullptr;
    HRESULT hr = communicator->RequestReader(&raw);
    reader.Attach(static_cast<IUnknown*>(raw));
    if (FAILED(hr))
        return hr;
    raw = nullptr;
    hr = communicator->RequestWriter(&raw);
    writer.Attach(static_cast<IUnknown*>(raw));
    if (FAILED(hr))
        return hr;

    ComPtr<IXpsDocumentProvider> provider;
    ComPtr<IXpsDocumentConsumer> consumer;
    const bool rightKinds = reader && writer && SUCCEEDED(QueryInterfaceAs(reader.Get(), provider.Put())) && provider &&
                            SUCCEEDED(QueryInterfaceAs(writer.Get(), consumer.Put())) && consumer;
    if (!rightKinds) {
        if (IsUnservicedWindows6())
            return DeleteJob(E_FAIL);
        RequestShutdown(E_FAIL);
        return E_FAIL;
    }
    provider_ = std::move(provider);
    consumer_ = std::move(consumer);
    return S_OK;
}

HRESULT FilterBase::DeleteJob(HRESULT failure)
{
    // S_FALSE passes SUCCEEDED but differs from S_OK, which lets callers tell a deleted job from a
    // finished one.
    if (SUCCEEDED(DeleteJobAsUser(PropertyBag())))
        return S_FALSE;
    // The job is still there: its failure must reach the pipeline.
    RequestShutdown(failure);
    return failure;
}

bool FilterBase::IsUnservicedWindows6()
{
    OSVERSIONINFOW info{};
    // GetVersionExW requires the structure's size to be filled in beforehand and fails without it.
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info))
        return false;
    // Version 6.0 with an empty string gives true; with "Service Pack 1" it gives false, as does
    // any 5.x.
    return info.dwMajorVersion >= 6 && info.szCSDVersion[0] == 0;
}

// ---- Default handlers -----------------------------------------------------------

HRESULT FilterBase::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence)
{
    if (!sequence)
        return E_POINTER;
    if (!consumer_)
        return E_PENDING;
    // The merge comes first, so a refused ticket keeps the sequence from being sent at all.
    const HRESULT hr = Tickets().UpdateJobTicket(sequence);
    if (FAILED(hr))
        return hr;
    return Consumer()->SendFixedDocumentSequence(sequence);
}

HRESULT FilterBase::ProcessFixedDocument(IFixedDocument* document)
{
    if (!document)
        return E_POINTER;
    if (!consumer_)
        return E_PENDING;
    const HRESULT hr = Tickets().UpdateDocumentTicket(document);
    if (FAILED(hr))
        return hr;
    // Going through Consumer() lets pages still in flight from the previous document leave before
    // this one starts.
    return Consumer()->SendFixedDocument(document);
}

HRESULT FilterBase::ProcessXpsDocument(IXpsDocument* document)
{
    if (!document)
        return E_POINTER;
    if (!consumer_)
        return E_PENDING;
    return Consumer()->SendXpsDocument(document);
}

// Queues no page work itself: the page is sent from the loop's thread, after any pages queued
// earlier.
HRESULT FilterBase::ProcessFixedPage(IFixedPage* page)
{
    if (!page)
        return E_POINTER;
    if (!consumer_)
        return E_PENDING;
    return Consumer()->SendFixedPage(page);
}

// RunPartLoop returns this result, so a failure from an override meets the error policy just as a
// failed part does.
HRESULT FilterBase::OnPartsEnd() { return S_OK; }
