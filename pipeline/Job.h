// One print job through the XPS print filter pipeline: the input package is
// read part by part (provider), the filter's parts are written to the output
// package as they are sent (consumer), and the property bag, the manager
// control and the spooler job record stand around the filter.
//
//   pipeline::PrintJob job(settings);
//   pipeline::JobResult r = job.Open();                // input and default ticket
//   if (r.outcome == pipeline::JobOutcome::Succeeded)
//       r = job.Run(filter);                           // StartOperation on its own thread
//
// A file output appears under its final name only when the job succeeded:
// the filter ended without a shutdown request, closed the consumer and did
// not delete the job. The archive is written under a reserved name beside
// the output (mkstemp) and renamed; every other temporary file lives in a
// private directory that the job removes on every way out. Standard output
// ("-") is streamed instead: each part is written once it is complete, so a
// failed job leaves a partial archive there, and only its result (not
// Succeeded) tells the reader to discard it.
#pragma once

#include "pipeline/JobError.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pipeline {

// Bounds against hostile packages (ZIP bombs, huge XML, absurd part counts).
struct PackageLimits {
    std::uint64_t maxPartSize = std::uint64_t{1} << 30;    // expanded bytes of one part (all its pieces)
    std::uint64_t maxTotalSize = std::uint64_t{16} << 30;  // expanded bytes of the whole package
    std::uint64_t ratioCheckFrom = std::uint64_t{1} << 20; // smaller parts cannot expand far anyway
    std::uint64_t maxRatio = 200;                          // expanded / compressed, per part
    std::uint64_t maxXmlPartSize = std::uint64_t{16}
                                   << 20; // package XML parsed whole (rels, fdseq, fdoc): ~300,000 pages
    std::uint64_t maxEntries = 1'000'000; // ZIP entries of the package
    std::uint64_t maxTicketSize = std::uint64_t{16} << 20; // the default ticket file
};

// Where a ticket handed to JobSettings::adjustTicket belongs.
enum class TicketOwner { Job, Document, Page };
struct TicketSite {
    TicketOwner owner = TicketOwner::Job;
    std::uint64_t page = 0;      // pages: 1-based across the whole job
    std::uint64_t document = 0;  // documents and pages: 1-based
    std::uint64_t pageCount = 0; // pages in the job
};

struct JobSettings {
    std::string input;             // package path, "-" for standard input
    std::string output;            // package path, "-" for standard output
    std::string defaultTicketPath; // file with the "PerUserPrintTicket" item; empty: defaultTicket below
    std::string defaultTicket;     // the item's bytes when no path is given (may be empty)
    std::u16string printerName = u"XPS Watermark Printer";
    std::u16string userName = u"printuser"; // owner of the spooler job record; "UserName"
    std::u16string jobTitle;                // "JobName" (the job's title); empty: none
    std::uint32_t jobNumber = 0;            // "JobIdentifier" as a print server numbered the job; 0: the spooler's
    std::string jobTime;                    // "JobTime", local YYYY-MM-DDTHH:MM:SS; empty: when Run starts
    PackageLimits limits;

    // A job-level ticket delta from the tool; empty: none. When set, the
    // sequence's print ticket handed to the filter is
    // mergeJobTicket(the sequence's own ticket or null, delta); a throw from
    // it refuses the job as bad input naming the ticket.
    std::string jobTicketDelta;
    std::function<std::string(const std::string* existingSequenceTicket, const std::string& delta)> mergeJobTicket;

    // Take off the pages the watermark this filter stamped in an earlier run
    // (JobAdjustments.h), so that a job run through it again is not stamped
    // twice. Its dictionary and font parts leave the package with it.
    bool takeOffOwnWatermark = false;

    // Called for the sequence (after the job delta is merged), each document
    // and each page, in that order, with the part's ticket (null when it has
    // none): nothing keeps it, an empty string takes it away, other bytes
    // replace it. A throw refuses the job as bad input naming the part.
    std::function<std::optional<std::string>(const TicketSite& site, const std::string* ticket)> adjustTicket;

    // A descriptor that becomes readable when the job is to stop (the tool's
    // signal pipe; never read from here); -1: none. Watched while standard
    // input is read, between the steps of Open, while the filter runs and
    // while the output is copied to standard output.
    int cancelFd = -1;
};

enum class JobOutcome {
    Succeeded,
    BadInput,  // the package or the ticket was refused
    Failed,    // the filter or the system failed the job
    Deleted,   // the filter deleted the job through the spooler
    Cancelled, // cancelFd, Cancel(), or standard output closed by its reader
               // (failure.hr is then ERROR_BROKEN_PIPE)
};

struct JobResult {
    JobOutcome outcome = JobOutcome::Succeeded;
    JobFailure failure; // what went wrong, for every outcome but Succeeded

    // What the job wrote (set once Run has ended).
    std::uint64_t pages = 0;           // pages in the input
    std::uint64_t pagesSent = 0;       // pages the filter sent on
    std::uint64_t pagesRewritten = 0;  // pages whose content the filter replaced
    std::uint64_t fontParts = 0;       // font parts created by the filter
    std::uint64_t dictionaryParts = 0; // resource dictionary parts created by the filter
    std::uint64_t pagesTakenOff = 0;   // pages whose earlier watermark was taken off
    unsigned workerThreads = 0;        // worker threads the filter was given (0: it never ran)

    // The one line for standard error.
    std::string Message() const;
};

struct RunOptions {
    // Called on the filter's thread after each page sent: pages sent so far,
    // pages in the job. Must not throw.
    std::function<void(std::uint64_t sent, std::uint64_t total)> progress;
    // Worker threads the filter may rewrite pages on ("PageWorkerThreads");
    // 0: DefaultWorkerThreads(). 1 is the sequential path.
    unsigned threads = 0;
};

// The most worker threads a job takes by default.
constexpr unsigned kMaxDefaultWorkerThreads = 8;
// The cores this process may run on that the machine's load leaves idle
// (the one-minute load average), at least 1 and at most
// kMaxDefaultWorkerThreads: on a print server already running a job per
// core, a new job takes one thread.
unsigned DefaultWorkerThreads();

class PrintJob {
public:
    explicit PrintJob(JobSettings settings);
    ~PrintJob();
    PrintJob(const PrintJob&) = delete;
    PrintJob& operator=(const PrintJob&) = delete;

    // Opens the input package (checking names, sizes and its structure down
    // to the pages of every document), reads the default ticket, merges the
    // job ticket delta and reserves the output name. A failure here leaves
    // nothing behind.
    JobResult Open();

    // InitializeFilter, then StartOperation on a thread of its own; returns
    // once StartOperation has returned, with the output committed on success.
    // The filter is borrowed; parts it keeps afterwards still read their
    // input but can no longer write. Runs once per job.
    JobResult Run(IPrintPipelineFilter* filter, RunOptions options = {});

    // Asks the running job to stop (ShutdownOperation from the waiting
    // thread, which wakes on it as on the job's end and on cancelFd). Safe
    // from any thread, also before Run. The filter's threads run with
    // SIGINT, SIGTERM, SIGHUP and SIGUSR1 blocked, so that those reach the
    // thread that called Run.
    void Cancel();

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace pipeline
