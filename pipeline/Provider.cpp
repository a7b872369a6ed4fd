// The document provider: the package, the sequence, each document followed
// by its pages (with their tickets and resources), then every other part.
#include "pipeline/JobAdjustments.h"
#include "pipeline/JobContext.h"
#include "pipeline/PartName.h"
#include "platform/com/ComObject.h"

#include <new>
#include <set>

namespace pipeline {

// Keeps only the first failure of the job. A later one leaves the stored failure as it is, yet its
// caller still gets its own code back, so the code returned here can differ from the one kept.
HRESULT JobContext::Record(const JobFailure& f)
{
    std::lock_guard<std::mutex> lock(failureMutex);
    if (!failure)
        failure = f;
    return f.hr;
}

// Runs f and turns what it throws into an HRESULT, so no exception leaves through a COM method. A
// failing HRESULT that f returns normally is passed on without being recorded.
HRESULT JobContext::Guard(const std::string& part, const std::function<HRESULT()>& f) noexcept
{
    try {
        return f();
    } catch (const PipelineError& e) {
        return Record(e.Failure());
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, or running out of memory would be
        // reported as E_FAIL.
        return Record({E_OUTOFMEMORY, FailureKind::Io, part, "out of memory"});
    } catch (const std::exception& e) {
        return Record({E_FAIL, FailureKind::Io, part, e.what()});
    } catch (...) {
        return Record({E_FAIL, FailureKind::Io, part, "unexpected failure"});
    }
}

namespace {

// Hands out one part per call, as a state machine that only moves forward: stage_ picks the phase,
// and doc_, page_ and other_ remember the place within it. The cursors have no lock here, so calls
// must not overlap.
class Provider final : public ComObject<IXpsDocumentProvider> {
public:
    explicit Provider(std::shared_ptr<JobContext> job) : job_(std::move(job)) {}

    // Success with a null *part marks the end of the package. *part is cleared first, so
    // cancellation and failures leave it null too.
    HRESULT GetXpsPart(IUnknown** part) override
    {
        if (!part)
            return E_POINTER;
        *part = nullptr;
        if (job_->cancelled)
            return HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED);
        return job_->Guard("package", [&]() -> HRESULT {
            ComPtr<IUnknown> next = Next();
            *part = next.Detach();
            return S_OK;
        });
    }

private:
    // Wraps a part that the document structure names, so a name the input lacks is an error and
    // not a reason to skip.
    ComPtr<IUnknown> Claim(PartKind kind, const std::string& name, const TicketSite& site)
    {
        const PackagePart* p = job_->in->Find(name);
        if (!p)
            ThrowBadInput(kHrMissingPart, name, "part is missing");
        ComPtr<IUnknown> obj = MakeInputPart(job_, kind, *p);
        PartCore& core = *CoreOf(obj.Get());
        AttachInputRelations(core);
        job_->lastPart = name;
        if (kind == PartKind::Page)
            TakeOffOwnWatermark(core);
        // Next adjusts the sequence's ticket itself, after the merged job ticket has had its
        // chance to replace it.
        if (kind != PartKind::Sequence)
            AdjustTicket(core, site);
        return obj;
    }

    // Two documents of two and one pages come out as package, sequence, document 1, pages 1 and 2,
    // document 2, page 3, then the rest. The cursors move before the part is made, so a call after
    // a failure goes on with the next part.
    ComPtr<IUnknown> Next()
    {
        JobContext& job = *job_;
        switch (stage_) {
        case Stage::Package:
            stage_ = Stage::Sequence;
            return MakeXpsDocument(job_);
        case Stage::Sequence: {
            stage_ = Stage::Documents;
            ComPtr<IUnknown> seq = Claim(PartKind::Sequence, job.sequence, {TicketOwner::Job, 0, 0, job.pageCount});
            PartCore& core = *CoreOf(seq.Get());
            if (job.mergedJobTicket) {
                // The name and the changed flag both depend on whether the sequence already had a
                // ticket, so they are worked out before core.ticket is overwritten.
                std::string name = core.ticket ? CoreOf(core.ticket.Get())->name : job.jobTicketName;
                core.ticketChanged = !core.ticket;
                core.ticket = MakeTicketFromBytes(job_, name, *job.mergedJobTicket);
            }
            AdjustTicket(core, {TicketOwner::Job, 0, 0, job.pageCount});
            return seq;
        }
        case Stage::Documents:
            while (doc_ < job.documents.size()) {
                if (!docSent_) {
                    docSent_ = true;
                    return Claim(PartKind::Document, job.documents[doc_],
                                 {TicketOwner::Document, 0, static_cast<std::uint64_t>(doc_) + 1, job.pageCount});
                }
                // page_ restarts with each document while pageNumber_ runs through the whole job:
                // after a two-page document, the next document's first page has page_ 0 but number
                // 3.
                if (page_ < job.pages[doc_].size())
                    return Claim(
                        PartKind::Page, job.pages[doc_][page_++]->name,
                        {TicketOwner::Page, ++pageNumber_, static_cast<std::uint64_t>(doc_) + 1, job.pageCount});
                ++doc_;
                page_ = 0;
                docSent_ = false;
            }
            stage_ = Stage::Others;
            // Pages the filter still works on (on other threads) send their
            // tickets and resources themselves.
            for (std::size_t d = 0; d < job.documents.size(); ++d) {
                for (const PackagePart* page : job.pages[d]) {
                    if (job.out->Has(page->name))
                        continue;
                    for (const Relationship& r : job.in->ReadRelationships(page->name))
                        if (!r.external)
                            travelling_.insert(PartNameKey(r.target));
                }
            }
            [[fallthrough]];
        case Stage::Others: {
            // What the document structure did not carry: tickets and
            // resources went out with their parts already.
            const auto& parts = job.in->Parts();
            // other_ advances before the tests, so a skipped part is not looked at again and the
            // next call resumes behind it.
            while (other_ < parts.size()) {
                const PackagePart& p = parts[other_++];
                if (job.IsStructural(p.name) || job.out->Has(p.name))
                    continue;
                if (!travelling_.empty() && travelling_.count(PartNameKey(p.name)))
                    continue;
                // An earlier watermark no page names any more, tickets taken away.
                if (!job.ownWatermarkParts.empty() || !job.droppedTickets.empty()) {
                    const std::string key = PartNameKey(p.name);
                    if (job.ownWatermarkParts.count(key) || job.droppedTickets.count(key))
                        continue;
                }
                std::string type = job.in->ContentTypeOf(p.name);
                PartKind kind = ResourceKindOf(type);
                return MakeInputPart(job_, kind, p);
            }
            stage_ = Stage::Done;
            return nullptr;
        }
        case Stage::Done:
            break;
        }
        return nullptr;
    }

    enum class Stage { Package, Sequence, Documents, Others, Done };

    std::shared_ptr<JobContext> job_;
    Stage stage_ = Stage::Package;
    std::size_t doc_ = 0;
    std::size_t page_ = 0;
    bool docSent_ = false;
    std::set<std::string> travelling_; // keys of parts that go out with a page not yet sent
    std::size_t other_ = 0;
    std::uint64_t pageNumber_ = 0;
};

} // namespace

ComPtr<IXpsDocumentProvider> MakeProvider(const std::shared_ptr<JobContext>& job)
{
    ComPtr<IXpsDocumentProvider> p;
    p.Attach(new Provider(job));
    return p;
}

} // namespace pipeline
