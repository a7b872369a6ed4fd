/*
 * Runs one print job through the pipeline and hands its result back to the test. The shorter
 * RunJob overloads fill in settings and pass them on to the last one, which opens the job, creates
 * a filter from the shared module and runs the two together. A job that fails to open comes back
 * as a JobResult, while a module that cannot load or create a filter throws std::runtime_error.
 */
#include "JobRunner.h"

#include "pipeline/FilterModule.h"
#include "platform/com/ComPtr.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace e2e {

std::string ModulePath() { return std::string(XPSWM_BINARY_DIR) + "/lib/libxpswatermark.so"; }

std::string ToolPath() { return std::string(XPSWM_BINARY_DIR) + "/bin/xps-watermark"; }

std::string SourceFile(const std::string& relative) { return std::string(XPSWM_SOURCE_DIR) + "/" + relative; }

namespace {

pipeline::FilterModule& Module()
{
    // Loaded once and kept to the end of the process, as the spooler's
    // filter host keeps it; the sanitizers then still see its code at exit.
    static pipeline::FilterModule* module = new pipeline::FilterModule();
    static std::once_flag loaded;
    static pipeline::JobFailure failure;
    // The load is tried once and its failure kept in a static, so each later call throws the same
    // message without loading again.
    std::call_once(loaded, [] { failure = module->Load(ModulePath()); });
    if (failure.Failed())
        throw std::runtime_error("cannot load the filter module: " + failure.Message());
    return *module;
}

} // namespace

pipeline::JobResult RunJob(const std::string& input, const std::string& output, const std::string& defaultTicket,
                           unsigned threads)
{
    pipeline::JobSettings settings;
    settings.input = input;
    settings.output = output;
    settings.defaultTicket = defaultTicket;
    return RunJob(std::move(settings), threads);
}

pipeline::JobResult RunJob(pipeline::JobSettings settings, unsigned threads)
{
    // The empty function converts to false, so no progress callback is installed below.
    return RunJob(std::move(settings), threads, {});
}

pipeline::JobResult RunJob(pipeline::JobSettings settings, unsigned threads,
                           const std::function<void(pipeline::PrintJob&, std::uint64_t sent)>& onPage)
{
    pipeline::PrintJob job(std::move(settings));
    pipeline::JobResult opened = job.Open();
    if (opened.outcome != pipeline::JobOutcome::Succeeded)
        return opened;
    // Declared after job, so the filter is released before the job is destroyed.
    ComPtr<IPrintPipelineFilter> filter;
    const pipeline::JobFailure created = Module().CreateFilter(filter.Put());
    if (created.Failed())
        throw std::runtime_error("cannot create a filter: " + created.Message());
    pipeline::RunOptions options;
    options.threads = threads;
    if (onPage)
        options.progress = [&](std::uint64_t sent, std::uint64_t) { onPage(job, sent); };
    return job.Run(filter.Get(), options);
}

WorkDir::WorkDir(const std::string& name)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / ("xpswm-" + name + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, which is why pattern is a writable string
    // and holds the final name afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a work directory");
    path_ = pattern;
}

WorkDir::~WorkDir()
{
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor. Setting XPSWM_KEEP_E2E to any value, even an empty one, keeps the files.
    std::error_code ec;
    if (!std::getenv("XPSWM_KEEP_E2E"))
        std::filesystem::remove_all(path_, ec);
}

} // namespace e2e
