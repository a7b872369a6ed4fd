#include "RenderJob.h"

#include <fstream>
#include <memory>
#include <sstream>

namespace e2e {

::testing::AssertionResult Succeeded(const pipeline::JobResult& r)
{
    if (r.outcome == pipeline::JobOutcome::Succeeded)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the job did not succeed: " << r.Message();
}

Image RenderJob::Before(Renderer renderer, int page) const { return RenderPage(renderer, in, page, dir); }

Image RenderJob::After(Renderer renderer, int page) const { return RenderPage(renderer, out, page, dir); }

PageDiff RenderJob::Diff(Renderer renderer, int page, const Region& region, int threshold) const
{
    return DiffPage(renderer, in, out, page, dir, region, threshold);
}

RenderJob WatermarkJob(const WorkDir& dir, const JobSpec& job, const std::string& deviceTicket,
                       const std::string& prefix)
{
    const std::string in = dir.File(prefix + "in.xps");
    WriteXpsJob(job, in);
    return WatermarkPackage(dir, in, deviceTicket, prefix);
}

RenderJob WatermarkPackage(const WorkDir& dir, const std::string& in, const std::string& deviceTicket,
                           const std::string& prefix)
{
    RenderJob run{dir.Path(), in, dir.File(prefix + "out.xps"), {}};
    run.result = RunJob(run.in, run.out, deviceTicket);
    return run;
}

PageDiff DiffPage(Renderer renderer, const std::string& a, const std::string& b, int page, const std::string& dir,
                  const Region& region, int threshold)
{
    const Image before = RenderPage(renderer, a, page, dir);
    const Image after = RenderPage(renderer, b, page, dir);
    return ComparePages(before, after, region, threshold);
}

int RunTool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {ToolPath(), "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

std::string ReadPart(const pipeline::PackageReader& package, const pipeline::PackagePart& part)
{
    std::unique_ptr<pipeline::PartReader> reader = package.OpenPart(part);
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = reader->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

std::string ReadPart(const pipeline::PackageReader& package, const std::string& name)
{
    const pipeline::PackagePart* part = package.Find(name);
    return part ? ReadPart(package, *part) : std::string();
}

std::string ReadPart(const std::string& package, const std::string& name)
{
    std::unique_ptr<pipeline::PackageReader> reader = pipeline::PackageReader::Open(package, pipeline::PackageLimits{});
    return reader ? ReadPart(*reader, name) : std::string();
}

std::map<std::string, std::string> ReadParts(const std::string& package)
{
    std::unique_ptr<pipeline::PackageReader> reader = pipeline::PackageReader::Open(package, pipeline::PackageLimits{});
    std::map<std::string, std::string> parts;
    for (const pipeline::PackagePart& part : reader->Parts())
        parts[part.name] = ReadPart(*reader, part);
    return parts;
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace e2e
