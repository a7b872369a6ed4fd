// A whole print job with the watermark on, from the bytes of a package,
// through the pipeline and the real filter.
//
// Contract: the job ends with an outcome and never crashes or trips a
// sanitizer; the input file is unchanged; the output exists exactly when
// the job succeeded; nothing is left behind (no reserved output name, no
// spool); a job that succeeded wrote a package that opens again, reads to
// the end of every part and holds the same number of pages; a failed job
// says what failed.
//
// The mutator keeps packages valid ZIP archives: it mutates the bytes of
// one part and writes the archive again with correct CRCs and sizes, so
// that the fuzzing reaches the pages and tickets instead of stopping at the
// archive's checks (plain byte mutations still come through it now and
// then, and for inputs that are no package).
#include "FuzzSupport.h"

#include "pipeline/Job.h"
#include "pipeline/JobError.h"
#include "pipeline/Package.h"
#include "pipeline/ZipWriter.h"
#include "platform/com/Bstr.h"
#include "platform/com/Stream.h"
#include "tools/xps-watermark/DeviceDefaultTicket.h"
#include "xps/filter/filters/watermark/WatermarkFilter.h"
#include "xps/filter/ticket/TicketMerger.h"
#include "xps/filter/ticket/TicketNamespaces.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t maxSize);

namespace {

namespace fs = std::filesystem;

fs::path rootDir;  // removed at exit
fs::path workDir;  // the job's input and output
fs::path spoolDir; // TMPDIR of the process

pipeline::PackageLimits Limits()
{
    pipeline::PackageLimits limits;
    limits.maxPartSize = 4u << 20;
    limits.maxTotalSize = 16u << 20;
    limits.maxXmlPartSize = 1u << 20;
    limits.maxEntries = 2'000;
    return limits;
}

std::string JobDelta()
{
    const std::string devmode = Utf16ToUtf8(kDevmodeNamespace);
    return "<psf:PrintTicket xmlns:psf=\"" + Utf16ToUtf8(kFrameworkNamespace) + "\" xmlns:xsi=\"" +
           "http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:qxdm=\"" +
           devmode +
           "\" version=\"1\"><psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:ON\"/>"
           "</psf:Feature><psf:ParameterInit name=\"qxdm:PageQXdmWatermarkText\"><psf:Value xsi:type=\"xsd:string\">"
           "FUZZ</psf:Value></psf:ParameterInit></psf:PrintTicket>";
}

ComPtr<IStream> StreamWith(const std::string& bytes)
{
    ComPtr<IStream> s;
    ULONG written = 0;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, s.Put())) ||
        FAILED(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written)))
        throw std::bad_alloc();
    return s;
}

// As the tool merges its delta into the sequence's own ticket.
std::string MergeAtJobScope(const std::string* existing, const std::string& delta)
{
    if (!existing)
        return delta;
    ComPtr<IStream> out;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, out.Put())))
        throw std::bad_alloc();
    Bstr errorText;
    const HRESULT hr =
        MergeAndValidate(StreamWith(*existing).Get(), StreamWith(delta).Get(), 2, out.Get(), errorText.Put());
    if (FAILED(hr))
        throw pipeline::PipelineError(hr, pipeline::FailureKind::BadInput, "job ticket",
                                      errorText.Empty() ? "the job ticket does not merge" : errorText.Utf8());
    const BYTE* bytes = nullptr;
    ULONGLONG size = 0;
    if (FAILED(GetMemoryStreamBytes(out.Get(), &bytes, &size)))
        throw std::bad_alloc();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every part of a package, read to its end; false when a read fails.
bool ReadsToTheEnd(const pipeline::PackageReader& package)
{
    std::vector<char> buffer(64 * 1024);
    try {
        for (const auto& part : package.Parts()) {
            auto reader = package.OpenPart(part);
            std::uint64_t total = 0;
            for (std::size_t n; (n = reader->Read(buffer.data(), buffer.size())) > 0;)
                total += n;
            if (total != part.size)
                return false;
        }
    } catch (const pipeline::PipelineError&) {
        return false;
    }
    return true;
}

pipeline::JobSettings Settings(const fs::path& in, const fs::path& out)
{
    pipeline::JobSettings s;
    s.input = in.string();
    s.output = out.string();
    s.defaultTicket = xpswm::cli::kDeviceDefaultTicket;
    s.limits = Limits();
    s.jobTicketDelta = JobDelta();
    s.mergeJobTicket = &MergeAtJobScope;
    return s;
}

// The parts of a package with their bytes, in archive order; false when the
// bytes are no package.
bool Unpack(const std::uint8_t* data, std::size_t size, std::vector<std::pair<std::string, std::string>>& parts)
{
    try {
        auto package = pipeline::PackageReader::OpenBuffer(data, size, Limits());
        std::vector<char> buffer(64 * 1024);
        for (const auto& part : package->Parts()) {
            auto reader = package->OpenPart(part);
            std::string bytes;
            for (std::size_t n; (n = reader->Read(buffer.data(), buffer.size())) > 0;)
                bytes.append(buffer.data(), n);
            parts.emplace_back(part.name.substr(1), std::move(bytes));
        }
        return !parts.empty();
    } catch (const pipeline::PipelineError&) {
        return false;
    }
}

std::string Pack(const std::vector<std::pair<std::string, std::string>>& parts)
{
    const int fd = memfd_create("job_fuzzer", MFD_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes;
    try {
        pipeline::ZipWriter zip(fd, "mutated package");
        for (const auto& [name, content] : parts)
            zip.AddBytes(name, content.data(), content.size(), true);
        zip.Finish();
        const off_t end = ::lseek(fd, 0, SEEK_END);
        bytes.resize(static_cast<std::size_t>(end > 0 ? end : 0));
        if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            bytes.clear();
    } catch (const pipeline::PipelineError&) {
        bytes.clear();
    }
    ::close(fd);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/xpswm-job-fuzzer.XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    rootDir = pattern;
    workDir = rootDir / "work";
    spoolDir = rootDir / "spool";
    fs::create_directories(workDir);
    fs::create_directories(spoolDir);
    setenv("TMPDIR", spoolDir.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(rootDir, ignored);
    });
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    std::vector<std::pair<std::string, std::string>> parts;
    if (seed % 16 == 0 || !Unpack(data, size, parts))
        return LLVMFuzzerMutate(data, size, maxSize);
    std::string& part = parts[seed / 16 % parts.size()].second;
    const std::size_t room = part.size() + 64;
    part.resize(room);
    part.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(part.data()), room - 64, room));
    const std::string packed = Pack(parts);
    if (packed.empty() || packed.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::copy(packed.begin(), packed.end(), data);
    return packed.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path in = workDir / "in.xps", out = workDir / "out.xps";
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f << input;
    }
    pipeline::JobResult r;
    {
        ComPtr<WatermarkFilter> filter = AdoptRef(new WatermarkFilter());
        pipeline::PrintJob job(Settings(in, out));
        r = job.Open();
        if (r.outcome == pipeline::JobOutcome::Succeeded)
            r = job.Run(filter.Get());
    }
    FUZZ_CHECK(ReadFile(in) == input);
    const bool succeeded = r.outcome == pipeline::JobOutcome::Succeeded;
    FUZZ_CHECK(fs::exists(out) == succeeded);
    FUZZ_CHECK(Names(spoolDir).empty());
    FUZZ_CHECK(Names(workDir) ==
               (succeeded ? std::vector<std::string>{"in.xps", "out.xps"} : std::vector<std::string>{"in.xps"}));
    if (!succeeded) {
        FUZZ_CHECK(!r.failure.reason.empty());
        return 0;
    }
    std::unique_ptr<pipeline::PackageReader> written;
    try {
        written = pipeline::PackageReader::Open(out.string(), Limits());
    } catch (const pipeline::PipelineError& e) {
        std::fprintf(stderr, "the output does not open: %s\n", e.Failure().Message().c_str());
        FUZZ_CHECK(!"the output opens again");
    }
    FUZZ_CHECK(ReadsToTheEnd(*written));
    written.reset();
    {
        pipeline::PrintJob again(Settings(out, workDir / "again.xps"));
        const pipeline::JobResult opened = again.Open();
        FUZZ_CHECK(opened.outcome == pipeline::JobOutcome::Succeeded);
        FUZZ_CHECK(opened.pages == r.pages);
    }
    fs::remove(out);
    FUZZ_CHECK(Names(workDir) == std::vector<std::string>{"in.xps"});
    return 0;
}
