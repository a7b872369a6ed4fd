// Eight jobs at once in one process, each with its own filter object, give
// what the same jobs give one after the other: the process-wide state (the
// part-name counter, the font caches) is shared safely.
#include "JobRunner.h"
#include "WatermarkTickets.h"
#include "XpsJobBuilder.h"

#include "pipeline/Package.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

constexpr int kJobs = 8;

std::string ReadPart(const pipeline::PackageReader& package, const pipeline::PackagePart& part)
{
    std::unique_ptr<pipeline::PartReader> reader = package.OpenPart(part);
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = reader->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

// The names the filter makes hold the clock, a counter or a fresh GUID;
// everything else must match exactly.
std::string Normalise(const std::string& text)
{
    static const std::regex dictionary("QX[A-Za-z0-9]*_RD_[0-9]+_[0-9]+_[0-9]+\\.xml");
    static const std::regex font("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    return std::regex_replace(std::regex_replace(text, dictionary, "RD"), font, "GUID");
}

// Every part of the package but the obfuscated fonts (their bytes depend on
// their name), by normalised name, with normalised content.
std::map<std::string, std::string> Contents(const std::string& path)
{
    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(path, pipeline::PackageLimits{});
    std::map<std::string, std::string> parts;
    for (const pipeline::PackagePart& part : package->Parts()) {
        const std::string type = package->ContentTypeOf(part.name);
        if (type == pipeline::kCtObfuscatedFont)
            parts[Normalise(part.name)] = std::to_string(part.size);
        else if (type.find("xml") != std::string::npos)
            parts[Normalise(part.name)] = Normalise(ReadPart(*package, part));
        else
            parts[Normalise(part.name)] = ReadPart(*package, part);
    }
    return parts;
}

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
        threads.emplace_back([&, n] {
            results[n] = RunJob(inputs[n], dir.File("par" + std::to_string(n) + ".xps"), ticket);
        });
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

} // namespace
} // namespace e2e
