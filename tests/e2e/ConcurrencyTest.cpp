// Eight jobs at once in one process, each with its own filter object, give
// what the same jobs give one after the other: the process-wide state (the
// part-name counter, the font caches) is shared safely.
#include "PackageDamage.h"
#include "RenderJob.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// Runs the same jobs under different threading and requires equal results. The first test runs
// eight different jobs in turn, then again in eight threads of this process, and compares the
// outputs as maps from part name to content. The second takes one job at a time, runs it with 1, 2
// and 8 worker threads, and compares the entries in archive order. Both open the outputs with
// PackageReader and pass names and text through Normalise, so that names made afresh in each run
// do not count as differences.
constexpr int kJobs = 8;

// The names the filter makes hold the clock, a counter or a fresh GUID;
// everything else must match exactly.
std::string Normalise(const std::string& text)
{
    // A name such as "QXab_RD_1_22_333.xml" becomes "RD", both as a part name and where other
    // parts refer to it.
    static const std::regex dictionary("QX[A-Za-z0-9]*_RD_[0-9]+_[0-9]+_[0-9]+\\.xml");
    static const std::regex font("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    return std::regex_replace(std::regex_replace(text, dictionary, "RD"), font, "GUID");
}

// Every part of the package but the obfuscated fonts (their bytes depend on
// their name), by normalised name, with normalised content.
std::map<std::string, std::string> Contents(const std::string& path)
{
    // Parts whose names normalise alike share one key and the last one read stays, so this form
    // shows neither their number nor their order. Entries keeps both.
    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(path, pipeline::PackageLimits{});
    std::map<std::string, std::string> parts;
    for (const pipeline::PackagePart& part : package->Parts()) {
        const std::string type = package->ContentTypeOf(part.name);
        // For a font only the size is kept. XML content is normalised because it can hold
        // generated names, and the rest is compared byte for byte.
        if (type == pipeline::kCtObfuscatedFont)
            parts[Normalise(part.name)] = std::to_string(part.size);
        else if (type.find("xml") != std::string::npos)
            parts[Normalise(part.name)] = Normalise(ReadPart(*package, part));
        else
            parts[Normalise(part.name)] = ReadPart(*package, part);
    }
    return parts;
}

// Gives each job its own text and a different mix of options, so that settings leaking from one
// job into another would show. Job 3 has the text "JOB 3", angle 30, repeat, no box and Bold; job
// 5 has angle 50, no repeat, a Square box and Bold. Repeat falls on 0, 3 and 6, the box on 1 and
// 5.
JobSpec JobNumber(int n)
{
    JobSpec job = SimpleJob(2, 2);
    WatermarkOptions w;
    w.text = "JOB " + std::to_string(n);
    w.angle = 10 * n;
    w.repeat = n % 3 == 0;
    w.box = n % 4 == 1 ? "Square" : "";
    w.fontStyle = n % 2 ? "Bold" : "Regular";
    job.ticket = MakeTicket({.watermark = w});
    return job;
}

TEST(Concurrency, EightJobsInThreadsMatchEightSequentialRuns)
{
    WorkDir dir("concurrency");
    std::vector<std::string> inputs;
    for (int n = 0; n < kJobs; ++n) {
        inputs.push_back(dir.File("in" + std::to_string(n) + ".xps"));
        WriteXpsJob(JobNumber(n), inputs.back());
    }
    const std::string ticket = DefaultTicket();

    std::vector<std::map<std::string, std::string>> sequential;
    for (int n = 0; n < kJobs; ++n) {
        const std::string out = dir.File("seq" + std::to_string(n) + ".xps");
        const pipeline::JobResult r = RunJob(inputs[n], out, ticket);
        ASSERT_EQ(r.outcome, pipeline::JobOutcome::Succeeded) << r.Message();
        ASSERT_EQ(r.pagesRewritten, 4u);
        sequential.push_back(Contents(out));
    }

    std::vector<pipeline::JobResult> results(kJobs);
    std::vector<std::thread> threads;
    for (int n = 0; n < kJobs; ++n)
        threads.emplace_back(
            [&, n] { results[n] = RunJob(inputs[n], dir.File("par" + std::to_string(n) + ".xps"), ticket); });
    for (std::thread& t : threads)
        t.join();

    for (int n = 0; n < kJobs; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(results[n].outcome, pipeline::JobOutcome::Succeeded) << results[n].Message();
        const std::map<std::string, std::string> parallel = Contents(dir.File("par" + std::to_string(n) + ".xps"));
        ASSERT_EQ(parallel.size(), sequential[n].size());
        for (const auto& [name, content] : sequential[n]) {
            const auto it = parallel.find(name);
            ASSERT_NE(it, parallel.end()) << name;
            EXPECT_EQ(it->second, content) << name;
        }
    }
}

// Every entry in archive order, names and contents normalised as above.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& path)
{
    // A vector, not a map, so that archive order and repeated normalised names take part in the
    // comparison.
    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(path, pipeline::PackageLimits{});
    std::vector<std::pair<std::string, std::string>> entries;
    for (const pipeline::PackagePart& part : package->Parts()) {
        const bool font = package->ContentTypeOf(part.name) == pipeline::kCtObfuscatedFont;
        entries.emplace_back(Normalise(part.name),
                             font ? std::to_string(part.size) : Normalise(ReadPart(*package, part)));
    }
    return entries;
}

// Pages rewritten on 2 and 8 worker threads (and read ahead there) give
// what one thread gives: the same entries in the same order, the same
// outcome and failure.
TEST(Concurrency, WorkerThreadsGiveWhatOneThreadGives)
{
    WatermarkOptions on;
    WatermarkOptions firstOnly;
    firstOnly.firstPageOnly = true;
    firstOnly.text = "FIRST";
    WatermarkOptions tiled;
    tiled.repeat = true;
    tiled.text = "TILED";
    struct Case {
        const char* name;
        std::function<JobSpec()> make;
        bool fails = false;
        std::function<void(const std::string&)> damage = {}; // done to the written package
    };
    // A page larger than a page read ahead holds in memory.
    const auto largePage = [] {
        std::string body;
        while (body.size() < (1u << 20) + 100000)
            body += "<Path Data=\"M 0,0 L " + std::to_string(body.size() % 700) + ",9\" Fill=\"#FF000000\"/>";
        return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793.6\" Height=\"1122.4\">" +
               body + "</FixedPage>";
    };
    const Case cases[] = {
        {"page_tickets",
         [&] {
             JobSpec job = SimpleJob(1, 12);
             job.ticket = MakeTicket({.watermark = on});
             for (int p : {2, 3, 7})
                 job.documents[0].pages[p].ticket = MakeTicket({.watermark = std::nullopt, .landscape = true});
             job.documents[0].pages[9].ticket = MakeTicket({.watermark = tiled});
             return job;
         }},
        {"document_tickets",
         [&] {
             JobSpec job = SimpleJob(3, 5);
             job.documents[0].ticket = MakeTicket({.watermark = on});
             job.documents[2].ticket = MakeTicket({.watermark = tiled, .landscape = true});
             return job;
         }},
        {"background",
         [&] {
             WatermarkOptions behind = on;
             behind.layer = "Background";
             JobSpec job = SimpleJob(2, 5);
             job.ticket = MakeTicket({.watermark = behind});
             return job;
         }},
        {"first_page_only",
         [&] {
             JobSpec job = SimpleJob(3, 6);
             job.ticket = MakeTicket({.watermark = firstOnly});
             return job;
         }},
        {"fields_per_page",
         [&] {
             // A dictionary part per page, made on the part loop's thread
             // while earlier pages are rewritten on the workers.
             WatermarkOptions numbered = on;
             numbered.text = "page {page} of {pages}, {jobpage} in the job";
             numbered.fields = "ON";
             JobSpec job = SimpleJob(2, 6);
             job.ticket = MakeTicket({.watermark = numbered});
             return job;
         }},
        {"fields_repeating",
         [&] {
             // Every page reads the same: one part, promised by the first
             // page while the next ones are composed.
             WatermarkOptions numbered = on;
             numbered.text = "page {page} of {pages}";
             numbered.fields = "ON";
             JobSpec job = SimpleJob(10, 1);
             job.ticket = MakeTicket({.watermark = numbered});
             return job;
         }},
        {"failing_page",
         [&] {
             JobSpec job = SimpleJob(1, 16);
             job.ticket = MakeTicket({.watermark = on});
             job.documents[0].pages[9].markup = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
                                                "Width=\"100\" Height=\"100\"><Path Data=\"M 0,0\"></FixedPage>";
             return job;
         },
         true},
        {"damaged_page",
         [&] {
             JobSpec job = SimpleJob(1, 16);
             job.ticket = MakeTicket({.watermark = on});
             return job;
         },
         true, [](const std::string& path) { DamageEntry(path, PageName(1, 10), Damage::FlipByte); }},
        {"large_page",
         [&] {
             JobSpec job = SimpleJob(1, 8);
             job.ticket = MakeTicket({.watermark = on});
             job.documents[0].pages[4].markup = largePage();
             return job;
         }},
    };
    WorkDir dir("threads");
    const std::string ticket = DefaultTicket();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File(std::string(c.name) + ".xps");
        WriteXpsJob(c.make(), in);
        if (c.damage)
            c.damage(in);
        std::vector<std::pair<std::string, std::string>> one;
        pipeline::JobResult first;
        for (unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(threads);
            const std::string out = dir.File(std::string(c.name) + "-" + std::to_string(threads) + ".xps");
            const pipeline::JobResult r = RunJob(in, out, ticket, threads);
            if (threads == 1) {
                first = r;
                if (r.outcome == pipeline::JobOutcome::Succeeded)
                    one = Entries(out);
                continue;
            }
            EXPECT_EQ(r.outcome, first.outcome) << r.Message();
            EXPECT_EQ(r.Message(), first.Message());
            EXPECT_EQ(r.pagesRewritten, first.pagesRewritten);
            if (r.outcome == pipeline::JobOutcome::Succeeded)
                EXPECT_EQ(Entries(out), one);
            else
                EXPECT_FALSE(std::filesystem::exists(out));
        }
        EXPECT_EQ(first.outcome == pipeline::JobOutcome::Succeeded, !c.fails) << first.Message();
    }
}

// Cancelled while pages are read ahead and rewritten on the workers: the job
// ends as cancelled with no output, whatever the number of threads.
TEST(Concurrency, CancelledWithPagesInFlight)
{
    WorkDir dir("cancel");
    JobSpec spec = SimpleJob(1, 60);
    spec.ticket = MakeTicket({.watermark = WatermarkOptions{}});
    const std::string in = dir.File("in.xps");
    WriteXpsJob(spec, in);
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        pipeline::JobSettings settings;
        settings.input = in;
        settings.output = dir.File("out.xps");
        settings.defaultTicket = DefaultTicket();
        std::uint64_t seen = 0;
        const pipeline::JobResult r = RunJob(settings, threads, [&](pipeline::PrintJob& job, std::uint64_t sent) {
            seen = sent;
            if (sent == 5)
                job.Cancel();
            // Slow enough after that that the cancel lands mid-job.
            if (sent >= 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
        });
        EXPECT_EQ(r.outcome, pipeline::JobOutcome::Cancelled) << r.Message();
        EXPECT_GE(seen, 5u);
        EXPECT_LT(seen, 60u);
        EXPECT_FALSE(std::filesystem::exists(settings.output));
    }
}

} // namespace
} // namespace e2e
