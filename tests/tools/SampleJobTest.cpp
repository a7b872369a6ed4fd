// The job generator behind the bundled sample and the benchmarks: its
// packages must be read by real consumers, fonts included.
#include "tools/make-sample-job/SampleJob.h"
#include "pipeline/FontObfuscation.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace xpswm::sample;

namespace {

// The key order consumers use: the GUID's bytes as its text writes them,
// from the last one backwards, over the first 32 bytes only.
TEST(FontObfuscation, RenderersOrderIsItsOwnInverseAndNeedsAGuid)
{
    // Multiples of 7 taken modulo 256 give 64 different bytes, so bytes that were moved or swapped
    // would show; i = 37 gives 259, stored as 3.
    std::string font(64, '\0');
    for (std::size_t i = 0; i < font.size(); ++i)
        font[i] = static_cast<char>(i * 7);
    const std::string plain = font;
    const std::string part = "/Resources/Fonts/0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.odttf";
    ASSERT_TRUE(pipeline::ObfuscateFont(font, part));
    // Offset 0 takes the GUID's last byte, F9, and offset 12 its fourth, 3D (15 - 12 = 3, counting
    // from 0). The key is 16 bytes long, so offset 16 starts over with F9 and 31 ends on 0A.
    const struct {
        std::size_t at;
        unsigned char key;
    } bytes[] = {{0, 0xF9}, {1, 0xE8}, {12, 0x3D}, {15, 0x0A}, {16, 0xF9}, {31, 0x0A}};
    for (const auto& b : bytes)
        EXPECT_EQ(static_cast<unsigned char>(font[b.at]), static_cast<unsigned char>(plain[b.at] ^ b.key)) << b.at;
    EXPECT_EQ(font.substr(32), plain.substr(32));
    // The same GUID in braces and lower case has to give the same key; applied a second time, the
    // XOR cancels itself and the plain bytes return.
    ASSERT_TRUE(pipeline::ObfuscateFont(font, "/Resources/Fonts/{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}.odttf"));
    EXPECT_EQ(font, plain);

    // No GUID at all, a GUID without its hyphens, one with the non-hex digit G, and one closing a
    // brace it did not open: false means no key could be read.
    for (const char* bad :
         {"/f.odttf", "/0A1B2C3D4E5F60718293A4B5C6D7E8F9.odttf", "/0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG.odttf",
          "/0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}.odttf"})
        EXPECT_FALSE(pipeline::ObfuscateFont(font, bad)) << bad;
}

// The committed sample, read back the way renderers read its font: the
// table directory names real tables.
TEST(SampleJob, CommittedSampleFontHasValidTablesInRenderersOrder)
{
    int error = 0;
    zip_t* zip = zip_open(XPSWM_SOURCE_DIR "/samples/sample-job.xps", ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr) << error;
    std::string name, font;
    // The search stops at the first .odttf entry. With none, font stays empty and the size check
    // after the loop reports it.
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        if (!name.ends_with(".odttf"))
            continue;
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        font.resize(st.size);
        zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(zip_fread(f, font.data(), font.size()), static_cast<zip_int64_t>(font.size()));
        zip_fclose(f);
        break;
    }
    zip_close(zip);
    // An sfnt font begins with a 12-byte header and then 16 bytes for each table, so 76 bytes is
    // the least that holds four tables.
    ASSERT_GE(font.size(), 12u + 16u * 4) << "no font part in the sample";
    // ZIP entry names have no leading slash, part names do. The key comes from the name, and the
    // XOR that hid the first 32 bytes brings them back.
    ASSERT_TRUE(pipeline::ObfuscateFont(font, "/" + name));
    // Numbers in the font are big-endian. Each char goes through unsigned char first, since a
    // negative one would spread its sign over the high bits.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned char>(font[at]) << 8 | static_cast<unsigned char>(font[at + 1]);
    };
    EXPECT_EQ(font.substr(0, 4), std::string("\0\1\0\0", 4));
    const unsigned tables = u16(4);
    ASSERT_GE(tables, 4u);
    ASSERT_LE(12u + 16u * tables, font.size());
    std::set<std::string> tags;
    std::string previous;
    for (unsigned t = 0; t < tables; ++t) {
        const std::string tag = font.substr(12 + 16 * t, 4);
        for (char c : tag)
            EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "table " << t << " has a tag of garbage";
        // Strictly rising tags also rule out a duplicate; previous starts empty, which sorts
        // before the first tag.
        EXPECT_LT(previous, tag) << "tags out of order at table " << t;
        previous = tag;
        tags.insert(tag);
    }
    for (const char* required : {"cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp"})
        EXPECT_TRUE(tags.count(required)) << required;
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
    const std::string gxps =
        "xpstopng -r 10 '" + job.string() + "' '" + (dir / "g").string() + "' 2> '" + (dir / "g.err").string() + "'";
    ASSERT_EQ(std::system(gxps.c_str()), 0);
    for (int page = 1; page <= 4; ++page)
        EXPECT_TRUE(fs::exists(dir / ("m" + std::to_string(page) + ".png"))) << page;
    // xpstopng draws the first document only.
    for (int page = 1; page <= 2; ++page)
        EXPECT_TRUE(fs::exists(dir / ("g-" + std::to_string(page) + ".png"))) << page;
    // The shell creates g.err before the tool starts, so the file is there to measure even when
    // nothing was printed.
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
    // With the document count valid again, the font file is the one reason left to refuse.
    spec.documents = 1;
    spec.fontFile = "no-such-font.ttf";
    EXPECT_FALSE(WriteSampleJob("unused.xps", spec, error));
    EXPECT_NE(error.find("no-such-font.ttf"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists("unused.xps"));
}

} // namespace
