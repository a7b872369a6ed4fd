// xps-watermark: watermarks an XPS print job through the filter module, from
// a shell or as a print-server filter. See --help.
#include "pipeline/FilterModule.h"
#include "pipeline/Job.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Utf.h"
#include "tools/common/Files.h"
#include "tools/common/Signals.h"
#include "tools/common/ToolError.h"
#include "tools/xps-watermark/CliOptions.h"
#include "tools/xps-watermark/CupsJobOptions.h"
#include "tools/xps-watermark/Diagnosis.h"
#include "tools/xps-watermark/Explain.h"
#include "tools/xps-watermark/JobTicket.h"
#include "tools/xps-watermark/RunSupport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace cli = xpswm::cli;
namespace tools = xpswm::tools;

namespace {

// Messages go to standard error; in filter mode with the level prefix the
// print server reads.
class Reporter {
public:
    Reporter(bool filterMode, cli::Verbosity verbosity) : filterMode_(filterMode), verbosity_(verbosity) {}

    void Error(const tools::ToolError& error) const
    {
        Line(filterMode_ ? "ERROR: xps-watermark: " : "xps-watermark: ", error.Message());
    }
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

// A job that did not succeed, as the user reads it. A cancelling signal
// caught on the way names itself.
tools::ToolError JobError(const pipeline::JobResult& result, const std::string& inputLabel)
{
    tools::ToolError e = tools::FromJobResult(result, inputLabel);
    const int sig = tools::CaughtSignal();
    if (e.cause == tools::Cause::OutputClosed) {
        e.subject = "standard output";
        e.words = "closed by its reader; the job was stopped and nothing was kept";
        e.hr = S_OK;
    } else if (e.cause == tools::Cause::Cancelled) {
        if (sig == SIGPIPE)
            e.cause = tools::Cause::OutputClosed;
        e.subject = sig ? "cancelled by " + tools::SignalName(sig) : "cancelled";
        e.hr = S_OK;
    }
    return e;
}

bool SameFace(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The filter passes a page on unchanged when its watermark cannot be made,
// and settles on another face when the one asked for cannot draw the text;
// neither reaches the tool, which therefore reads the job-level ticket it
// asked with and says what became of the request.
void ReportWatermark(const cli::WatermarkDiagnosis& d, const cli::PageSelection& pages,
                     const pipeline::JobResult& result, const Reporter& report)
{
    if (!d.askedFor)
        return;
    if (result.pages > 0 && result.pagesRewritten == 0) {
        // Pages chosen past the job's end choose none: the tool, not the
        // filter, switched the watermark off on every page.
        bool chosen = pages.Empty();
        for (std::uint64_t p = 1; !chosen && p <= result.pages; ++p)
            chosen = pages.Contains(p, result.pages);
        if (!chosen)
            report.Warning(
                result.pages == 1
                    ? std::string("no page was watermarked: the job's one page is not among the pages chosen")
                    : "no page was watermarked: none of the job's " + std::to_string(result.pages) +
                          " pages is among the pages chosen");
        else if (!d.badKeyword.empty())
            report.Warning("no page was watermarked: the ticket " +
                           std::string(d.keywordMissing ? "lacks the keyword " : "has an invalid ") + d.badKeyword);
        else
            // Page tickets, first page only or a page's own size: only the
            // pages say which.
            report.Warning("no page was watermarked: --explain says why for each page");
    }
    if (d.drawnFace.empty())
        return;
    if (!SameFace(d.drawnFace, d.requestedFace))
        report.Warning("the font '" + d.requestedFace + "' " +
                       (d.requestedInstalled
                            ? "cannot draw the text (not embeddable, or lacking some of its characters)"
                            : "is not installed") +
                       ": the text is drawn in '" + d.drawnFace + "'");
    if (d.missingGlyphs > 0)
        report.Warning(std::to_string(d.missingGlyphs) +
                       (d.missingGlyphs == 1 ? " character of the text has" : " characters of the text have") +
                       " no glyph in '" + d.drawnFace + "' and will show as its missing-glyph box");
    report.Debug("font: '" + d.drawnFace + "' " + d.style + " for '" + d.requestedFace + "'");
}

// The user this process runs as, by the password database, else the
// environment's login name.
std::string LoginName()
{
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    for (const char* name : {"LOGNAME", "USER"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return "unknown";
}

// The print server's job number; 0 (the pipeline's own) when it does not fit.
std::uint32_t JobNumber(const std::string& digits)
{
    std::uint64_t n = 0;
    for (char c : digits) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 0xFFFFFFFFu)
            return 0;
    }
    return static_cast<std::uint32_t>(n);
}

// Stops before the next step once a cancelling signal has arrived.
void CheckSignals()
{
    if (const int sig = tools::CaughtSignal())
        tools::Fail(sig == SIGPIPE ? tools::Cause::OutputClosed : tools::Cause::Cancelled,
                    "cancelled by " + tools::SignalName(sig), "the job was stopped; no output was written");
}

// --explain: the job runs with the explaining filter into a scratch output
// that is removed again; what each page gets goes to standard output.
int Explain(pipeline::JobSettings settings, const std::string& inputLabel)
{
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "xps-watermark-explain-XXXXXX").string();
    if (ec || !mkdtemp(dir.data())) {
        tools::Fail(tools::Cause::Failed, std::filesystem::temp_directory_path(ec).string(),
                    std::string(std::strerror(errno)) + " while making a scratch folder");
    }
    settings.output = dir + "/job.xps";
    std::vector<cli::DocumentVerdicts> verdicts;
    ComPtr<IPrintPipelineFilter> filter = cli::MakeExplainFilter(&verdicts);
    pipeline::JobResult result;
    {
        pipeline::PrintJob job(std::move(settings));
        result = job.Open();
        if (result.outcome == pipeline::JobOutcome::Succeeded) {
            result = job.Run(filter.Get());
        }
    }
    std::filesystem::remove_all(dir, ec);
    if (result.outcome != pipeline::JobOutcome::Succeeded)
        throw tools::ToolFailure(JobError(result, inputLabel));
    tools::WriteStandardOutput(cli::FormatExplanation(verdicts));
    return 0;
}

int Run(const cli::CliOptions& o, const Reporter& report)
{
    if (o.printDefaultTicket) {
        tools::WriteStandardOutput(cli::BuiltInDefaultTicket());
        return 0;
    }

    // The job ticket delta: a file, the options, or both (the options merged
    // into the file's delta).
    std::string delta;
    if (!o.jobTicketPath.empty()) {
        delta = tools::ReadTicketFile(o.jobTicketPath);
        cli::CheckTicketText(delta, o.jobTicketPath);
    }
    if (o.watermark.Any()) {
        std::string fromOptions = cli::BuildJobTicketDelta(o.watermark);
        if (delta.empty()) {
            delta = std::move(fromOptions);
        } else {
            try {
                delta = cli::MergeTicketsAtJobScope(delta, fromOptions, o.jobTicketPath);
            } catch (const pipeline::PipelineError& e) {
                throw tools::ToolFailure(tools::FromJobFailure(e.Failure(), o.jobTicketPath));
            }
        }
    }
    if (o.printJobTicket) {
        // The pages chosen become page tickets of the job, not part of the delta.
        if (!o.pages.Empty())
            report.Warning("--pages is not part of the job ticket printed: give it again where the ticket is used");
        tools::WriteStandardOutput(delta);
        return 0;
    }

    // The default ticket is the property bag's item: the user's file, or
    // the device's own.
    std::string defaultTicket;
    if (o.defaultTicketPath.empty()) {
        defaultTicket = cli::BuiltInDefaultTicket();
    } else {
        defaultTicket = tools::ReadTicketFile(o.defaultTicketPath);
        cli::CheckTicketText(defaultTicket, o.defaultTicketPath);
    }
    // Named here, since the pipeline speaks of "package".
    if (o.input != "-")
        tools::CheckReadableFile(o.input);
    if (!o.explain) {
        tools::CheckOutputPath(o.output);
        if (tools::SameFile(o.input, o.output))
            tools::Fail(tools::Cause::Usage, o.output, "IN and OUT are the same file");
    }

    pipeline::JobSettings settings;
    settings.input = o.input;
    settings.output = o.output;
    const std::string defaultTicketUsed = defaultTicket;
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
        settings.adjustTicket = [](const pipeline::TicketSite&,
                                   const std::string* ticket) -> std::optional<std::string> {
            return ticket ? cli::WithoutWatermarkKeywords(*ticket, "print ticket") : std::nullopt;
        };
    }
    settings.cancelFd = tools::CancelSignalFd();
    // What the watermark's fields say of the job.
    settings.userName = Utf8ToUtf16(o.user.empty() ? LoginName() : o.user);
    settings.jobTitle = Utf8ToUtf16(!o.title.empty() || o.filterMode ? o.title
                                    : o.input == "-"                 ? std::string("standard input")
                                                     : std::filesystem::path(o.input).filename().string());
    if (o.filterMode)
        settings.jobNumber = JobNumber(o.jobId);
    // The same values as the filter's, for what the tool says of the face.
    JobFieldValues fieldValues;
    fieldValues.user = CleanFieldValue(settings.userName);
    fieldValues.title = CleanFieldValue(settings.jobTitle);
    fieldValues.job = u"0123456789";
    SetFieldTimeNow(&fieldValues);
    if (!delta.empty()) {
        settings.jobTicketDelta = delta;
        settings.mergeJobTicket = &cli::MergeIntoSequenceTicket;
    }
    report.Debug(std::string("default ticket: ") + (o.defaultTicketPath.empty() ? "built-in" : o.defaultTicketPath));
    if (!delta.empty())
        report.Debug("job ticket delta: " + std::to_string(delta.size()) + " bytes");

    const std::string inputLabel = o.input == "-" ? std::string("standard input") : o.input;
    if (o.explain)
        return Explain(std::move(settings), inputLabel);

    const std::string modulePath = pipeline::DefaultFilterModulePath();
    report.Debug("filter module: " + modulePath);
    pipeline::FilterModule module;
    if (pipeline::JobFailure f = module.Load(modulePath); f.Failed())
        throw tools::ToolFailure(tools::FromJobFailure(f, inputLabel));
    ComPtr<IPrintPipelineFilter> filter;
    if (pipeline::JobFailure f = module.CreateFilter(filter.Put()); f.Failed())
        throw tools::ToolFailure(tools::FromJobFailure(f, inputLabel));
    CheckSignals();

    const auto start = std::chrono::steady_clock::now();
    pipeline::PrintJob job(std::move(settings));
    pipeline::JobResult result = job.Open();
    if (result.outcome == pipeline::JobOutcome::Succeeded) {
        pipeline::RunOptions run;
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
    if (result.outcome != pipeline::JobOutcome::Succeeded)
        throw tools::ToolFailure(JobError(result, inputLabel));
    if (!delta.empty() && !o.watermark.off && o.verbosity != cli::Verbosity::Quiet)
        ReportWatermark(cli::DiagnoseWatermark(defaultTicketUsed, delta, fieldValues), o.pages, result, report);
    const std::string label = o.filterMode      ? "job " + o.jobId + " (" + o.user + ")"
                              : o.output == "-" ? std::string("standard output")
                                                : o.output;
    report.Info(cli::Summary(label, result, seconds));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    tools::WatchCancelSignals();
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
    const Reporter report(filterMode, parsed.ok ? parsed.options.verbosity : cli::Verbosity::Normal);
    if (!parsed.ok) {
        report.Error({tools::Cause::Usage, "", parsed.error});
        if (!filterMode)
            std::fprintf(stderr, "%s\n", cli::UsageLine().c_str());
        return tools::ExitStatus(tools::Cause::Usage);
    }
    if (parsed.options.help) {
        std::fputs(cli::HelpText().c_str(), stdout);
        return 0;
    }
    try {
        return Run(parsed.options, report);
    } catch (const tools::ToolFailure& f) {
        report.Error(f.Error());
        return tools::ExitStatus(f.Error().cause);
    } catch (const std::bad_alloc&) {
        report.Error({tools::Cause::Failed, "", "out of memory", E_OUTOFMEMORY});
        return tools::ExitStatus(tools::Cause::Failed);
    } catch (const std::exception& e) {
        report.Error({tools::Cause::Failed, "", e.what()});
        return tools::ExitStatus(tools::Cause::Failed);
    }
}
