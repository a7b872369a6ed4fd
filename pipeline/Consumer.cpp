// The document consumer: writes each part to the output package as it is
// sent, with its print ticket, its resources and its relationships.
#include "pipeline/JobContext.h"
#include "pipeline/PartName.h"
#include "platform/com/ComObject.h"
#include "platform/xml/XmlEscape.h"

#include <set>

namespace pipeline {
namespace {

// GetNewEmptyPart wraps this Win32 code into an HRESULT: 183 is 0xB7, which gives 0x800700B7.
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
// The first resource has depth 0 and the test is "greater than", so depths 0 to 8 pass and a
// resource at depth 9 is refused.
constexpr int kMaxResourceDepth = 8;

// Matches both forms of the type, because the input may use either one whatever job_.oxps says
// about the output.
bool IsTicketRel(const Relationship& r) { return IsRelType(r.type, kRelPrintTicket, kRelPrintTicketOxps); }

// Puts parts into the output package. It holds nothing but a reference to the job, so callers make
// a new one for each call; the counters, waiting relationships and names already written live in
// the JobContext. The question whether the output has a name yet decides nearly every path: for
// shared parts it means there is nothing to do, for pages and documents it is an error.
class Writer {
public:
    explicit Writer(JobContext& job) : job_(job) {}

    void WriteTicketOf(PartCore& owner)
    {
        if (!owner.ticket)
            return;
        PartCore* t = CoreOf(owner.ticket.Get());
        // Several parts may share a ticket, and the filter may also have sent it by itself, so
        // finding it already written is normal.
        if (job_.out->Has(t->name))
            return;
        // Content set in the job wins over the input's bytes, which are otherwise copied raw with
        // the type the input gave them.
        if (t->content)
            job_.out->AddSpooled(t->name, *t->content, std::string(kCtPrintTicket));
        else if (t->input)
            job_.out->CopyRaw(*job_.in, *t->input, job_.in->ContentTypeOf(t->name));
    }

    // Relationships of a written part: the input's, the ticket's and the
    // resources attached in the job. Identifiers are taken here.
    PartCore::RelsPlan Plan(PartCore& c)
    {
        // Must run before the loop below, which reads c.rels.
        LoadRels(c);
        PartCore::RelsPlan plan;
        // These four values record the state the plan was made from. WriteRelsOf compares them
        // with the part's state at writing time to see whether the plan still holds.
        plan.ticket = c.ticket.Get();
        plan.ticketChanged = c.ticketChanged;
        plan.relsChanged = c.relsChanged;
        plan.added = c.addedResources.size();
        plan.changed = c.ticketChanged || !c.addedResources.empty() || c.relsChanged;
        std::vector<Relationship>& rels = plan.rels;
        std::set<std::string> ids, targets;
        for (const auto& r : c.rels) {
            // A changed ticket replaces the old relationship. If the ticket was taken away,
            // c.ticket is null and no new one is added below.
            if (c.ticketChanged && IsTicketRel(r))
                continue;
            rels.push_back(r);
            ids.insert(r.id);
            // An external target is not a part name, so it takes no part in the search for
            // duplicates.
            if (!r.external)
                targets.insert(PartNameKey(r.target));
        }
        // Adds a relationship unless the part already has one to that target. The counter runs on
        // through the whole job, and identifiers the part already uses are skipped: with the
        // counter at 4 and an "R5" from the input, the loop rejects R5 and takes R6.
        auto add = [&](std::string_view type, const std::string& target) {
            if (!targets.insert(PartNameKey(target)).second)
                return;
            std::string id;
            do {
                id = std::to_string(++job_.relIdCounter);
                // The identifier is an XML ID, which may not begin with a digit.
                id.insert(id.begin(), 'R');
            } while (ids.count(id));
            ids.insert(id);
            rels.push_back({id, std::string(type), target, false});
            plan.changed = true;
        };
        if (c.ticketChanged && c.ticket)
            add(job_.oxps ? kRelPrintTicketOxps : kRelPrintTicket, CoreOf(c.ticket.Get())->name);
        for (const auto& name : c.addedResources)
            add(job_.oxps ? kRelRequiredResourceOxps : kRelRequiredResource, name);
        plan.relsName = RelationshipsPartName(c.name);
        // When the input has this relationships part, its own spelling of the name is kept for the
        // output.
        if (const PackagePart* inputRels = c.input ? job_.in->Find(plan.relsName) : nullptr)
            plan.relsName = inputRels->name;
        return plan;
    }

    void WriteRelsOf(PartCore& c)
    {
        // The plan is moved out of the part, so a prepared plan is used at most once.
        std::optional<PartCore::RelsPlan> planned = std::move(c.plannedRels);
        c.plannedRels.reset();
        // Anything attached or changed since planning makes the plan stale, and a new one is made,
        // without the bytes that DeflatePlannedRels may have prepared. Identifiers taken by the
        // dropped plan are not given back.
        if (!planned || planned->ticket != c.ticket.Get() || planned->ticketChanged != c.ticketChanged ||
            planned->relsChanged != c.relsChanged || planned->added != c.addedResources.size())
            planned = Plan(c);
        PartCore::RelsPlan& plan = *planned;
        const std::vector<Relationship>& rels = plan.rels;
        if (rels.empty())
            return;

        // A target may still be sent later, so its absence now is not an error; it only means that
        // the text cannot be final yet.
        bool pending = false;
        for (const auto& r : rels) {
            if (!r.external && !job_.out->Has(r.target))
                pending = true;
        }
        const PackagePart* inputRels = c.input ? job_.in->Find(plan.relsName) : nullptr;
        // The input's bytes may be reused only if nothing was added or removed and every internal
        // target is already in the output.
        if (!plan.changed && !pending && inputRels) {
            job_.out->CopyRaw(*job_.in, *inputRels, std::string(kCtRelationships));
            return;
        }
        if (!pending) {
            if (plan.deflated)
                job_.out->AddSpooledDeflated(plan.relsName, *plan.deflated, std::string(kCtRelationships));
            else
                job_.out->AddBytes(plan.relsName, RelationshipsXml(rels, c.name), std::string(kCtRelationships));
            return;
        }
        // Written as if all targets will arrive. The handle lets Finish replace the text if some
        // do not.
        std::int64_t handle =
            job_.out->AddDeferred(plan.relsName, RelationshipsXml(rels, c.name), std::string(kCtRelationships));
        // The list is moved away only here, after its last use: rels refers to the same vector.
        job_.pendingRels.push_back({plan.relsName, c.name, handle, std::move(plan.rels)});
    }

    // An input part that travels as a resource, with the resources it needs.
    void WriteInputResource(const PackagePart& part, int depth)
    {
        // Comes before the depth test, so a resource that is already written is accepted at any
        // depth.
        if (job_.out->Has(part.name))
            return;
        if (depth > kMaxResourceDepth)
            ThrowBadInput(kHrBadData, part.name, "resources nested too deeply");
        // Copying such a part here would put its name in the output, and sending it properly would
        // then fail as sent twice.
        if (job_.IsStructural(part.name))
            ThrowBadInput(kHrBadData, part.name, "a document part used as a resource");
        // Copied before its relationships are followed. With the name already in the output, two
        // resources that require each other end the recursion at the first test.
        job_.out->CopyRaw(*job_.in, part, job_.in->ContentTypeOf(part.name));
        std::vector<Relationship> rels = job_.in->ReadRelationships(part.name);
        for (const auto& r : rels) {
            // Only required resources are pulled in. Targets of other internal relationships are
            // not copied here and may leave the relationships pending.
            if (!r.external && IsRelType(r.type, kRelRequiredResource, kRelRequiredResourceOxps))
                WriteInputResource(*job_.in->Find(r.target), depth + 1);
        }
        if (rels.empty())
            return;
        const PackagePart* inputRels = job_.in->Find(RelationshipsPartName(part.name));
        bool pending = false;
        for (const auto& r : rels)
            pending = pending || (!r.external && !job_.out->Has(r.target));
        if (!pending) {
            job_.out->CopyRaw(*job_.in, *inputRels, std::string(kCtRelationships));
            return;
        }
        std::int64_t handle =
            job_.out->AddDeferred(inputRels->name, RelationshipsXml(rels, part.name), std::string(kCtRelationships));
        job_.pendingRels.push_back({inputRels->name, part.name, handle, std::move(rels)});
    }

    // Writes a resource once, however many pages use it. One from the input brings along the
    // resources it requires; one made in the job comes from its spooled content.
    void WriteResource(PartCore& r)
    {
        if (job_.out->Has(r.name))
            return;
        if (r.input) {
            WriteInputResource(*r.input, 0);
            return;
        }
        // The content is complete only when the filter has closed the stream, so sending earlier
        // is an error rather than a truncated part.
        if (r.streamOpen)
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, r.name,
                                "resource sent while its write stream is still open");
        // A resource closed without any content becomes an empty part.
        SpoolRange content = r.content ? *r.content : SpoolRange{};
        std::string type = r.contentType;
        if (r.kind == PartKind::Font) {
            if (r.fontOptions == Font_Obfusticate) {
                if (!r.obfuscated && content.size > 0 && !ObfuscateFontRange(content, r.name))
                    throw PipelineError(E_INVALIDARG, FailureKind::Filter, r.name,
                                        "an obfuscated font needs a GUID as its part name");
                r.obfuscated = true;
                type = std::string(kCtObfuscatedFont);
            }
            // Counts only fonts made in the job, since those from the input have returned above.
            ++job_.fontParts;
        } else if (r.kind == PartKind::Dictionary) {
            ++job_.dictionaryParts;
        }
        job_.out->AddSpooled(r.name, content, type, r.compression);
    }

    // Content, ticket and relationships of a sequence, document or other part.
    void WritePart(PartCore& c)
    {
        // Unlike a shared resource or ticket, a part sent here may appear only once, so a repeat
        // is reported.
        if (job_.out->Has(c.name))
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, c.name, "part sent twice");
        if (c.content)
            job_.out->AddSpooled(c.name, *c.content, c.contentType, c.compression);
        else if (c.input)
            job_.out->CopyRaw(*job_.in, *c.input, c.contentType);
        else
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, c.name, "part without content");
        // The ticket goes first so that WriteRelsOf finds its name in the output and need not
        // defer the relationships because of it.
        WriteTicketOf(c);
        WriteRelsOf(c);
    }

    void WritePage(PartCore& page)
    {
        if (job_.out->Has(page.name))
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, page.name, "page sent twice");
        // Resources first: the page's relationships are written knowing them.
        for (const auto& r : page.resources)
            WriteResource(*CoreOf(r.Get()));
        // The first form present is written, from the most prepared to the least: compressed, held
        // in memory, spooled, then the source or the raw input. Only the first three count as
        // rewritten pages.
        if (page.deflatedContent) {
            job_.out->AddSpooledDeflated(page.name, *page.deflatedContent, page.contentType);
            // Frees the page's bytes once they are written; the part object may live on for as
            // long as the filter holds it.
            page.deflatedContent.reset();
            ++job_.pagesRewritten;
        } else if (page.heldContent) {
            job_.out->AddBytes(page.name, *page.heldContent, page.contentType, page.compression);
            page.heldContent.reset();
            ++job_.pagesRewritten;
        } else if (page.content) {
            job_.out->AddSpooled(page.name, *page.content, page.contentType, page.compression);
            ++job_.pagesRewritten;
        } else if (page.source) {
            job_.out->AddSpooled(page.name, *page.source, page.contentType, page.compression);
        } else {
            job_.out->CopyRaw(*job_.in, *page.input, page.contentType);
        }
        WriteTicketOf(page);
        WriteRelsOf(page);
        ++job_.pagesSent;
        // Called after the page, its ticket and its relationships are written, so the number
        // reported covers finished pages only.
        if (job_.run.progress)
            job_.run.progress(job_.pagesSent, job_.pageCount);
    }

    // Closes the job in a fixed order: first it makes sure that nothing is waiting or missing,
    // then it writes the package relationships, and last it settles the deferred ones, since only
    // now is it known which targets exist.
    void Finish()
    {
        if (!job_.pendingPages.empty())
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, job_.pendingPages.front()->name,
                                "page sent but its write stream was never closed");
        // A truncated job must not pass for a complete one.
        // A part missing from the output explains nothing when an earlier
        // failure (a write, a damaged part) is what stopped the filter.
        const bool firstFailure = !job_.failure;
        if (!job_.out->Has(job_.sequence)) {
            job_.incompleteOutput = firstFailure;
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, job_.sequence,
                                "the filter did not send the fixed document sequence");
        }
        std::uint64_t missing = 0;
        std::string first;
        // Names the first missing document or page, but counts pages only. If a document and its
        // two pages are missing, the message names the document and says 2 pages.
        for (std::size_t d = 0; d < job_.documents.size(); ++d) {
            if (!job_.out->Has(job_.documents[d]) && first.empty())
                first = job_.documents[d];
            for (const PackagePart* p : job_.pages[d]) {
                if (!job_.out->Has(p->name)) {
                    ++missing;
                    if (first.empty())
                        first = p->name;
                }
            }
        }
        if (!first.empty()) {
            job_.incompleteOutput = firstFailure;
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, first,
                                "the filter did not send this part (" + std::to_string(missing) +
                                    " pages missing from the output)");
        }

        // The package relationships, keeping what still exists.
        std::vector<Relationship> rels;
        // Stays true only if every package relationship is kept, which is the condition for
        // copying the input's part raw.
        bool all = true;
        for (const auto& r : job_.in->PackageRelationships()) {
            if (r.external || job_.out->Has(r.target))
                rels.push_back(r);
            else
                all = false;
        }
        const PackagePart* pkgRels = job_.in->Find("/_rels/.rels");
        // With a dropped target the text is written anew, under the input's spelling of the name
        // if it had such a part.
        if (all && pkgRels)
            job_.out->CopyRaw(*job_.in, *pkgRels, std::string(kCtRelationships));
        else
            job_.out->AddBytes(pkgRels ? pkgRels->name : "/_rels/.rels", RelationshipsXml(rels, "/"),
                               std::string(kCtRelationships));

        // Relationships whose targets the filter did not send are dropped.
        for (auto& p : job_.pendingRels) {
            std::vector<Relationship> kept;
            for (auto& r : p.rels) {
                if (r.external || job_.out->Has(r.target))
                    kept.push_back(std::move(r));
            }
            // The kept entries are a subset in the same order, so equal counts mean that the
            // deferred text is already right. Moving entries out does not change the size of
            // p.rels.
            if (kept.size() != p.rels.size())
                job_.out->ReplaceDeferred(p.index, RelationshipsXml(kept, p.source));
        }
        job_.pendingRels.clear();
    }

private:
    JobContext& job_;
};

// The interface the filter sends parts to. Ours first rejects foreign objects, then Run refuses
// calls after closing and executes the work under the job's Guard, where Writer may throw.
class Consumer final : public ComObject<IXpsDocumentConsumer> {
public:
    explicit Consumer(std::shared_ptr<JobContext> job) : job_(std::move(job)) {}

    // Sends a part by the kind it turns out to have, for callers that hold only an IUnknown. A
    // null pointer gives E_POINTER, an object of another job E_INVALIDARG.
    HRESULT SendXpsUnknown(IUnknown* unknown) override
    {
        PartCore* c = Ours(unknown);
        if (!c)
            return unknown ? E_INVALIDARG : E_POINTER;
        return Run(c->name, [&] {
            switch (c->kind) {
            case PartKind::Font:
            case PartKind::Image:
            case PartKind::Dictionary:
            case PartKind::ColorProfile:
                Writer(*job_).WriteResource(*c);
                break;
            case PartKind::Ticket:
                // Sending a ticket again, or after a part that uses it, does nothing and succeeds.
                if (!job_->out->Has(c->name)) {
                    if (c->content)
                        job_->out->AddSpooled(c->name, *c->content, std::string(kCtPrintTicket));
                    else
                        job_->out->CopyRaw(*job_->in, *c->input, c->contentType);
                }
                break;
            case PartKind::Page:
                Page(*c, unknown);
                break;
            default:
                Writer(*job_).WritePart(*c);
                break;
            }
        });
    }
    // Only checks that the object belongs to this job; nothing is written for it.
    HRESULT SendXpsDocument(IXpsDocument* document) override
    {
        if (!document)
            return E_POINTER;
        return Ours(document) ? S_OK : E_INVALIDARG;
    }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) override
    {
        return SendOfKind(sequence, PartKind::Sequence);
    }
    HRESULT SendFixedDocument(IFixedDocument* document) override { return SendOfKind(document, PartKind::Document); }
    HRESULT SendFixedPage(IFixedPage* page) override
    {
        PartCore* c = Ours(page);
        if (!c || c->kind != PartKind::Page)
            return page ? E_INVALIDARG : E_POINTER;
        return Run(c->name, [&] { Page(*c, page); });
    }
    HRESULT CloseSender() override
    {
        // Closing again succeeds without effect, while sending after the close gives E_UNEXPECTED.
        if (job_->closed)
            return S_OK;
        return Run("package", [&] {
            Writer(*job_).Finish();
            // Set only after Finish returns, so a close that failed does not mark the job as
            // closed.
            job_->closed = true;
        });
    }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** newPart, IPrintWriteStream** writeStream) override
    {
        // Both results are cleared before any check, so the caller never finds a stale pointer
        // after an early failure.
        if (newPart)
            *newPart = nullptr;
        if (writeStream)
            *writeStream = nullptr;
        if (!uri || !newPart || !writeStream)
            return E_POINTER;
        PartKind kind;
        if (riid == IPartFont::iid)
            kind = PartKind::Font;
        else if (riid == IPartResourceDictionary::iid)
            kind = PartKind::Dictionary;
        else
            return E_NOINTERFACE;
        std::string name = Utf16ToUtf8(uri);
        if (name.empty())
            return E_INVALIDARG;
        // Part names are absolute: "Fonts/a.ttf" becomes "/Fonts/a.ttf" before it is checked and
        // compared.
        if (name.front() != '/')
            name.insert(name.begin(), '/');
        // Refuses names that have a meaning of their own in a package: relationships parts, pieces
        // of interleaved parts and the content types stream.
        if (!IsValidPartName(name, nullptr) || RelationshipsSourceName(name) || ParsePieceName(name) ||
            PartNameKey(name) == "/[content_types].xml")
            return E_INVALIDARG;
        std::string key = PartNameKey(name);
        // A name can be taken in three ways: by an input part, even one not sent yet, by a new
        // part handed out earlier, or by a part already in the output.
        if (job_->in->Find(name) || job_->newParts.count(key) || job_->out->Has(name))
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
        return job_->Guard(name, [&]() -> HRESULT {
            ComPtr<IUnknown> part = MakeNewPart(job_, kind, name);
            // Reserves the name when the part is made, long before it is sent, so a second request
            // for it fails.
            job_->newParts.insert(key);
            PartCore* core = CoreOf(part.Get());
            ComPtr<IPrintWriteStream> stream = MakeWriteStream(*core, part);
            // The write stream is handed over only after this succeeds; until then the local
            // pointer owns it and releases it on failure.
            HRESULT hr = part->QueryInterface(riid, newPart);
            if (FAILED(hr))
                return hr;
            *writeStream = stream.Detach();
            return S_OK;
        });
    }

private:
    // Returns the part's core only if the part belongs to this very job; a part from another job
    // is treated like an unknown object.
    PartCore* Ours(IUnknown* p) const
    {
        PartCore* c = CoreOf(p);
        return c && c->job == job_ ? c : nullptr;
    }

    // A part of another kind is refused even if it belongs to the job, such as a page passed as a
    // document.
    template <class I>
    HRESULT SendOfKind(I* part, PartKind kind)
    {
        PartCore* c = Ours(part);
        if (!c || c->kind != kind)
            return part ? E_INVALIDARG : E_POINTER;
        return Run(c->name, [&] { Writer(*job_).WritePart(*c); });
    }

    // Writes the page now, or notes it for FinishPendingPage if its stream is still open. The
    // caller gets success in both cases, so an error in writing a waiting page comes up later.
    void Page(PartCore& c, IUnknown* ref)
    {
        // sendPending catches a second send while the first still waits and the output does not
        // have the page yet.
        if (c.sendPending || job_->out->Has(c.name))
            throw PipelineError(E_UNEXPECTED, FailureKind::Filter, c.name, "page sent twice");
        if (c.streamOpen) {
            // Written once the filter closes the stream.
            c.sendPending = true;
            // The two lists run in parallel: the same index gives the page and the reference that
            // keeps it alive, as the pointer alone does not own it.
            job_->pendingPages.push_back(&c);
            job_->pendingRefs.emplace_back(ref);
            return;
        }
        Writer(*job_).WritePage(c);
    }

    // Common frame of the sending calls: f reports failure by throwing, and returning normally
    // means S_OK.
    template <class F>
    HRESULT Run(const std::string& part, F&& f)
    {
        if (job_->closed)
            return E_UNEXPECTED;
        return job_->Guard(part, [&]() -> HRESULT {
            f();
            return S_OK;
        });
    }

    std::shared_ptr<JobContext> job_;
};

} // namespace

// Prepares the relationships ahead of writing and leaves them on the page for WriteRelsOf.
// Planning already takes identifiers from the job's counter.
void PlanPageRels(PartCore& page) { page.plannedRels = Writer(*page.job).Plan(page); }

// Compresses a plan's text ahead of time. An unchanged plan is skipped because the input's part
// can usually be copied as it is, and an empty one because no part is written for it.
void DeflatePlannedRels(PartCore& page)
{
    PartCore::RelsPlan* plan = page.plannedRels ? &*page.plannedRels : nullptr;
    if (!plan || !plan->changed || plan->rels.empty())
        return;
    const std::string xml = RelationshipsXml(plan->rels, page.name);
    // Entry names in a ZIP file have no leading slash, so the first character is dropped:
    // "/_rels/.rels" would become "_rels/.rels".
    plan->deflated = ZipWriter::DeflateBytes(plan->relsName.substr(1), xml.data(), xml.size());
}

// Writes a page that was sent while its stream was still open. A page that is not on the waiting
// list is left unwritten.
void FinishPendingPage(PartCore& page)
{
    JobContext& job = *page.job;
    page.sendPending = false;
    for (std::size_t i = 0; i < job.pendingPages.size(); ++i) {
        if (job.pendingPages[i] == &page) {
            // Taken off both lists before writing, so the indices stay in step and a page whose
            // writing throws is not reported by Finish as never closed.
            job.pendingPages.erase(job.pendingPages.begin() + static_cast<std::ptrdiff_t>(i));
            // Written before the reference is dropped.
            ComPtr<IUnknown> keep = std::move(job.pendingRefs[i]);
            job.pendingRefs.erase(job.pendingRefs.begin() + static_cast<std::ptrdiff_t>(i));
            Writer(job).WritePage(page);
            return;
        }
    }
}

std::string RelationshipsXml(const std::vector<Relationship>& rels, const std::string& source)
{
    (void)source;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Relationships xmlns=\"";
    x += kNsRelationships;
    x += "\">";
    for (const auto& r : rels) {
        // Identifiers, types and targets can come from the input, so a quote or ampersand in them
        // must be escaped to keep the XML well formed.
        x += "<Relationship Id=\"" + XmlEscaped(r.id, XmlEscape::Attribute) + "\" Type=\"" +
             XmlEscaped(r.type, XmlEscape::Attribute) + "\" Target=\"" + XmlEscaped(r.target, XmlEscape::Attribute) +
             "\"";
        // Internal is the default mode, so the attribute is written only for external targets.
        if (r.external)
            x += " TargetMode=\"External\"";
        x += "/>";
    }
    x += "</Relationships>";
    return x;
}

ComPtr<IXpsDocumentConsumer> MakeConsumer(const std::shared_ptr<JobContext>& job)
{
    ComPtr<IXpsDocumentConsumer> c;
    // Attach takes over the reference the new object starts with; adding another would keep the
    // consumer, and the job it shares, alive for good.
    c.Attach(new Consumer(job));
    return c;
}

} // namespace pipeline
