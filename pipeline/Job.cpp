#include "pipeline/Job.h"

#include "pipeline/JobAdjustments.h"
#include "pipeline/JobContext.h"
#include "pipeline/JobObjects.h"
#include "pipeline/Package.h"
#include "pipeline/PackageXml.h"
#include "pipeline/PartName.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/spooler/Spooler.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pipeline {
namespace {

constexpr std::string_view kNsXps = "http://schemas.microsoft.com/xps/2005/06";
constexpr std::string_view kNsOxps = "http://schemas.openxps.org/oxps/v1.0";

bool IsXpsNs(const std::string& ns) { return ns == kNsXps || ns == kNsOxps; }



// Copies fd to fd; false on a failure (errno set).
bool CopyFd(int from, int to, std::uint64_t limit, bool* tooLarge)
{
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t k = ::read(from, buf.data(), buf.size());
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (k == 0)
            return true;
        total += static_cast<std::uint64_t>(k);
        if (tooLarge && total > limit) {
            *tooLarge = true;
            return true;
        }
        for (ssize_t done = 0; done < k;) {
            ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(k - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
    }
}

std::string ReadTicketFile(const std::string& path, std::uint64_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ThrowBadInput(errno == ENOENT ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : STG_E_READFAULT, path,
                      std::string("cannot open the default ticket: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowBadInput(kHrBadData, path, "the default ticket is not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        ThrowBadInput(kHrTooLarge, path, "the default ticket is larger than " + std::to_string(limit) + " bytes");
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            ::close(fd);
            ThrowBadInput(STG_E_READFAULT, path, std::string("cannot read the default ticket: ") + std::strerror(errno));
        }
        if (k == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(k));
        if (bytes.size() > limit) {
            ::close(fd);
            ThrowBadInput(kHrTooLarge, path, "the default ticket is too large");
        }
    }
    ::close(fd);
    return bytes;
}

// The fixed document sequence, its documents and their pages.
void ReadStructure(JobContext& job)
{
    const PackageReader& in = *job.in;
    job.sequence = in.StartPart();
    const PackagePart* seq = in.Find(job.sequence);
    if (!seq)
        ThrowBadInput(kHrMissingPart, job.sequence, "start part is missing");
    job.sequence = seq->name;
    for (const auto& r : in.PackageRelationships()) {
        if (r.type == kRelStartPartOxps)
            job.oxps = true;
    }
    XmlElement root = in.ParseXmlPart(*seq);
    if (root.localName != "FixedDocumentSequence" || !IsXpsNs(root.ns))
        ThrowBadInput(kHrBadData, seq->name, "the start part is not a FixedDocumentSequence");
    // By part index: the sequence, the documents and the pages.
    std::vector<bool> seen(in.Parts().size());
    auto firstSight = [&](const PackagePart* part) {
        const auto i = static_cast<std::size_t>(part - in.Parts().data());
        if (seen[i])
            return false;
        seen[i] = true;
        return true;
    };
    firstSight(seq);
    for (const auto& e : root.children) {
        if (e.localName != "DocumentReference")
            continue;
        const std::string* src = e.Attribute("Source");
        std::string why;
        auto name = src ? ResolvePartReference(seq->name, *src, &why) : std::nullopt;
        if (!src)
            ThrowBadInput(kHrBadData, seq->name, "DocumentReference without Source");
        if (!name)
            ThrowBadInput(kHrBadData, seq->name, "DocumentReference to '" + *src + "': " + why);
        const PackagePart* doc = in.Find(*name);
        if (!doc)
            ThrowBadInput(kHrMissingPart, seq->name, "DocumentReference to a missing part " + *name);
        if (!firstSight(doc))
            ThrowBadInput(kHrBadData, seq->name, "part referenced twice: " + doc->name);
        job.documents.push_back(doc->name);
    }
    if (job.documents.empty())
        ThrowBadInput(kHrBadData, seq->name, "the sequence has no documents");
    for (const auto& docName : job.documents) {
        const PackagePart* doc = in.Find(docName);
        auto& pages = job.pages.emplace_back();
        auto checkRoot = [&](const XmlElement& d) {
            if (d.localName != "FixedDocument" || !IsXpsNs(d.ns))
                ThrowBadInput(kHrBadData, doc->name, "not a FixedDocument");
        };
        // Page by page: the document's element tree is never held whole.
        XmlElement d = in.ParseXmlPartChildren(*doc, [&](const XmlElement& root, const XmlElement& e) {
            checkRoot(root);
            if (e.localName != "PageContent")
                return;
            const std::string* src = e.Attribute("Source");
            if (!src)
                ThrowBadInput(kHrBadData, doc->name, "PageContent without Source");
            std::string why;
            auto name = ResolvePartReference(doc->name, *src, &why);
            if (!name)
                ThrowBadInput(kHrBadData, doc->name, "PageContent to '" + *src + "': " + why);
            const PackagePart* page = in.Find(*name);
            if (!page)
                ThrowBadInput(kHrMissingPart, doc->name, "PageContent to a missing part " + *name);
            if (!firstSight(page))
                ThrowBadInput(kHrBadData, doc->name, "part referenced twice: " + page->name);
            pages.push_back(page);
            ++job.pageCount;
        });
        checkRoot(d);
    }
    job.structure = std::move(seen);
}

void MergeJobTicket(JobContext& job)
{
    const JobSettings& s = job.settings;
    if (s.jobTicketDelta.empty())
        return;
    if (!s.mergeJobTicket)
        throw PipelineError(E_INVALIDARG, FailureKind::Io, "job ticket", "a job ticket delta without a merge");
    std::optional<std::string> existing;
    std::string ticketName = "job ticket";
    for (const auto& r : job.in->ReadRelationships(job.sequence)) {
        if (!r.external && IsRelType(r.type, kRelPrintTicket, kRelPrintTicketOxps)) {
            const PackagePart* t = job.in->Find(r.target);
            if (t->size > job.settings.limits.maxTicketSize)
                ThrowBadInput(kHrTooLarge, t->name, "print ticket too large");
            existing = job.in->ReadXmlPart(*t);
            ticketName = t->name;
            break;
        }
    }
    try {
        job.mergedJobTicket = s.mergeJobTicket(existing ? &*existing : nullptr, s.jobTicketDelta);
    } catch (const PipelineError& e) {
        // Named by the part that holds it, which only the package knows.
        if (!existing || e.Failure().kind != FailureKind::BadInput)
            throw;
        JobFailure f = e.Failure();
        throw PipelineError(f.hr, f.kind, ticketName, f.reason, f.sysError);
    } catch (const std::exception& e) {
        ThrowBadInput(kHrBadData, ticketName, std::string("cannot merge the job ticket: ") + e.what());
    } catch (...) {
        ThrowBadInput(kHrBadData, ticketName, "cannot merge the job ticket");
    }
    if (!existing) {
        std::string name = "/Metadata/Job_PT.xml";
        for (int n = 2; job.in->Find(name); ++n)
            name = "/Metadata/Job_PT_" + std::to_string(n) + ".xml";
        job.jobTicketName = name;
    }
}

JobOutcome OutcomeOf(FailureKind kind)
{
    return kind == FailureKind::BadInput ? JobOutcome::BadInput : JobOutcome::Failed;
}

// Parses a document-structure part again after the filter stopped on it, to
// tell a malformed part (bad input) from a failure of the filter.
std::optional<JobFailure> DiagnosePart(const JobContext& ctx, const std::string& name)
{
    if (name.empty() || !ctx.in)
        return std::nullopt;
    try {
        const PackagePart* p = ctx.in->Find(name);
        if (!p)
            return std::nullopt;
        ParsePackageXml(ctx.in->ReadXmlPart(*p), name);
    } catch (const PipelineError& e) {
        if (e.Hr() != kHrBadData)
            return std::nullopt;
        JobFailure f = e.Failure();
        f.kind = FailureKind::BadInput;
        return f;
    } catch (...) {
    }
    return std::nullopt;
}

// The part and reason a filter left on its thread's error object, if any.
std::optional<JobFailure> TakeRefusal() noexcept
{
    try {
        ComPtr<IErrorInfo> info;
        if (GetErrorInfo(0, info.Put()) != S_OK || !info)
            return std::nullopt;
        Bstr source, description;
        if (FAILED(info->GetSource(source.Put())) || FAILED(info->GetDescription(description.Put())) ||
            description.Empty())
            return std::nullopt;
        return JobFailure{kHrBadData, FailureKind::BadInput, source.Empty() ? std::string("job") : source.Utf8(),
                          description.Utf8()};
    } catch (...) {
        return std::nullopt;
    }
}

JobResult FailedResult(const JobFailure& f)
{
    JobResult r;
    r.outcome = OutcomeOf(f.kind);
    r.failure = f;
    return r;
}

} // namespace

int JobResult::ExitCode() const
{
    switch (outcome) {
    case JobOutcome::Succeeded: return 0;
    case JobOutcome::BadInput: return 2;
    case JobOutcome::Failed:
    case JobOutcome::Deleted: return 3;
    case JobOutcome::Cancelled: return 130;
    }
    return 3;
}

std::string JobResult::Message() const
{
    switch (outcome) {
    case JobOutcome::Succeeded: return "done";
    case JobOutcome::Cancelled: return "cancelled: " + failure.Message();
    case JobOutcome::Deleted: return "job deleted: " + failure.Message();
    default: return failure.Message();
    }
}

struct PrintJob::State {
    JobSettings settings;
    std::shared_ptr<JobContext> ctx;
    std::string outputTemp; // the reserved name the archive is written to
    bool opened = false;
    bool ran = false;
    JobResult openResult;

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> cancelRequested{false};

    void RemoveOutput()
    {
        if (ctx)
            ctx->out.reset();
        if (!outputTemp.empty()) {
            ::unlink(outputTemp.c_str());
            outputTemp.clear();
        }
    }
};

PrintJob::PrintJob(JobSettings settings) : s_(std::make_unique<State>())
{
    s_->settings = std::move(settings);
}

PrintJob::~PrintJob()
{
    s_->RemoveOutput();
}

JobResult PrintJob::Open()
{
    State& s = *s_;
    if (s.opened)
        return s.openResult;
    s.opened = true;
    try {
        auto ctx = std::make_shared<JobContext>();
        ctx->settings = s.settings;
        ctx->spool = std::make_unique<SpoolDirectory>();
        const JobSettings& js = ctx->settings;

        std::string input = js.input;
        if (input.empty())
            ThrowBadInput(E_INVALIDARG, "input", "no input package given");
        if (js.output.empty())
            ThrowBadInput(E_INVALIDARG, "output", "no output package given");
        if (input == "-") {
            int fd = -1;
            input = ctx->spool->NewFile(&fd);
            bool tooLarge = false;
            bool ok = CopyFd(STDIN_FILENO, fd, js.limits.maxTotalSize, &tooLarge);
            int err = errno;
            ::close(fd);
            if (!ok)
                ThrowBadInput(STG_E_READFAULT, "standard input", std::string("cannot read: ") + std::strerror(err));
            if (tooLarge)
                ThrowBadInput(kHrTooLarge, "standard input", "input larger than the package size limit");
        } else {
            struct stat st {};
            if (::stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                ThrowBadInput(kHrBadPackage, input, "not a regular file");
        }
        ctx->in = PackageReader::Open(input, js.limits);
        ReadStructure(*ctx);
        FindOwnWatermarkParts(*ctx);

        if (!js.defaultTicketPath.empty())
            ctx->defaultTicket = ReadTicketFile(js.defaultTicketPath, js.limits.maxTicketSize);
        else
            ctx->defaultTicket = js.defaultTicket;
        MergeJobTicket(*ctx);

        // The archive is written under a reserved name beside the output, so
        // that the final rename stays on one file system.
        if (js.output == "-") {
            // Streamed: standard output gets each part once it is complete.
        } else {
            struct stat in {}, out {};
            if (js.input != "-" && ::stat(js.input.c_str(), &in) == 0 && ::stat(js.output.c_str(), &out) == 0 &&
                in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                ThrowBadInput(E_INVALIDARG, js.output, "the output is the input package");
            std::string dir = ".";
            std::string base = js.output;
            if (auto slash = js.output.rfind('/'); slash != std::string::npos) {
                dir = slash == 0 ? "/" : js.output.substr(0, slash);
                base = js.output.substr(slash + 1);
            }
            if (base.empty())
                ThrowBadInput(E_INVALIDARG, js.output, "the output names a directory");
            std::string templ = dir + "/." + base + ".XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back('\0');
            int fd = ::mkostemp(buf.data(), O_CLOEXEC);
            if (fd < 0)
                ThrowSystemError(errno, js.output, "creating the output");
            // The archive takes this file's mode: that of a new file, not
            // mkstemp's private one.
            mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd, 0666 & ~mask);
            ::close(fd);
            s.outputTemp = buf.data();
        }
        // The archive of standard output is spooled: a full disk there is
        // the temporary directory's.
        ctx->out = js.output == "-"
                       ? std::make_unique<OutputPackage>(STDOUT_FILENO, "standard output", *ctx->spool, ctx->in.get())
                       : std::make_unique<OutputPackage>(s.outputTemp, *ctx->spool, ctx->in.get(), js.output);
        for (const auto& [ext, type] : ctx->in->DefaultContentTypes())
            ctx->out->AddDefaultContentType(ext, type);
        s.ctx = std::move(ctx);
        s.openResult = JobResult{};
        s.openResult.pages = s.ctx->pageCount;
    } catch (const PipelineError& e) {
        s.RemoveOutput();
        s.ctx.reset();
        s.openResult = FailedResult(e.Failure());
    } catch (const std::bad_alloc&) {
        s.RemoveOutput();
        s.ctx.reset();
        s.openResult = FailedResult({E_OUTOFMEMORY, FailureKind::Io, "package", "out of memory"});
    }
    return s.openResult;
}

void PrintJob::Cancel()
{
    {
        std::lock_guard lock(s_->m);
        s_->cancelRequested = true;
    }
    s_->cv.notify_all();
}

// The part the filter stopped at: the first document or page it was handed
// and did not send (it may work ahead of its sends on other threads), else
// the part handed out last.
std::string StoppedAt(const JobContext& ctx)
{
    std::vector<const std::string*> order; // as handed out, up to lastPart
    bool reached = false;
    for (std::size_t d = 0; d < ctx.documents.size() && !reached; ++d) {
        order.push_back(&ctx.documents[d]);
        reached = ctx.documents[d] == ctx.lastPart;
        for (std::size_t p = 0; p < ctx.pages[d].size() && !reached; ++p) {
            order.push_back(&ctx.pages[d][p]->name);
            reached = ctx.pages[d][p]->name == ctx.lastPart;
        }
    }
    if (!reached || !ctx.out)
        return ctx.lastPart;
    for (const std::string* name : order) {
        if (!ctx.out->Has(*name))
            return *name;
    }
    return ctx.lastPart;
}

JobResult PrintJob::Run(IPrintPipelineFilter* filter, RunOptions options)
{
    State& s = *s_;
    if (!s.opened)
        Open();
    if (!s.ctx)
        return s.openResult;
    if (s.ran)
        return FailedResult({E_UNEXPECTED, FailureKind::Io, "job", "the job has already run"});
    s.ran = true;
    if (!filter) {
        s.RemoveOutput();
        return FailedResult({E_POINTER, FailureKind::Filter, "filter", "no filter"});
    }
    JobContext& ctx = *s.ctx;
    ctx.run = options;

    JobResult result;
    result.pages = ctx.pageCount;
    auto finish = [&](JobResult r) {
        r.pages = ctx.pageCount;
        r.pagesSent = ctx.pagesSent;
        r.pagesRewritten = ctx.pagesRewritten;
        r.fontParts = ctx.fontParts;
        r.dictionaryParts = ctx.dictionaryParts;
        r.pagesTakenOff = ctx.pagesTakenOff;
        if (r.outcome != JobOutcome::Succeeded)
            s.RemoveOutput();
        // Spooled job content does not outlive the job, even when the
        // filter still holds parts.
        ctx.out.reset();
        ctx.spool->Remove();
        return r;
    };

    try {
        SpoolerJob spooler(ctx.settings.printerName, ctx.settings.userName);
        auto record = std::make_shared<ManagerRecord>();
        ComPtr<IPrintPipelinePropertyBag> bag = MakePropertyBag();
        {
            if (!ctx.defaultTicket.empty()) {
                ComPtr<IPrintReadStreamFactory> factory = MakeTicketFactory(ctx.defaultTicket);
                Variant v(static_cast<IUnknown*>(factory.Get()));
                bag->AddProperty(u"PerUserPrintTicket", &v.Get());
            }
            Variant name(ctx.settings.printerName.c_str());
            bag->AddProperty(u"PrinterName", &name.Get());
            Variant handle;
            handle->vt = VT_UI8;
            handle->ullVal = spooler.PrinterHandleValue();
            bag->AddProperty(u"PrinterHandle", &handle.Get());
            handle->ullVal = spooler.UserTokenValue();
            bag->AddProperty(u"UserSecurityToken", &handle.Get());
            Variant id;
            id->vt = VT_UI4;
            id->ulVal = spooler.JobId();
            bag->AddProperty(u"JobIdentifier", &id.Get());
            Variant threads;
            threads->vt = VT_UI4;
            threads->ulVal = ctx.run.threads ? ctx.run.threads : DefaultWorkerThreads();
            bag->AddProperty(u"PageWorkerThreads", &threads.Get());
        }
        ComPtr<IPrintPipelineManagerControl> manager = MakeManager(record);
        ComPtr<IInterFilterCommunicator> communicator =
            MakeCommunicator(MakeProvider(s.ctx), MakeConsumer(s.ctx));

        HRESULT hr = filter->InitializeFilter(communicator.Get(), bag.Get(), manager.Get());
        if (FAILED(hr))
            return finish(FailedResult({hr, FailureKind::Filter, "filter", "InitializeFilter failed"}));

        bool cancelled = s.cancelRequested.load();
        HRESULT started = S_OK;
        std::optional<JobFailure> refusal; // a part of the job the filter refused, in its words
        if (!cancelled) {
            sigset_t signals, old;
            sigemptyset(&signals);
            sigaddset(&signals, SIGINT);
            sigaddset(&signals, SIGTERM);
            // Blocked before the worker starts, so that it inherits the mask
            // and the signals reach only the waiting thread.
            if (options.watchSignals)
                pthread_sigmask(SIG_BLOCK, &signals, &old);
            {
                std::lock_guard lock(s.m);
                s.done = false;
            }
            std::thread worker([&] {
                started = filter->StartOperation();
                refusal = TakeRefusal();
                {
                    std::lock_guard lock(s.m);
                    s.done = true;
                }
                s.cv.notify_all();
            });
            bool shutdownSent = false;
            for (;;) {
                {
                    std::unique_lock lock(s.m);
                    if (s.done)
                        break;
                    if (!s.cancelRequested && !options.watchSignals)
                        s.cv.wait_for(lock, std::chrono::milliseconds(50));
                    if (s.done)
                        break;
                }
                if (options.watchSignals) {
                    timespec wait{0, 20'000'000};
                    int sig = sigtimedwait(&signals, nullptr, &wait);
                    if (sig == SIGINT || sig == SIGTERM)
                        s.cancelRequested = true;
                }
                if (s.cancelRequested && !shutdownSent) {
                    shutdownSent = true;
                    ctx.cancelled = true;
                    filter->ShutdownOperation();
                }
            }
            worker.join();
            if (options.watchSignals) {
                // A signal still pending would act once unblocked and leave
                // the reserved output behind: it cancels the job instead.
                timespec none{0, 0};
                while (sigtimedwait(&signals, nullptr, &none) > 0)
                    s.cancelRequested = true;
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
            }
            cancelled = shutdownSent;
        }

        // The first reason that explains the job's end wins.
        if (cancelled || s.cancelRequested) {
            JobResult r;
            r.outcome = JobOutcome::Cancelled;
            r.failure = {HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED), FailureKind::Filter, "job", "the job was cancelled"};
            return finish(r);
        }
        const bool filterStopped = spooler.Deleted() || record->shutdownRequested;
        if (ctx.failure && !(ctx.incompleteOutput && filterStopped))
            return finish(FailedResult(*ctx.failure));
        if (refusal && (filterStopped || FAILED(started))) {
            // Bad input however the filter ended the job, with the code it
            // gave when it gave one that says more than E_FAIL.
            HRESULT why = record->shutdownRequested ? record->shutdownReason.load() : started;
            refusal->hr = FAILED(why) && why != E_FAIL ? why : kHrBadData;
            return finish(FailedResult(*refusal));
        }
        if (filterStopped) {
            // The filter says only that it stopped; name the part it was
            // working on, and say so when that part is malformed.
            const std::string stoppedAt = StoppedAt(ctx);
            const std::string part = stoppedAt.empty() ? std::string("job") : stoppedAt;
            std::optional<JobFailure> malformed = DiagnosePart(ctx, stoppedAt);
            if (malformed) {
                malformed->reason = "the filter stopped the job at this part: " + malformed->reason;
                return finish(FailedResult(*malformed));
            }
            HRESULT why = record->shutdownRequested ? record->shutdownReason.load() : E_FAIL;
            if (SUCCEEDED(why))
                why = E_FAIL;
            if (spooler.Deleted()) {
                JobResult r;
                r.outcome = JobOutcome::Deleted;
                r.failure = {why, FailureKind::Filter, part, "the filter deleted the job while processing this part"};
                return finish(r);
            }
            return finish(FailedResult({why, FailureKind::Filter, part,
                                        "the filter requested a shutdown of the job while processing this part"}));
        }
        if (FAILED(started))
            return finish(FailedResult({started, FailureKind::Filter, "filter", "StartOperation failed"}));
        if (!ctx.closed)
            return finish(
                FailedResult({E_UNEXPECTED, FailureKind::Filter, "filter", "the filter did not close its output"}));

        // Commit: the archive, then its final name (a stream has none).
        ctx.out->Close();
        ctx.out.reset();
        if (ctx.settings.output != "-") {
            if (::rename(s.outputTemp.c_str(), ctx.settings.output.c_str()) != 0)
                ThrowSystemError(errno, ctx.settings.output, "renaming the finished output into place");
            s.outputTemp.clear();
        }
        s.RemoveOutput();
        return finish(JobResult{});
    } catch (const PipelineError& e) {
        return finish(FailedResult(e.Failure()));
    } catch (const std::bad_alloc&) {
        return finish(FailedResult({E_OUTOFMEMORY, FailureKind::Io, "job", "out of memory"}));
    } catch (const std::system_error& e) {
        return finish(FailedResult({E_FAIL, FailureKind::Io, "job", e.what()}));
    }
}

unsigned DefaultWorkerThreads()
{
    unsigned cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0)
        cores = std::max(1u, std::thread::hardware_concurrency());
    double load = 0;
    unsigned idle = cores;
    if (getloadavg(&load, 1) == 1 && load > 0)
        idle = load >= cores ? 0u : cores - static_cast<unsigned>(load);
    return std::clamp(idle, 1u, std::min(cores, kMaxDefaultWorkerThreads));
}

} // namespace pipeline
