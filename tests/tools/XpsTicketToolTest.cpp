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

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class XpsTicketToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/xps-ticket-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Write(const std::string& name, const std::string& text)
    {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Arguments are our own file names and words, quoted for the shell.
    ToolRun Tool(const std::string& args)
    {
        const fs::path err = dir_ / "stderr.txt";
        const std::string command =
            "'" + std::string(XPSWM_BINARY_DIR) + "/bin/xps-ticket' " + args + " 2>'" + err.string() + "'";
        ToolRun r;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return r;
        std::array<char, 4096> buffer;
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            r.out.append(buffer.data(), n);
        int status = pclose(pipe);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = ReadFile(err);
        return r;
    }
    std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

    fs::path dir_;
};

const std::string kDevmode = Utf16ToUtf8(XPSWM_DEVMODE_NS);
const std::string kVantage = Utf16ToUtf8(XPSWM_VANTAGE_NS);

std::string DeviceTicket()
{
    std::string text = ReadFile(fs::path(XPSWM_SOURCE_DIR) / "data/device-default-ticket.xml.in");
    for (auto [from, to] : {std::pair<std::string, std::string>{"@DEVMODE_NS@", kDevmode}, {"@VANTAGE_NS@", kVantage}})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from))
            text.replace(at, from.size(), to);
    return text;
}

std::string Delta(const std::string& body)
{
    return "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:qxdm=\"" + kDevmode + "\" version=\"1\">" + body + "</psf:PrintTicket>";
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
    EXPECT_NE(merged.out.find("JobQXdmPrintQualityResolutionForFilter"), std::string::npos);
    const fs::path result = Write("merged.xml", merged.out);

    struct Query {
        std::string args;
        std::string answer;
    };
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

TEST_F(XpsTicketToolTest, ReportsFailuresByName)
{
    const fs::path base = Write("base.xml", DeviceTicket());
    const fs::path broken = Write("broken.xml", Delta("<psf:Feature name=\"qxdm:X\">"));
    const fs::path nameless = Write("nameless.xml", Delta("<psf:Feature/>"));

    ToolRun r = Tool("merge " + Q(base) + " " + Q(broken));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("E_DELTA_PRINTTICKET_FORMAT (0x80040005)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MergePrintTicket IXMLDOMParseError: (ErrCode)"), std::string::npos) << r.err;

    r = Tool("merge " + Q(broken) + " " + Q(base));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("E_PRINTTICKET_FORMAT (0x80040003)"), std::string::npos) << r.err;

    r = Tool("merge " + Q(base) + " " + Q(nameless));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("E_INVALIDARG (0x80070057)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("without a name"), std::string::npos) << r.err;

    // A merge rule's refusal says which rule, on a line of its own.
    std::string qxRooted = Delta("");
    qxRooted.replace(0, 16, "<qx:PrintTicket xmlns:qx=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                            "printschemaframework\"");
    qxRooted.replace(qxRooted.rfind("</psf:PrintTicket>"), 18, "<qx:Feature name=\"qxdm:X\"/></qx:PrintTicket>");
    r = Tool("merge " + Q(base) + " " + Q(Write("qx.xml", qxRooted)));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the delta's root is qx:PrintTicket; a delta's root must be the print-schema "
                         "PrintTicket\n"),
              std::string::npos)
        << r.err;

    r = Tool("query " + Q(base) + " PageQXdmNoSuchFeature");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ERROR_NOT_FOUND (0x80070490)"), std::string::npos) << r.err;

    r = Tool("query " + Q(dir_ / "missing.xml") + " PageQXdmWatermark");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("ERROR_FILE_NOT_FOUND"), std::string::npos) << r.err;
}

TEST_F(XpsTicketToolTest, UsageErrorsExitWithTwo)
{
    const fs::path base = Write("base.xml", DeviceTicket());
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
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage: xps-ticket"), std::string::npos) << r.err;
    }
}

} // namespace
