// The floor of watermarking a job: what any filter that reads and writes
// every page has to do at least. Every page part is inflated, parsed with
// libxml2's SAX parser whose callbacks do nothing, and deflated again into a
// new archive in memory with zlib at level L. Beside it, the same
// job through xps-watermark (a child process, output to a temporary file)
// and the ratio of the two.
//
//   floor_bench [--job FILE] [--pages N] [--level L] [--runs R] [--tool PATH]
//               [--text TEXT] [--fields TEXT] [--threads 1,8]
//
// --text asks the tool for a watermark (else the job's own tickets decide);
// the tool runs once per --threads count, each beside the same floor. Each
// of the R rounds measures the floor and then the tool at every count, in
// turn; the fastest of each is printed.
// --fields TEXT runs the tool a second time per count with --fields and
// that text, beside the --text run (the cost of a text that changes from
// page to page against a fixed one).
// Without --job a job of N pages (1,000) is generated with the sample
// generator. The level defaults to 1, zlib's fastest.
#include "pipeline/ZipWriter.h"
#include "tools/make-sample-job/SampleJob.h"

#include <libxml/parser.h>
#include <zip.h>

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

namespace {

// Installed as the SAX callbacks in MeasureFloor. The parser still tokenizes the markup, resolves
// namespaces and checks well-formedness, but nothing is built from it, so only libxml2's own work
// is timed.
void NoStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int, const xmlChar**) {}
void NoEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void NoCharacters(void*, const xmlChar*, int) {}

struct Floor {
    double seconds = 0;
    int pages = 0;
    // Inflated size of the page markup, summed over the pages.
    std::uint64_t inBytes = 0;
    // Size of the finished archive, so it includes zip headers and the directory as well as the
    // deflated pages.
    std::uint64_t outBytes = 0;
    // Stays false on every early return; the other fields mean something only when it is true.
    bool ok = false;
};

bool IsPage(const std::string& name) { return name.size() > 6 && name.compare(name.size() - 6, 6, ".fpage") == 0; }

// Makes one timed pass over the job. The clock runs from just before the first entry is read until
// zip_close returns; opening the two archives is left out. Errors inside the loop only clear ok,
// so cleanup at the end is shared and the caller learns of them through Floor::ok.
Floor MeasureFloor(const std::string& job, int level)
{
    Floor f;
    int err = 0;
    zip_t* in = zip_open(job.c_str(), ZIP_RDONLY, &err);
    if (!in)
        return f;
    zip_error_t zerr;
    zip_error_init(&zerr);
    // A null, zero-length buffer source is an empty archive that grows in memory, so no disk write
    // enters the floor.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &zerr);
    zip_t* out = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &zerr) : nullptr;
    if (!out) {
        // The archive takes over the source only when the open succeeds; until then it has to be
        // freed here.
        if (buffer)
            zip_source_free(buffer);
        zip_discard(in);
        return f;
    }
    zip_source_keep(buffer); // to read the size after zip_close

    xmlSAXHandler sax{};
    // Without this magic value libxml2 treats the handler as SAX1 and ignores startElementNs and
    // endElementNs.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = NoStart;
    sax.endElementNs = NoEnd;
    sax.characters = NoCharacters;

    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    std::vector<char> chunk(64 * 1024);
    std::vector<std::string> pages; // zip_close compresses, so the bytes must outlive the loop
    for (zip_int64_t i = 0, n = zip_get_num_entries(in, 0); ok && i < n; ++i) {
        const char* raw = zip_get_name(in, static_cast<zip_uint64_t>(i), 0);
        const std::string name = raw ? raw : "";
        if (!IsPage(name))
            continue;
        zip_file_t* file = zip_fopen_index(in, static_cast<zip_uint64_t>(i), 0);
        xmlParserCtxtPtr parser = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, name.c_str());
        // Either object may exist without the other, so both are released after this branch, each
        // behind its own null check.
        if (!file || !parser) {
            ok = false;
        } else {
            xmlCtxtUseOptions(parser, XML_PARSE_NONET);
            std::string bytes;
            for (;;) {
                const zip_int64_t got = zip_fread(file, chunk.data(), chunk.size());
                if (got < 0) {
                    ok = false;
                    break;
                }
                if (got == 0)
                    break;
                bytes.append(chunk.data(), static_cast<size_t>(got));
                // A parse error does not stop the reading of this page, but the outer loop ends
                // after it because ok is false.
                if (xmlParseChunk(parser, chunk.data(), static_cast<int>(got), 0) != 0)
                    ok = false;
            }
            // The closing call with terminate set to 1 is what reveals a page that stops too
            // early, for example with an element still open; the calls before it cannot know that
            // no more data follows.
            if (xmlParseChunk(parser, nullptr, 0, 1) != 0 || !parser->wellFormed)
                ok = false;
            f.inBytes += bytes.size();
            pages.push_back(std::move(bytes));
            const std::string& kept = pages.back();
            // The final 0 leaves the bytes owned by pages. libzip does not read them until
            // zip_close.
            zip_source_t* src = zip_source_buffer(out, kept.data(), kept.size(), 0);
            const zip_int64_t index = src ? zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0) {
                // A source belongs to the archive once zip_file_add succeeds; after a failure it
                // is still ours.
                if (src)
                    zip_source_free(src);
                ok = false;
            } else if (zip_set_file_compression(out, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                                static_cast<zip_uint32_t>(level)) != 0) {
                ok = false;
            }
            ++f.pages;
        }
        if (parser)
            xmlFreeParserCtxt(parser);
        if (file)
            zip_fclose(file);
    }
    // The deflating happens here, not in the loop, so this call must stay inside the timed span. A
    // failed close leaves the archive open, hence the discard.
    if (zip_close(out) != 0) {
        zip_discard(out);
        ok = false;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    zip_stat_t st;
    if (zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
        f.outBytes = st.size;
    // Gives back the extra reference from zip_source_keep; zip_close or zip_discard has already
    // dropped the archive's own.
    zip_source_free(buffer);
    zip_discard(in);
    // A job without pages counts as failed, which also keeps main from dividing by zero pages.
    f.ok = ok && f.pages > 0;
    return f;
}

// Returns wall time for the whole child, process start and exit included, and puts its result in
// status.
double RunTool(const std::string& tool, const std::vector<std::string>& args, int& status)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard error is left connected, so the tool's messages still reach the terminal.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        // execv takes writable char pointers and a null at the end, so the array points into local
        // copies that live until the image is replaced.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string path = tool;
        argv.push_back(path.data());
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio flush inherited
        // from the parent, which would print its buffered text twice.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Follows the shell's convention: exit code 3 gives 3, death by signal 9 gives 137.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::string job;
    std::string tool = std::string(XPSWM_BINARY_DIR) + "/bin/xps-watermark";
    int pages = 1000;
    int level = 1;
    int runs = 3;
    std::string text, fieldsText;
    std::vector<std::string> threads{"1", "8"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--job" && hasValue)
            job = argv[++i];
        else if (a == "--pages" && hasValue)
            pages = std::max(1, std::atoi(argv[++i]));
        else if (a == "--level" && hasValue)
            level = std::clamp(std::atoi(argv[++i]), 0, 9);
        else if (a == "--runs" && hasValue)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tool" && hasValue)
            tool = argv[++i];
        else if (a == "--text" && hasValue)
            text = argv[++i];
        else if (a == "--fields" && hasValue)
            fieldsText = argv[++i];
        else if (a == "--threads" && hasValue) {
            threads.clear();
            std::string list = argv[++i];
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at)
                    threads.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: floor_bench [--job FILE] [--pages N] [--level L] [--runs R] [--tool PATH] "
                                 "[--text TEXT] [--fields TEXT] [--threads 1,8]\n");
            return 2;
        }
    }
    xmlInitParser();

    char pattern[] = "/tmp/floor_bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
        std::perror("floor_bench: mkdtemp");
        return 1;
    }
    const fs::path dir = made;
    if (job.empty()) {
        job = (dir / "job.xps").string();
        xpswm::sample::SampleJobSpec spec;
        spec.documents = 1;
        spec.pagesPerDocument = pages;
        std::string error;
        if (!xpswm::sample::WriteSampleJob(job, spec, error)) {
            std::fprintf(stderr, "floor_bench: %s\n", error.c_str());
            fs::remove_all(dir);
            return 1;
        }
    }

    // Rounds of the floor and the tool at each thread count (fixed text, then
    // fields) in turn, so that the machine's drift reaches all of them
    // alike; the fastest of each.
    struct ToolRun {
        std::string threads;
        bool fields = false;
        double fastest = 1e300;
        int status = 0;
    };
    std::vector<ToolRun> toolRuns;
    if (!tool.empty() && access(tool.c_str(), X_OK) == 0) {
        for (const std::string& t : threads) {
            toolRuns.push_back({t, false});
            if (!fieldsText.empty())
                toolRuns.push_back({t, true});
        }
    }
    Floor best;
    best.seconds = 1e300;
    for (int r = 0; r < runs; ++r) {
        const Floor f = MeasureFloor(job, level);
        if (!f.ok) {
            std::fprintf(stderr, "floor_bench: %s: cannot read, parse or write its pages\n", job.c_str());
            fs::remove_all(dir);
            return 1;
        }
        if (f.seconds < best.seconds)
            best = f;
        for (ToolRun& run : toolRuns) {
            if (run.status != 0)
                continue;
            std::vector<std::string> args{"-q", "--threads", run.threads};
            if (run.fields) {
                args.insert(args.end(), {"--fields", "--text", fieldsText});
            } else if (!text.empty()) {
                args.push_back("--text");
                args.push_back(text);
            }
            args.push_back(job);
            args.push_back((dir / "out.xps").string());
            run.fastest = std::min(run.fastest, RunTool(tool, args, run.status));
        }
    }
    std::printf("floor (inflate + empty SAX parse + deflate level %d): %d pages, %.1f MB of markup -> %.1f MB, "
                "%.3f s, %.3f ms per page\n",
                level, best.pages, best.inBytes / 1e6, best.outBytes / 1e6, best.seconds,
                1000.0 * best.seconds / best.pages);

    int failures = 0;
    double fixed = 0;
    for (const ToolRun& run : toolRuns) {
        const char* what = run.fields ? " --fields" : "";
        if (run.status != 0) {
            std::printf("xps-watermark --threads %s%s failed with status %d\n", run.threads.c_str(), what, run.status);
            ++failures;
            continue;
        }
        std::printf("xps-watermark --threads %s%s on the same job: %.3f s, %.0f pages/s, %.2f x the floor",
                    run.threads.c_str(), what, run.fastest, best.pages / run.fastest, run.fastest / best.seconds);
        if (run.fields && fixed > 0)
            std::printf(", %.2f x the fixed text", run.fastest / fixed);
        std::printf("\n");
        if (!run.fields)
            fixed = run.fastest;
    }
    fs::remove_all(dir);
    return failures ? 1 : 0;
}
