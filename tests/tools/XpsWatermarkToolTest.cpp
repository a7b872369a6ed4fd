// xps-watermark as a user runs it: exit statuses, messages, tickets printed
// and read back by xps-ticket, and real runs on the bundled sample whose
// output MuPDF renders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(XPSWM_BINARY_DIR) + "/bin/";
const std::string kSample = std::string(XPSWM_SOURCE_DIR) + "/samples/sample-job.xps";

struct RunResult {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("xpswm-tool-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Path(const std::string& name) const { return dir_ / name; }

    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(Path(name), std::ios::binary) << text;
    }

    // Runs a program with argv, standard input from stdinPath (or
    // /dev/null), and captures standard output and error.
    RunResult Exec(const std::string& program, const std::vector<std::string>& args, const std::string& stdinPath = "") const
    {
        const fs::path outPath = Path(".stdout"), errPath = Path(".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            std::string path = program.find('/') == std::string::npos ? kBin + program : program;
            argv.push_back(path.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(path.c_str(), argv.data());
            _exit(127);
        }
        RunResult r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = ReadFile(outPath);
        r.err = ReadFile(errPath);
        return r;
    }

    RunResult Tool(const std::vector<std::string>& args, const std::string& stdinPath = "") const
    {
        return Exec("xps-watermark", args, stdinPath);
    }

    // Renders page `page` with MuPDF as a grey map; empty when it fails.
    std::string Render(const fs::path& xps, int page) const
    {
        const fs::path png = Path("render.pgm");
        fs::remove(png);
        const RunResult r = Exec("/usr/bin/mutool", {"draw", "-q", "-r", "24", "-c", "gray", "-o", png.string(),
                                               xps.string(), std::to_string(page)});
        if (r.status != 0)
            return {};
        return ReadFile(png);
    }

    fs::path dir_;
};

TEST_F(ToolTest, HelpListsOptionsAndExitStatuses)
{
    const RunResult r = Tool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--first-page-only"), std::string::npos);
    EXPECT_NE(r.out.find("130  cancelled"), std::string::npos);
    EXPECT_EQ(r.err.find("xps-watermark"), std::string::npos) << r.err;
}

TEST_F(ToolTest, BadUsageExitsOneWithAMessageAndWritesNothing)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{}, "xps-watermark: IN and OUT are needed"},
        {{"--angle", "1000", kSample, Path("out.xps").string()}, "xps-watermark: --angle: '1000' is outside -360..360"},
        {{"--color", "mauve", kSample, Path("out.xps").string()}, "unknown colour 'mauve'"},
        {{"--text", "", kSample, Path("out.xps").string()}, "--text: the text is empty"},
        {{"--frame", "oval", kSample, Path("out.xps").string()}, "--frame: 'oval' is not one of"},
        {{"--density", "120", kSample, Path("out.xps").string()}, "--density: '120' is outside 0..100"},
        {{"--text", "X", kSample, kSample}, "IN and OUT are the same file"},
        {{"1", "u", "t", "1", "watermark-angle=x"}, "ERROR: xps-watermark: watermark-angle: 'x' is not a whole number"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(message);
        const RunResult r = Tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.xps")));
    }
}

TEST_F(ToolTest, BadInputExitsTwoAndWritesNothing)
{
    Write("broken.xml", "<psf:PrintTicket xmlns:psf=\"urn:x\">\n  <psf:Feature>\n</psf:PrintTicket>\n");
    Write("not-a-package.xps", "plain text, not a ZIP");
    const std::string out = Path("out.xps").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--job-ticket", Path("broken.xml").string(), kSample, out}, "broken.xml: "},
        {{"--default-ticket", Path("broken.xml").string(), "--text", "X", kSample, out}, "broken.xml: "},
        {{"--job-ticket", Path("missing.xml").string(), kSample, out}, "missing.xml: No such file"},
        {{"--text", "X", Path("missing.xps").string(), out}, "missing.xps"},
        {{"--text", "X", Path("not-a-package.xps").string(), out}, "xps-watermark: "},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(message);
        const RunResult r = Tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // The parse error names where the ticket breaks.
    const RunResult r = Tool({"--job-ticket", Path("broken.xml").string(), kSample, out});
    EXPECT_NE(r.err.find("line"), std::string::npos) << r.err;
}

TEST_F(ToolTest, PrintedTicketsRoundTripThroughXpsTicket)
{
    RunResult r = Tool({"--print-default-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("default.xml", r.out);
    r = Exec("xps-ticket", {"query", Path("default.xml").string(), "PageQXdmWatermark"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OFF\n");

    const std::string text = "</psf:Value></psf:ParameterInit><psf:Feature name=\"qxdm:X\">&amp;";
    r = Tool({"--text", text, "--color", "#1E90FF", "--angle", "-15", "--frame", "square", "--print-job-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("delta.xml", r.out);
    r = Exec("xps-ticket", {"merge", Path("default.xml").string(), Path("delta.xml").string(), "--scope", "job"});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("merged.xml", r.out);
    const std::string merged = Path("merged.xml").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> queries = {
        {{"query", merged, "PageQXdmWatermark"}, "ON"},
        {{"query", merged, "PageQXdmWatermarkText", "--property", "Ref"}, text},
        {{"query", merged, "PageQXdmWatermarkAngle", "--integer", "Ref"}, "-15"},
        {{"query", merged, "PageQXdmWatermark", "--sub", "PageQXdmWatermarkTextFontColor"}, "Custom"},
        {{"query", merged, "PageQXdmWatermarkTextFontColor", "--integer", "PageQXdmWatermarkTextFontColorBCustom"},
         "255"},
        {{"query", merged, "PageQXdmWatermarkTextFontBox", "--sub", "PageQXdmWatermarkTextFontBoxType"}, "Square"},
    };
    for (const auto& [args, answer] : queries) {
        SCOPED_TRACE(args[2] + " " + (args.size() > 4 ? args[4] : ""));
        r = Exec("xps-ticket", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, answer + "\n");
    }

    // A kept delta is used as it was printed.
    r = Tool({"--job-ticket", Path("delta.xml").string(), "--print-job-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(Path("delta.xml")));
}

TEST_F(ToolTest, WatermarksTheSampleAndTheRenderChanges)
{
    ASSERT_TRUE(fs::exists(kSample));
    const fs::path out = Path("out.xps");
    const RunResult r = Tool({"--text", "SAMPLE", "--density", "60", kSample, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 pages, 3 watermarked, 1 font part, 1 dictionary part"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(out));
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const std::string before = Render(kSample, page);
        const std::string after = Render(out, page);
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty()) << "MuPDF cannot render the output";
        EXPECT_EQ(before.size(), after.size());
        EXPECT_NE(before, after);
    }
}

TEST_F(ToolTest, OptionsChangeWhatIsWatermarked)
{
    const fs::path out = Path("out.xps");
    // Two documents: the first page of each.
    RunResult r = Tool({"--text", "ONE", "--first-page-only", "-q", kSample, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("xps-watermark:"), std::string::npos) << r.err; // -q: no summary
    EXPECT_EQ(Render(out, 2), Render(kSample, 2));
    EXPECT_NE(Render(out, 3), Render(kSample, 3));

    // Without a watermark request the job passes through unchanged.
    r = Tool({kSample, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 pages, 0 watermarked"), std::string::npos) << r.err;
    for (int page = 1; page <= 3; ++page)
        EXPECT_EQ(Render(out, page), Render(kSample, page));

    // Options that move or recolour the mark give different pages.
    std::vector<std::string> renders;
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
             {}, {"--angle", "0"}, {"--color", "#FF0000"}, {"--tile"}, {"--position", "50,50"}, {"--frame", "circle"},
             {"--size", "20"}, {"--transparency", "0"}}) {
        std::vector<std::string> args{"--text", "MARK", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kSample);
        args.push_back(out.string());
        r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = Render(out, 1);
        for (const std::string& earlier : renders)
            EXPECT_NE(page, earlier) << ::testing::PrintToString(extra);
        renders.push_back(page);
    }
}

TEST_F(ToolTest, StandardInputAndOutput)
{
    const RunResult r = Tool({"--text", "PIPE", "-", "-"}, kSample);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.out.size(), 100u);
    EXPECT_EQ(r.out.compare(0, 2, "PK"), 0);
    Write("piped.xps", r.out);
    EXPECT_NE(Render(Path("piped.xps"), 1), Render(kSample, 1));
}

TEST_F(ToolTest, InterruptCancelsWithStatus130AndNoOutput)
{
    const fs::path job = Path("big.xps");
    RunResult r = Exec("make-sample-job", {"--documents", "1", "--pages-per-document", "1000", job.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path out = Path("out.xps");
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        const int err = open(Path("tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 1);
        dup2(err, 2);
        std::string tool = kBin + "xps-watermark";
        std::string args[] = {"--text", "STOP", job.string(), out.string()};
        char* argv[] = {tool.data(), args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        execv(tool.c_str(), argv);
        _exit(127);
    }
    // Interrupt once the job runs: its threads then hold SIGINT blocked,
    // and the tool waits for the signal.
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    bool watching = false;
    for (int i = 0; i < 6000 && !watching; ++i) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "status");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("SigBlk:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0)
                    watching = true;
        }
        if (!watching)
            usleep(10 * 1000);
    }
    if (!watching) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the job never started: " << ReadFile(Path("tool.err"));
    }
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_FALSE(fs::exists(out));
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find("out.xps"), std::string::npos) << entry.path();
}

TEST_F(ToolTest, PrintServerFilterForm)
{
    RunResult r = Tool({"17", "alice", "Quarterly report", "1",
                  "media=A4 watermark-text='TOP SECRET' watermark-angle=15 watermark-frame=square"},
                 kSample);
    ASSERT_EQ(r.status, 0) << r.err;
    // The server's page accounting, then the summary.
    EXPECT_EQ(r.err.compare(0, 76, "ATTR: job-impressions=3\nPAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\nINFO: job 17 (alice): "), 0)
        << r.err;
    Write("filtered.xps", r.out);
    EXPECT_NE(Render(Path("filtered.xps"), 1), Render(kSample, 1));

    // The job file as the sixth argument.
    r = Tool({"18", "bob", "t", "1", "watermark-text=X", kSample});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 2, "PK"), 0);

    r = Tool({"19", "bob", "t", "1", "", Path("missing.xps").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.compare(0, 7, "ERROR: "), 0) << r.err;
    EXPECT_TRUE(r.out.empty());
}

} // namespace

namespace {

// Standard output is streamed: the first part arrives while the job still
// runs, and a job that then fails (here: cancelled as a print server
// cancels, with SIGTERM) leaves a partial archive and a non-zero exit.
TEST_F(ToolTest, StandardOutputStreamsAndAFailedJobExitsNonZero)
{
    const fs::path job = Path("big.xps");
    RunResult made = Exec("make-sample-job", {"--documents", "1", "--pages-per-document", "1000", job.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(Path("tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fds[1], 1);
        dup2(err, 2);
        close(fds[0]);
        std::string tool = kBin + "xps-watermark";
        std::string args[] = {"9", "carol", "big", "1", "watermark-text=STREAM", job.string()};
        char* argv[] = {tool.data(), args[0].data(), args[1].data(), args[2].data(),
                        args[3].data(), args[4].data(), args[5].data(), nullptr};
        execv(tool.c_str(), argv);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    bool signalled = false;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
        if (!signalled && out.size() >= 4) {
            EXPECT_EQ(out.compare(0, 4, "PK\x03\x04"), 0);
            kill(pid, SIGTERM);
            signalled = true;
        }
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(signalled) << ReadFile(Path("tool.err"));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130) << ReadFile(Path("tool.err"));
    // Cut short: no end record of a whole archive.
    EXPECT_EQ(out.find("PK\x05\x06"), std::string::npos);
    const std::string err = ReadFile(Path("tool.err"));
    EXPECT_NE(err.find("ERROR: cancelled"), std::string::npos) << err;
}

} // namespace
