// Internals shared by the pipeline objects of one job: the state every part
// object carries, and the job context (input, output, spool, failure record)
// that the provider, the consumer and the parts hold a share of, so that a
// filter keeping a part beyond the job still holds valid objects.
#pragma once

#include "pipeline/Job.h"
#include "pipeline/OutputPackage.h"
#include "pipeline/Package.h"
#include "platform/com/ComPtr.h"

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pipeline {

enum class PartKind { Sequence, Document, Page, Ticket, Font, Image, Dictionary, ColorProfile, Other };

struct JobContext;

// What the consumer needs to know of a part it is sent; every part object
// derives from it (found by dynamic_cast from the interface).
class PartCore {
public:
    PartCore(std::shared_ptr<JobContext> job, PartKind kind, std::string name, const PackagePart* input)
        : job(std::move(job)), kind(kind), name(std::move(name)), input(input)
    {
    }
    virtual ~PartCore() = default;

    std::shared_ptr<JobContext> job;
    PartKind kind;
    std::string name;                   // absolute part name
    const PackagePart* input = nullptr; // null for parts made in the job
    std::optional<SpoolRange> content;  // replaced or new content
    // A rewritten page's content held in memory instead (pages up to
    // kMaxHeldPage): deflated when its stream closed, or as written when it
    // is not to be compressed.
    std::optional<ZipWriter::Deflated> deflatedContent;
    std::optional<std::string> heldContent;
    bool streamOpen = false;  // a write stream is still open
    bool sendPending = false; // sent while its write stream was open
    bool obfuscated = false;  // the spooled bytes have been obfuscated
    EXpsCompressionOptions compression = Compression_Normal;
    EXpsFontOptions fontOptions = Font_Normal;
    std::string contentType;
    std::vector<Relationship> rels; // the input's relationships of this part (read on demand)
    bool relsRead = false;
    ComPtr<IUnknown> ticket;                 // IPartPrintTicket, may be null
    bool ticketChanged = false;              // differs from the input's ticket relationship
    std::optional<SpoolRange> source;        // a page's markup as the filter reads it, when not the input's
    bool relsChanged = false;                // input relationships were left out
    std::vector<ComPtr<IUnknown>> resources; // resources of a page (input ones and SetPagePart ones)
    std::vector<std::string> addedResources; // names attached with SetPagePart

    // A part's relationships as they are to be written: identifiers given
    // in the order of the part loop, whether they differ from the input's.
    struct RelsPlan {
        std::vector<Relationship> rels;
        bool changed = false;
        std::string relsName; // the input's name for the part when it has one
        // What the plan was made from: a page whose ticket or added
        // resources changed since is planned again when written.
        const IUnknown* ticket = nullptr;
        bool ticketChanged = false;
        bool relsChanged = false;
        std::size_t added = 0;
        // The relationships part deflated by the thread that closed the
        // page's write stream (when changed), for the writer to take.
        std::optional<ZipWriter::Deflated> deflated;
    };
    // A page's plan, made when its write stream is handed out.
    std::optional<RelsPlan> plannedRels;
};

PartCore* CoreOf(IUnknown* part);

struct JobContext {
    JobSettings settings;
    std::unique_ptr<SpoolDirectory> spool;
    std::unique_ptr<PackageReader> in;
    std::unique_ptr<OutputPackage> out;
    RunOptions run;

    // Structure read at Open.
    std::string sequence;
    std::vector<std::string> documents;
    std::vector<std::vector<const PackagePart*>> pages; // per document, parts of `in`
    std::uint64_t pageCount = 0;
    std::vector<bool> structure; // by index into in->Parts(): the sequence, documents and pages

    // True for parts that may not travel as a page's ticket or resource:
    // the document structure, relationships, the content types.
    bool IsStructural(const std::string& name) const;
    std::optional<std::string> mergedJobTicket; // the sequence's ticket when a job delta is given
    std::string jobTicketName;                  // its name when the sequence had none
    std::string defaultTicket;                  // "PerUserPrintTicket"

    // PartNameKey of the dictionaries and fonts of an earlier watermark of
    // this filter (JobAdjustments.h): written only for a page that still
    // names them.
    std::set<std::string> ownWatermarkParts;
    std::set<std::string> ownWatermarkDictionaries;
    // Input tickets taken away by adjustTicket, and what each ticket name
    // handed out holds when it is not the input's (a name is written once).
    std::set<std::string> droppedTickets;
    std::map<std::string, std::optional<std::string>> ticketsHandedOut;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> closed{false};
    std::optional<JobFailure> failure; // the first failure of a pipeline object
    std::mutex failureMutex;           // page streams record from the filter's worker threads
    // Set when the failure is only that parts never reached the output: a
    // filter that stopped the job explains that better.
    bool incompleteOutput = false;
    std::string lastPart; // the document-structure part handed out last

    // Counts.
    std::uint64_t pagesSent = 0, pagesRewritten = 0, fontParts = 0, dictionaryParts = 0, pagesTakenOff = 0;
    unsigned workerThreads = 0;     // "PageWorkerThreads" handed to the filter
    std::set<std::string> newParts; // keys of the names given to GetNewEmptyPart
    std::uint64_t relIdCounter = 0;
    bool oxps = false; // the input uses the OpenXPS relationship types

    // Relationship parts whose targets may never arrive (re-checked at the end).
    struct PendingRels {
        std::string relsName;
        std::string source;
        std::int64_t index;
        std::vector<Relationship> rels;
    };
    std::vector<PendingRels> pendingRels;
    std::vector<PartCore*> pendingPages; // sent with a write stream still open (kept alive below)
    std::vector<ComPtr<IUnknown>> pendingRefs;

    // Records the failure (the first one wins) and returns its HRESULT.
    HRESULT Record(const JobFailure& f);
    // Runs f at a COM boundary: PipelineError is recorded, bad_alloc is
    // E_OUTOFMEMORY, anything else E_FAIL.
    HRESULT Guard(const std::string& part, const std::function<HRESULT()>& f) noexcept;
};

// Part objects.
ComPtr<IUnknown> MakeInputPart(const std::shared_ptr<JobContext>& job, PartKind kind, const PackagePart& part);
ComPtr<IUnknown> MakeNewPart(const std::shared_ptr<JobContext>& job, PartKind kind, std::string name);
ComPtr<IUnknown> MakeTicketFromBytes(const std::shared_ptr<JobContext>& job, std::string name,
                                     const std::string& bytes);
ComPtr<IUnknown> MakeXpsDocument(const std::shared_ptr<JobContext>& job);
// The kind of a resource by its content type.
PartKind ResourceKindOf(const std::string& contentType);
// Loads the part's input relationships once.
void LoadRels(PartCore& core);
// Objects for the ticket and page resources of a part (from its relationships).
void AttachInputRelations(PartCore& core);

// A write stream whose content replaces (or fills) the part's once closed;
// ref keeps the part alive meanwhile.
ComPtr<IPrintWriteStream> MakeWriteStream(PartCore& part, ComPtr<IUnknown> ref);

// A read stream over bytes in memory (the default ticket).
ComPtr<IPrintReadStream> MakeMemoryReadStream(std::string bytes);

// Provider and consumer.
ComPtr<IXpsDocumentProvider> MakeProvider(const std::shared_ptr<JobContext>& job);
ComPtr<IXpsDocumentConsumer> MakeConsumer(const std::shared_ptr<JobContext>& job);

// Writes a page sent while its write stream was open, once the stream closed.
void FinishPendingPage(PartCore& page);
// Plans a page's relationships when its write stream is handed out (on the
// part loop's thread, so that their identifiers come in the order of a
// sequential run), and deflates the planned part when the stream closes
// (on whichever thread closes it).
void PlanPageRels(PartCore& page);
void DeflatePlannedRels(PartCore& page);
// Rewritten pages up to this size are held in memory (deflated) from the
// close of their stream until they are written, not spooled.
constexpr std::uint64_t kMaxHeldPage = 16u << 20;

// Generates a relationships part.
std::string RelationshipsXml(const std::vector<Relationship>& rels, const std::string& source);

} // namespace pipeline
