// xps-watermark: watermarks an XPS print job through the filter module, from
// a shell or as a print-server filter. See --help.
#include "pipeline/FilterModule.h"
#include "pipeline/Job.h"
#include "platform/com/ComPtr.h"
#include "tools/xps-watermark/CliOptions.h"
#include "tools/xps-watermark/CupsJobOptions.h"
#include "tools/xps-watermark/Explain.h"
#include "tools/xps-watermark/JobTicket.h"
#include "tools/xps-watermark/RunSupport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace cli = xpswm::cli;

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitFailed = 3;

// Messages go to standard error; in filter mode with the level prefix the
// print server reads.
class Reporter {
public:
    Reporter(bool filterMode, cli::Verbosity verbosity) : filterMode_(filterMode), verbosity_(verbosity) {}

    void Error(const std::string& text) const { Line(filterMode_ ? "ERROR: " : "xps-watermark: ", text); }
    void Info(const std::string& text) const
    {
        if (verbosity_ != cli::Verbosity::Quiet)
            Line(filterMode_ ? "INFO: " : "xps-watermark: ", text);
    }
    void Warning(const std::string& text) const
    {
        if (verbosity_ != cli::Verbosity::Quiet)
            Line(filterMode_ ? "WARNING: " : "xps-watermark: warning: ", text);
    }
    void Debug(const std::string& text) const
    {
        if (verbosity_ == cli::Verbosity::Verbose)
            Line(filterMode_ ? "DEBUG: " : "xps-watermark: ", text);
    }

    // Page accounting and job attributes for the print server.
    void Page(std::uint64_t page) const
    {
        if (filterMode_)
            Line("PAGE: ", std::to_string(page) + " 1");
    }
    void Attribute(const std::string& text) const
    {
        if (filterMode_)
            Line("ATTR: ", text);
    }

private:
    void Line(const char* prefix, const std::string& text) const
    {
        std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
        std::fflush(stderr);
    }

    bool filterMode_;
    cli::Verbosity verbosity_;
};

bool WriteAll(std::FILE* out, const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

// --explain: the job runs with the explaining filter into a scratch output
// that is removed again; what each page gets goes to standard output.
int Explain(pipeline::JobSettings settings, const Reporter& report)
{
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "xps-watermark-explain-XXXXXX").string();
    if (ec || !mkdtemp(dir.data())) {
        report.Error("cannot make a scratch directory: " + std::string(std::strerror(errno)));
        return kExitFailed;
    }
    settings.output = dir + "/job.xps";
    std::vector<cli::DocumentVerdicts> verdicts;
    ComPtr<IPrintPipelineFilter> filter = cli::MakeExplainFilter(&verdicts);
    pipeline::JobResult result;
    {
        pipeline::PrintJob job(std::move(settings));
        result = job.Open();
        if (result.outcome == pipeline::JobOutcome::Succeeded) {
            pipeline::RunOptions run;
            run.watchSignals = true;
            result = job.Run(filter.Get(), run);
        }
    }
    std::filesystem::remove_all(dir, ec);
    if (result.outcome != pipeline::JobOutcome::Succeeded) {
        report.Error(result.Message());
        return result.ExitCode();
    }
    return WriteAll(stdout, cli::FormatExplanation(verdicts)) ? 0 : kExitFailed;
}

int Run(const cli::CliOptions& o)
{
    const Reporter report(o.filterMode, o.verbosity);

    if (o.printDefaultTicket)
        return WriteAll(stdout, cli::BuiltInDefaultTicket()) ? 0 : kExitFailed;

    // The job ticket delta: a file, the options, or both (the options merged
    // into the file's delta).
    std::string delta;
    std::string error;
    if (!o.jobTicketPath.empty()) {
        if (!cli::ReadTicketFile(o.jobTicketPath, delta, error) || !cli::CheckTicketText(delta, error)) {
            report.Error(o.jobTicketPath + ": " + error);
            return kExitBadInput;
        }
    }
    if (o.watermark.Any()) {
        std::string fromOptions;
        if (!cli::BuildJobTicketDelta(o.watermark, fromOptions, error)) {
            report.Error(error);
            return kExitFailed;
        }
        if (delta.empty()) {
            delta = std::move(fromOptions);
        } else {
            try {
                delta = cli::MergeTicketsAtJobScope(delta, fromOptions, o.jobTicketPath);
            } catch (const pipeline::PipelineError& e) {
                report.Error(e.Failure().Message());
                return kExitBadInput;
            }
        }
    }
    if (o.printJobTicket)
        return WriteAll(stdout, delta) ? 0 : kExitFailed;

    // The default ticket is the property bag's item: the user's file, or
    // the device's own.
    std::string defaultTicket;
    if (o.defaultTicketPath.empty()) {
        defaultTicket = cli::BuiltInDefaultTicket();
    } else if (!cli::ReadTicketFile(o.defaultTicketPath, defaultTicket, error) ||
               !cli::CheckTicketText(defaultTicket, error)) {
        report.Error(o.defaultTicketPath + ": " + error);
        return kExitBadInput;
    }
    // Named here, since the pipeline speaks of "package".
    if (o.input != "-" && !cli::CheckReadableFile(o.input, error)) {
        report.Error(o.input + ": " + error);
        return kExitBadInput;
    }
    if (cli::SameFile(o.input, o.output)) {
        report.Error("IN and OUT are the same file");
        return kExitUsage;
    }

    pipeline::JobSettings settings;
    settings.input = o.input;
    settings.output = o.output;
    settings.defaultTicket = std::move(defaultTicket);
    // A job watermarked before gets its watermark anew, never a second one.
    settings.takeOffOwnWatermark = true;
    if (!o.pages.Empty()) {
        // The pages not chosen get a page delta switching the watermark off,
        // under their own ticket: what a page's ticket says still wins.
        const std::string off = cli::WatermarkOffDelta();
        settings.adjustTicket = [pages = o.pages, off](const pipeline::TicketSite& site,
                                                       const std::string* ticket) -> std::optional<std::string> {
            if (site.owner != pipeline::TicketOwner::Page || pages.Contains(site.page, site.pageCount))
                return std::nullopt;
            return ticket ? cli::MergeTicketsAtScope(off, *ticket, 0, "page print ticket") : off;
        };
    }
    if (o.remove) {
        // With the keywords gone from every ticket no delta asks for the
        // watermark, so the filter passes every page on as it is.
        settings.adjustTicket = [](const pipeline::TicketSite&, const std::string* ticket) -> std::optional<std::string> {
            return ticket ? cli::WithoutWatermarkKeywords(*ticket, "print ticket") : std::nullopt;
        };
    }
    if (!delta.empty()) {
        settings.jobTicketDelta = delta;
        settings.mergeJobTicket = &cli::MergeIntoSequenceTicket;
    }
    report.Debug(std::string("default ticket: ") + (o.defaultTicketPath.empty() ? "built-in" : o.defaultTicketPath));
    if (!delta.empty())
        report.Debug("job ticket delta: " + std::to_string(delta.size()) + " bytes");

    if (o.explain)
        return Explain(std::move(settings), report);

    const std::string modulePath = pipeline::DefaultFilterModulePath();
    report.Debug("filter module: " + modulePath);
    pipeline::FilterModule module;
    if (pipeline::JobFailure f = module.Load(modulePath); f.Failed()) {
        report.Error(f.Message());
        return kExitFailed;
    }
    ComPtr<IPrintPipelineFilter> filter;
    if (pipeline::JobFailure f = module.CreateFilter(filter.Put()); f.Failed()) {
        report.Error(f.Message());
        return kExitFailed;
    }

    const auto start = std::chrono::steady_clock::now();
    pipeline::PrintJob job(std::move(settings));
    pipeline::JobResult result = job.Open();
    if (result.outcome == pipeline::JobOutcome::Succeeded) {
        pipeline::RunOptions run;
        run.watchSignals = true;
        run.threads = o.threads;
        cli::ProgressLine progress(!o.filterMode && o.verbosity != cli::Verbosity::Quiet && isatty(STDERR_FILENO));
        report.Attribute("job-impressions=" + std::to_string(result.pages));
        std::uint64_t accounted = 0;
        run.progress = [&](std::uint64_t sent, std::uint64_t total) {
            progress.Update(sent, total);
            // A page counts once it is on its way to the printer.
            for (; accounted < sent; ++accounted)
                report.Page(accounted + 1);
        };
        result = job.Run(filter.Get(), run);
        progress.Clear();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.outcome != pipeline::JobOutcome::Succeeded) {
        report.Error(result.Message());
        return result.ExitCode();
    }
    // The filter passes a page on unchanged when its watermark cannot be
    // made (no usable font, an empty text...); say so rather than leave a
    // request silently unmet.
    if (!delta.empty() && !o.watermark.off && result.pages > 0 && result.pagesRewritten == 0)
        report.Warning("no page was watermarked: the filter withheld the watermark on every page");
    const std::string label = o.filterMode ? "job " + o.jobId + " (" + o.user + ")"
                              : o.output == "-"  ? std::string("standard output")
                                                 : o.output;
    report.Info(cli::Summary(label, result, seconds));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool filterMode = cli::IsFilterInvocation(args);
    cli::ParseResult parsed;
    if (filterMode) {
        std::vector<cli::JobOption> jobOptions;
        if (!cli::ReadCupsJobOptions(args[4], std::getenv("PPD"), jobOptions, parsed.error))
            parsed.ok = false;
        else
            parsed = cli::ParseFilterInvocation(args, jobOptions);
    } else {
        parsed = cli::ParseCommandLine(args);
    }
    if (!parsed.ok) {
        if (filterMode) {
            std::fprintf(stderr, "ERROR: xps-watermark: %s\n", parsed.error.c_str());
        } else {
            std::fprintf(stderr, "xps-watermark: %s\n%s\n", parsed.error.c_str(), cli::UsageLine().c_str());
        }
        return kExitUsage;
    }
    if (parsed.options.help) {
        std::fputs(cli::HelpText().c_str(), stdout);
        return 0;
    }
    try {
        return Run(parsed.options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%sxps-watermark: %s\n", filterMode ? "ERROR: " : "", e.what());
        return kExitFailed;
    }
}
