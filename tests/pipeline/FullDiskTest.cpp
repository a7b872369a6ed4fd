// A full disk under the output or under the job's temporary directory: the
// job fails saying which disk and what was being written, leaves nothing
// behind and keeps an existing output as it was. The disk is a small tmpfs,
// so the test needs the right to mount one; without it the test says so and
// is skipped.
#include "PipelineFixtures.h"

#include "pipeline/JobError.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <random>

using namespace fixtures;
using pipeline::JobOutcome;

namespace {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& path) : path_(path)
    {
        fs::create_directory(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0)
            error_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (error_.empty())
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    // Empty when mounted.
    const std::string& Error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

std::string Noise(std::size_t n)
{
    std::mt19937 random(7);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

// Every page gets a new resource part of 256 KiB, so that the spool grows
// past the disk (rewritten pages are held in memory, new parts spooled).
FilterHooks GrowingParts()
{
    FilterHooks h;
    h.page = [n = 0](IXpsDocumentConsumer* consumer, IFixedPage* page) mutable -> HRESULT {
        const std::u16string name = u"Resources/grow" + Utf8ToUtf16(std::to_string(++n)) + u".dict";
        ComPtr<IUnknown> part;
        ComPtr<IPrintWriteStream> out;
        HRESULT hr = consumer->GetNewEmptyPart(name.c_str(), IPartResourceDictionary::iid, part.PutVoid(), out.Put());
        if (FAILED(hr))
            return hr;
        const std::string body = "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><!--" +
                                 std::string(256 << 10, 'x') + "--></ResourceDictionary>";
        if (FAILED(hr = WriteAll(out.Get(), body)))
            return hr;
        if (FAILED(hr = out->Close()))
            return hr;
        if (FAILED(hr = page->SetPagePart(part.Get())))
            return hr;
        return consumer->SendFixedPage(page);
    };
    return h;
}

TEST(FullDisk, NamesTheDiskAndWhatWasWrittenAndLeavesNothing)
{
    TempDir dir;
    SmallDisk disk(dir / "disk");
    if (!disk.Error().empty())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.Error() << ")";
    const std::string in = dir / "in.xps";
    auto entries = MakeJob({.pages = 3});
    entries.push_back({"Resources/noise.bin", Noise(1 << 20), false});
    WriteZip(in, entries);

    struct Row {
        const char* name;
        bool spoolOnDisk; // TMPDIR on the small disk, else the output
        FilterHooks hooks;
        std::string file;  // the failure names it
        const char* doing; // and what was being written
    };
    const std::string diskPath = dir / "disk";
    const Row rows[] = {
        {"output", false, {}, diskPath + "/out.xps", " while writing /"},
        {"spool", true, GrowingParts(), diskPath, " while spooling /Resources/grow"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = row.spoolOnDisk ? dir / "out.xps" : diskPath + "/out.xps";
        std::ofstream(out) << "the old output";
        const char* oldTmp = std::getenv("TMPDIR");
        const std::string keptTmp = oldTmp ? oldTmp : "";
        if (row.spoolOnDisk)
            setenv("TMPDIR", diskPath.c_str(), 1);
        auto filter = MakeFilter(row.hooks);
        const pipeline::JobResult r = RunJob(in, out, filter.Get());
        if (oldTmp)
            setenv("TMPDIR", keptTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");

        EXPECT_EQ(r.outcome, JobOutcome::Failed) << r.Message();
        EXPECT_EQ(r.failure.hr, STG_E_MEDIUMFULL) << r.Message();
        EXPECT_EQ(r.failure.part, row.file) << r.Message();
        EXPECT_EQ(r.failure.reason.rfind(std::string("No space left on device") + row.doing, 0), 0u) << r.Message();
        EXPECT_EQ(ReadFile(out), "the old output");
        // Nothing but the old output on the disk: no temporary output, no spool.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(diskPath))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, row.spoolOnDisk ? std::vector<std::string>{} : std::vector<std::string>{"out.xps"});
        fs::remove(out);
    }
}

} // namespace
