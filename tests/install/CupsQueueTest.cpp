// The filter under a real print server, set up as the README's print-server
// section says: a private cupsd on a free loopback port with its own
// configuration, spool and log folders and its own ServerBin (whose filter/
// holds the installed tool beside links to the system's filters and
// backends), the build installed into a DESTDIR, and queues made from the
// installed PPD with a file: device. Outputs are rendered with MuPDF and
// compared with the sample's own pages.
//
// Skipped, saying why, where the server is not installed or does not start.
#include "tests/e2e/PageRenders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBuild = XPSWM_BINARY_DIR;
const std::string kSample = std::string(XPSWM_SOURCE_DIR) + "/samples/sample-job.xps";
const char* const kSystemServerBin = "/usr/lib/cups";

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int Shell(const std::string& command, std::string* out = nullptr)
{
    std::FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    const int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int FreeLoopbackPort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

class CupsQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skip_ = Start();
        if (!skip_.empty())
            std::fprintf(stderr, "cups: skipped: %s\n", skip_.c_str());
    }

    static void TearDownTestSuite()
    {
        StopServer();
        // Kept for a look when something failed.
        if (!root_.empty() && ::testing::UnitTest::GetInstance()->failed_test_count() == 0)
            fs::remove_all(root_);
    }

    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "cups: the server's log:\n%s\n", ReadFile(root_ / "log/error_log").c_str());
    }

    // A client command against the private server.
    static int Client(const std::string& command, std::string* out = nullptr)
    {
        return Shell("CUPS_SERVER=127.0.0.1:" + std::to_string(port_) + " " + command, out);
    }

    // Adds a queue with the installed PPD printing into its own file; returns
    // that file.
    static fs::path AddQueue(const std::string& queue)
    {
        const fs::path out = root_ / "out" / (queue + ".xps");
        std::string log;
        EXPECT_EQ(Client("lpadmin -p " + queue + " -E -v file://" + out.string() + " -P " +
                             Quote((dest_ / "usr/share/ppd/xpswatermark/xps-watermark.ppd").string()) +
                             " -o printer-error-policy=abort-job",
                         &log),
                  0)
            << log;
        return out;
    }

    // lp's job id ("request id is q-7 (1 file(s))" gives 7), 0 on failure.
    static int Print(const std::string& queue, const std::string& options, const std::string& file)
    {
        std::string out;
        if (Client("lp -d " + queue + " " + options + " " + Quote(file), &out) != 0) {
            ADD_FAILURE() << "lp: " << out;
            return 0;
        }
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("request id is [^ ]+-([0-9]+)"))) {
            ADD_FAILURE() << "lp: " << out;
            return 0;
        }
        return std::stoi(m[1]);
    }

    // The job's state as lpstat reports it once it is no longer pending or
    // processing ("completed", "canceled", "aborted"); empty on timeout.
    static std::string WaitForEnd(const std::string& queue, int job)
    {
        const std::string id = queue + "-" + std::to_string(job);
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            std::string out;
            Client("lpstat -W completed -l -o " + queue, &out);
            if (out.find(id + " ") != std::string::npos) {
                // The server's own words for how the job ended.
                const std::string log = ReadFile(root_ / "log/error_log");
                const std::string tag = "[Job " + std::to_string(job) + "] ";
                if (log.find(tag + "Job completed.") != std::string::npos)
                    return "completed";
                if (std::regex_search(log, std::regex("\\[Job " + std::to_string(job) + "\\] [^\n]*[Cc]ancel")))
                    return "canceled";
                return "aborted";
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // The pages the page log accounts to the job (its "total" line, from
    // the filter's PAGE: lines); -1 when it has none. The server writes the
    // log out when it stops.
    static int PageLogTotal(const std::string& queue, int job)
    {
        // "QUEUE USER JOB [DATE] total N ..."
        const std::regex line("^" + queue + " [^ ]+ " + std::to_string(job) + " \\[.*\\] total ([0-9]+) ");
        std::ifstream in(root_ / "log/page_log");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line))
                return std::stoi(m[1]);
        }
        return -1;
    }

    // Stops the server this test started, by its process id; true when it
    // ended by itself on SIGTERM.
    static bool StopServer()
    {
        if (pid_ <= 0)
            return false;
        kill(pid_, SIGTERM);
        int st = 0;
        const bool ok = waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st);
        pid_ = -1;
        return ok;
    }

    static inline std::map<std::string, int> jobs_; // queue -> its job, for the page log
    static std::string skip_;
    static fs::path root_, dest_;
    static int port_;
    static pid_t pid_;

private:
    // Everything up to a running server; the reason when there is none.
    static std::string Start()
    {
        for (const char* program :
             {"/usr/sbin/cupsd", "/usr/bin/lp", "/usr/sbin/lpadmin", "/usr/bin/lpstat", "/usr/bin/cancel"})
            if (access(program, X_OK) != 0)
                return std::string(program) + " is not installed (scripts/setup installs cups-daemon and cups-client)";
        // The server runs filters as an unprivileged user, never as root.
        std::string user, groupName;
        if (getuid() == 0) {
            const passwd* lp = getpwnam("lp");
            if (!lp)
                return "no 'lp' account to run the filters as";
            user = "lp";
            const struct group* g = getgrgid(lp->pw_gid);
            groupName = g ? g->gr_name : "lp";
        } else {
            const passwd* me = getpwuid(getuid());
            const struct group* g = getgrgid(getgid());
            if (!me || !g)
                return "cannot name the current user and group";
            user = me->pw_name;
            groupName = g->gr_name;
        }

        char templ[] = "/tmp/xpswm-cups-XXXXXX";
        if (!mkdtemp(templ))
            return "cannot make a temporary folder";
        root_ = templ;
        // Everything the server runs or reads must be readable by its user.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        dest_ = root_ / "dest";
        for (const char* d : {"conf", "spool", "spool/tmp", "log", "run", "cache", "out", "serverbin/filter"})
            fs::create_directories(root_ / d);

        // The README's steps, with the temporary folder for the machine's.
        std::string log;
        if (Shell("DESTDIR=" + Quote(dest_.string()) + " cmake --install " + Quote(kBuild) + " --prefix /usr", &log) !=
            0) {
            ADD_FAILURE() << "cmake --install: " << log;
            return "the build did not install";
        }
        std::error_code ec;
        for (const auto& folder : fs::directory_iterator(kSystemServerBin, ec)) {
            if (!folder.is_directory())
                continue;
            const fs::path mine = root_ / "serverbin" / folder.path().filename();
            fs::create_directories(mine);
            for (const auto& program : fs::directory_iterator(folder.path()))
                fs::create_symlink(program.path(), mine / program.path().filename(), ec);
        }
        fs::create_symlink(dest_ / "usr/lib/cups/filter/xps-watermark", root_ / "serverbin/filter/xps-watermark");
        fs::create_symlink(dest_ / "usr/share/cups/mime/xps-watermark.types", root_ / "conf/xps-watermark.types");

        port_ = FreeLoopbackPort();
        if (port_ <= 0)
            return "no free loopback port";
        // A sanitizer build's filter needs the test's options (suppressions);
        // the server sets its filters' environment from cups-files.conf.
        // A suppressions file is copied beside the server: the filters run as
        // another user, who may not read a checkout in a private folder.
        std::string sanitizerEnv;
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* v = std::getenv(name);
            if (!v)
                continue;
            std::string value = v;
            const std::string key = "suppressions=";
            if (const auto at = value.find(key); at != std::string::npos) {
                const auto from = at + key.size();
                const auto end = value.find_first_of(": ", from);
                const fs::path file = value.substr(from, end == std::string::npos ? std::string::npos : end - from);
                const fs::path copy = root_ / (std::string(name) + ".supp");
                fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
                fs::permissions(copy, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add, ec);
                value.replace(from, file.string().size(), copy.string());
            }
            sanitizerEnv += std::string("SetEnv ") + name + " " + value + "\n";
        }
        std::ofstream(root_ / "conf/cupsd.conf") << "Listen 127.0.0.1:" << port_ << R"(
LogLevel debug
WebInterface No
Browsing No
PreserveJobFiles No
DefaultPolicy open
<Policy open>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
<Location />
  Order deny,allow
</Location>
)";
        const std::string r = root_.string();
        std::ofstream(root_ / "conf/cups-files.conf")
            << "User " << user << "\nGroup " << groupName << "\nSystemGroup root\n"
            << "ServerRoot " << r << "/conf\nServerBin " << r << "/serverbin\n"
            << "RequestRoot " << r << "/spool\nTempDir " << r << "/spool/tmp\n"
            << "StateDir " << r << "/run\nCacheDir " << r << "/cache\nPrintcap " << r << "/run/printcap\n"
            << "AccessLog " << r << "/log/access_log\nErrorLog " << r << "/log/error_log\n"
            << "PageLog " << r << "/log/page_log\nFileDevice Yes\n"
            << sanitizerEnv;

        pid_ = fork();
        if (pid_ == 0) {
            const std::string conf = r + "/conf/cupsd.conf", files = r + "/conf/cups-files.conf";
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr);
            _exit(127);
        }
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return "cupsd did not start: " + ReadFile(root_ / "log/error_log");
            }
            if (Client("lpstat -r", &log) == 0 && log.find("is running") != std::string::npos)
                return {};
            std::this_thread::sleep_for(100ms);
        }
        return "cupsd did not answer on 127.0.0.1:" + std::to_string(port_);
    }
};

std::string CupsQueueTest::skip_;
fs::path CupsQueueTest::root_, CupsQueueTest::dest_;
int CupsQueueTest::port_ = -1;
pid_t CupsQueueTest::pid_ = -1;

// How each page of an output compares with the same page of the sample.
struct Looks {
    long changed = 0;          // pixels changed, over all pages
    e2e::ChangedColour colour; // of page 1
};

Looks Compare(const fs::path& output, int pages, const fs::path& work)
{
    Looks l;
    for (int page = 1; page <= pages; ++page) {
        const e2e::Image before = e2e::RenderPage(e2e::Renderer::MuPdf, kSample, page, work.string());
        const e2e::Image after = e2e::RenderPage(e2e::Renderer::MuPdf, output.string(), page, work.string());
        const e2e::PageDiff d = e2e::ComparePages(before, after, e2e::Region{});
        EXPECT_TRUE(d.sameSize) << "page " << page;
        l.changed += d.total;
        if (page == 1)
            l.colour = e2e::ColourOfChange(before, after);
    }
    return l;
}

TEST_F(CupsQueueTest, JobOptionsWatermarkEveryPageAndThePageLogCountsThem)
{
    const fs::path out = AddQueue("options");
    const int job =
        Print("options", "-o watermark-text=DRAFT -o watermark-color=red -o watermark-transparency=0", kSample);
    ASSERT_GT(job, 0);
    ASSERT_EQ(WaitForEnd("options", job), "completed");
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const e2e::Image before = e2e::RenderPage(e2e::Renderer::MuPdf, kSample, page, root_.string());
        const e2e::Image after = e2e::RenderPage(e2e::Renderer::MuPdf, out.string(), page, root_.string());
        EXPECT_GT(e2e::ComparePages(before, after, e2e::Region{}).total, 150) << "no watermark";
    }
    const Looks l = Compare(out, 1, root_);
    EXPECT_GT(l.colour.red, 170);
    EXPECT_LT(l.colour.green, 120);
    EXPECT_LT(l.colour.blue, 120);

    jobs_["options"] = job;
}

TEST_F(CupsQueueTest, QueueDefaultsSetWithLpadminApplyToJobsWithoutOptions)
{
    const fs::path out = AddQueue("defaults");
    std::string log;
    ASSERT_EQ(Client("lpadmin -p defaults -o watermark-text=CONFIDENTIAL -o 'watermark-color=Custom.#0000C0' "
                     "-o watermark-transparency=0 -o watermark-frame=square",
                     &log),
              0)
        << log;
    const int job = Print("defaults", "", kSample);
    ASSERT_GT(job, 0);
    ASSERT_EQ(WaitForEnd("defaults", job), "completed");
    jobs_["defaults"] = job;
    const Looks l = Compare(out, 3, root_);
    EXPECT_GT(l.changed, 450) << "no watermark";
    EXPECT_GT(l.colour.blue, 150);
    EXPECT_LT(l.colour.red, 100);
}

TEST_F(CupsQueueTest, WatermarkTurnedOffByTheJobPrintsThePagesUntouched)
{
    const fs::path out = AddQueue("off");
    std::string log;
    ASSERT_EQ(Client("lpadmin -p off -o watermark-text=DRAFT", &log), 0) << log;
    const int job = Print("off", "-o watermark-text=none", kSample);
    ASSERT_GT(job, 0);
    ASSERT_EQ(WaitForEnd("off", job), "completed");
    EXPECT_EQ(Compare(out, 3, root_).changed, 0);
    jobs_["off"] = job;
}

// lp reads its -o values with the same unescaping as the filter, so a text
// of two lines is typed -o 'watermark-text=TOP\\nSECRET' (single quotes for
// the shell): the job's value holds \n, which the filter takes as a line
// break. A queue default set with lpadmin likewise.
TEST_F(CupsQueueTest, LineBreakTypedWithLpStartsASecondLine)
{
    // What the filter draws for the same text holding a real line feed, with
    // the queue PPD's defaults.
    const fs::path expected = root_ / "lines-expected.xps";
    std::string log;
    ASSERT_EQ(Shell("PPD=" + Quote((dest_ / "usr/share/ppd/xpswatermark/xps-watermark.ppd").string()) + " " +
                        Quote((dest_ / "usr/bin/xps-watermark").string()) +
                        " 1 alice t 1 \"watermark-text='TOP\nSECRET' watermark-transparency=0\" " + Quote(kSample) +
                        " > " + Quote(expected.string()),
                    &log),
              0)
        << log;
    const e2e::Image want = e2e::RenderPage(e2e::Renderer::MuPdf, expected.string(), 1, root_.string());
    ASSERT_GT(
        e2e::ComparePages(e2e::RenderPage(e2e::Renderer::MuPdf, kSample, 1, root_.string()), want, e2e::Region{}).total,
        150);

    const fs::path out = AddQueue("lines");
    const int job = Print("lines", "-o 'watermark-text=TOP\\\\nSECRET' -o watermark-transparency=0", kSample);
    ASSERT_GT(job, 0);
    ASSERT_EQ(WaitForEnd("lines", job), "completed");
    EXPECT_EQ(e2e::ComparePages(want, e2e::RenderPage(e2e::Renderer::MuPdf, out.string(), 1, root_.string()),
                                e2e::Region{}, 0)
                  .total,
              0);

    const fs::path queued = AddQueue("lines-default");
    ASSERT_EQ(
        Client("lpadmin -p lines-default -o 'watermark-text=Custom.TOP\\\\nSECRET' -o watermark-transparency=0", &log),
        0)
        << log;
    const int plain = Print("lines-default", "", kSample);
    ASSERT_GT(plain, 0);
    ASSERT_EQ(WaitForEnd("lines-default", plain), "completed");
    EXPECT_EQ(e2e::ComparePages(want, e2e::RenderPage(e2e::Renderer::MuPdf, queued.string(), 1, root_.string()),
                                e2e::Region{}, 0)
                  .total,
              0);
}

TEST_F(CupsQueueTest, CancelledLongJobStopsTheFilterAndLeavesNothing)
{
    const fs::path big = root_ / "long.xps";
    std::string log;
    ASSERT_EQ(Shell(Quote(kBuild + "/bin/make-sample-job") + " --documents 1 --pages-per-document 2000 " +
                        Quote(big.string()),
                    &log),
              0)
        << log;
    fs::permissions(big, fs::perms::others_read, fs::perm_options::add);
    const fs::path out = AddQueue("long");
    const int job = Print("long", "-o watermark-text=LONG -o watermark-tile", big.string());
    ASSERT_GT(job, 0);
    // Cancelled once the filter is at work: the first parts of its output
    // have reached the device.
    bool started = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !started && std::chrono::steady_clock::now() < until;) {
        std::error_code ec;
        started = fs::file_size(out, ec) > 0;
        if (!started)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started) << "the filter never wrote";
    ASSERT_EQ(Client("cancel long-" + std::to_string(job), &log), 0) << log;
    ASSERT_EQ(WaitForEnd("long", job), "canceled");

    const std::string serverLog = ReadFile(root_ / "log/error_log");
    EXPECT_EQ(serverLog.find("crashed on signal"), std::string::npos);
    // Not all 2000 pages went out, and no file of the job stays behind: the
    // server's spool and the filter's temporary folders are gone.
    jobs_["long"] = job;
    for (auto until = std::chrono::steady_clock::now() + 10s;;) {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(root_ / "spool"))
            if (e.path().filename().string().find("d" + std::string(5 - std::to_string(job).size(), '0') +
                                                  std::to_string(job)) == 0 ||
                e.path().parent_path() == root_ / "spool/tmp")
                left.push_back(e.path().string());
        if (left.empty())
            break;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "left behind: " << left.front();
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Last: the server is stopped by its process id, and its page log counts
// what each job printed.
TEST_F(CupsQueueTest, PageLogCountsThePagesOfEveryJob)
{
    ASSERT_TRUE(StopServer()) << "cupsd did not end on SIGTERM";
    for (const char* queue : {"options", "defaults", "off"}) {
        SCOPED_TRACE(queue);
        ASSERT_TRUE(jobs_.count(queue));
        EXPECT_EQ(PageLogTotal(queue, jobs_[queue]), 3);
    }
    ASSERT_TRUE(jobs_.count("long"));
    EXPECT_LT(PageLogTotal("long", jobs_["long"]), 2000);
}

} // namespace
