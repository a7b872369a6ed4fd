// Whole jobs through xps-watermark: pages per second, MB per second and peak
// memory, pass-through against watermark, for generated jobs of 10, 1,000
// and 10,000 pages. Each run is a child process, so its peak resident set
// is its own.
//
//   job_bench [--sizes 10,1000,10000] [--runs 3] [--keep DIR]
#include "tools/make-sample-job/SampleJob.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Measure {
    double seconds = 0;
    long peakKb = 0;
    int status = -1;
};

Measure RunTool(const std::string& tool, const std::vector<std::string>& args)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        std::vector<char*> argv;
        std::string path = tool;
        argv.push_back(path.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    Measure m;
    int st = 0;
    struct rusage usage {};
    wait4(pid, &st, 0, &usage);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakKb = usage.ru_maxrss;
    m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return m;
}

// The fastest of several runs, with the largest peak seen.
Measure Best(const std::string& tool, const std::vector<std::string>& args, int runs)
{
    Measure best;
    best.seconds = 1e300;
    for (int i = 0; i < runs; ++i) {
        const Measure m = RunTool(tool, args);
        if (m.status != 0)
            return m;
        best.seconds = std::min(best.seconds, m.seconds);
        best.peakKb = std::max(best.peakKb, m.peakKb);
        best.status = 0;
    }
    return best;
}

std::vector<int> ParseSizes(const std::string& text)
{
    std::vector<int> sizes;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = text.find(',', at);
        sizes.push_back(std::atoi(text.substr(at, comma - at).c_str()));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return sizes;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes{10, 1000, 10000};
    int runs = 3;
    std::string keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sizes")
            sizes = ParseSizes(argv[i + 1]);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--keep")
            keep = argv[i + 1];
    }
    const std::string tool = std::string(XPSWM_BINARY_DIR) + "/bin/xps-watermark";
    const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("xpswm-bench-" + std::to_string(getpid())) : fs::path(keep);
    fs::create_directories(dir);

    std::printf("%7s %9s %-12s %9s %9s %8s %9s %7s\n", "pages", "input MB", "mode", "seconds", "pages/s", "MB/s",
                "peak MB", "ratio");
    int failures = 0;
    for (int pages : sizes) {
        if (pages < 1)
            continue;
        const fs::path job = dir / ("job-" + std::to_string(pages) + ".xps");
        if (!fs::exists(job)) {
            xpswm::sample::SampleJobSpec spec;
            spec.documents = 1;
            spec.pagesPerDocument = pages;
            std::string error;
            if (!xpswm::sample::WriteSampleJob(job.string(), spec, error)) {
                std::fprintf(stderr, "job_bench: %s\n", error.c_str());
                return 1;
            }
        }
        const double mb = static_cast<double>(fs::file_size(job)) / (1024.0 * 1024.0);
        const fs::path out = dir / "out.xps";
        const Measure pass = Best(tool, {"-q", job.string(), out.string()}, runs);
        const Measure mark = Best(tool, {"-q", "--text", "BENCHMARK", job.string(), out.string()}, runs);
        for (const auto& [mode, m] : {std::pair{"pass-through", pass}, std::pair{"watermark", mark}}) {
            if (m.status != 0) {
                std::printf("%7d %9.2f %-12s failed with status %d\n", pages, mb, mode, m.status);
                ++failures;
                continue;
            }
            const bool isMark = std::string(mode) == "watermark";
            std::printf("%7d %9.2f %-12s %9.3f %9.0f %8.1f %9.1f", pages, mb, mode, m.seconds, pages / m.seconds,
                        mb / m.seconds, m.peakKb / 1024.0);
            if (isMark && pass.status == 0)
                std::printf(" %7.2f", m.seconds / pass.seconds);
            std::printf("\n");
        }
        if (pass.status == 0 && mark.status == 0)
            std::printf("%7s %9s %-12s %9s per page: pass-through %.3f ms, watermark adds %.3f ms\n", "", "", "", "",
                        1000.0 * pass.seconds / pages, 1000.0 * (mark.seconds - pass.seconds) / pages);
        std::fflush(stdout);
    }
    if (keep.empty())
        fs::remove_all(dir);
    return failures ? 1 : 0;
}
