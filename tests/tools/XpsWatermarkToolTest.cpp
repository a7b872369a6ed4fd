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

#include <algorithm>
#include <csignal>
#include <functional>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Ends in a slash, so a program's name can be appended as it is.
const std::string kBin = std::string(XPSWM_BINARY_DIR) + "/bin/";
const std::string kSample = std::string(XPSWM_SOURCE_DIR) + "/samples/sample-job.xps";

// What one finished run left behind. Exec stores the exit status, or 128 plus the signal's number
// when a signal ended the program, as a shell does: SIGTERM (15) gives 143.
struct RunResult {
    int status = -1;
    std::string out; // standard output
    std::string err; // standard error
};

// A file that is missing or cannot be opened reads as an empty string, so a test whose result
// could hide behind that also checks that the text is not empty.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In a child about to run a tool: under LeakSanitizer the report of the
// suppressions used would add lines to the tool's standard error.
void QuietSanitizerSummary()
{
    // Options already set are kept and the new one is added after a colon: a=1 becomes
    // a=1:print_suppressions=0. The change is made after fork, so the test program's own
    // environment stays as it was.
    const char* options = std::getenv("LSAN_OPTIONS");
    const std::string o = options ? options : "";
    setenv("LSAN_OPTIONS", (o + (o.empty() ? "" : ":") + "print_suppressions=0").c_str(), 1);
}

// Gives each test a directory of its own and the means to run the built programs there. The
// results that tests compare are files in it, so a test can also look at what a run left behind.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name holds a slash, as in CancelsCleanlyWithOneLine/Start_SIGINT;
        // left in, it would make a nested directory instead of one name.
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("xpswm-tool-" + std::to_string(getpid()) + "-" + name);
        // Process numbers come round again, so a directory left by a run that was killed may have
        // this very name; its files must not be mistaken for output of this test.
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
    RunResult Exec(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stdinPath = "") const
    {
        // Both files are overwritten by the next Exec in the same test, so their content is copied
        // into the result before returning. They lie in the test's directory, and a test that
        // lists that directory has to leave them out.
        const fs::path outPath = Path(".stdout"), errPath = Path(".stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 127 is what a shell reports for a command it cannot run. _exit is used in place of
            // exit because the child is a copy of the test program and must not flush its buffers
            // or run its exit handlers.
            if (in < 0 || out < 0 || err < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            QuietSanitizerSummary();
            std::vector<char*> argv;
            // A bare name is taken from the build's bin directory, not from PATH; a name with a
            // slash, such as /usr/bin/mutool, is used as it stands.
            std::string path = program.find('/') == std::string::npos ? kBin + program : program;
            argv.push_back(path.data());
            // exec wants pointers to writable strings. The copy owns them and must not change size
            // once the pointers are taken, or they would dangle.
            std::vector<std::string> copy = args;
            for (std::string& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(path.c_str(), argv.data());
            // Reached only when exec failed; otherwise the child has become the other program.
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
        // An image from an earlier call would otherwise be read back as the result of a run that
        // wrote none.
        fs::remove(png);
        // A grey map is uncompressed, so two renders can be compared byte for byte, and 24 dots
        // per inch keeps them small. The exit status decides below whether the file counts at all.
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
    // Help that was asked for is no error: no message under the tool's name may go to standard
    // error. Other lines there are tolerated.
    EXPECT_EQ(r.err.find("xps-watermark"), std::string::npos) << r.err;
}

TEST_F(ToolTest, BadUsageExitsOneWithAMessageAndWritesNothing)
{
    // Each row pairs arguments with part of the message they must bring. The last row has five
    // plain arguments, which is the print server's form, so its message carries the ERROR: prefix;
    // the others are the interactive form.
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
        // The arguments are checked before anything is written: not even an empty output file may
        // be left.
        EXPECT_FALSE(fs::exists(Path("out.xps")));
    }
}

TEST_F(ToolTest, BadInputExitsTwoAndWritesNothing)
{
    // The Feature on the second line is not closed before the root ends, so the file cannot be
    // parsed. It stands for a bad ticket in both ticket options.
    Write("broken.xml", "<psf:PrintTicket xmlns:psf=\"urn:x\">\n  <psf:Feature>\n</psf:PrintTicket>\n");
    Write("not-a-package.xps", "plain text, not a ZIP");
    const std::string out = Path("out.xps").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--job-ticket", Path("broken.xml").string(), kSample, out}, "broken.xml: "},
        {{"--default-ticket", Path("broken.xml").string(), "--text", "X", kSample, out}, "broken.xml: "},
        {{"--job-ticket", Path("missing.xml").string(), kSample, out}, "missing.xml: No such file"},
        {{"--text", "X", Path("missing.xps").string(), out}, "missing.xps"},
        {{"--text", "X", Path("not-a-package.xps").string(), out}, "xps-watermark: "},
        // xps-ticket reads a job's ticket; these options want the ticket itself.
        {{"--job-ticket", kSample, kSample, out}, "sample-job.xps: an XPS job, not a print ticket"},
        {{"--default-ticket", kSample, "--text", "X", kSample, out}, "sample-job.xps: an XPS job, not a print ticket"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(message);
        const RunResult r = Tool(args);
        // Status 2 marks trouble with something the tool reads, be it the job or a ticket; the
        // wrong arguments in the test above give 1.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // The parse error names where the ticket breaks.
    const RunResult r = Tool({"--job-ticket", Path("broken.xml").string(), kSample, out});
    EXPECT_NE(r.err.find("line"), std::string::npos) << r.err;
}

TEST_F(ToolTest, AFileProblemNamesTheFileWordsFirst)
{
    Write("doc.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n");
    fs::create_directory(Path("folder"));
    const std::string folder = Path("folder").string();
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // A bad input gives 2 and an output that cannot be made gives 1. The output rows differ in
    // what is in the way: a missing folder, a folder in the file's place with and without a
    // trailing slash, and a plain file used as a folder.
    const Row rows[] = {
        {{"--text", "X", Path("doc.pdf").string(), Path("out.xps").string()},
         2,
         "xps-watermark: " + Path("doc.pdf").string() + ": not a ZIP archive (ERROR_BAD_FORMAT 0x8007000B)"},
        {{"--text", "X", kSample, Path("missing/out.xps").string()},
         1,
         Path("missing/out.xps").string() + ": cannot be written: the folder " + Path("missing").string() +
             ": No such file or directory"},
        {{"--text", "X", kSample, folder}, 1, folder + ": a folder, not a file"},
        {{"--text", "X", kSample, folder + "/"}, 1, folder + "/: a folder, not a file"},
        {{"--text", "X", kSample, Path("doc.pdf/out.xps").string()}, 1, "is not a folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const RunResult r = Tool(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.xps")));
    }
    // The same input through standard input.
    const RunResult r = Tool({"--text", "X", "-", Path("out.xps").string()}, Path("doc.pdf").string());
    // With - as IN there is no path to name, so the message says standard input where the file's
    // name would be.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("standard input: not a ZIP archive"), std::string::npos) << r.err;
}

TEST_F(ToolTest, BinaryOutputToATerminalIsRefused)
{
    // A pseudo-terminal gives the tool a standard output that really is a terminal. O_NOCTTY keeps
    // it from becoming the controlling terminal of the test program.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side cannot be opened until access has been granted and the pair unlocked.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
    const std::string terminal = ptsname(master);
    // Exec cannot serve here, since it sends standard output to a file.
    const pid_t pid = fork();
    if (pid == 0) {
        const int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        const int err = open(Path("tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(tty, 1);
        dup2(err, 2);
        QuietSanitizerSummary();
        std::string tool = kBin + "xps-watermark";
        std::string args[] = {"--text", "X", kSample, "-"};
        char* argv[] = {tool.data(), args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
        execv(tool.c_str(), argv);
        _exit(127);
    }
    int st = 0;
    // The master side stays open until the tool has ended; closed sooner, the terminal would hang
    // up under the tool.
    waitpid(pid, &st, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(ReadFile(Path("tool.err")).find("standard output: a terminal"), std::string::npos)
        << ReadFile(Path("tool.err"));
}

TEST_F(ToolTest, ReplacedOutputKeepsModeLinkAndLongName)
{
    // An existing private output stays private.
    Write("private.xps", "old");
    // Owner read and write only, 0600. A replacement made as a new file with default permissions
    // would usually be readable by others.
    fs::permissions(Path("private.xps"), fs::perms::owner_read | fs::perms::owner_write);
    RunResult r = Tool({"-q", kSample, Path("private.xps").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(Path("private.xps")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // PK begins a ZIP archive, so the old text has really been replaced.
    EXPECT_EQ(ReadFile(Path("private.xps")).compare(0, 2, "PK"), 0);

    // A link is written through, to an existing target and to a new one.
    fs::create_directory(Path("real"));
    Write("real/target.xps", "old");
    fs::create_symlink("real/target.xps", Path("link.xps"));
    // The target does not exist yet, so the tool has to create real/new.xps through the link. Both
    // targets are relative and count from the directory the link is in.
    fs::create_symlink("real/new.xps", Path("dangling.xps"));
    for (const char* link : {"link.xps", "dangling.xps"}) {
        SCOPED_TRACE(link);
        r = Tool({"-q", kSample, Path(link).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // A file moved over the link's name would turn the link into a plain file and leave its
        // target with the old content.
        EXPECT_TRUE(fs::is_symlink(Path(link)));
        EXPECT_EQ(ReadFile(Path(link)).compare(0, 2, "PK"), 0);
    }
    EXPECT_EQ(ReadFile(Path("real/target.xps")).compare(0, 2, "PK"), 0);

    // A name as long as the file system allows.
    const long nameMax = pathconf(dir_.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 when there is no answer. More than 4 leaves room for the ending .xps: with
    // a limit of 255 the name is 251 letters and the ending.
    ASSERT_GT(nameMax, 4);
    const fs::path longName = Path(std::string(static_cast<std::size_t>(nameMax) - 4, 'n') + ".xps");
    r = Tool({"-q", kSample, longName.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(longName));
    // The second run has an existing file to replace. A temporary name made by adding to a name of
    // this length would be over the limit.
    r = Tool({"-q", kSample, longName.string()});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(ToolTest, SaysWhatBecameOfTheWatermarkAskedFor)
{
    RunResult r = Tool({"--print-default-ticket"});
    ASSERT_EQ(r.status, 0);
    const std::size_t ns = r.out.find("xmlns:qxdm=\"");
    ASSERT_NE(ns, std::string::npos);
    // Reads the namespace from the printed ticket, so the test need not repeat it. The 12 is the
    // length of xmlns:qxdm=" and skips to the value, which runs up to the next quote.
    const std::string devmode = r.out.substr(ns + 12, r.out.find('"', ns + 12) - ns - 12);
    // A default ticket with the watermark feature and nothing else of it.
    Write("bare.xml",
          "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
          "printschemaframework\" xmlns:qxdm=\"" +
              devmode +
              "\" version=\"1\"><psf:Feature "
              "name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:OFF\"/></psf:Feature></psf:PrintTicket>");
    r = Tool({"--text", "X", "--print-job-ticket"});
    ASSERT_EQ(r.status, 0);
    std::string off = r.out;
    // Turns the printed delta into one that asks for no watermark: the 7 characters of the first
    // qxdm:ON become qxdm:OFF. The row that uses it expects silence, since nothing asked for was
    // left undone.
    off.replace(off.find("qxdm:ON"), 7, "qxdm:OFF");
    Write("off.xml", off);

    const std::string out = Path("out.xps").string();
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string expected; // a line that must be there; empty: no warning at all
    };
    // The rows cover each side of a warning. Pages 4-last,7 miss all of a three-page job and warn,
    // while 3-9 still meets page 3 and does not. The character without a glyph counts when it is
    // drawn, as text or as an expanded field, and not when {user} stays plain text.
    const Row rows[] = {
        {"missing keyword",
         {"--default-ticket", Path("bare.xml").string(), "--text", "X"},
         "warning: no page was watermarked: the ticket lacks the keyword PageQXdmWatermarkPositionX"},
        {"pages past the end",
         {"--text", "X", "--pages", "4-last,7"},
         "warning: no page was watermarked: none of the job's 3 pages is among the pages chosen"},
        {"pages chosen in part", {"--text", "X", "--font", "DejaVu Sans", "--pages", "3-9"}, ""},
        {"switched off", {"--job-ticket", Path("off.xml").string()}, ""},
        {"not asked", {}, ""},
        {"face not installed",
         {"--text", "X", "--font", "No Such Face Xyz"},
         "warning: the font 'No Such Face Xyz' is not installed: the text is drawn in '"},
        {"character without glyph",
         {"--text",
          "A\xF4\x8F\xBF\xBD"
          "B",
          "--font", "DejaVu Sans"},
         "warning: 1 character of the text has no glyph in 'DejaVu Sans'"},
        {"face named with -v", {"-v", "--text", "X", "--font", "DejaVu Sans"}, "font: 'DejaVu Sans' Regular"},
        // The fields' values are drawn too: a user's character without a glyph counts.
        {"field value without glyph",
         {"--fields", "--user", "A\xF4\x8F\xBF\xBD", "--text", "by {user}", "--font", "DejaVu Sans"},
         "warning: 1 character of the text has no glyph in 'DejaVu Sans'"},
        {"braces without fields", {"--user", "A\xF4\x8F\xBF\xBD", "--text", "by {user}", "--font", "DejaVu Sans"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.push_back(kSample);
        args.push_back(out);
        r = Tool(args);
        // A warning does not fail the job: each row ends with status 0, and the message alone
        // tells what became of the watermark.
        ASSERT_EQ(r.status, 0) << r.err;
        if (row.expected.empty())
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(row.expected), std::string::npos) << r.err;
    }
    // The face the ticket asks for, installed and covering the text: no word of it.
    r = Tool({"--text", "X", "--font", "DejaVu Sans", kSample, out});
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    // Pages kept off by what only the pages say: a page chosen that an earlier
    // run's --pages switched off in its own ticket; first page only with a
    // page chosen that is not one.
    const std::string once = Path("once.xps").string();
    // Makes a job whose page 2 was left out by --pages 1, for the first of the two runs below.
    ASSERT_EQ(Tool({"--text", "X", "--pages", "1", kSample, once}).status, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--text", "X", "--pages", "2", once, out},
                                                 {"--text", "X", "--first-page-only", "--pages", "2", kSample, out}}) {
        r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("warning: no page was watermarked: --explain says why for each page"), std::string::npos)
            << r.err;
    }
}

TEST_F(ToolTest, PrintedTicketsRoundTripThroughXpsTicket)
{
    RunResult r = Tool({"--print-default-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("default.xml", r.out);
    r = Exec("xps-ticket", {"query", Path("default.xml").string(), "PageQXdmWatermark"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The default ticket has the watermark off, so the ON found after the merge can only come from
    // the delta.
    EXPECT_EQ(r.out, "OFF\n");

    // Written without escaping, this text would close its own element and open a feature. The
    // &amp; at its end must come back as these five characters, not as a bare ampersand, which
    // shows that it is escaped once and unescaped once.
    const std::string text = "</psf:Value></psf:ParameterInit><psf:Feature name=\"qxdm:X\">&amp;";
    r = Tool({"--text", text, "--color", "#1E90FF", "--angle", "-15", "--frame", "square", "--print-job-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("delta.xml", r.out);
    r = Exec("xps-ticket", {"merge", Path("default.xml").string(), Path("delta.xml").string(), "--scope", "job"});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("merged.xml", r.out);
    const std::string merged = Path("merged.xml").string();
    // A colour given as hex is stored as Custom with a number for each channel: the last two
    // digits of #1E90FF are FF, so blue reads 255.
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
        // A query of the feature alone has three arguments; args[4], the name after --sub,
        // --property or --integer, exists only in the longer ones.
        SCOPED_TRACE(args[2] + " " + (args.size() > 4 ? args[4] : ""));
        r = Exec("xps-ticket", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, answer + "\n");
    }

    // A kept delta is used as it was printed.
    r = Tool({"--job-ticket", Path("delta.xml").string(), "--print-job-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Byte for byte the same: a ticket given to --job-ticket is not rebuilt on its way through.
    EXPECT_EQ(r.out, ReadFile(Path("delta.xml")));
    EXPECT_EQ(r.err, "");

    // The pages chosen are not in it, and the user is told so.
    r = Tool({"--job-ticket", Path("delta.xml").string(), "--pages", "2", "--print-job-ticket"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(Path("delta.xml")));
    EXPECT_NE(r.err.find("warning: --pages is not part of the job ticket printed"), std::string::npos) << r.err;
}

TEST_F(ToolTest, WatermarksTheSampleAndTheRenderChanges)
{
    ASSERT_TRUE(fs::exists(kSample));
    const fs::path out = Path("out.xps");
    const RunResult r = Tool({"--text", "SAMPLE", "--density", "60", kSample, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sample has three pages and each gets the mark, while the font and the dictionary are
    // counted once for the whole job.
    EXPECT_NE(r.err.find("3 pages, 3 watermarked, 1 font part, 1 dictionary part"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(out));
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const std::string before = Render(kSample, page);
        const std::string after = Render(out, page);
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty()) << "MuPDF cannot render the output";
        // Equal sizes mean the page kept its dimensions, so the difference in the next check lies
        // in what is drawn on it.
        EXPECT_EQ(before.size(), after.size());
        EXPECT_NE(before, after);
    }
    // Watermarked again: the summary counts the watermarks it replaced.
    const fs::path once = Path("once.xps"), again = Path("again.xps");
    // Page 2 alone is marked in the first run, so the second finds exactly one earlier watermark,
    // though it marks all three pages.
    ASSERT_EQ(Tool({"--text", "ONCE", "--pages", "2", kSample, once.string()}).status, 0);
    const RunResult twice = Tool({"--text", "AGAIN", once.string(), again.string()});
    ASSERT_EQ(twice.status, 0) << twice.err;
    EXPECT_NE(twice.err.find(", 1 earlier watermark taken off, "), std::string::npos) << twice.err;
}

TEST_F(ToolTest, OptionsChangeWhatIsWatermarked)
{
    const fs::path out = Path("out.xps");
    // Two documents: the first page of each.
    RunResult r = Tool({"--text", "ONE", "--first-page-only", "-q", kSample, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("xps-watermark:"), std::string::npos) << r.err; // -q: no summary
    // Page 2 is the second page of document 1 and must look as before; page 3 opens document 2 and
    // counts as a first page again.
    EXPECT_EQ(Render(out, 2), Render(kSample, 2));
    EXPECT_NE(Render(out, 3), Render(kSample, 3));

    // Without a watermark request the job passes through unchanged.
    r = Tool({kSample, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --text or a ticket that asks for one, the summary still counts the pages and reports
    // none as watermarked.
    EXPECT_NE(r.err.find("3 pages, 0 watermarked"), std::string::npos) << r.err;
    for (int page = 1; page <= 3; ++page)
        EXPECT_EQ(Render(out, page), Render(kSample, page));

    // Options that move or recolour the mark give different pages.
    std::vector<std::string> renders;
    // The empty set of options comes first and serves as the plain case. Each render is then
    // compared with all the earlier ones, so an option that had no effect would match the plain
    // page and fail.
    for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{},
                                                                                       {"--angle", "0"},
                                                                                       {"--color", "#FF0000"},
                                                                                       {"--tile"},
                                                                                       {"--position", "50,50"},
                                                                                       {"--frame", "circle"},
                                                                                       {"--size", "20"},
                                                                                       {"--transparency", "0"}}) {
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
    // The first - reads the job from standard input, the second writes the package to standard
    // output; Exec connects them to the sample and to a file.
    const RunResult r = Tool({"--text", "PIPE", "-", "-"}, kSample);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.out.size(), 100u);
    EXPECT_EQ(r.out.compare(0, 2, "PK"), 0);
    Write("piped.xps", r.out);
    EXPECT_NE(Render(Path("piped.xps"), 1), Render(kSample, 1));
}

// True when a thread of pid has sig's bit set in the /proc status field
// ("SigCgt:" caught, "SigBlk:" blocked).
bool SignalBit(pid_t pid, const std::string& field, int sig)
{
    // With an error code in place of an exception, a process that is already gone has no task
    // directory to list and simply gives false. Each thread is looked at because blocked signals
    // are a thread's own affair. The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15,
    // is 0x4000.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0 &&
                (std::stoull(line.substr(field.size()), nullptr, 16) & (1ull << (sig - 1))) != 0)
                return true;
    }
    return false;
}

// Asks up to tries times with half a millisecond between: 20000 tries last about ten seconds, plus
// the time ready itself takes. It gives false when the time is up, and the caller must handle
// that.
bool WaitUntil(const std::function<bool()>& ready, int tries = 20000)
{
    for (int i = 0; i < tries; ++i) {
        if (ready())
            return true;
        usleep(500);
    }
    return false;
}

// Where in the job a signal arrives.
enum class Moment {
    // These moments differ in what the tool is waiting for or holding when the signal comes, and
    // so in what it has to clean up. The test below knows how to recognise each from outside the
    // process.
    Start,      // the handlers are in place, nothing read yet
    InputFeed,  // standard input is open and half written
    Middle,     // the filter runs (its thread holds the signals blocked)
    OutputCopy, // the package is being copied to a standard output nobody reads
    PipeClosed, // no signal: the reader of standard output went away
};

// One row of the signal table. The name becomes the end of the test's name, and sig 0 means that
// no signal is sent.
struct SignalCase {
    std::string name;
    Moment moment;
    int sig;
    int status;
    std::string message; // the one line on standard error, in part
};

// GoogleTest finds this by argument type and prints the name, where it would otherwise dump the
// bytes of the struct.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// Runs the signal table on one job of 200 pages, made once for the whole suite because making it
// for each case would be slow. It lies outside the single tests' directories, which are removed
// after each case, and no case writes to it.
class ToolSignalTest : public ToolTest, public ::testing::WithParamInterface<SignalCase> {
protected:
    static void SetUpTestSuite()
    {
        bigJob_ = fs::temp_directory_path() / ("xpswm-signal-job-" + std::to_string(getpid()) + ".xps");
        const std::string tool = kBin + "make-sample-job";
        const std::string command =
            "'" + tool + "' --documents 1 --pages-per-document 200 '" + bigJob_.string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove(bigJob_); }

    static fs::path bigJob_;
};
fs::path ToolSignalTest::bigJob_;

TEST_P(ToolSignalTest, CancelsCleanlyWithOneLine)
{
    const SignalCase& c = GetParam();
    // Given to the tool as TMPDIR, so that temporary files left behind can be found and counted at
    // the end.
    const fs::path tmp = Path("tmp");
    fs::create_directory(tmp);
    const fs::path out = Path("out.xps");
    // These two decide how the pipes are used. OutputCopy and PipeClosed need the package on
    // standard output; Start and InputFeed need a standard input the test controls. In the other
    // cases the tool works on files.
    const bool toStdout = c.moment == Moment::OutputCopy || c.moment == Moment::PipeClosed;
    const bool fromStdin = c.moment == Moment::Start || c.moment == Moment::InputFeed;
    int in[2], outPipe[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(outPipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(Path("tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        dup2(outPipe[1], 1);
        dup2(err, 2);
        QuietSanitizerSummary();
        // The child must let go of the ends that belong to the test. Holding in[1] it would never
        // see the end of its own input, and holding outPipe[0] it would count as a reader of its
        // own output and never meet a closed pipe.
        close(in[1]);
        close(outPipe[0]);
        setenv("TMPDIR", tmp.c_str(), 1);
        std::string tool = kBin + "xps-watermark";
        std::vector<std::string> args = {
            tool, "-q", "--text", "STOP", fromStdin ? "-" : bigJob_.string(), toStdout ? "-" : out.string()};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(outPipe[1]);
    // A tool that reads from a file gets an empty, closed standard input. Otherwise in[1] stays
    // open, so that the tool keeps waiting for more.
    if (!fromStdin)
        close(in[1]);
    // With the last reader gone, the tool's first write to standard output meets a broken pipe.
    // That takes the place of a signal in this case.
    if (c.moment == Moment::PipeClosed)
        close(outPipe[0]);

    bool ready = false;
    switch (c.moment) {
    case Moment::Start:
        // A caught SIGTERM shows that the handlers are installed. Sent sooner, the signal would
        // kill the process in the ordinary way and test nothing.
        ready = WaitUntil([&] { return SignalBit(pid, "SigCgt:", SIGTERM); });
        break;
    case Moment::InputFeed: {
        const std::string sample = ReadFile(kSample);
        // Half the sample leaves the tool in the middle of its input. The write returns once the
        // pipe has taken it all, so the tool may have to read some first.
        ready = write(in[1], sample.data(), sample.size() / 2) == static_cast<ssize_t>(sample.size() / 2) &&
                WaitUntil([&] { return SignalBit(pid, "SigCgt:", SIGTERM); });
        break;
    }
    case Moment::Middle:
        // A blocked SIGINT in one of the threads marks the filter at work; SignalBit looks at all
        // threads for this reason.
        ready = WaitUntil([&] { return SignalBit(pid, "SigBlk:", SIGINT); });
        break;
    case Moment::OutputCopy: {
        // Nothing is read, so the copy stops once the pipe is full: the
        // signal comes when what the pipe holds has stopped growing (for
        // 600 looks), while the tool waits for a reader that never reads.
        int last = 0, unchanged = 0;
        // An empty pipe does not count as standing still, since the copy may not have begun. After
        // that, 600 equal looks in a row, about 0.3 seconds, are needed; a change starts the count
        // again.
        ready = WaitUntil([&] {
            int queued = 0;
            if (ioctl(outPipe[0], FIONREAD, &queued) != 0 || queued == 0)
                return false;
            unchanged = queued == last ? unchanged + 1 : 0;
            last = queued;
            return unchanged >= 600;
        });
        break;
    }
    case Moment::PipeClosed:
        ready = true;
        break;
    }
    // A tool that did not reach its moment is killed, so that the wait below ends; the failure
    // itself is reported after the cleaning up.
    if (!ready)
        kill(pid, SIGKILL);
    else if (c.sig)
        kill(pid, c.sig);
    int st = 0;
    // A tool that does not end (within a minute) is stopped here, so the
    // case fails instead of hanging.
    const bool ended = WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 120000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Standard input is held open until the tool is gone: closing it sooner would give the tool an
    // end of input to react to besides the signal.
    if (fromStdin)
        close(in[1]);
    if (c.moment != Moment::PipeClosed)
        close(outPipe[0]);
    // Asserted only now because a failed ASSERT leaves the test at once, and the child and the
    // pipes had to be dealt with first.
    ASSERT_TRUE(ready) << "the moment never came: " << ReadFile(Path("tool.err"));
    ASSERT_TRUE(ended) << "the tool did not end after the signal: " << ReadFile(Path("tool.err"));

    // The tool has to handle the signal and exit by itself; dying from it would end the process
    // without its cleaning up.
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    const std::string err = ReadFile(Path("tool.err"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Exactly one line: threads that each reported the cancellation would show up here.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(out));
    // Besides the log and the empty tmp directory nothing may remain, neither a half-written
    // output under another name nor a temporary file. Collecting the names makes a failure show
    // which ones.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename() != "tool.err" && entry.path().filename() != "tmp")
            left.push_back(entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(tmp))
        left.push_back("tmp/" + entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

// Four moments times four signals give 16 cases, and the two broken pipe cases make 18. The first
// 16 exit with 130 whichever signal came; SIGPIPE gives 141, which is 128 + 13, also when it
// arises from a closed reader.
std::vector<SignalCase> SignalCases()
{
    const std::pair<const char*, Moment> moments[] = {{"Start", Moment::Start},
                                                      {"InputFeed", Moment::InputFeed},
                                                      {"Middle", Moment::Middle},
                                                      {"OutputCopy", Moment::OutputCopy}};
    const std::pair<const char*, int> signals[] = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGUSR1", SIGUSR1}};
    std::vector<SignalCase> cases;
    // Once the package is being copied to standard output some of it has been delivered, so that
    // message must say incomplete; at the earlier moments it can promise that no output was
    // written.
    for (const auto& [moment, m] : moments)
        for (const auto& [signal, sig] : signals)
            cases.push_back({std::string(moment) + "_" + signal, m, sig, 130,
                             "cancelled by " + std::string(signal) + ": the job was stopped" +
                                 (m == Moment::OutputCopy ? "; what standard output received is incomplete"
                                                          : "; no output was written")});
    cases.push_back({"Middle_SIGPIPE", Moment::Middle, SIGPIPE, 141, "cancelled by SIGPIPE"});
    cases.push_back({"OutputPipeClosed", Moment::PipeClosed, 0, 141, "cancelled by SIGPIPE"});
    return cases;
}

// The lambda names each case after its name field, for which GoogleTest takes only letters, digits
// and underscores, each name once.
INSTANTIATE_TEST_SUITE_P(Table, ToolSignalTest, ::testing::ValuesIn(SignalCases()),
                         [](const auto& info) { return info.param.name; });

// A full disk or a file-size limit ends the job like any write error: status 3,
// the disk's own words and the file, nothing left behind, an existing output
// unchanged.
enum class DiskLimit { FileSize, SmallOutputDisk, SmallTmpDisk };

// One row of the disk table: which limit applies, whether the job comes through standard input and
// so has to be spooled, and the message that must name the disk's error and the place it struck.
struct DiskCase {
    std::string name;
    DiskLimit limit;
    bool fromStdin;
    std::vector<std::string> options;
    std::string message;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

// Adds a small file system to the test's directory when a case needs one, and takes it away again.
class ToolDiskTest : public ToolTest, public ::testing::WithParamInterface<DiskCase> {
protected:
    void TearDown() override
    {
        // Unmounting has to come before the base class removes the directory, since a mount point
        // cannot be deleted. MNT_DETACH lets go of it even if something there is still open.
        if (mounted_)
            umount2(Path("small").c_str(), MNT_DETACH);
        ToolTest::TearDown();
    }
    // Stays false in the file-size cases and when mounting failed, so that nothing is unmounted
    // that was not mounted here.
    bool mounted_ = false;
};

TEST_P(ToolDiskTest, IsAWriteErrorThatLeavesNothing)
{
    const DiskCase& c = GetParam();
    RunResult r =
        Exec("make-sample-job", {"--documents", "1", "--pages-per-document", "200", Path("job.xps").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directory(Path("tmp"));
    fs::create_directory(Path("small"));
    if (c.limit != DiskLimit::FileSize) {
        // Mounting needs privileges that a test run often lacks; the case is then skipped and not
        // counted as failed. The 256 KB are less than the job takes.
        if (mount("tmpfs", Path("small").c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    // At most one of the two places is small. The output or the temporary files go there, and the
    // other has ample room, so the error can only come from the one being tested.
    const fs::path outDir = c.limit == DiskLimit::SmallOutputDisk ? Path("small") : dir_;
    const fs::path tmp = c.limit == DiskLimit::SmallTmpDisk ? Path("small") : Path("tmp");
    const fs::path out = outDir / "out.xps";
    // An output that exists already: the failed job must leave this text in place, which shows
    // that the new package does not overwrite the file before it is complete.
    std::ofstream(out) << "old";

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(c.fromStdin ? Path("job.xps").c_str() : "/dev/null", O_RDONLY);
        const int err = open(Path("tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(err, 2);
        QuietSanitizerSummary();
        setenv("TMPDIR", tmp.c_str(), 1);
        // The limit is set in the child after fork and survives exec, so the test program itself
        // can still write. Passing it raises SIGXFSZ, which by default kills a process; the exit
        // status 3 asked for below means that the tool gets the error from its write instead.
        if (c.limit == DiskLimit::FileSize) {
            // The job is 500 KB: spooling it or writing its copy passes 200 KB.
            rlimit limit{200 * 1024, 200 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<std::string> args = {kBin + "xps-watermark", "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.fromStdin ? "-" : Path("job.xps").string());
        args.push_back(out.string());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string err = ReadFile(Path("tool.err"));
    // Checked before the exit status, which has a meaning only for a process that exited by
    // itself.
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 3) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ReadFile(out), "old");
    // The path after << is evaluated only when the check fails, that is when the directory has an
    // entry to name.
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    std::vector<std::string> left;
    // Both directories are listed into one set of names, so out.xps is expected once wherever the
    // case put it. The two dot files come from the Exec call that made the job. Sorting is needed
    // because a directory is listed in no fixed order.
    for (const fs::path& d : {dir_, Path("small")})
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().filename() != ".stdout" && e.path().filename() != ".stderr")
                left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"job.xps", "out.xps", "small", "tmp", "tool.err"}));
}

// Two cases fail while the input is spooled and two while the output is written. The case without
// options shows that a job passed through without a watermark is subject to the same limit.
INSTANTIATE_TEST_SUITE_P(Table, ToolDiskTest,
                         ::testing::Values(DiskCase{"FileSizeLimitSpoolingStandardInput",
                                                    DiskLimit::FileSize,
                                                    true,
                                                    {"--text", "X"},
                                                    "File too large while spooling standard input"},
                                           DiskCase{"FileSizeLimitWritingTheOutput",
                                                    DiskLimit::FileSize,
                                                    false,
                                                    {},
                                                    "out.xps: File too large while writing"},
                                           DiskCase{"SmallOutputDisk",
                                                    DiskLimit::SmallOutputDisk,
                                                    false,
                                                    {"--text", "X"},
                                                    "small/out.xps: No space left on device while writing"},
                                           DiskCase{"SmallTmpDiskSpoolingStandardInput",
                                                    DiskLimit::SmallTmpDisk,
                                                    true,
                                                    {"--text", "X"},
                                                    "No space left on device while spooling standard input"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ToolTest, PrintServerFilterForm)
{
    // A print server calls a filter with job number, user, title, copies and options. With no
    // sixth argument the job comes from standard input, and the package goes to standard output.
    RunResult r = Tool({"17", "alice", "Quarterly report", "1",
                        "media=A4 watermark-text='TOP SECRET' watermark-angle=15 watermark-frame=square"},
                       kSample);
    ASSERT_EQ(r.status, 0) << r.err;
    // The server's page accounting and the summary, every line with a level
    // prefix the print server reads.
    EXPECT_NE(r.err.find("ATTR: job-impressions=3\nPAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\n"), std::string::npos) << r.err;
    // The summary goes by job number and user here, where the interactive form speaks under the
    // tool's name.
    EXPECT_NE(r.err.find("INFO: job 17 (alice): 3 pages"), std::string::npos) << r.err;
    for (std::size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
        EXPECT_TRUE(r.err.compare(at, 6, "INFO: ") == 0 || r.err.compare(at, 9, "WARNING: ") == 0 ||
                    r.err.compare(at, 6, "PAGE: ") == 0 || r.err.compare(at, 6, "ATTR: ") == 0)
            << r.err;
    // The package comes from standard output and has to be saved before MuPDF can draw it.
    Write("filtered.xps", r.out);
    EXPECT_NE(Render(Path("filtered.xps"), 1), Render(kSample, 1));

    // The job file as the sixth argument.
    r = Tool({"18", "bob", "t", "1", "watermark-text=X", kSample});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 2, "PK"), 0);

    // Even an early failure follows the server's rules: the message carries the ERROR: prefix, and
    // standard output stays empty so that nothing is passed on to the next stage.
    r = Tool({"19", "bob", "t", "1", "", Path("missing.xps").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.compare(0, 7, "ERROR: "), 0) << r.err;
    EXPECT_TRUE(r.out.empty());
}

// A job option cannot easily carry a line feed: in the filter form the two
// characters \n (after libcups' unescaping) start a new line, drawn as the
// interactive form draws a text holding a line feed; \\ is one backslash.
TEST_F(ToolTest, FilterFormLineBreakDrawsAsALineFeed)
{
    // Both helpers draw one text and return the first page, one through the filter form and one
    // through the interactive options. Transparency is set to 0 in both, so the pages can be
    // compared byte for byte. A glyph warning would mean that a line feed was treated as a
    // character to draw.
    const auto filtered = [&](const std::string& options, const std::string& name) {
        const RunResult r = Tool({"20", "alice", "t", "1", options + " watermark-transparency=0", kSample});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("no glyph"), std::string::npos) << r.err;
        Write(name, r.out);
        return Render(Path(name), 1);
    };
    const auto interactive = [&](const std::string& text, const std::string& name) {
        const RunResult r = Tool({"--text", text, "--transparency", "0", kSample, Path(name).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("no glyph"), std::string::npos) << r.err;
        return Render(Path(name), 1);
    };
    const std::string twoLines = interactive("TOP\nSECRET", "two.xps");
    // Two failed renders would both be empty and so equal; this rules that out for the comparisons
    // below.
    ASSERT_FALSE(twoLines.empty());
    // In the argument itself there are two backslashes before the n. Unescaping the options leaves
    // one, and the \n that remains becomes the line feed.
    EXPECT_EQ(filtered("watermark-text=TOP\\\\nSECRET", "f-two.xps"), twoLines);
    EXPECT_EQ(filtered("watermark-text='TOP\nSECRET'", "f-feed.xps"), twoLines);
    // This is the text with a real backslash and an n, on one line. The filter form needs four
    // backslashes in the argument for it: unescaping leaves two, and the tool makes one of them.
    const std::string literal = interactive("TOP\\nSECRET", "literal.xps");
    EXPECT_NE(literal, twoLines);
    EXPECT_EQ(filtered("watermark-text=TOP\\\\\\\\nSECRET", "f-literal.xps"), literal);
}

// watermark-threads sets the job's worker threads as --threads does (the
// summary names how many the job ran with).
TEST_F(ToolTest, PrintServerFilterFormTakesWatermarkThreads)
{
    // The first character of each string is the number passed as the option, so only single digits
    // fit here. The comma after it in the summary keeps 1 thread from matching the start of 1
    // threads.
    for (const char* threads : {"1 thread", "3 threads"}) {
        SCOPED_TRACE(threads);
        const RunResult r =
            Tool({"20", "alice", "t", "1", std::string("watermark-text=X watermark-threads=") + threads[0], kSample});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("1 dictionary part, ") + threads + ", "), std::string::npos) << r.err;
        EXPECT_EQ(r.out.compare(0, 2, "PK"), 0);
    }
    // The range error names the job option, not --threads, because that is the word the user of a
    // print queue typed. Nothing may reach standard output.
    const RunResult bad = Tool({"21", "alice", "t", "1", "watermark-text=X watermark-threads=0", kSample});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ERROR: xps-watermark: watermark-threads: '0' is outside 1..256"), std::string::npos)
        << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

// The filter form's fields are the server's arguments; a user and title
// holding markup characters are text, drawn as the same words typed, and
// the interactive form's --user and --title draw the same.
TEST_F(ToolTest, FieldsTakeTheFilterFormsArgumentsAsText)
{
    // A right-to-left override in a value would turn the text around it:
    // it is dropped, the Hebrew letters stay.
    const std::string user = "<b>al&ice\"</b> \u202E\u05E9\u05DC\u05D5\u05DD";
    // Holds the end tags that would close the text's own element in a ticket, so a value pasted in
    // without escaping would break the ticket or change its meaning.
    const std::string title = "Q&A 'x' </psf:Value></psf:ParameterInit>";
    // The user's name as it should appear: the same characters without the override.
    const std::string shown = "<b>al&ice\"</b> \u05E9\u05DC\u05D5\u05DD";
    // All three pages in one string, so a difference on any one of them makes the comparison fail.
    const auto render = [&](const std::string& name) {
        std::string pages;
        for (int page = 1; page <= 3; ++page)
            pages += Render(Path(name), page);
        return pages;
    };
    RunResult r =
        Tool({"42", user, title, "1", "watermark-text='{user} / {title} / {job}' watermark-fields=true", kSample});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("filtered.xps", r.out);
    // The reference is the finished text typed in directly, without fields. The other two ways
    // have to give the same pages, the filter form with {job} replaced by 42.
    r = Tool({"--text", shown + " / " + title + " / 42", kSample, Path("typed.xps").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string typed = render("typed.xps");
    ASSERT_FALSE(typed.empty());
    EXPECT_EQ(render("filtered.xps"), typed);
    r = Tool({"--fields", "--user", user, "--title", title, "--text", "{user} / {title} / 42", kSample,
              Path("options.xps").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(render("options.xps"), typed);
    // Without watermark-fields the braces are the text.
    r = Tool({"42", user, title, "1", "watermark-text='{user} / {title} / {job}'", kSample});
    ASSERT_EQ(r.status, 0) << r.err;
    Write("unexpanded.xps", r.out);
    r = Tool({"--text", "{user} / {title} / {job}", kSample, Path("braces.xps").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(render("unexpanded.xps"), render("braces.xps"));
    // Guards the comparison before it: had the fields been expanded in both runs, they would agree
    // with each other and with the typed text as well.
    EXPECT_NE(render("unexpanded.xps"), typed);
}

} // namespace

namespace {

// Standard output is streamed: the first part arrives while the job still
// runs, and a job that then fails (here: cancelled as a print server
// cancels, with SIGTERM) leaves a partial archive and a non-zero exit.
TEST_F(ToolTest, StandardOutputStreamsAndAFailedJobExitsNonZero)
{
    const fs::path job = Path("big.xps");
    // With 1000 pages the job is still far from done when its first bytes arrive, which leaves
    // time for the signal to reach it.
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
        char* argv[] = {tool.data(),    args[0].data(), args[1].data(), args[2].data(),
                        args[3].data(), args[4].data(), args[5].data(), nullptr};
        execv(tool.c_str(), argv);
        _exit(127);
    }
    // While the test holds a writing end of its own, read would never report the end of the output
    // and the loop below would not finish.
    close(fds[1]);
    std::string out;
    char buf[65536];
    bool signalled = false;
    // The loop goes on after the signal until the tool closes its end. A tool still writing could
    // otherwise block on a full pipe and never get round to exiting.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
        // Four bytes are enough for the signature that opens a ZIP entry, and their arrival proves
        // that output began before the job was done. The flag sends the signal once only.
        if (!signalled && out.size() >= 4) {
            EXPECT_EQ(out.compare(0, 4, "PK\x03\x04"), 0);
            kill(pid, SIGTERM);
            signalled = true;
        }
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Without any output no signal was sent, and the checks after this would say nothing about a
    // cancelled job.
    ASSERT_TRUE(signalled) << ReadFile(Path("tool.err"));
    ASSERT_TRUE(WIFEXITED(st));
    // The bytes already sent cannot be taken back, so the exit status is how the server learns
    // that the package is incomplete.
    EXPECT_EQ(WEXITSTATUS(st), 130) << ReadFile(Path("tool.err"));
    // Cut short: no end record of a whole archive.
    EXPECT_EQ(out.find("PK\x05\x06"), std::string::npos);
    const std::string err = ReadFile(Path("tool.err"));
    EXPECT_NE(err.find("ERROR: xps-watermark: cancelled"), std::string::npos) << err;
}

} // namespace
