/*
 * Runs one print job from input package to output: it opens and checks the package, hands it to a
 * filter on a worker thread, and puts the finished archive in place when the filter ends well.
 * Open fills a JobContext, which Run then shares with the provider, consumer and manager objects
 * the filter works through. The archive grows under a reserved name beside the output and is
 * renamed at the very end, so a failed or cancelled job leaves an existing output file as it was.
 * Cancel and the worker's end reach the waiting thread through a pipe. Run opens the job itself if
 * needed, and a job runs once.
 */
#include "pipeline/Job.h"

#include "pipeline/FileDescriptor.h"
#include "pipeline/JobAdjustments.h"
#include "pipeline/JobContext.h"
#include "pipeline/JobObjects.h"
#include "pipeline/Package.h"
#include "pipeline/PackageXml.h"
#include "pipeline/PartName.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Utf.h"
#include "platform/spooler/Spooler.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pipeline {
namespace {

// Now, in local time, as the property bag's "JobTime" carries it.
std::string LocalTimeStamp()
{
    // The text carries no zone offset. If the time cannot be converted the result is an empty
    // string, not an error.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return {};
    char text[32];
    // With a four-digit year this gives 19 characters and a terminator, well inside the 32-byte
    // buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Both dialects of the format are accepted wherever a root element is checked; the choice between
// them for the job is made from the package relationships in ReadStructure.
constexpr std::string_view kNsXps = "http://schemas.microsoft.com/xps/2005/06";
constexpr std::string_view kNsOxps = "http://schemas.openxps.org/oxps/v1.0";

bool IsXpsNs(const std::string& ns) { return ns == kNsXps || ns == kNsOxps; }

// Raised inside Open when the cancel descriptor turns readable.
struct CancelledError {};

bool Readable(int fd)
{
    // A negative descriptor means that the caller has no cancel source, so it never reads as
    // cancelled.
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a check, not a wait. A hangup or an error counts as readable, so
    // a controlling process that closes its end of a pipe also cancels the job.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Waits until fd is ready for `events` or cancelFd is readable; false on
// the latter. Signals only wake the wait.
bool WaitFor(int fd, short events, int cancelFd)
{
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        // Without a cancel descriptor just the first entry is polled, and the timeout of -1 waits
        // without end.
        const int n = ::poll(p, cancelFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return true; // let the read or write report it
        // Tested before fd, so that cancellation wins when both are ready; otherwise a steady
        // input could keep the copy going after a cancel.
        if (cancelFd >= 0 && p[1].revents != 0)
            return false;
        if (p[0].revents != 0)
            return true;
    }
}

// Tells the caller which side failed: Open reports a read failure as bad input and a write failure
// as a system error of the temporary directory.
enum class CopyEnd { Done, ReadFailed, WriteFailed, TooLarge, Cancelled };

// Copies fd to fd, waiting on cancelFd between pieces; a failure leaves
// errno set, and *wrote tells whether any byte reached `to`.
CopyEnd CopyFd(int from, int to, std::uint64_t limit, int cancelFd, bool* wrote = nullptr)
{
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        if (!WaitFor(from, POLLIN, cancelFd))
            return CopyEnd::Cancelled;
        ssize_t k = ::read(from, buf.data(), buf.size());
        if (k < 0) {
            // EAGAIN comes from a non-blocking descriptor that had nothing after all; going round
            // again waits in poll instead of spinning on read.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return CopyEnd::ReadFailed;
        }
        if (k == 0)
            return CopyEnd::Done;
        total += static_cast<std::uint64_t>(k);
        // A limit of 0 means no limit. The test comes before the write, so the piece that crosses
        // the limit is not written: with a limit of 100000 and full pieces of 65536 bytes, the
        // second brings the total to 131072 and the copy stops with 65536 written.
        if (limit && total > limit)
            return CopyEnd::TooLarge;
        // A write may take fewer bytes than offered, so the rest is offered again from done, with
        // a cancel check before each try.
        for (ssize_t done = 0; done < k;) {
            if (!WaitFor(to, POLLOUT, cancelFd))
                return CopyEnd::Cancelled;
            ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(k - done));
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return CopyEnd::WriteFailed;
            }
            done += w;
            if (wrote && w > 0)
                *wrote = true;
        }
    }
}

// The file an output name stands for: a symbolic link is followed to its
// target (which need not exist yet), so that replacing the output writes
// through the link and keeps it.
std::string OutputTarget(const std::string& path)
{
    std::string p = path;
    // Follows at most 40 links, so that a cycle ends in ELOOP rather than in an endless loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A name that does not exist, or is not a link, is the target itself; this is how a link
        // to a file still to be created resolves.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        // One byte more than the link's length, so that a full buffer shows a cut-off target: a
        // 10-byte link gets 11 bytes, and reading 11 means that it grew in between. Links that
        // report size 0 get 4096 bytes.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
        const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
            return p;
        std::string link(buf.data(), static_cast<std::size_t>(n));
        // A relative target counts from the directory of the link, not from the working directory:
        // "out/a" linking to "b" becomes "out/b", while a link without a slash in its name gives
        // plain "b".
        if (link.front() != '/') {
            const std::size_t slash = p.rfind('/');
            link = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + link;
        }
        p = std::move(link);
    }
    ThrowSystemError(ELOOP, path, "following the output's symbolic links");
}

std::string ReadTicketFile(const std::string& path, std::uint64_t limit)
{
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowBadInput(errno == ENOENT ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : STG_E_READFAULT, path,
                      std::string("cannot open the default ticket: ") + std::strerror(errno));
    struct stat st {};
    // Checked on the open descriptor, not on the path, so the file tested is the one that is read.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        ThrowBadInput(kHrBadData, path, "the default ticket is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        ThrowBadInput(kHrTooLarge, path, "the default ticket is larger than " + std::to_string(limit) + " bytes");
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t k = ::read(fd.Get(), buf, sizeof buf);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            ThrowBadInput(STG_E_READFAULT, path,
                          std::string("cannot read the default ticket: ") + std::strerror(errno));
        if (k == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(k));
        // Checked again while reading, since the file may have grown after fstat reported its
        // size.
        if (bytes.size() > limit)
            ThrowBadInput(kHrTooLarge, path, "the default ticket is too large");
    }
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
    // From here on the sequence goes by the name the found part itself has, so later comparisons
    // and messages use one spelling.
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
    // Finds a part's index by its distance from the start of Parts(), so it must be given a
    // pointer into that array. It returns false on a second sight, which stops a part from serving
    // twice, be it as two pages or as both a document and a page.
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
        // A missing Source attribute leaves name empty as well, so src is tested first below,
        // before the message that dereferences it.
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
        // One entry is added per document, even one without pages, so pages[d] belongs to
        // documents[d]; StoppedAt relies on the two lists running in step.
        auto& pages = job.pages.emplace_back();
        auto checkRoot = [&](const XmlElement& d) {
            // Called for each child as it streams in, so that a wrong root is refused before its
            // pages are taken, and once more after the parse, because a root without children
            // never reaches the callback.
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
            // Keeps pointers into the package reader's parts, so the reader must live as long as
            // these lists; both belong to the same JobContext.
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
    // An empty delta means that the ticket stays as it is. A delta with no merge function is a
    // caller's error and is refused, since dropping it would silently lose the settings.
    if (s.jobTicketDelta.empty())
        return;
    if (!s.mergeJobTicket)
        throw PipelineError(E_INVALIDARG, FailureKind::Io, "job ticket", "a job ticket delta without a merge");
    std::optional<std::string> existing;
    std::string ticketName = "job ticket";
    // The first internal print ticket relationship of the sequence, in either dialect, is the one
    // merged; later ones are not looked at.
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
        // The merge gets a null pointer when the job has no ticket, so it must be able to build
        // one from the delta alone.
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
    // A new ticket needs a name the package does not use yet: when "/Metadata/Job_PT.xml" is
    // taken, "/Metadata/Job_PT_2.xml" is tried, then 3 and so on. With an existing ticket
    // jobTicketName is not set here.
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

// Checks the part the filter stopped on (a document-structure part or a
// page) again, to tell a malformed part (bad input) from a failure of the
// filter.
std::optional<JobFailure> DiagnosePart(const JobContext& ctx, const std::string& name)
{
    // An empty name means that no part had been handed out when the filter stopped, so there is
    // nothing to check.
    if (name.empty() || !ctx.in)
        return std::nullopt;
    try {
        const PackagePart* p = ctx.in->Find(name);
        if (!p)
            return std::nullopt;
        // Streamed: a page may be larger than package XML is read whole.
        PartReader reader(*ctx.in, *p);
        CheckXmlStream([&](char* buffer, std::size_t n) { return reader.Read(buffer, n); }, name);
    } catch (const PipelineError& e) {
        // Just malformed content blames the input. A read error or any other failure during this
        // second look gives no diagnosis, and the caller reports the filter's stop instead.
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
        // GetErrorInfo hands over the calling thread's error object and clears it, so this must
        // run on the thread that ran the filter, and a second call finds nothing.
        if (GetErrorInfo(0, info.Put()) != S_OK || !info)
            return std::nullopt;
        Bstr source, description;
        if (FAILED(info->GetSource(source.Put())) || FAILED(info->GetDescription(description.Put())) ||
            description.Empty())
            return std::nullopt;
        // The source text serves as the part name and the description as the reason; without a
        // description there is no refusal. The code is a default that Run replaces when the filter
        // gave a more telling one.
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

JobResult CancelledResult(std::string reason, HRESULT hr = HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED))
{
    JobResult r;
    r.outcome = JobOutcome::Cancelled;
    // The failure is filled in for a cancelled job too, because Message() appends it after
    // "cancelled: ".
    r.failure = {hr, FailureKind::Filter, "job", std::move(reason)};
    return r;
}

// The signals a terminal, a print server or a user sends to stop a job:
// the filter's threads keep them blocked so that they reach the thread
// waiting in Run.
sigset_t CancelSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&set, sig);
    return set;
}

} // namespace

std::string JobResult::Message() const
{
    switch (outcome) {
    case JobOutcome::Succeeded:
        return "done";
    case JobOutcome::Cancelled:
        return "cancelled: " + failure.Message();
    case JobOutcome::Deleted:
        return "job deleted: " + failure.Message();
    default:
        return failure.Message();
    }
}

// The state that Open leaves for Run. ctx is set just when Open succeeded, and a non-empty
// outputTemp means that a temporary file exists and must be renamed or removed.
struct PrintJob::State {
    JobSettings settings;
    std::shared_ptr<JobContext> ctx;
    std::string outputTemp;   // the reserved name the archive is written to
    std::string outputTarget; // the file it becomes: the output, or the target of its link
    bool opened = false;
    bool ran = false;
    JobResult openResult;

    // The waiting thread sleeps in poll on wake[0] (and the settings'
    // cancelFd); the worker's end and Cancel() write a byte to wake[1].
    int wake[2] = {-1, -1};
    // Written by other threads than the waiting one. Each flag is set before its wake byte is
    // sent, so a waiter roused by the byte finds the flag in place.
    std::atomic<bool> done{false};
    std::atomic<bool> cancelRequested{false};

    void Wake()
    {
        const char byte = 1;
        // The result can be ignored: the pipe does not block, and if it is full it is already
        // readable, so the waiter wakes anyway.
        [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
    }
    void DrainWake()
    {
        char bytes[64];
        // Reads until the pipe is empty, which ends the loop only because the pipe is
        // non-blocking; several wakes collapse into one.
        while (::read(wake[0], bytes, sizeof bytes) > 0) {
        }
    }

    void RemoveOutput()
    {
        // The archive's writer goes first, so that nothing still writes to the file when it is
        // unlinked. Clearing the name makes a second call harmless and also protects an output
        // already renamed into place.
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
    // Non-blocking at both ends: DrainWake reads until nothing is left, and Wake must not hang its
    // caller. Close-on-exec keeps the pipe out of child processes.
    if (::pipe2(s_->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
}

PrintJob::~PrintJob()
{
    // Covers a job that was opened but not run, whose temporary file would otherwise stay beside
    // the output.
    s_->RemoveOutput();
    ::close(s_->wake[0]);
    ::close(s_->wake[1]);
}

JobResult PrintJob::Open()
{
    State& s = *s_;
    if (s.opened)
        return s.openResult;
    // Set before any work, so that a failed Open is remembered: a second call returns the same
    // result and does not try again, which matters when standard input has already been consumed.
    s.opened = true;
    try {
        // Built in a local and moved into the state at the very end, so s.ctx never shows a
        // half-opened job.
        auto ctx = std::make_shared<JobContext>();
        ctx->settings = s.settings;
        ctx->spool = std::make_unique<SpoolDirectory>();
        const JobSettings& js = ctx->settings;

        // A copy, because "-" is replaced by the name of the spooled file below, while js.input
        // keeps what the caller asked for.
        std::string input = js.input;
        if (input.empty())
            ThrowBadInput(E_INVALIDARG, "input", "no input package given");
        if (js.output.empty())
            ThrowBadInput(E_INVALIDARG, "output", "no output package given");
        auto checkCancel = [&] {
            if (Readable(js.cancelFd))
                throw CancelledError{};
        };
        checkCancel();
        if (input == "-") {
            int fd = -1;
            input = ctx->spool->NewFile(&fd);
            const CopyEnd end = CopyFd(STDIN_FILENO, fd, js.limits.maxTotalSize, js.cancelFd);
            // Saved at once, since close may overwrite errno before the message is made.
            int err = errno;
            ::close(fd);
            if (end == CopyEnd::Cancelled)
                throw CancelledError{};
            if (end == CopyEnd::ReadFailed)
                ThrowBadInput(STG_E_READFAULT, "standard input", std::string("cannot read: ") + std::strerror(err));
            if (end == CopyEnd::WriteFailed)
                ThrowSystemError(err, ctx->spool->Base(), "spooling standard input to the temporary directory");
            if (end == CopyEnd::TooLarge)
                ThrowBadInput(kHrTooLarge, "standard input", "input larger than the package size limit");
        } else {
            struct stat st {};
            // A directory, pipe or device is refused here. A failed stat is passed over, leaving
            // the error to the opening of the package.
            if (::stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                ThrowBadInput(kHrBadPackage, input, "not a regular file");
        }
        ctx->in = PackageReader::Open(input, js.limits);
        checkCancel();
        ReadStructure(*ctx);
        FindOwnWatermarkParts(*ctx);
        checkCancel();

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
            const std::string target = OutputTarget(js.output);
            struct stat in {
            }, out{};
            const bool exists = ::stat(target.c_str(), &out) == 0;
            // Compares device and inode, not names, so a hard link or another spelling of the
            // input's path is caught too. Otherwise the final rename would replace the input.
            // Spooled standard input has no such file to compare.
            if (js.input != "-" && exists && ::stat(js.input.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
                in.st_ino == out.st_ino)
                ThrowBadInput(E_INVALIDARG, js.output, "the output is the input package");
            std::string dir = ".";
            std::string base = target;
            // Splits the target: "out/a.xps" gives "out" and "a.xps", "/a.xps" gives "/" and
            // "a.xps", and a bare "a.xps" keeps "." as its directory.
            if (auto slash = target.rfind('/'); slash != std::string::npos) {
                dir = slash == 0 ? "/" : target.substr(0, slash);
                base = target.substr(slash + 1);
            }
            if (base.empty() || (exists && S_ISDIR(out.st_mode)))
                ThrowBadInput(E_INVALIDARG, js.output, "the output names a directory");
            // ".NAME.XXXXXX" must fit where NAME just fits.
            long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
            // pathconf returns -1 on failure or when there is no limit; 255 is assumed then.
            if (nameMax < 16)
                nameMax = 255;
            // The pattern adds 8 characters, a leading dot and ".XXXXXX". With a limit of 255 the
            // base is cut to 247, since 1 + 247 + 7 = 255. The cut affects the temporary name
            // alone, as the rename uses the full target.
            if (base.size() + 8 > static_cast<std::size_t>(nameMax))
                base.resize(static_cast<std::size_t>(nameMax) - 8);
            std::string templ = dir + "/." + base + ".XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back('\0');
            int fd = ::mkostemp(buf.data(), O_CLOEXEC);
            if (fd < 0)
                ThrowSystemError(errno, js.output, "creating the output");
            // The archive takes the mode (and, where allowed, the owner) of
            // the file it replaces, else that of a new file, not mkstemp's
            // private one.
            if (exists && S_ISREG(out.st_mode)) {
                ::fchmod(fd, out.st_mode & 07777);
                // When the owner cannot be carried over, the mode is set again without the
                // set-user-id, set-group-id and sticky bits, so that the file does not run with
                // the rights of an owner it was not meant for.
                if ((out.st_uid != ::geteuid() || out.st_gid != ::getegid()) &&
                    ::fchown(fd, out.st_uid, out.st_gid) != 0)
                    ::fchmod(fd, out.st_mode & 0777);
            } else {
                // The umask can be read just by setting it, so it is set to 0 and put back at
                // once. A mask of 022 then gives a new file mode 0644.
                mode_t mask = ::umask(0);
                ::umask(mask);
                ::fchmod(fd, 0666 & ~mask);
            }
            ::close(fd);
            // Recorded as soon as the file exists and has its mode, so that any later failure in
            // Open removes it through RemoveOutput.
            s.outputTemp = buf.data();
            s.outputTarget = target;
        }
        // The archive of standard output is spooled: a full disk there is
        // the temporary directory's.
        ctx->out = js.output == "-"
                       ? std::make_unique<OutputPackage>(STDOUT_FILENO, "standard output", *ctx->spool, ctx->in.get(),
                                                         js.cancelFd)
                       : std::make_unique<OutputPackage>(s.outputTemp, *ctx->spool, ctx->in.get(), js.output);
        // Carries the input's default content types over, so that parts copied by extension keep
        // their type in the output.
        for (const auto& [ext, type] : ctx->in->DefaultContentTypes())
            ctx->out->AddDefaultContentType(ext, type);
        s.ctx = std::move(ctx);
        s.openResult = JobResult{};
        s.openResult.pages = s.ctx->pageCount;
    } catch (const PipelineError& e) {
        // Each handler leaves the same state: no temporary file, no context and a stored result,
        // which Run returns when it finds no context.
        s.RemoveOutput();
        s.ctx.reset();
        s.openResult = FailedResult(e.Failure());
    } catch (const CancelledError&) {
        s.RemoveOutput();
        s.ctx.reset();
        s.openResult = CancelledResult("the job was stopped; no output was written");
    } catch (const std::bad_alloc&) {
        s.RemoveOutput();
        s.ctx.reset();
        s.openResult = FailedResult({E_OUTOFMEMORY, FailureKind::Io, "package", "out of memory"});
    }
    return s.openResult;
}

void PrintJob::Cancel()
{
    // The request is never reset, so a Cancel before Run stops the job before the filter starts.
    s_->cancelRequested = true;
    s_->Wake();
}

// The part the filter stopped at: the first document or page it was handed
// and did not send (it may work ahead of its sends on other threads), else
// the part handed out last.
std::string StoppedAt(const JobContext& ctx)
{
    // Lists each document followed by its pages, ending at the part handed out last; later parts
    // cannot be the culprit because the filter has not seen them.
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
        // Suppose D, P1, P2 and P3 were handed out and the output has D and P1: the answer is P2,
        // although P3 was the last one handed out. If all were sent, the last one is named.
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
    // Open failed; its stored result is the result of the run as well.
    if (!s.ctx)
        return s.openResult;
    if (s.ran)
        return FailedResult({E_UNEXPECTED, FailureKind::Io, "job", "the job has already run"});
    // Set before the filter is checked, so even a call with a null filter uses the job up: its
    // output is removed and it cannot be run again.
    s.ran = true;
    if (!filter) {
        s.RemoveOutput();
        return FailedResult({E_POINTER, FailureKind::Filter, "filter", "no filter"});
    }
    JobContext& ctx = *s.ctx;
    ctx.run = options;

    JobResult result;
    result.pages = ctx.pageCount;
    // Every return from here on goes through this, which copies the counters, cleans up and
    // empties the spool. The part name must be compared before RemoveOutput, which clears
    // outputTemp and with it the means to recognise the reserved name.
    auto finish = [&](JobResult r) {
        r.pages = ctx.pageCount;
        r.pagesSent = ctx.pagesSent;
        r.pagesRewritten = ctx.pagesRewritten;
        r.fontParts = ctx.fontParts;
        r.dictionaryParts = ctx.dictionaryParts;
        r.pagesTakenOff = ctx.pagesTakenOff;
        r.workerThreads = ctx.workerThreads;
        // The archive's writer knows only the reserved name.
        if (!s.outputTemp.empty() && r.failure.part == s.outputTemp)
            r.failure.part = ctx.settings.output == "-" ? std::string("standard output") : ctx.settings.output;
        if (r.outcome != JobOutcome::Succeeded)
            s.RemoveOutput();
        // Spooled job content does not outlive the job, even when the
        // filter still holds parts.
        ctx.out.reset();
        ctx.spool->Remove();
        return r;
    };

    try {
        // Lives until Run returns, because its handle and token values go into the property bag
        // and Deleted() is asked after the filter has ended.
        SpoolerJob spooler(ctx.settings.printerName, ctx.settings.userName, ctx.settings.jobNumber);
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
            // A thread count of 0 asks for the default; the number chosen is kept so that the
            // result can report it.
            threads->ulVal = ctx.run.threads ? ctx.run.threads : DefaultWorkerThreads();
            ctx.workerThreads = threads->ulVal;
            bag->AddProperty(u"PageWorkerThreads", &threads.Get());
            // What a watermark's fields say of the job.
            Variant user(ctx.settings.userName.c_str());
            bag->AddProperty(u"UserName", &user.Get());
            if (!ctx.settings.jobTitle.empty()) {
                Variant title(ctx.settings.jobTitle.c_str());
                bag->AddProperty(u"JobName", &title.Get());
            }
            Variant time(Utf8ToUtf16(ctx.settings.jobTime.empty() ? LocalTimeStamp() : ctx.settings.jobTime).c_str());
            bag->AddProperty(u"JobTime", &time.Get());
        }
        ComPtr<IPrintPipelineManagerControl> manager = MakeManager(record);
        // Provider and consumer share ownership of the context, so parts the filter holds on to
        // after the run do not point to freed memory.
        ComPtr<IInterFilterCommunicator> communicator = MakeCommunicator(MakeProvider(s.ctx), MakeConsumer(s.ctx));

        HRESULT hr = filter->InitializeFilter(communicator.Get(), bag.Get(), manager.Get());
        if (FAILED(hr))
            return finish(FailedResult({hr, FailureKind::Filter, "filter", "InitializeFilter failed"}));

        bool cancelled = s.cancelRequested.load() || Readable(ctx.settings.cancelFd);
        HRESULT started = S_OK;
        std::optional<JobFailure> refusal; // a part of the job the filter refused, in its words
        if (!cancelled) {
            // Blocked before the worker starts, so that it (and the threads
            // it starts) inherit the mask.
            const sigset_t signals = CancelSignals();
            sigset_t old;
            pthread_sigmask(SIG_BLOCK, &signals, &old);
            s.done = false;
            s.DrainWake();
            std::thread worker([&] {
                // started and refusal are plain variables: the worker writes them and the waiting
                // thread reads them after join, which orders the two. The refusal is taken here
                // because the error object belongs to this thread.
                started = filter->StartOperation();
                refusal = TakeRefusal();
                s.done = true;
                s.Wake();
            });
            // The calling thread gets its old mask back at once, so a stop signal can be handled
            // here while the worker keeps it blocked.
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            const int cancelFd = ctx.settings.cancelFd;
            bool shutdownSent = false;
            while (!s.done) {
                pollfd fds[2] = {{s.wake[0], POLLIN, 0}, {cancelFd, POLLIN, 0}};
                // Once the shutdown is sent the cancel descriptor is left out: it stays readable,
                // and polling it would turn the wait for the worker into a busy loop.
                const int n = ::poll(fds, !shutdownSent && cancelFd >= 0 ? 2 : 1, -1);
                if (n < 0 && errno != EINTR)
                    throw std::system_error(errno, std::generic_category(), "poll");
                s.DrainWake();
                // An interrupted poll leaves no usable revents, hence the test for n > 0.
                if (n > 0 && cancelFd >= 0 && fds[1].revents != 0)
                    s.cancelRequested = true;
                // ShutdownOperation is called at most once, from this thread while the worker is
                // still inside StartOperation, and not at all if the worker has already finished.
                // The loop then goes on until the worker ends.
                if (s.cancelRequested && !shutdownSent && !s.done) {
                    shutdownSent = true;
                    ctx.cancelled = true;
                    filter->ShutdownOperation();
                }
            }
            worker.join();
            cancelled = shutdownSent;
        }

        // The first reason that explains the job's end wins.
        if (cancelled || s.cancelRequested || Readable(ctx.settings.cancelFd))
            return finish(CancelledResult(ctx.settings.output == "-"
                                              ? "the job was stopped; what standard output received is incomplete"
                                              : "the job was stopped; no output was written"));
        const bool filterStopped = spooler.Deleted() || record->shutdownRequested;
        // A failure recorded in the context comes before the filter's own account, except when it
        // says just that the output is incomplete and the filter stopped the job: then the stop is
        // the cause, and the cases below explain it.
        if (ctx.failure && !(ctx.incompleteOutput && filterStopped))
            return finish(FailedResult(*ctx.failure));
        // An error object left behind by a run that succeeded is ignored; it counts only with a
        // stop or a failed StartOperation.
        if (refusal && (filterStopped || FAILED(started))) {
            // Bad input however the filter ended the job, with the code it
            // gave when it gave one that says more than E_FAIL.
            HRESULT why = record->shutdownRequested ? record->shutdownReason.load() : started;
            // For example, E_ACCESSDENIED is kept, while S_OK or E_FAIL becomes kHrBadData.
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
            // A shutdown may be requested with a success code, but a failed job must not report
            // one.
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
        // Success from StartOperation is not enough: without the close, the archive may lack parts
        // and must not replace the output.
        if (!ctx.closed)
            return finish(
                FailedResult({E_UNEXPECTED, FailureKind::Filter, "filter", "the filter did not close its output"}));

        // Commit: the archive, then its final name (a stream has none).
        ctx.out->Close();
        ctx.out.reset();
        if (ctx.settings.output != "-") {
            // The rename replaces an existing output in one step, so a reader sees either the old
            // file or the complete new one. On failure outputTemp is still set, and finish removes
            // the file.
            if (::rename(s.outputTemp.c_str(), s.outputTarget.c_str()) != 0)
                ThrowSystemError(errno, ctx.settings.output, "renaming the finished output into place");
            // The file now belongs to the user; clearing the name keeps the clean-up below from
            // treating it as a leftover.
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
    // Counts the processors this process may run on, which can be fewer than the machine has. If
    // that fails, the hardware count is used, with at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0)
        cores = std::max(1u, std::thread::hardware_concurrency());
    double load = 0;
    unsigned idle = cores;
    // Takes the one-minute load off the processors, fraction dropped: 8 cores at load 2.7 leave 6.
    // A load of 9 leaves 0, which the clamp raises to 1; without a load figure all count as idle.
    if (getloadavg(&load, 1) == 1 && load > 0)
        idle = load >= cores ? 0u : cores - static_cast<unsigned>(load);
    // The upper bound is itself at least 1 as long as kMaxDefaultWorkerThreads is, which
    // std::clamp needs since its low bound must not exceed the high one.
    return std::clamp(idle, 1u, std::min(cores, kMaxDefaultWorkerThreads));
}

} // namespace pipeline
