// The job generator behind the bundled sample and the benchmarks: its
// packages must be read by real consumers, fonts included.
#include "tools/make-sample-job/SampleJob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace xpswm::sample;

namespace {

TEST(SampleJob, ObfuscationIsItsOwnInverseAndNeedsAGuid)
{
    std::string font(64, '\0');
    for (std::size_t i = 0; i < font.size(); ++i)
        font[i] = static_cast<char>(i * 7);
    const std::string plain = font;
    const std::string guid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    ASSERT_TRUE(ObfuscateFont(font, guid));
    // The key applied from the GUID's last byte backwards; bytes 32 on are
    // left alone.
    EXPECT_EQ(static_cast<unsigned char>(font[0]), static_cast<unsigned char>(plain[0] ^ 0xF9));
    EXPECT_EQ(static_cast<unsigned char>(font[15]), static_cast<unsigned char>(plain[15] ^ 0x3D));
    EXPECT_EQ(static_cast<unsigned char>(font[16]), static_cast<unsigned char>(plain[16] ^ 0xF9));
    EXPECT_EQ(font.substr(32), plain.substr(32));
    ASSERT_TRUE(ObfuscateFont(font, guid));
    EXPECT_EQ(font, plain);

    for (const char* bad : {"", "0A1B2C3D4E5F60718293A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG",
                            "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"})
        EXPECT_FALSE(ObfuscateFont(font, bad)) << bad;
}

TEST(SampleJob, RenderersReadEveryPage)
{
    const fs::path dir = fs::temp_directory_path() / ("xpswm-sample-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path job = dir / "job.xps";
    SampleJobSpec spec;
    spec.documents = 2;
    spec.pagesPerDocument = 2;
    std::string error;
    ASSERT_TRUE(WriteSampleJob(job.string(), spec, error)) << error;
    // MuPDF and libgxps both de-obfuscate the font and draw the pages;
    // "-q" keeps MuPDF quiet, so anything on standard error is a complaint.
    const std::string mutool = "mutool draw -q -r 10 -o '" + (dir / "m%d.png").string() + "' '" + job.string() +
                               "' 2> '" + (dir / "m.err").string() + "'";
    ASSERT_EQ(std::system(mutool.c_str()), 0);
    const std::string gxps = "xpstopng -r 10 '" + job.string() + "' '" + (dir / "g").string() + "' 2> '" +
                             (dir / "g.err").string() + "'";
    ASSERT_EQ(std::system(gxps.c_str()), 0);
    for (int page = 1; page <= 4; ++page)
        EXPECT_TRUE(fs::exists(dir / ("m" + std::to_string(page) + ".png"))) << page;
    // xpstopng draws the first document only.
    for (int page = 1; page <= 2; ++page)
        EXPECT_TRUE(fs::exists(dir / ("g-" + std::to_string(page) + ".png"))) << page;
    EXPECT_EQ(fs::file_size(dir / "g.err"), 0u);
    fs::remove_all(dir);
}

TEST(SampleJob, RefusesImpossibleJobs)
{
    SampleJobSpec spec;
    spec.documents = 0;
    std::string error;
    EXPECT_FALSE(WriteSampleJob("unused.xps", spec, error));
    EXPECT_FALSE(error.empty());
    spec.documents = 1;
    spec.fontFile = "no-such-font.ttf";
    EXPECT_FALSE(WriteSampleJob("unused.xps", spec, error));
    EXPECT_NE(error.find("no-such-font.ttf"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists("unused.xps"));
}

} // namespace
