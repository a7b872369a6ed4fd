// Streamed output: how soon the next stage of a print server gets the first
// bytes of a job, against the time of the whole job. xps-watermark runs in
// its print-server form with standard output into a pipe that this program
// drains; the clock runs from the start of the tool to its first byte and
// to its exit.
//
//   stream_bench [--pages 1000] [--runs 5]
#include "tools/make-sample-job/SampleJob.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double firstByte = 0; // seconds
    double whole = 0;     // seconds, until the tool exited
    std::size_t bytes = 0;
    int status = -1;
};

Run Measure(const std::string& tool, const std::string& job)
{
    Run r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(fds[0]);
        close(fds[1]);
        execl(tool.c_str(), "xps-watermark", "1", "bench", "stream", "1", "watermark-text=DRAFT", job.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[1 << 16];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        if (r.bytes == 0)
            r.firstByte = std::chrono::duration<double>(Clock::now() - start).count();
        r.bytes += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.whole = std::chrono::duration<double>(Clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int pages = 1000, runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pages") == 0)
            pages = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    const fs::path dir = fs::temp_directory_path() / ("xpswm-stream-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string job = (dir / "job.xps").string();
    xpswm::sample::SampleJobSpec spec;
    spec.documents = 1;
    spec.pagesPerDocument = pages;
    std::string error;
    if (!xpswm::sample::WriteSampleJob(job, spec, error)) {
        std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string tool = std::string(XPSWM_BINARY_DIR) + "/bin/xps-watermark";
    std::vector<double> first, whole;
    std::size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const Run r = Measure(tool, job);
        if (r.status != 0) {
            std::fprintf(stderr, "stream_bench: the tool exited with %d\n", r.status);
            return 1;
        }
        first.push_back(r.firstByte);
        whole.push_back(r.whole);
        bytes = r.bytes;
    }
    fs::remove_all(dir);
    const double f = Median(first), w = Median(whole);
    std::printf("%d pages, %zu bytes out, median of %d runs: first byte %.3f s, whole job %.3f s (%.1f %%)\n", pages,
                bytes, runs, f, w, w > 0 ? 100 * f / w : 0);
    return 0;
}
