// xps-ticket as a person runs it: merge and query on ticket files, exit
// codes, and the HRESULT names it prints.
#include "platform/com/Bstr.h"
#include "xps/filter/BuildSettings.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// What one run of xps-ticket left behind. The code stays -1 when the run could not be started or
// did not exit normally, a value no real exit status (0..255) can have.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes as the tool wrote them. A file that cannot be opened reads as an
// empty string, so a caller that needs the content has to check for it.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class XpsTicketToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X's, so the pattern must be a writable array.
        // A directory of its own keeps each test's files apart from those of tests running beside
        // it.
        char pattern[] = "/tmp/xps-ticket-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Write(const std::string& name, const std::string& text)
    {
        fs::path p = dir_ / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a tool can be started on the file.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Arguments are our own file names and words, quoted for the shell.
    ToolRun Tool(const std::string& args)
    {
        // popen hands back standard output alone. Standard error goes to a file, so the two can be
        // checked separately; the next run overwrites it, which is why its text is copied into the
        // result.
        const fs::path err = dir_ / "stderr.txt";
        const std::string command =
            "'" + std::string(XPSWM_BINARY_DIR) + "/bin/xps-ticket' " + args + " 2>'" + err.string() + "'";
        ToolRun r;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return r;
        std::array<char, 4096> buffer;
        std::size_t n;
        // Reading to the end of the output comes before pclose: the tool could otherwise block on
        // a full pipe or lose its reader while still printing.
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            r.out.append(buffer.data(), n);
        int status = pclose(pipe);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = ReadFile(err);
        return r;
    }
    // Quotes a path as one shell word. A single quote inside the path would end the word early, so
    // the names given to it must not hold one.
    std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

    fs::path dir_;
};

// The namespace constants are UTF-16, while the ticket files the tests write are UTF-8.
const std::string kDevmode = Utf16ToUtf8(XPSWM_DEVMODE_NS);
const std::string kVantage = Utf16ToUtf8(XPSWM_VANTAGE_NS);

std::string DeviceTicket()
{
    std::string text = ReadFile(fs::path(XPSWM_SOURCE_DIR) / "data/device-default-ticket.xml.in");
    // The search starts again from the front after each replacement, so it ends only because a
    // namespace does not contain the placeholder it replaces.
    for (auto [from, to] : {std::pair<std::string, std::string>{"@DEVMODE_NS@", kDevmode}, {"@VANTAGE_NS@", kVantage}})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    return text;
}

// Wraps body in a root that declares the prefixes psf, xsi, xsd and qxdm. The body is pasted in
// unescaped, which lets a test pass markup that is broken on purpose.
std::string Delta(const std::string& body)
{
    return "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:qxdm=\"" +
           kDevmode + "\" version=\"1\">" + body + "</psf:PrintTicket>";
}

TEST_F(XpsTicketToolTest, MergesAndQueriesTheResult)
{
    const fs::path base = Write("base.xml", DeviceTicket());
    const fs::path delta =
        Write("delta.xml", Delta("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:ON\"/>"
                                 "</psf:Feature><psf:ParameterInit name=\"qxdm:PageQXdmWatermarkText\"><psf:Value "
                                 "xsi:type=\"xsd:string\">SECRET</psf:Value></psf:ParameterInit>"));
    ToolRun merged = Tool("merge " + Q(base) + " " + Q(delta));
    ASSERT_EQ(merged.code, 0) << merged.err;
    EXPECT_EQ(merged.out.rfind("<?xml", 0) == 0 || merged.out.rfind("<psf:PrintTicket", 0) == 0, true);
    // Without --scope the job-level keyword is in the result. The run with --scope page at the end
    // of this test is the counterpart: the same keyword is gone and the page's watermark option is
    // still there.
    EXPECT_NE(merged.out.find("JobQXdmPrintQualityResolutionForFilter"), std::string::npos);
    const fs::path result = Write("merged.xml", merged.out);

    struct Query {
        std::string args;
        std::string answer;
    };
    // ON and SECRET come from the delta. The other answers belong to keywords the delta does not
    // mention, so they show that the merge kept the base ticket's values.
    const Query queries[] = {
        {"PageQXdmWatermark", "ON"},
        {"PageQXdmWatermark --sub PageQXdmWatermarkTextFontStyle", "Regular"},
        {"PageQXdmWatermarkText --property Ref", "SECRET"},
        {"PageQXdmWatermarkAngle --integer Ref", "45"},
        {"PageQXdmPaperSize --integer PageQXdmPaperSizeWidthDot", "4960"},
        {"PageQXdmPaperSize --property QXDevicePrintTicketName", "psk:ISOA4"},
        {"JobQXdmPrintQualityResolutionForFilter", "600dpi"},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.args);
        ToolRun r = Tool("query " + Q(result) + " " + q.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, q.answer + "\n");
    }

    ToolRun page = Tool("merge " + Q(base) + " " + Q(delta) + " --scope page");
    ASSERT_EQ(page.code, 0) << page.err;
    EXPECT_EQ(page.out.find("JobQXdmPrintQualityResolutionForFilter"), std::string::npos);
    EXPECT_NE(page.out.find("qxdm:ON"), std::string::npos);
}

TEST_F(XpsTicketToolTest, ReportsFailuresInWordsThenByName)
{
    const fs::path base = Write("base.xml", DeviceTicket());
    // The Feature element is opened and not closed, so the file fails as XML; nameless.xml is
    // well-formed and gets as far as the merge before it is refused.
    const fs::path broken = Write("broken.xml", Delta("<psf:Feature name=\"qxdm:X\">"));
    const fs::path nameless = Write("nameless.xml", Delta("<psf:Feature/>"));
    const fs::path text = Write("text.xml", Delta("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option "
                                                  "name=\"qxdm:ON\"><psf:ScoredProperty name=\"qxdm:Size\"><psf:Value "
                                                  "xsi:type=\"xsd:string\">large</psf:Value></psf:ScoredProperty>"
                                                  "</psf:Option></psf:Feature>"));
    // Builds a delta whose root has the prefix qx bound to the same namespace as psf. The 16
    // characters replaced are the opening <psf:PrintTicket, the 18 further down its closing tag;
    // both must change or the file would not parse.
    std::string qxRooted = Delta("");
    qxRooted.replace(0, 16,
                     "<qx:PrintTicket xmlns:qx=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                     "printschemaframework\"");
    qxRooted.replace(qxRooted.rfind("</psf:PrintTicket>"), 18, "<qx:Feature name=\"qxdm:X\"/></qx:PrintTicket>");
    const fs::path qx = Write("qx.xml", qxRooted);
    struct Row {
        std::string args;
        std::string message; // words first, the HRESULT after
    };
    // The first two rows swap the same files: the message has to tell whether the broken one was
    // read as the ticket or as the delta. The nameless delta has two rows, one for the start of
    // its message and one for its end.
    const Row rows[] = {
        {"merge " + Q(base) + " " + Q(broken), "broken.xml: does not load as a print ticket delta: "},
        {"merge " + Q(broken) + " " + Q(base), "broken.xml: does not load as a print ticket: "},
        {"merge " + Q(base) + " " + Q(nameless), "nameless.xml: the merge refused the delta: "},
        {"merge " + Q(base) + " " + Q(nameless),
         "without a name; a delta's element of these kinds must be named (E_INVALIDARG 0x80070057)"},
        // A merge rule's refusal says which rule.
        {"merge " + Q(base) + " " + Q(qx), "qx.xml: the merge refused the delta: the delta's root is qx:PrintTicket; a "
                                           "delta's root must be the print-schema PrintTicket ("},
        {"query " + Q(base) + " PageQXdmNoSuchFeature",
         "base.xml: no feature PageQXdmNoSuchFeature (ERROR_NOT_FOUND 0x80070490)"},
        // A parameter's feature: its option has no name, its value is Ref's.
        {"query " + Q(base) + " PageQXdmWatermarkTextFontSizePoint",
         "base.xml: the feature PageQXdmWatermarkTextFontSizePoint has an option without a name (a parameter's value: "
         "--property Ref) (E_INVALIDARG 0x80070057)"},
        {"query " + Q(dir_ / "missing.xml") + " PageQXdmWatermark", "missing.xml: No such file or directory"},
        {"query " + Q(text) + " PageQXdmWatermark --integer Size",
         "Size of PageQXdmWatermark is 'large', not a whole number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        const ToolRun r = Tool(row.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("xps-ticket: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // The first line feed being the last character means exactly one line, properly ended.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    // The table checks the words for this delta; here the HRESULT name and number in brackets
    // after them are checked.
    const ToolRun r = Tool("merge " + Q(base) + " " + Q(broken));
    EXPECT_NE(r.err.find("(E_DELTA_PRINTTICKET_FORMAT 0x80040005)"), std::string::npos) << r.err;
}

TEST_F(XpsTicketToolTest, PrefixedKeywordsAreTheSameKeywords)
{
    const fs::path base = Write("base.xml", DeviceTicket());
    const std::pair<std::string, std::string> rows[] = {
        {"qxdm:PageQXdmWatermark", "OFF\n"},
        {"qxdm:PageQXdmWatermarkAngle --integer qxdm:Ref", "45\n"},
        {"PageQXdmWatermarkAngle --integer Ref", "45\n"},
    };
    for (const auto& [args, answer] : rows) {
        SCOPED_TRACE(args);
        const ToolRun r = Tool("query " + Q(base) + " " + args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, answer);
    }
    // A keyword of another namespace is refused with 1, as a question the tool does not take, not
    // with the 2 of a keyword it looked for and did not find.
    const ToolRun r = Tool("query " + Q(base) + " psk:PageMediaSize");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("only the device's private keywords"), std::string::npos) << r.err;
}

TEST_F(XpsTicketToolTest, ReadsTheTicketsOfAnXpsJob)
{
    const fs::path job = dir_ / "job.xps";
    const std::string tool = std::string(XPSWM_BINARY_DIR) + "/bin/xps-watermark";
    // A real run of xps-watermark makes the job, so the texts and angles queried below are ones
    // that tool wrote into the package's tickets.
    ASSERT_EQ(std::system(("'" + tool + "' -q --text HELLO --angle 30 '" + std::string(XPSWM_SOURCE_DIR) +
                           "/samples/sample-job.xps' " + Q(job))
                              .c_str()),
              0);
    // --page counts through the whole job: document 1 has two pages, so page 3 is the first page
    // of document 2.
    const std::pair<std::string, std::string> rows[] = {
        {"query " + Q(job) + " PageQXdmWatermark", "ON\n"},                                // the job's own ticket
        {"query " + Q(job) + " PageQXdmWatermarkText --property Ref --page 1", "HELLO\n"}, // page 1 of document 1
        {"query " + Q(job) + " PageQXdmWatermarkAngle --integer Ref --page 3", "30\n"},    // page 1 of document 2
        {"query " + Q(job) + " PageQXdmPaperSize --property QXDevicePrintTicketName --page 2", "psk:ISOA4\n"},
    };
    for (const auto& [args, answer] : rows) {
        SCOPED_TRACE(args);
        const ToolRun r = Tool(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, answer);
    }
    // A page past the end is a matter of the input and gives 2; --page with a plain ticket file is
    // a misuse of the option and gives 1.
    ToolRun r = Tool("query " + Q(job) + " PageQXdmWatermark --page 4");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("has 3 pages, no page 4"), std::string::npos) << r.err;
    r = Tool("query " + Q(Write("t.xml", DeviceTicket())) + " PageQXdmWatermark --page 1");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is not an XPS job"), std::string::npos) << r.err;
}

TEST_F(XpsTicketToolTest, HelpOnStandardOutputAndUsageErrorsExitWithOne)
{
    ToolRun help = Tool("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: xps-ticket"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(help.err, "");

    const fs::path base = Write("base.xml", DeviceTicket());
    // The empty string runs the tool with no arguments. The others are an unknown command, a
    // missing delta, a bad scope, an unknown merge option, a missing feature and an unknown query
    // option; the usage text must come with each.
    const std::string cases[] = {
        "",
        "frobnicate",
        "merge " + Q(base),
        "merge " + Q(base) + " " + Q(base) + " --scope sheet",
        "merge " + Q(base) + " " + Q(base) + " --bogus job",
        "query " + Q(base),
        "query " + Q(base) + " PageQXdmWatermark --sideways X",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        ToolRun r = Tool(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("usage: xps-ticket"), std::string::npos) << r.err;
    }
}

} // namespace
