// The installed tree: what `cmake --install` puts under a DESTDIR runs from
// there and from wherever the tree is moved ($ORIGIN run paths), and the
// Debian package carries the same files with the libraries' packages as
// dependencies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string kBuild = XPSWM_BINARY_DIR;
const std::string kSample = std::string(XPSWM_SOURCE_DIR) + "/samples/sample-job.xps";

// What an install under the prefix /usr holds, as paths of the package.
const std::vector<std::string> kInstalled = {
    "usr/bin/xps-watermark",
    "usr/bin/xps-ticket",
    "usr/lib/libxpswatermark.so",
    "usr/lib/libxpsspooler.so",
    "usr/lib/cups/filter/xps-watermark",
    "usr/share/cups/mime/xps-watermark.types",
    "usr/share/ppd/xpswatermark/xps-watermark.ppd",
    "usr/share/man/man1/xps-watermark.1",
    "usr/share/man/man1/xps-ticket.1",
};

// Wraps s in single quotes, inside which the shell expands nothing. A quote within s closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; standard output and error into *out.
int Shell(const std::string& command, std::string* out = nullptr)
{
    // The parentheses make the redirection cover a whole list such as a && b, not just its last
    // command.
    std::string full = "(" + command + ") 2>&1";
    std::FILE* p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    // Reads to the end of the output before pclose, so a talkative command neither blocks on a
    // full pipe nor loses its reader.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    // A normal end gives the exit code, with 127 for a command the shell can't find. -1 also
    // stands for a failed popen, in which case *out is left as it was.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep tests that run at the same time in separate directories.
        dir_ = fs::temp_directory_path() / ("xpswm-install-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(InstallTest, DestdirTreeRunsWhereverItIsMoved)
{
    const fs::path dest = dir_ / "dest";
    std::string log;
    // DESTDIR is put in front of the prefix, so /usr/bin becomes dest/usr/bin and nothing is
    // written to the real /usr.
    ASSERT_EQ(Shell("DESTDIR=" + Quote(dest.string()) + " cmake --install " + Quote(kBuild) + " --prefix /usr", &log),
              0)
        << log;
    for (const std::string& path : kInstalled)
        EXPECT_TRUE(fs::exists(dest / path)) << path;
    EXPECT_TRUE(fs::is_symlink(dest / "usr/lib/cups/filter/xps-watermark"));
    EXPECT_EQ(fs::canonical(dest / "usr/lib/cups/filter/xps-watermark"), fs::canonical(dest / "usr/bin/xps-watermark"));

    // Moved away from where it was installed, the tree still finds its
    // libraries and its module; through the filter link as the server runs it.
    const fs::path moved = dir_ / "elsewhere";
    // After the rename the old path no longer exists, so a run path or link that held it would
    // fail below.
    fs::rename(dest, moved);
    const fs::path out = dir_ / "out.xps";
    // env -u drops the variable, so a value from the caller's environment can't supply the module
    // in place of the moved tree.
    ASSERT_EQ(Shell("env -u XPSWM_FILTER_MODULE " + Quote((moved / "usr/lib/cups/filter/xps-watermark").string()) +
                        " -q --text MOVED " + Quote(kSample) + " " + Quote(out.string()),
                    &log),
              0)
        << log;
    EXPECT_TRUE(fs::exists(out));
    // The status of a pipeline is that of grep, so this checks the usage text, whatever xps-ticket
    // itself returns.
    ASSERT_EQ(Shell(Quote((moved / "usr/bin/xps-ticket").string()) + " 2>&1 | grep -q usage", &log), 0) << log;
    std::ifstream man(moved / "usr/share/man/man1/xps-watermark.1");
    std::string first;
    std::getline(man, first);
    EXPECT_EQ(first.rfind(".TH XPS-WATERMARK 1", 0), 0u) << first;
}

TEST_F(InstallTest, DebianPackageCarriesTheFilesAndLibraryDependencies)
{
    // The chain stops at the first tool that isn't found, and the test is then skipped instead of
    // failed.
    if (Shell("command -v cpack && command -v dpkg-deb && command -v dpkg-shlibdeps") != 0)
        GTEST_SKIP() << "cpack, dpkg-deb or dpkg-shlibdeps is not installed (scripts/setup installs them)";
    std::string log;
    // cpack is started inside dir_ because the loop below looks for the .deb there.
    ASSERT_EQ(
        Shell("cd " + Quote(dir_.string()) + " && cpack -G DEB --config " + Quote(kBuild + "/CPackConfig.cmake"), &log),
        0)
        << log;
    fs::path deb;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".deb")
            deb = e.path();
    ASSERT_FALSE(deb.empty()) << log;

    std::string contents;
    ASSERT_EQ(Shell("dpkg-deb --contents " + Quote(deb.string()), &contents), 0) << contents;
    // The leading " ./" ties the match to the start of a listed path, as the listing shows names
    // relative to the package root.
    for (const std::string& path : kInstalled)
        EXPECT_NE(contents.find(" ./" + path), std::string::npos) << path << "\n" << contents;
    // From usr/lib/cups/filter, three steps up reach usr, then bin. A relative target keeps the
    // link valid under any root.
    EXPECT_NE(contents.find("./usr/lib/cups/filter/xps-watermark -> ../../../bin/xps-watermark"), std::string::npos)
        << contents;

    std::string depends;
    ASSERT_EQ(Shell("dpkg-deb --field " + Quote(deb.string()) + " Depends", &depends), 0) << depends;
    // Names are matched as substrings, so version conditions and suffixes don't matter: libcups2
    // is also found in libcups2t64.
    for (const char* library : {"libxml2", "zlib1g", "libcups2", "libfontconfig1", "libfreetype6", "libharfbuzz0b",
                                "libharfbuzz-subset0", "libfribidi0", "libstdc++6"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from: " << depends;
}

} // namespace
