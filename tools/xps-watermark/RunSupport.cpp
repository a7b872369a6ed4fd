#include "tools/xps-watermark/RunSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xpswm::cli {

bool ReadTicketFile(const std::string& path, std::string& text, std::string& error, std::size_t maxBytes)
{
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        close(fd);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
            error = "larger than " + std::to_string(maxBytes >> 20) + " MiB";
            close(fd);
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (text.empty()) {
        error = "the file is empty";
        return false;
    }
    return true;
}

bool CheckReadableFile(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (directory)
        error = "a directory, not a file";
    return !directory;
}

bool SameFile(const std::string& a, const std::string& b)
{
    if (a == "-" || b == "-")
        return false;
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void ProgressLine::Update(std::uint64_t done, std::uint64_t total)
{
    // A redraw per half percent is plenty for a person and cheap for big jobs.
    const std::uint64_t step = total > 200 ? total / 200 : 1;
    if (!enabled_ || (done % step != 0 && done != total))
        return;
    std::fprintf(stderr, "\rpages %llu/%llu", static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::Clear()
{
    if (!shown_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

std::string Summary(const std::string& output, const pipeline::JobResult& r, double seconds)
{
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return output + ": " + count(r.pages, "page", "pages") + ", " + std::to_string(r.pagesRewritten) +
           " watermarked, " + count(r.fontParts, "font part", "font parts") + ", " +
           count(r.dictionaryParts, "dictionary part", "dictionary parts") + ", " +
           (r.pagesTakenOff ? std::to_string(r.pagesTakenOff) + " earlier watermarks taken off, " : std::string()) +
           time;
}

} // namespace xpswm::cli
