/*
 * Keeps a job's temporary data in a directory of its own, mostly as ranges of one shared file that
 * grows at its end. Append writes a finished block there, while ClaimTail lends the end to a
 * single writer until ReleaseTail reports how much was written. Blocks appended in the meantime go
 * to separate files. Remove closes the shared file and deletes everything, after which no new file
 * can be made. The write helpers at the end repeat short and interrupted writes until all bytes
 * are out.
 */
#include "pipeline/Spool.h"

#include "pipeline/FileDescriptor.h"
#include "pipeline/FontObfuscation.h"
#include "pipeline/JobError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pipeline {
namespace {

[[noreturn]] void ThrowIo(const std::string& what, const std::string& reason, int err)
{
    throw PipelineError(ErrnoHr(err), FailureKind::Io, what, reason + ": " + std::strerror(err), err);
}

} // namespace

SpoolDirectory::SpoolDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp.
    base_ = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string templ = base_ + "/xpswm-job.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        ThrowSystemError(errno, base_, "creating the job's temporary directory");
    path_ = buf.data();
}

SpoolDirectory::~SpoolDirectory() { Remove(); }

// Can be called again, as the destructor does: the empty path_ marks the directory as gone. A
// descriptor lent by ClaimTail is closed here too.
void SpoolDirectory::Remove()
{
    if (sharedFd_ >= 0)
        ::close(sharedFd_);
    sharedFd_ = -1;
    shared_.clear();
    sharedEnd_ = 0;
    if (path_.empty())
        return;
    // Only files made by NewFile live here.
    if (DIR* d = ::opendir(path_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlinkat(::dirfd(d), e->d_name, 0);
        }
        ::closedir(d);
    }
    ::rmdir(path_.c_str());
    path_.clear();
}

// The caller owns the descriptor and must close it; the file itself stays until Remove.
std::string SpoolDirectory::NewFile(int* fd)
{
    if (path_.empty())
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, "temporary file", "the job has ended");
    std::string templ = path_ + "/part.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int f = ::mkostemp(buf.data(), O_CLOEXEC);
    if (f < 0)
        ThrowSystemError(errno, base_, "creating a temporary file");
    *fd = f;
    return buf.data();
}

void SpoolDirectory::OpenShared()
{
    if (sharedFd_ < 0)
        shared_ = NewFile(&sharedFd_);
}

SpoolRange SpoolDirectory::Append(const void* data, std::size_t size)
{
    try {
        return AppendUnchecked(data, size);
    } catch (const PipelineError& e) {
        // Errors with a system code are raised again naming the base directory; others, such as
        // the job having ended, pass unchanged.
        if (!e.Failure().sysError)
            throw;
        ThrowSystemError(e.Failure().sysError, base_, "writing to the temporary directory");
    }
}

SpoolRange SpoolDirectory::AppendUnchecked(const void* data, std::size_t size)
{
    if (tailBusy_) {
        int made = -1;
        // NewFile has to run before fd is built, since it fills in made.
        SpoolRange r{NewFile(&made), 0, size};
        const FileDescriptor fd(made);
        WriteAllAt(fd.Get(), data, size, 0, "temporary file");
        return r;
    }
    OpenShared();
    SpoolRange r{shared_, sharedEnd_, size};
    WriteAllAt(sharedFd_, data, size, sharedEnd_, "temporary file");
    // Moved only after the write succeeded, so the next block overwrites what a failed one left. A
    // 200-byte block at 1000 moves the end to 1200.
    sharedEnd_ += size;
    return r;
}

// Returns false, with the outputs untouched, while the tail is already lent. The descriptor still
// belongs to the directory, and the range starts with size 0 at the current end.
bool SpoolDirectory::ClaimTail(SpoolRange* range, int* fd)
{
    if (tailBusy_)
        return false;
    OpenShared();
    tailBusy_ = true;
    *range = SpoolRange{shared_, sharedEnd_, 0};
    *fd = sharedFd_;
    return true;
}

// Ends a successful claim. Passing 0 leaves the end where it was, so the next block overwrites
// whatever the writer put there.
void SpoolDirectory::ReleaseTail(std::uint64_t written)
{
    sharedEnd_ += written;
    tailBusy_ = false;
}

void WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& what)
{
    auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t k = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (k < 0) {
            if (errno == EINTR)
                continue;
            ThrowIo(what, "cannot write", errno);
        }
        p += k;
        size -= static_cast<std::size_t>(k);
        offset += static_cast<std::uint64_t>(k);
    }
}

// A negative cancelFd turns the waiting off, and anything but a pipe or socket is written without
// polling.
void WriteAll(int fd, const void* data, std::size_t size, const std::string& what, int cancelFd)
{
    auto* p = static_cast<const unsigned char*>(data);
    struct stat st {};
    // A blocking write to a full pipe waits for the reader, however long;
    // one of at most PIPE_BUF bytes once poll says there is room does not.
    const bool mayBlock = cancelFd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    while (size > 0) {
        std::size_t piece = size;
        if (mayBlock) {
            pollfd wait[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
            if (::poll(wait, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                ThrowIo(what, "cannot wait to write", errno);
            }
            // Tested before writing, so a stop wins even when there is room. Any event on cancelFd
            // counts, a hangup included.
            if (wait[1].revents != 0)
                throw PipelineError(HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED), FailureKind::Io, what,
                                    "the job was stopped while writing");
            piece = std::min<std::size_t>(size, PIPE_BUF);
        }
        ssize_t k = ::write(fd, p, piece);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            ThrowIo(what, "cannot write", errno);
        }
        p += k;
        size -= static_cast<std::size_t>(k);
    }
}

// Changes at most the first 32 bytes of the range, in place. False means the part name gave no key
// and the file was not touched.
bool ObfuscateFontRange(const SpoolRange& range, const std::string& partName)
{
    unsigned char key[16];
    if (!FontObfuscationKey(partName, key))
        return false;
    const FileDescriptor fd(::open(range.path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowIo(partName, "cannot reopen the spooled font", errno);
    unsigned char head[32] = {};
    std::size_t n = static_cast<std::size_t>(range.size < 32 ? range.size : 32);
    ssize_t got = ::pread(fd.Get(), head, n, static_cast<off_t>(range.offset));
    // A short read sets no errno, so it is reported as EIO.
    if (got != static_cast<ssize_t>(n))
        ThrowIo(partName, "cannot read the spooled font", got < 0 ? errno : EIO);
    ApplyFontObfuscation(head, n, key);
    WriteAllAt(fd.Get(), head, n, range.offset, partName);
    return true;
}

} // namespace pipeline
