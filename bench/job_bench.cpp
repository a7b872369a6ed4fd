// Whole jobs through xps-watermark: pages per second, MB per second and peak
// memory, pass-through against watermark, for generated jobs of 10, 1,000
// and 10,000 pages. Beside them, the pipeline alone (a filter that sends
// every part on unchanged) against copying the same package with libzip,
// entries untouched: the floor of pass-through. Each run is a child process,
// so its peak resident set is its own. "fields" is the watermark with a text
// whose fields change from page to page, against the fixed text.
//
//   job_bench [--sizes 10,1000,10000] [--runs 3] [--keep DIR] [--job FILE]... [--threads N] [--text TEXT]
//
// --job measures given packages instead of generating any: the libzip copy,
// the pipeline alone, the tool's pass-through and the tool with --text
// (DRAFT unless given), each at --threads (the tool's default when absent).
// Every figure is the fastest of --runs rounds that run each mode once in
// turn, so that the machine's drift reaches all of them alike; cpu is the
// child's user and system time in that run.
#include "pipeline/Job.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "tools/make-sample-job/SampleJob.h"

#include <atomic>
#include <zip.h>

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

// One child's figures, or the best of several. A status of -1 means that the command has not run;
// otherwise it is the exit code, or 128 plus the signal that ended the child.
struct Measure {
    double seconds = 0;
    double cpu = 0;
    long peakKb = 0;
    int status = -1;
};

// Sends every part on unchanged, as a filter that does nothing would.
// Lives on the stack.
class ForwardingFilter final : public ScopedComObject<IPrintPipelineFilter> {
public:
    HRESULT InitializeFilter(IInterFilterCommunicator* c, IPrintPipelinePropertyBag*,
                             IPrintPipelineManagerControl* m) override
    {
        comm_.Assign(c);
        manager_.Assign(m);
        return S_OK;
    }
    HRESULT ShutdownOperation() override { return S_OK; }
    // A failure is reported with RequestShutdown before FilterFinished, which is called on success
    // and failure alike. Both interfaces are then let go, so the filter holds nothing of the
    // pipeline once its run is over.
    HRESULT StartOperation() override
    {
        HRESULT hr = Loop();
        if (FAILED(hr))
            manager_->RequestShutdown(hr, nullptr);
        manager_->FilterFinished();
        comm_.Reset();
        manager_.Reset();
        return hr;
    }

private:
    HRESULT Loop()
    {
        void* r = nullptr;
        void* w = nullptr;
        ComPtr<IUnknown> reader, writer;
        HRESULT hr = comm_->RequestReader(&r);
        // Attach comes before the test of hr, so a pointer that was handed out is released on the
        // early return too. The writer below is treated the same way.
        reader.Attach(static_cast<IUnknown*>(r));
        if (FAILED(hr))
            return hr;
        hr = comm_->RequestWriter(&w);
        writer.Attach(static_cast<IUnknown*>(w));
        if (FAILED(hr))
            return hr;
        ComPtr<IXpsDocumentProvider> provider;
        ComPtr<IXpsDocumentConsumer> consumer;
        if (FAILED(reader.As(provider)) || FAILED(writer.As(consumer)))
            return E_FAIL;
        for (;;) {
            ComPtr<IUnknown> part;
            if (FAILED(hr = provider->GetXpsPart(part.Put())))
                return hr;
            // Success with a null part is the end of the job. CloseSender passes that end on to
            // the consumer, and its result becomes the result of the loop.
            if (!part)
                return consumer->CloseSender();
            // Each type is probed in turn and the part goes out through the matching call. A part
            // that is none of the four is sent as unknown, so nothing is dropped on the way.
            if (ComPtr<IXpsDocument> d; SUCCEEDED(part.As(d)))
                hr = consumer->SendXpsDocument(d.Get());
            else if (ComPtr<IFixedDocumentSequence> q; SUCCEEDED(part.As(q)))
                hr = consumer->SendFixedDocumentSequence(q.Get());
            else if (ComPtr<IFixedDocument> doc; SUCCEEDED(part.As(doc)))
                hr = consumer->SendFixedDocument(doc.Get());
            else if (ComPtr<IFixedPage> page; SUCCEEDED(part.As(page)))
                hr = consumer->SendFixedPage(page.Get());
            else
                hr = consumer->SendXpsUnknown(part.Get());
            if (FAILED(hr))
                return hr;
        }
    }

    ComPtr<IInterFilterCommunicator> comm_;
    ComPtr<IPrintPipelineManagerControl> manager_;
};

// Body of the --child-pipeline process; the return value becomes its exit code, which the parent
// reads as the status of the run.
int ChildPipeline(const std::string& in, const std::string& out)
{
    pipeline::JobSettings settings;
    settings.input = in;
    settings.output = out;
    pipeline::PrintJob job(settings);
    pipeline::JobResult r = job.Open();
    if (r.outcome == pipeline::JobOutcome::Succeeded) {
        // The filter runs only when Open succeeded. It is declared inside this block, so it is
        // destroyed before the job that used it. r then holds the result of the last step taken,
        // and one message below serves both.
        ForwardingFilter filter;
        r = job.Run(&filter);
    }
    if (r.outcome != pipeline::JobOutcome::Succeeded)
        std::fprintf(stderr, "job_bench: %s\n", r.Message().c_str());
    return r.outcome == pipeline::JobOutcome::Succeeded ? 0 : 1;
}

// Every entry copied still compressed, as the library does it on its own.
int ChildZipCopy(const std::string& in, const std::string& out)
{
    // Exit codes tell the steps apart: 2 when the source package does not open, 3 when the target
    // cannot be opened, filled or closed.
    int err = 0;
    zip_t* src = zip_open(in.c_str(), ZIP_RDONLY, &err);
    if (!src)
        return 2;
    zip_t* dst = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!dst) {
        zip_discard(src);
        return 3;
    }
    const zip_int64_t n = zip_get_num_entries(src, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Start 0 and length 0 select the whole entry.
        zip_source_t* s = zip_source_zip(dst, src, index, 0, 0, 0);
        if (!s || zip_file_add(dst, zip_get_name(src, index, 0), s, ZIP_FL_ENC_UTF_8) < 0) {
            // zip_file_add takes over the source only when it succeeds, so here it still belongs
            // to this function. Freeing a null source does nothing, which lets both failures share
            // this branch.
            zip_source_free(s);
            zip_discard(dst);
            zip_discard(src);
            return 3;
        }
    }
    // libzip reads and writes the entries in zip_close, so src has to stay open until it returns.
    // A failed close leaves dst allocated, hence the discard.
    const int rc = zip_close(dst) == 0 ? 0 : 3;
    if (rc != 0)
        zip_discard(dst);
    zip_discard(src);
    return rc;
}

Measure RunTool(const std::string& tool, const std::vector<std::string>& args)
{
    // The clock starts before fork, so the seconds include starting the process as well as its
    // work.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output is silenced so that the child cannot write into the table; standard
        // error stays open for its messages.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        std::vector<char*> argv;
        std::string path = tool;
        argv.push_back(path.data());
        // execv wants pointers to writable strings. The copy is complete before the first pointer
        // is taken, since a vector that grows would move its strings and leave argv dangling.
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit ends the child without flushing the output buffers
        // it inherited from the parent, which would otherwise be written twice.
        _exit(127);
    }
    Measure m;
    int st = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak of all the children so far, and a small run after a large one would show the
    // wrong memory.
    wait4(pid, &st, 0, &usage);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seconds and microseconds are summed apart: 1 s 300000 us of user time and 0 s 200000 us of
    // system time give 1.5. With several threads this can exceed the wall time.
    m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux gives ru_maxrss in kilobytes; PrintRow divides by 1024 for MB.
    m.peakKb = usage.ru_maxrss;
    // A child killed by signal 9 is reported as 137.
    m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return m;
}

// Each command once per round, in turn, for runs rounds: the fastest run of
// each, with the largest peak seen. A failed run ends the rounds.
std::vector<Measure> Rounds(const std::vector<std::pair<std::string, std::vector<std::string>>>& commands, int runs)
{
    // The results keep the order of the commands, and callers pick them by index.
    std::vector<Measure> best(commands.size());
    // Larger than any real run, so the first success replaces it.
    for (Measure& m : best)
        m.seconds = 1e300;
    for (int r = 0; r < runs; ++r) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const Measure m = RunTool(commands[i].first, commands[i].second);
            if (m.status != 0) {
                // The failure replaces any good figure of this command. The others keep what they
                // have: 0 if they succeeded in an earlier round, -1 if they were never reached.
                // Callers therefore test the status of each entry before they use its times.
                best[i] = m;
                return best;
            }
            // The wall and cpu times are taken together, from the same run; the peak below is the
            // largest over all runs and may come from another one.
            if (m.seconds < best[i].seconds) {
                best[i].seconds = m.seconds;
                best[i].cpu = m.cpu;
            }
            best[i].peakKb = std::max(best[i].peakKb, m.peakKb);
            best[i].status = 0;
        }
    }
    return best;
}

std::vector<int> ParseSizes(const std::string& text)
{
    std::vector<int> sizes;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = text.find(',', at);
        // For "10,1000" the first comma is at 2, so the piece is "10" and the search goes on at 3.
        // Without a further comma the length is huge and substr stops at the end of the text. A
        // piece that is not a number becomes 0, which main skips.
        sizes.push_back(std::atoi(text.substr(at, comma - at).c_str()));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return sizes;
}

} // namespace

void PrintRow(int pages, double mb, const char* mode, const Measure& m)
{
    // No line end here: callers add a ratio to the row, or nothing, and then end it. The rate uses
    // wall time, so 1000 pages in 0.5 s print as 2000.
    std::printf("%7d %9.2f %-13s %9.3f %7.3f %9.0f %9.1f", pages, mb, mode, m.seconds, m.cpu, pages / m.seconds,
                m.peakKb / 1024.0);
}

// The pipeline alone and the libzip copy of one package, and their ratio.
int CompareWithCopy(const std::string& self, const fs::path& job, const fs::path& out, int pages, double mb, int runs)
{
    // The program starts itself with the child arguments that main tests first. The order of the
    // commands must match modes below.
    const std::vector<Measure> m = Rounds({{self, {"--child-pipeline", job.string(), out.string()}},
                                           {self, {"--child-copy", job.string(), out.string()}}},
                                          runs);
    int failures = 0;
    const char* modes[] = {"pipeline", "libzip copy"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (m[i].status != 0) {
            std::printf("%7d %9.2f %-13s failed with status %d\n", pages, mb, modes[i], m[i].status);
            ++failures;
            continue;
        }
        PrintRow(pages, mb, modes[i], m[i]);
        // The ratio goes on the second row, and only when the pipeline has a valid time as well.
        if (i == 1 && m[0].status == 0)
            std::printf(" %7.2f  pipeline / copy", m[0].seconds / m[1].seconds);
        std::printf("\n");
    }
    std::fflush(stdout);
    return failures;
}

// A given package: the copy, the pipeline alone, the tool's pass-through and
// its watermark, side by side; the output's size against the input's.
int MeasureJob(const std::string& self, const std::string& tool, const fs::path& job, const fs::path& dir, int pages,
               double mb, int runs, const std::string& threads, const std::string& text)
{
    // The copy, the pipeline and the pass-through overwrite one file, as only their times count.
    // The watermark gets its own, because its size is read after the rounds.
    const fs::path out = dir / "out.xps";
    const fs::path marked = dir / "marked.xps";
    std::vector<std::string> pass{"-q"}, mark{"-q", "--text", text};
    // An empty value leaves the option out, and the tool then uses its own default.
    if (!threads.empty()) {
        for (auto* args : {&pass, &mark}) {
            args->push_back("--threads");
            args->push_back(threads);
        }
    }
    pass.insert(pass.end(), {job.string(), out.string()});
    mark.insert(mark.end(), {job.string(), marked.string()});
    const std::vector<Measure> m = Rounds({{self, {"--child-copy", job.string(), out.string()}},
                                           {self, {"--child-pipeline", job.string(), out.string()}},
                                           {tool, pass},
                                           {tool, mark}},
                                          runs);
    const char* modes[] = {"libzip copy", "pipeline", "pass-through", "watermark"};
    int failures = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (m[i].status != 0) {
            std::printf("%7d %9.2f %-13s failed with status %d\n", pages, mb, modes[i], m[i].status);
            ++failures;
            continue;
        }
        PrintRow(pages, mb, modes[i], m[i]);
        // Both rows are set against m[0], the copy: 0.9 s against 0.3 s prints 3.00.
        if (i == 1 || i == 2)
            std::printf(" %7.2f  x the copy", m[i].seconds / m[0].seconds);
        if (i == 3 && m[2].status == 0) {
            // With an error code file_size does not throw; if the size cannot be read, both output
            // figures print as zero.
            std::error_code ec;
            const auto outSize = fs::file_size(marked, ec);
            // For an input of 10 MB an output of 10.5 MB prints as +5.0 %.
            std::printf(" %7.2f  x pass-through; output %.2f MB, %+.1f %% of the input", m[3].seconds / m[2].seconds,
                        ec ? 0.0 : static_cast<double>(outSize) / (1024.0 * 1024.0),
                        ec ? 0.0 : 100.0 * (static_cast<double>(outSize) / (mb * 1024.0 * 1024.0) - 1.0));
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    return failures;
}

int main(int argc, char** argv)
{
    // The child modes come before all other work, so that the measured time and peak hold only the
    // job itself.
    if (argc == 4 && std::string(argv[1]) == "--child-pipeline")
        return ChildPipeline(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--child-copy")
        return ChildZipCopy(argv[2], argv[3]);
    std::vector<int> sizes{10, 1000, 10000};
    std::vector<std::string> jobs;
    int runs = 3;
    std::string keep;
    std::string threads;
    std::string text = "DRAFT";
    // Options are read in pairs. An unknown option is skipped together with its value, and a last
    // option without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sizes")
            sizes = ParseSizes(argv[i + 1]);
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--keep")
            keep = argv[i + 1];
        else if (a == "--job")
            jobs.push_back(argv[i + 1]);
        else if (a == "--threads")
            threads = argv[i + 1];
        else if (a == "--text")
            text = argv[i + 1];
    }
    const std::string tool = std::string(XPSWM_BINARY_DIR) + "/bin/xps-watermark";
    // The path of the running binary, which does not depend on the working directory or on
    // argv[0].
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The process id keeps the temporary directories of simultaneous runs apart. Only this
    // directory is removed at the end; one given with --keep stays, with its packages.
    const fs::path dir =
        keep.empty() ? fs::temp_directory_path() / ("xpswm-bench-" + std::to_string(getpid())) : fs::path(keep);
    fs::create_directories(dir);
    const auto header = [] {
        std::printf("%7s %9s %-13s %9s %7s %9s %9s %7s\n", "pages", "input MB", "mode", "seconds", "cpu s", "pages/s",
                    "peak MB", "ratio");
    };
    if (!jobs.empty()) {
        header();
        int failures = 0;
        for (const std::string& j : jobs) {
            zip_t* z = zip_open(j.c_str(), ZIP_RDONLY, nullptr);
            int pages = 0;
            for (zip_int64_t i = 0, n = z ? zip_get_num_entries(z, 0) : 0; i < n; ++i) {
                const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
                // The comparison adds 0 or 1. A name must be longer than the suffix, so "1.fpage"
                // counts and a bare ".fpage" does not.
                pages += name.size() > 6 && name.compare(name.size() - 6, 6, ".fpage") == 0;
            }
            if (z)
                zip_discard(z);
            const double mb = static_cast<double>(fs::file_size(j)) / (1024.0 * 1024.0);
            // At least one page is passed on, so that a package without pages still gets a rate.
            failures += MeasureJob(self, tool, j, dir, std::max(pages, 1), mb, runs, threads, text);
        }
        if (keep.empty())
            fs::remove_all(dir);
        return failures ? 1 : 0;
    }

    header();
    int failures = 0;
    for (int pages : sizes) {
        if (pages < 1)
            continue;
        const fs::path job = dir / ("job-" + std::to_string(pages) + ".xps");
        // A package left by an earlier run with --keep is used again. Its name holds only the page
        // count, so after a change to the generator the kept file must be deleted to measure a new
        // one.
        if (!fs::exists(job)) {
            // Generated in a child: the generator holds the whole job in
            // memory, and a child forked later would start with that peak.
            const pid_t pid = fork();
            if (pid == 0) {
                xpswm::sample::SampleJobSpec spec;
                spec.documents = 1;
                spec.pagesPerDocument = pages;
                std::string error;
                if (!xpswm::sample::WriteSampleJob(job.string(), spec, error)) {
                    std::fprintf(stderr, "job_bench: %s\n", error.c_str());
                    // As in RunTool, _exit keeps the table header, which may still be buffered,
                    // from being printed a second time by the child.
                    _exit(1);
                }
                _exit(0);
            }
            int st = 0;
            // The test for a failed fork comes first, because waitpid with -1 would wait for any
            // child.
            if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                return 1;
        }
        const double mb = static_cast<double>(fs::file_size(job)) / (1024.0 * 1024.0);
        const fs::path out = dir / "out.xps";
        // All the runs for this size write to the same output file, since only their times and
        // peaks are used.
        std::vector<std::string> passArgs{"-q"}, markArgs{"-q", "--text", "BENCHMARK"},
            // A text that changes from page to page: a dictionary part per page.
            fieldsArgs{"-q", "--fields", "--text", "BENCHMARK {user} page {page} of {pages}"};
        for (auto* args : {&passArgs, &markArgs, &fieldsArgs}) {
            if (!threads.empty())
                args->insert(args->end(), {"--threads", threads});
            args->insert(args->end(), {job.string(), out.string()});
        }
        // The order fixes the meaning of rounds[0] to rounds[2] below.
        const std::vector<Measure> rounds = Rounds({{tool, passArgs}, {tool, markArgs}, {tool, fieldsArgs}}, runs);
        const Measure& pass = rounds[0];
        const Measure& mark = rounds[1];
        const Measure& fields = rounds[2];
        for (const auto& [mode, m] :
             {std::pair{"pass-through", pass}, std::pair{"watermark", mark}, std::pair{"fields", fields}}) {
            if (m.status != 0) {
                std::printf("%7d %9.2f %-12s failed with status %d\n", pages, mb, mode, m.status);
                ++failures;
                continue;
            }
            const bool isMark = std::string(mode) == "watermark";
            PrintRow(pages, mb, mode, m);
            // The two ratios have different bases: watermark is divided by pass-through, fields by
            // watermark. Each is left out when its base failed.
            if (isMark && pass.status == 0)
                std::printf(" %7.2f", m.seconds / pass.seconds);
            if (std::string(mode) == "fields" && mark.status == 0)
                std::printf(" %7.2f x watermark", m.seconds / mark.seconds);
            std::printf("\n");
        }
        failures += CompareWithCopy(self, job, out, pages, mb, runs);
        // With 1000 pages, 1.0 s of pass-through and 1.5 s of watermark give 1.000 ms and 0.500 ms
        // added per page.
        if (pass.status == 0 && mark.status == 0)
            std::printf("%7s %9s %-13s %9s per page: pass-through %.3f ms, watermark adds %.3f ms\n", "", "", "", "",
                        1000.0 * pass.seconds / pages, 1000.0 * (mark.seconds - pass.seconds) / pages);
        std::fflush(stdout);
    }
    if (keep.empty())
        fs::remove_all(dir);
    return failures ? 1 : 0;
}
