// xps-watermark --explain on a job with tickets at every scope, checked
// against what the tool then really does to each page.
#include "JobRunner.h"
#include "XpsJobBuilder.h"

#include "pipeline/Package.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Runs the tool as a child process and holds its --explain text against a seven-page job.
// ToolOutput sends the tool's standard output to a file and returns the text. The test first uses
// it to print tickets, which it edits and places in the job, then to get the explanation, and last
// to do the real run, whose output pages are searched for the watermark's key. The environment
// declared here is passed on to the child.
extern char** environ;

namespace e2e {
namespace {

// Runs the tool; its standard output, or "exit N" when it fails.
std::string ToolOutput(const std::vector<std::string>& args, const std::string& file)
{
    std::vector<std::string> argv = {ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers are taken only once argv is complete, because a growing vector moves its
    // strings and would leave them dangling.
    for (const std::string& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the argument list by this null pointer.
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC lets one file serve call after call: a shorter output leaves nothing of the longer
    // one before it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // When the spawn failed there is no child, and the short circuit skips waitpid. A child ended
    // by a signal also counts as not run.
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return "did not run";
    if (WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(WEXITSTATUS(status));
    // Read only after the child has ended, so the text is complete.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Without(std::string text, const std::regex& pattern) { return std::regex_replace(text, pattern, ""); }

TEST(Explain, SaysWhatEveryPageGetsAfterEveryTicketIsMerged)
{
    WorkDir dir("explain");
    const std::string out = dir.File("stdout.txt");
    // The default ticket without a size: only a delta that gives one lets
    // a page be watermarked.
    const std::string defaultTicket = dir.File("default.xml");
    std::ofstream(defaultTicket) << Without(
        ToolOutput({"--print-default-ticket"}, out),
        std::regex("<psf:ParameterInit name=\"qxdm:PageQXdmWatermarkTextFontSizePoint\">"
                   ".*?</psf:ParameterInit>"));
    const std::string jobDelta = ToolOutput({"--text", "JOB", "--print-job-ticket"}, out);
    const std::string size40 = ToolOutput({"--size", "40", "--print-job-ticket"}, out);
    const std::string size30 = ToolOutput({"--size", "30", "--angle", "15", "--print-job-ticket"}, out);
    const std::string off = std::regex_replace(jobDelta, std::regex("qxdm:ON"), "qxdm:OFF");
    ASSERT_NE(off, jobDelta);

    // Document 1 (size 40): pages 1, 2, page 3 OFF, page 4. Document 2 (no
    // size): page 5, page 6 with a size of its own, page 7.
    JobSpec job = SimpleJob(2, 3);
    job.documents[0].pages.emplace_back();
    job.ticket = jobDelta;
    job.documents[0].ticket = size40;
    job.documents[0].pages[2].ticket = off;
    job.documents[1].pages[1].ticket = size30;
    const std::string in = dir.File("in.xps");
    WriteXpsJob(job, in);

    const std::string explained = ToolOutput({"--explain", "--default-ticket", defaultTicket, in}, out);
    const std::string job40 = "watermark: text \"JOB\", Arial 40 pt regular, grey of density 30 %, 50 % transparent, "
                              "angle 45 degrees, centre moved 0 %,0 %, no frame";
    const std::string missing = "no watermark: keyword PageQXdmWatermarkTextFontSizePoint is missing";
    EXPECT_EQ(explained, "Pages are numbered across the job; every ticket merged: default, job, document, page.\n"
                         "Document 1 (/Documents/1/FixedDocument.fdoc):\n"
                         "  pages 1-2: " +
                             job40 +
                             "\n"
                             "  page 3: no watermark: PageQXdmWatermark is OFF\n"
                             "  page 4: " +
                             job40 +
                             "\n"
                             "Document 2 (/Documents/2/FixedDocument.fdoc):\n"
                             "  page 5: " +
                             missing +
                             "\n"
                             "  page 6: watermark: text \"JOB\", Arial 30 pt regular, grey of density 30 %, "
                             "50 % transparent, angle 15 degrees, centre moved 0 %,0 %, no frame\n"
                             "  page 7: " +
                             missing + "\n");

    // Options and --pages are explained as a run would apply them.
    const std::string firstOnly =
        ToolOutput({"--explain", "--first-page-only", "--pages", "1-4", "--default-ticket", defaultTicket, in}, out);
    EXPECT_NE(firstOnly.find("  page 1: watermark: "), std::string::npos) << firstOnly;
    const std::string notFirst = ": no watermark: first page only, and this is not the first page of its document\n";
    EXPECT_NE(firstOnly.find("  page 2" + notFirst), std::string::npos) << firstOnly;
    // Page 5 is not chosen; page 6 is not either, but its own ticket asks.
    EXPECT_NE(firstOnly.find("  page 5: no watermark: PageQXdmWatermark is OFF\n"), std::string::npos) << firstOnly;
    EXPECT_NE(firstOnly.find("  page 6" + notFirst), std::string::npos) << firstOnly;

    // A fitted text is sized by the page, not by the size it still carries.
    const std::string fitted = ToolOutput({"--explain", "--fit", "60", "--default-ticket", defaultTicket, in}, out);
    EXPECT_NE(fitted.find("  pages 1-2: watermark: text \"JOB\", Arial regular sized to 60 % of the line across the "
                          "page, grey of density 30 %"),
              std::string::npos)
        << fitted;

    // A fit without its percent is named.
    const std::string noPercent = dir.File("no-percent.xml");
    std::ofstream(noPercent) << Without(ToolOutput({"--fit", "60", "--print-job-ticket"}, out),
                                        std::regex("<psf:ScoredProperty name=\"qxdm:PageQXdmWatermarkFitPercent\">"
                                                   ".*?</psf:ScoredProperty>"));
    const std::string unfitted =
        ToolOutput({"--explain", "--job-ticket", noPercent, "--default-ticket", defaultTicket, in}, out);
    EXPECT_NE(unfitted.find("  pages 1-2: no watermark: keyword PageQXdmWatermarkFitPercent is missing\n"),
              std::string::npos)
        << unfitted;

    // Tiles are not anchored: the explanation says where they go.
    const std::string tiled = ToolOutput(
        {"--explain", "--tile", "--anchor", "top-left", "--position", "50,0", "--default-ticket", defaultTicket, in},
        out);
    EXPECT_NE(tiled.find("angle 45 degrees, centre moved 50 %,0 %, no frame, tiled over the page (the anchor does not "
                         "place tiles)\n"),
              std::string::npos)
        << tiled;

    // A text of several lines is explained on its page's one line.
    const std::string lines =
        ToolOutput({"--explain", "--text", "TOP\nSECRET\tA\\B", "--default-ticket", defaultTicket, in}, out);
    EXPECT_NE(lines.find("  pages 1-2: watermark: text \"TOP\\nSECRET\\tA\\\\B\", Arial 40 pt"), std::string::npos)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 9) << lines;

    // An option the device does not have is named; an anchored box gives
    // its margin to the nearest tenth of a millimetre (3 pt is 1.06 mm).
    const std::string middle = dir.File("middle.xml");
    std::ofstream(middle) << std::regex_replace(ToolOutput({"--anchor", "top", "--print-job-ticket"}, out),
                                                std::regex("qxdm:Top\""), "qxdm:Middle\"");
    const std::string invalid =
        ToolOutput({"--explain", "--job-ticket", middle, "--default-ticket", defaultTicket, in}, out);
    EXPECT_NE(invalid.find("  pages 1-2: no watermark: keyword PageQXdmWatermarkAnchor is invalid ("),
              std::string::npos)
        << invalid;
    const std::string margin =
        ToolOutput({"--explain", "--anchor", "top", "--margin", "3pt", "--default-ticket", defaultTicket, in}, out);
    EXPECT_NE(margin.find("at the top of the printable area, 1.1 mm inside, no frame\n"), std::string::npos) << margin;

    // Fields switched on are said to be expanded only where the text has one.
    for (const auto& [text, words] : {std::pair<std::string, std::string>{"{user}", ", fields expanded\n"},
                                      {"DRAFT", ", fields on (the text has none)\n"}}) {
        const std::string fields =
            ToolOutput({"--explain", "--fields", "--text", text, "--default-ticket", defaultTicket, in}, out);
        EXPECT_NE(fields.find("no frame" + words), std::string::npos) << fields;
    }

    // The tool then stamps exactly the pages explained as watermarked.
    const std::string result = dir.File("out.xps");
    ASSERT_EQ(ToolOutput({"-q", "--default-ticket", defaultTicket, in, result}, out), "");
    std::unique_ptr<pipeline::PackageReader> package = pipeline::PackageReader::Open(result, {});
    const bool stamped[] = {true, true, false, true, false, true, false};
    for (int page = 1; page <= 7; ++page) {
        const std::string name = PageName(page <= 4 ? 1 : 2, page <= 4 ? page : page - 4);
        const pipeline::PackagePart* part = package->Find(name);
        ASSERT_TRUE(part) << name;
        std::unique_ptr<pipeline::PartReader> reader = package->OpenPart(*part);
        std::string markup;
        char buffer[65536];
        for (std::size_t n; (n = reader->Read(buffer, sizeof buffer)) > 0;)
            markup.append(buffer, n);
        EXPECT_EQ(markup.find("QXdmWatermarkKey") != std::string::npos, stamped[page - 1]) << name;
    }
}

} // namespace
} // namespace e2e
