// The filter base: the pipeline's filter interface for filters whose input
// and output are XPS documents.
//
// StartOperation connects to the document provider (the previous filter) and
// the consumer (the next one), takes the job's parts one at a time, hands each
// to the virtual handler of its kind and turns a failure into the pipeline's
// shutdown request, a drain of the provider on cancellation, or the deletion
// of the job. The default handlers pass every part on unchanged.
//
// Two layers: PipelineFilterBase holds what InitializeFilter gives and the
// finished-reported flag; FilterBase adds the provider, the consumer and the
// part loop. Each has its own destructor, so the teardown order is fixed:
// FilterBase's members first, then FilterFinished (if not yet reported) and
// the first layer's references.
//
// Threads: StartOperation runs the whole job on its calling thread, except
// the page work a handler hands to PageWork(): that runs on the job's worker
// threads ("PageWorkerThreads" in the property bag, 1 when absent) and is
// finished on the loop's thread in page order. Consumer() waits for the
// page work in flight before every call, so the consumer sees its calls in
// the order of a sequential run.
// ShutdownOperation may come from any thread at any time; it only reports
// FilterFinished and sets the flag, which the part loop reads before each
// part. The flag goes from 0 to 1 once, by compare-and-exchange, and only the
// winner calls FilterFinished.
#pragma once

#include "platform/com/ComPtr.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PageWork.h"
#include "xps/filter/PartTickets.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/ResourceRegistry.h"

#include <atomic>
#include <memory>

class PipelineFilterBase : public ComObjectBase<IPrintPipelineFilter> {
public:
    // Stores the three pipeline references (each with its own reference,
    // replacing what was held). Any null argument gives E_POINTER and stores
    // nothing; a manager already held then receives RequestShutdown(E_POINTER).
    HRESULT InitializeFilter(IInterFilterCommunicator* communicator, IPrintPipelinePropertyBag* propertyBag,
                             IPrintPipelineManagerControl* manager) override;
    // Reports FilterFinished unless already reported. Always S_OK.
    HRESULT ShutdownOperation() override;

protected:
    PipelineFilterBase() noexcept;
    ~PipelineFilterBase() override;

    // The borrowed pipeline objects (null before InitializeFilter).
    IInterFilterCommunicator* Communicator() const noexcept { return communicator_.Get(); }
    IPrintPipelineManagerControl* Manager() const noexcept { return manager_.Get(); }
    IPrintPipelinePropertyBag* PropertyBag() const noexcept { return propertyBag_.Get(); }

    // The job's print tickets: the default ticket is read by StartOperation
    // before the first part; the sequence and document handlers keep the job
    // and document scopes up to date. Used only on the thread of the loop.
    PartTickets& Tickets() noexcept { return tickets_; }

    // True once FilterFinished has been reported (by anyone).
    bool FinishReported() const noexcept { return finishReported_.load() != 0; }
    // Reports FilterFinished if a manager is held and no one has yet; the
    // flag then becomes 1. Safe from any thread.
    void ReportFinished() noexcept;

private:
    // Declared in reverse of their release order.
    ComPtr<IInterFilterCommunicator> communicator_;
    ComPtr<IPrintPipelineManagerControl> manager_;
    ComPtr<IPrintPipelinePropertyBag> propertyBag_;
    // Destroyed after FilterFinished is reported and before the references
    // above are released.
    PartTickets tickets_;
    std::atomic<LONG> finishReported_{0};
};

class FilterBase : public PipelineFilterBase {
public:
    // Runs the job: COM apartment, ConnectStreams, the default ticket, the
    // part loop and the error policy, CloseSender, FilterFinished. Returns
    // S_OK for a job done (or stopped by ShutdownOperation), S_FALSE when a
    // failed job was deleted, otherwise the failure. A CloseSender that fails
    // after a good job fails it through the same policy.
    HRESULT StartOperation() override;

protected:
    FilterBase() noexcept;
    ~FilterBase() override;

    // Part handlers: the part is borrowed for the call; null gives E_POINTER
    // and nothing is sent. The defaults send the part on and return the
    // HRESULT of the send; those of the sequence and the document first
    // merge the part's ticket at job or document scope (Tickets()), and a
    // failure there is returned without sending. Handlers may throw
    // CXDException; the part loop takes its HRESULT as the handler's result.
    virtual HRESULT ProcessFixedDocument(IFixedDocument* document);
    virtual HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence);
    virtual HRESULT ProcessXpsDocument(IXpsDocument* document);
    virtual HRESULT ProcessFixedPage(IFixedPage* page);
    // Called once when the provider has no more parts. S_OK by default.
    virtual HRESULT OnPartsEnd();

    // Reading ahead: while WantsPartsAhead() answers true (and the page work
    // has more than one thread), the loop takes pages from the provider up
    // to twice the threads ahead of the part it hands to its handler (and
    // at most one part after them), and calls OnPageAhead for each page
    // taken ahead, in order; the handlers still see every part in order,
    // one at a time. A
    // failure of the provider is returned in its turn. OnLoopEnd is called
    // once the loop has ended, whatever the way (the parts taken ahead are
    // released then). The defaults take nothing ahead.
    virtual bool WantsPartsAhead() { return false; }
    virtual void OnPageAhead(IFixedPage* page) { (void)page; }
    virtual void OnLoopEnd() noexcept {}

    // Obtains the provider and the consumer from the communicator (releasing
    // those held before). E_PENDING without a communicator; a failure of
    // RequestReader or RequestWriter is returned with both released. When
    // the reader is not an IXpsDocumentProvider or the writer not an
    // IXpsDocumentConsumer, both are released and the job is failed with
    // E_FAIL through DeleteJob (on an unserviced version 6 or later) or
    // RequestShutdown; the result is then DeleteJob's or E_FAIL. Anything
    // but S_OK ends StartOperation before the first part.
    virtual HRESULT ConnectStreams();

    // Fails the job by deleting it on behalf of its user: reads the user's
    // token ("UserSecurityToken"), the printer handle ("PrinterHandle") and
    // the job identifier ("JobIdentifier") from the property bag,
    // impersonates the user, deletes the job (SetJobW, JOB_CONTROL_DELETE)
    // and reverts. Returns S_FALSE when the job was deleted. The deletion is
    // never attempted without a successful impersonation; whenever it does
    // not happen, the failure is reported instead with
    // RequestShutdown(failure) and returned, so it is never lost.
    virtual HRESULT DeleteJob(HRESULT failure);

    // True when the version query succeeds with major version 6 or later and
    // an empty service-pack string.
    static bool IsUnservicedWindows6();

    // The borrowed document provider and consumer (null before
    // ConnectStreams). Consumer() finishes the page work in flight before
    // each call; the finish step of page work calls DirectConsumer().
    IXpsDocumentProvider* Provider() const noexcept { return provider_.Get(); }
    IXpsDocumentConsumer* Consumer() const noexcept
    {
        return orderedConsumer_ ? orderedConsumer_.Get() : consumer_.Get();
    }
    IXpsDocumentConsumer* DirectConsumer() const noexcept { return consumer_.Get(); }
    // The job's page work queue; null outside StartOperation.
    PageWorkQueue* PageWork() const noexcept { return pageWork_.get(); }

    // The resource parts written for this job (fonts, dictionaries), each
    // once per key; released before the consumer and the provider. Used only
    // on the thread of the loop.
    ResourceRegistry& Resources() noexcept { return resources_; }

private:
    HRESULT RunPartLoop();
    HRESULT DispatchPart(IUnknown* part);
    HRESULT ApplyErrorPolicy(HRESULT hr);
    void DrainProvider() noexcept;
    void RequestShutdown(HRESULT hr) noexcept;

    // Declared in reverse of their release order.
    ComPtr<IXpsDocumentProvider> provider_;
    ComPtr<IXpsDocumentConsumer> consumer_;
    ResourceRegistry resources_;
    ComPtr<IXpsDocumentConsumer> orderedConsumer_;
    std::unique_ptr<PageWorkQueue> pageWork_;
};
