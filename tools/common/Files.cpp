/*
 * Checks the paths a tool is given before the work starts, and does the tool's own reading of
 * tickets and writing to standard output. Failures go through Fail with a cause, the path or
 * stream, and a reason, and the code after each call relies on Fail not returning. The path checks
 * leave nothing open or created, so later use of the same path can still fail and needs its own
 * error handling.
 */
#include "tools/common/Files.h"

#include "pipeline/FileDescriptor.h"
#include "tools/common/ToolError.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xpswm::tools {

using pipeline::FileDescriptor;

std::string ReadTicketFile(const std::string& path, std::size_t maxBytes)
{
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        Fail(Cause::BadInput, path, std::strerror(errno));
    // The type is asked of the open descriptor and not of the path, so the answer holds for the
    // very file that is read below.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        Fail(Cause::BadInput, path, "not a regular file");
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(Cause::BadInput, path, std::strerror(errno));
        if (n == 0)
            break;
        // Checked before appending, so text never grows past the limit: at 16 MiB a file of
        // 16777216 bytes passes and one more byte fails.
        if (text.size() + static_cast<std::size_t>(n) > maxBytes)
            Fail(Cause::BadInput, path, "larger than " + std::to_string(maxBytes >> 20) + " MiB");
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.empty())
        Fail(Cause::BadInput, path, "the file is empty");
    return text;
}

void CheckReadableFile(const std::string& path)
{
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        Fail(Cause::BadInput, path, std::strerror(errno));
    struct stat st {};
    // Only folders are refused, so unlike in ReadTicketFile a pipe or device passes.
    if (::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode))
        Fail(Cause::BadInput, path, "a folder, not a file");
}

void CheckOutputPath(const std::string& path)
{
    if (path == "-") {
        if (::isatty(STDOUT_FILENO))
            Fail(Cause::Usage, "standard output",
                 "a terminal; the package is binary: redirect standard output or name an output file");
        return;
    }
    if (path.empty())
        Fail(Cause::Usage, "", "no output named");
    struct stat st {};
    if (path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        Fail(Cause::Usage, path, "a folder, not a file: name the output file");
    const std::size_t slash = path.rfind('/');
    // "out.xps" gives ".", "/out.xps" gives "/", and "a/b.xps" gives "a".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0)
        Fail(Cause::Usage, path, "cannot be written: the folder " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        Fail(Cause::Usage, path, "cannot be written: " + dir + " is not a folder");
    // Creating an entry in a folder takes both write and search permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        Fail(Cause::Usage, path, "cannot be written: the folder " + dir + ": " + std::strerror(errno));
}

bool SameFile(const std::string& a, const std::string& b)
{
    if (a == "-" || b == "-")
        return false;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    // Device and inode together identify a file, so links and different spellings of one path
    // match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void WriteStandardOutput(const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // EPIPE is seen here only while SIGPIPE does not end the process, which the handler set by
        // WatchCancelSignals ensures.
        if (n < 0 && errno == EPIPE)
            Fail(Cause::OutputClosed, "standard output", "closed by its reader");
        if (n < 0)
            Fail(Cause::Failed, "standard output", std::string(std::strerror(errno)) + " while writing");
        // A write may take only part of the text; the loop goes on from there.
        done += static_cast<std::size_t>(n);
    }
}

} // namespace xpswm::tools
