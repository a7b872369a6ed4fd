// The archive writer of the output package: what it writes must read back
// byte for byte in libzip (with its consistency check and CRCs), and a write
// that cannot complete must fail with the reason instead of leaving a
// package that looks whole.
#include "PipelineFixtures.h"

#include "pipeline/JobError.h"
#include "pipeline/OutputPackage.h"
#include "pipeline/Package.h"
#include "pipeline/Spool.h"
#include "pipeline/ZipWriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace fixtures;
using pipeline::JobOutcome;
using pipeline::PipelineError;
using pipeline::ZipWriter;

namespace {

// The same length and seed give the same bytes in every run, so a failure can be repeated. Such
// data hardly compresses, which lets a test rely on its size in the archive.
std::string Noise(std::size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(g());
    return s;
}

// Holds a file descriptor for the length of a scope. The tests declare it before the writer that
// uses it, so the writer is destroyed first and the descriptor is still open until then.
class OpenFile {
public:
    explicit OpenFile(const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC)
        : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644))
    {
        // A constructor that throws gets no destructor call, so close is not reached with an
        // invalid descriptor.
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
    }
    ~OpenFile() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

struct WrittenEntry {
    std::string name;
    std::string data;
    bool compress;
};

// Entry name -> (method, data) as libzip reads them back, CRCs checked.
std::map<std::string, std::pair<int, std::string>> ReadBack(const std::string& path)
{
    std::map<std::string, std::pair<int, std::string>> out;
    int err = 0;
    // ZIP_CHECKCONS makes libzip apply stricter consistency checks while opening, so headers that
    // contradict each other fail here, before any data is read.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z)
        throw std::runtime_error("libzip cannot open the archive: error " + std::to_string(err));
    for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        std::string data(st.size, '\0');
        // A read of zero bytes is skipped for an empty entry. The one-byte read after it still
        // runs and has to report the end.
        zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
        char extra;
        // Reading on to the end makes libzip compare the CRC.
        zip_int64_t tail = zip_fread(f, &extra, 1);
        zip_fclose(f);
        // The tail read gives 0 at a proper end, 1 if there is more data than declared, and a
        // negative value on an error such as a wrong CRC. Anything but 0 is taken as bad data.
        if (got != static_cast<zip_int64_t>(data.size()) || tail != 0)
            throw std::runtime_error(std::string("bad data in ") + st.name);
        // Two entries of the same name would fall together here, which is why the caller also
        // compares the number of entries.
        out[st.name] = {st.comp_method, data};
    }
    zip_close(z);
    return out;
}

TEST(ZipWriter, EntriesReadBackExactlyStoredOrDeflated)
{
    const std::vector<WrittenEntry> entries = {
        {"empty.bin", "", true},
        {"stored.txt", "kept as it is", false},
        {"markup.xml", std::string(200000, 'a') + "<Path Data=\"M 0,0 L 10,10\"/>", true},
        {"noise.bin", Noise(300000, 1), true}, // larger than the write buffer, does not shrink
        {"noise-stored.bin", Noise(70000, 2), false},
        {"Resources/F\xc3\xbc\xc3\x9f/\xe5\xad\x97.odttf", "utf-8 name", true},
        {"big.xml", std::string(3 << 20, 'x'), true}, // several compression chunks
    };
    // A file written in place, and the same written front to back into a
    // pipe that a reader drains.
    for (const bool sequential : {false, true}) {
        SCOPED_TRACE(sequential ? "sequential, into a pipe" : "file");
        TempDir dir;
        std::string path = dir / "out.zip";
        {
            // In the sequential run the writer does not see this file; the reader thread fills it
            // with what comes out of the pipe.
            OpenFile f(path);
            int pipeFds[2] = {-1, -1};
            if (sequential) {
                ASSERT_EQ(::pipe(pipeFds), 0);
            }
            std::thread reader;
            // The reader must be running before the first entry is written. A pipe holds a limited
            // amount, and with nobody draining it the writer would block for good.
            if (sequential)
                reader = std::thread([&] {
                    char buf[65536];
                    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
                        ASSERT_EQ(::write(f.get(), buf, static_cast<std::size_t>(n)), n);
                });
            // Errors are caught inside the block so that the code below still closes the pipe and
            // joins the thread. Destroying a thread that was not joined would end the whole test
            // program.
            try {
                ZipWriter w(sequential ? pipeFds[1] : f.get(), path, -1, "temporary file", sequential);
                for (const auto& e : entries)
                    w.AddBytes(e.name, e.data.data(), e.data.size(), e.compress);
                w.Finish();
                EXPECT_EQ(w.EntryCount(), entries.size());
            } catch (const PipelineError& e) {
                ADD_FAILURE() << e.Failure().Message();
            }
            // The order matters: closing the write end gives the reader its end of file, joining
            // waits until the last bytes are in the file, and then the read end can go. Joining
            // first would wait forever.
            if (sequential) {
                ::close(pipeFds[1]);
                reader.join();
                ::close(pipeFds[0]);
            }
        }
        auto back = ReadBack(path);
        ASSERT_EQ(back.size(), entries.size());
        for (const auto& e : entries) {
            SCOPED_TRACE(e.name);
            auto it = back.find(e.name);
            ASSERT_NE(it, back.end());
            // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
            EXPECT_TRUE(it->second.second == e.data);
            // An empty entry is stored even when compression was asked for. Noise that does not
            // shrink still counts as deflated: the writer keeps to the method requested.
            EXPECT_EQ(it->second.first, e.compress && !e.data.empty() ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
        }
        // Deflated markup is actually smaller.
        EXPECT_LT(fs::file_size(path), 1u << 20);
    }
}

// A sequential writer hands each entry on once it is complete, and nothing of
// an entry before: the next stage reads whole parts while later ones are
// still being made.
TEST(ZipWriter, SequentialWriterWritesEachEntryWhenComplete)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // The read end does not block, so this returns what is in the pipe at the moment, or an empty
    // string. No thread drains the pipe here, and its size is raised so that a whole entry finds
    // room without blocking the writer.
    auto drain = [&] {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    };
    {
        ZipWriter w(fds[1], "pipe", -1, "temporary file", true);
        // Creating the writer puts nothing into the pipe.
        EXPECT_EQ(drain(), "");
        w.AddBytes("a.xml", "<a/>", 4, false);
        const std::string first = drain();
        // 30 bytes of fixed local header, 5 of name and 4 of data make 39. The exact size shows
        // that no extra field and no data descriptor were written and that nothing was held back.
        EXPECT_EQ(first.size(), 30u + 5 + 4);
        EXPECT_EQ(first.compare(0, 4, "PK\x03\x04"), 0);
        EXPECT_EQ(first.substr(35), "<a/>");
        const std::string markup(100000, 'm');
        w.AddBytes("b.xml", markup.data(), markup.size(), true);
        const std::string second = drain();
        // More than the 35 bytes of header and name, so compressed data has arrived together with
        // its header.
        EXPECT_GT(second.size(), 30u + 5);
        EXPECT_EQ(second.compare(0, 4, "PK\x03\x04"), 0);
        w.Finish();
        // The first bytes after Finish belong to a central directory record, so no part of an
        // entry was still waiting.
        EXPECT_EQ(drain().compare(0, 4, "PK\x01\x02"), 0);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// The count field of the end record holds 0xFFFF at most; from there on the
// ZIP64 end records carry the count.
TEST(ZipWriter, EntryCountsAroundTheLimitOfTheEndRecord)
{
    // 65,534 fits the field, 65,535 is the very value that sends readers to the ZIP64 records, and
    // 65,536 no longer fits in 16 bits.
    for (std::uint64_t count : {65534ull, 65535ull, 65536ull}) {
        SCOPED_TRACE(count);
        TempDir dir;
        std::string path = dir / "many.zip";
        {
            OpenFile f(path);
            ZipWriter w(f.get(), path);
            for (std::uint64_t i = 0; i < count; ++i) {
                // The name serves as the data too, so an entry read back shows by itself whether
                // it is the right one.
                std::string name = "p/" + std::to_string(i);
                w.AddBytes(name, name.data(), name.size(), false);
            }
            w.Finish();
        }
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
        ASSERT_NE(z, nullptr) << "libzip error " << err;
        EXPECT_EQ(static_cast<std::uint64_t>(zip_get_num_entries(z, 0)), count);
        // Looks up the last entry, p/65535 when there are 65,536, to prove that the directory is
        // usable to its end and not just counted correctly.
        std::string last = "p/" + std::to_string(count - 1);
        zip_int64_t index = zip_name_locate(z, last.c_str(), 0);
        ASSERT_GE(index, 0);
        zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
        std::string data(last.size(), '\0');
        EXPECT_EQ(zip_fread(file, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
        EXPECT_EQ(data, last);
        zip_fclose(file);
        zip_close(z);
    }
}

// Raw copies keep the producer's compressed bytes, and so their method and CRC.
TEST(OutputPackage, CopiedPartsKeepTheirCompressedBytes)
{
    TempDir dir;
    std::string in = dir / "in.xps";
    auto job = MakeJob({.pages = 2, .tickets = true, .pieces = true});
    // Adds a part that is stored in the input, so the comparison of methods below covers more than
    // deflated entries.
    job.push_back({"Resources/stored.bin", Noise(5000, 3), false});
    WriteZip(in, job);
    auto input = pipeline::PackageReader::Open(in, pipeline::PackageLimits{});
    pipeline::SpoolDirectory spool;
    std::string out = dir / "out.xps";
    {
        pipeline::OutputPackage package(out, spool, input.get());
        for (const auto& [ext, type] : input->DefaultContentTypes())
            package.AddDefaultContentType(ext, type);
        // The content types part is left out because the output package writes its own from the
        // types it is given.
        for (const auto& part : input->Parts()) {
            if (part.name != "/[Content_Types].xml")
                package.CopyRaw(*input, part, input->ContentTypeOf(part.name));
        }
        // Part names are matched without regard to case, so the page is found although its folders
        // are spelled differently here.
        EXPECT_TRUE(package.Has("/documents/1/PAGES/1.fpage"));
        // The loop has already copied this part. Adding the same name again must throw, and must
        // not put a second entry into the archive.
        EXPECT_THROW(package.CopyRaw(*input, *input->Find("/_rels/.rels"), ""), PipelineError);
        package.Close();
    }
    int err = 0;
    zip_t* a = zip_open(in.c_str(), ZIP_RDONLY, &err);
    zip_t* b = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_TRUE(a && b);
    // Goes through the input's entries and looks up each by name in the output, so the order may
    // differ. An entry missing from the output stops the test.
    for (zip_int64_t i = 0, n = zip_get_num_entries(a, 0); i < n; ++i) {
        zip_stat_t sa, sb;
        zip_stat_index(a, static_cast<zip_uint64_t>(i), 0, &sa);
        if (std::string(sa.name) == "[Content_Types].xml")
            continue;
        SCOPED_TRACE(sa.name);
        ASSERT_EQ(zip_stat(b, sa.name, 0, &sb), 0);
        EXPECT_EQ(sb.comp_method, sa.comp_method);
        // An equal compressed size next to an equal CRC points to copied bytes; packing the data
        // again could well give another length.
        EXPECT_EQ(sb.comp_size, sa.comp_size);
        EXPECT_EQ(sb.crc, sa.crc);
        EXPECT_EQ(sb.size, sa.size);
    }
    zip_close(a);
    zip_close(b);
    auto original = ReadZip(in), copied = ReadZip(out);
    for (const auto& [name, data] : original) {
        if (name != "[Content_Types].xml") {
            EXPECT_TRUE(copied[name] == data) << name;
        }
    }
    // Types by extension stay defaults: a page made of pieces needs no override.
    const std::string& types = copied["[Content_Types].xml"];
    EXPECT_NE(types.find("Default Extension=\"fpage\""), std::string::npos) << types;
    // The defaults of the input were handed over before the parts, and the type of each part
    // agrees with the default for its extension, so no override is written.
    EXPECT_EQ(types.find("Override"), std::string::npos) << types;
}

// Parts whose relationships may still change are written last, with what
// they hold by then.
TEST(OutputPackage, DeferredPartsAreWrittenWithTheirLastContent)
{
    TempDir dir;
    pipeline::SpoolDirectory spool;
    std::string out = dir / "out.zip";
    {
        pipeline::OutputPackage package(out, spool);
        // Returns a handle for changing the content later. The part counts as present from now on,
        // as the Has check below shows, though its last content is not yet known.
        std::int64_t h = package.AddDeferred("/_rels/a.xml.rels", "first", std::string(pipeline::kCtRelationships));
        package.AddBytes("/a.xml", "<a/>", "text/xml");
        package.ReplaceDeferred(h, "second");
        EXPECT_TRUE(package.Has("/_RELS/A.XML.RELS"));
        // One part was deferred, so the next number is no valid handle and has to be refused.
        EXPECT_THROW(package.ReplaceDeferred(h + 1, "x"), PipelineError);
        package.Close();
    }
    auto back = ReadBack(out);
    EXPECT_EQ(back["_rels/a.xml.rels"].second, "second");
    EXPECT_EQ(back["a.xml"].second, "<a/>");
    // No default was given for the xml extension, so the type of this part appears as an override
    // under its own name.
    EXPECT_NE(back["[Content_Types].xml"].second.find("PartName=\"/a.xml\" ContentType=\"text/xml\""),
              std::string::npos);
}

// The action gets a fresh writer and must make it throw. The reason is a piece of the expected
// message, not the whole of it.
struct FailingWrite {
    const char* label;
    std::function<void(ZipWriter&)> write;
    HRESULT hr;
    const char* reason;
};

TEST(ZipWriter, AWriteThatCannotCompleteRaisesTheReason)
{
    const std::string big = Noise(1 << 20, 4);
    const std::vector<FailingWrite> cases = {
        {"deviceFull",
         [&](ZipWriter& w) {
             // A megabyte of noise stays about that size when deflated, so it really has to go out
             // to the device. Finish belongs to the action too, in case the error shows up only
             // there.
             w.AddBytes("a.bin", big.data(), big.size(), true);
             w.Finish();
         },
         STG_E_MEDIUMFULL, "No space left on device while writing /a.bin to the output"},
        {"rawDataEndsEarly",
         [](ZipWriter& w) {
             pipeline::RawEntry raw;
             raw.compressedSize = 100;
             raw.size = 100;
             int given = 0;
             w.AddRaw("a.bin", raw, [&](void* b, std::size_t) -> std::size_t {
                 // The first call finds 0 and hands out ten bytes; later calls return 0, which
                 // means the end. The entry declares 100 bytes, so 90 are missing, and the writer
                 // must notice.
                 if (given++)
                     return 0;
                 std::memset(b, 'x', 10);
                 return 10;
             });
         },
         STG_E_READFAULT, "ends before"},
        {"spoolShorterThanItsSize",
         [](ZipWriter& w) { w.Add("a.bin", 50, true, [](void*, std::size_t) -> std::size_t { return 0; }); },
         STG_E_READFAULT, "shorter"},
        {"addAfterFinish",
         [](ZipWriter& w) {
             // Finish closes the archive with its directory, so an entry added afterwards could
             // not be listed and has to be refused.
             w.Finish();
             w.AddBytes("late.bin", "x", 1, false);
         },
         E_UNEXPECTED, "finished"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // On Linux, writing to /dev/full fails as it does on a full disk. The other cases fail for
        // reasons of their own and use an ordinary file.
        std::string path = std::string(c.label) == "deviceFull" ? "/dev/full" : dir / "out.zip";
        OpenFile f(path, std::string(c.label) == "deviceFull" ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC);
        ZipWriter w(f.get(), path);
        try {
            c.write(w);
            ADD_FAILURE() << "no error";
        } catch (const PipelineError& e) {
            EXPECT_EQ(e.Failure().hr, c.hr) << e.Failure().Message();
            EXPECT_NE(e.Failure().reason.find(c.reason), std::string::npos) << e.Failure().Message();
            // The part is checked in every case, so a failure must say what it concerns as well as
            // why.
            EXPECT_FALSE(e.Failure().part.empty());
        }
    }
}

// The archive itself outgrows what may be written (untouched parts are not
// spooled, so only the output file grows): the job fails and leaves nothing.
TEST(OutputPackage, OutputThatCannotBeWrittenWholeLeavesNoFile)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    auto job = MakeJob({.pages = 2});
    job.push_back({"Resources/large.bin", Noise(3 << 20, 5), false});
    // The input is written before the limit is set, as the limit would stop this file too: it
    // holds 3 MiB of stored noise, and 2 MiB will be allowed.
    WriteZip(in, job);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 2 << 20;
    // Going past the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error that the pipeline can report.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    auto filter = MakeFilter();
    auto r = RunJob(in, out, filter.Get());
    // The limit and the signal setting hold for the whole process. They are put back before the
    // first assertion, since a failing ASSERT leaves the function and later tests would run under
    // the limit. Only the soft limit was lowered, so it may be raised again.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    ASSERT_EQ(r.outcome, JobOutcome::Failed) << r.Message();
    // The output the user named, not its temporary name, and the part then
    // being written.
    EXPECT_EQ(r.failure.part, out) << r.Message();
    // A file over its size limit is reported with the same code as a full disk; the text of the
    // reason tells them apart.
    EXPECT_EQ(r.failure.hr, STG_E_MEDIUMFULL) << r.Message();
    EXPECT_NE(r.failure.reason.find("File too large while writing /"), std::string::npos) << r.Message();
    EXPECT_NE(r.failure.reason.find(" to the output"), std::string::npos) << r.Message();
    // The input is the one file left, so neither the output nor a temporary file remains.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
}

// Past 65,535 entries the package still opens in our reader, MuPDF and libgxps.
TEST(OutputPackage, PackageWithZip64RecordsOpensEverywhere)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    auto job = MakeJob({.pages = 2});
    // 66,000 extra entries on top of the job's own go past 65,535, so both the input and the
    // output need ZIP64 records.
    for (int i = 0; i < 66000; ++i)
        job.push_back({"Extra/" + std::to_string(i) + ".bin", "x", false});
    WriteZip(in, job);
    auto filter = MakeFilter();
    auto r = RunJob(in, out, filter.Get());
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    auto input = pipeline::PackageReader::Open(out, pipeline::PackageLimits{});
    // The part count comes from the output and the entry count from the input, so equality means
    // that no entry was lost or added on the way.
    EXPECT_EQ(input->Parts().size(), ReadZip(in).size());
    // The two pages must come out as two images in both renderers; the extra parts add no pages.
    EXPECT_EQ(Render(out, "mutool", dir, "out").size(), 2u);
    EXPECT_EQ(Render(out, "xpstopng", dir, "out").size(), 2u);
}

} // namespace
