/*
 * Entries stream into a ZIP archive through one write buffer. The buffer starts at flushed_ in the
 * output, so Offset() gives the next byte's position whether or not earlier bytes have been
 * written. Each entry passes through a local header, its data, NoteCentral, which queues its
 * directory record, and EndEntry. An entry compressed or stored as a stream gets a provisional
 * header that PatchLocalHeader completes; a sequential writer holds such an entry in the buffer
 * until then. Finish must come last: it appends the queued directory and end records, after which
 * CheckOpen rejects additions.
 */
#include "pipeline/ZipWriter.h"

#include "pipeline/JobError.h"
#include "pipeline/Libdeflate.h"
#include "pipeline/Spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <libdeflate.h>
#include <memory>
#include <unistd.h>
#include <zlib.h>

namespace pipeline {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kMadeByUnix = 3u << 8;

// Bytes are pushed low first, so the output is little-endian on any host: 0x0800 becomes 00 08.
void Le16(std::string& s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void Le32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Le64(std::string& s, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// 0xFFFFFFFF itself means "look in the ZIP64 field", so a value equal to it counts as too large
// too. NoteCentral and Finish test with the same >=, which keeps marker and ZIP64 data in step.
std::uint32_t Clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// Packs local time into the DOS fields, where seconds have five bits and so lose their lowest one:
// 13:45:31 gives 13<<11 | 45<<5 | 15 = 28079.
void DosNow(std::uint16_t* time, std::uint16_t* date)
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // DOS years count from 1980 and cannot be negative, so an earlier clock is recorded as the
    // first day of that range, at midnight.
    if (tm.tm_year < 80) {
        *time = 0;
        *date = (1 << 5) | 1;
        return;
    }
    *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    *date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

[[noreturn]] void ThrowShort(const std::string& name, const char* why)
{
    throw PipelineError(STG_E_READFAULT, FailureKind::Io, name, why);
}

// Reads exactly size bytes of a part to be compressed whole.
std::unique_ptr<unsigned char[]> ReadWhole(const std::string& name, std::uint64_t size, const ZipWriter::Reader& read)
{
    auto bytes = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(size));
    for (std::uint64_t at = 0; at < size;) {
        std::size_t got = read(bytes.get() + at, static_cast<std::size_t>(size - at));
        if (got == 0)
            ThrowShort("/" + name, "the spooled part is shorter than its size");
        // The clamp keeps at from passing size even if read reports more than it was asked for.
        at += std::min<std::uint64_t>(got, size - at);
    }
    return bytes;
}

} // namespace

ZipWriter::ZipWriter(int fd, std::string what, int centralFd, std::string centralWhat, bool sequential)
    : fd_(fd), what_(std::move(what)), centralFd_(centralFd), centralWhat_(std::move(centralWhat)),
      sequential_(sequential)
{
    buffer_.reserve(kBufferSize);
    // Taken once, so the entries compressed or stored here share one timestamp; AddRaw keeps the
    // times of its source.
    DosNow(&nowTime_, &nowDate_);
}

void ZipWriter::CheckOpen() const
{
    if (finished_)
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, what_, "the archive is already finished");
}

void ZipWriter::Flush()
{
    if (buffer_.empty())
        return;
    WriteAt(buffer_.data(), buffer_.size(), flushed_);
    flushed_ += buffer_.size();
    buffer_.clear();
}

void ZipWriter::FlushCentral()
{
    // Without a central file the records simply stay in central_, and centralSize_ stays 0, which
    // Finish relies on.
    if (centralFd_ < 0 || central_.empty())
        return;
    try {
        WriteAllAt(centralFd_, central_.data(), central_.size(), centralSize_, centralWhat_);
    } catch (const PipelineError& e) {
        // Only failures that carry a system error are raised again with a description of the step;
        // the rest pass through unchanged.
        if (!e.Failure().sysError)
            throw;
        ThrowSystemError(e.Failure().sysError, centralWhat_,
                         "writing the archive directory to the temporary directory");
    }
    centralSize_ += central_.size();
    central_.clear();
}

void ZipWriter::WriteAt(const void* data, std::size_t size, std::uint64_t offset)
{
    try {
        // Sequentially, offset is always the end: a held entry is patched in
        // the buffer.
        if (sequential_)
            WriteAll(fd_, data, size, what_, cancelFd_);
        else
            WriteAllAt(fd_, data, size, offset, what_);
    } catch (const PipelineError& e) {
        if (!e.Failure().sysError)
            throw;
        ThrowSystemError(e.Failure().sysError, what_,
                         "writing " + (current_.empty() ? std::string("the archive directory") : "/" + current_) +
                             " to the output");
    }
}

void ZipWriter::Put(const void* data, std::size_t size)
{
    auto* p = static_cast<const unsigned char*>(data);
    // While an entry is held nothing may leave the buffer, so it grows past kBufferSize as far as
    // the entry needs.
    if (holding_) {
        buffer_.insert(buffer_.end(), p, p + size);
        return;
    }
    // Large blocks skip the copy into the buffer. What is already buffered must go out first, or
    // the bytes would land out of order.
    if (size >= kBufferSize) {
        Flush();
        WriteAt(p, size, flushed_);
        flushed_ += size;
        return;
    }
    if (buffer_.size() + size > kBufferSize)
        Flush();
    buffer_.insert(buffer_.end(), p, p + size);
}

// Returns the header's offset, which PatchLocalHeader and the directory record need later. For a
// streamed entry, the CRC and compressed size written here are still zero unless ZIP64 markers
// stand in their place.
std::uint64_t ZipWriter::WriteLocalHeader(const std::string& name, const Header& h)
{
    // The name length is a 16-bit field. Checking before anything is put leaves the archive
    // unchanged on failure.
    if (name.size() > kMax16)
        throw PipelineError(E_INVALIDARG, FailureKind::Io, "/" + name, "part name too long for the archive");
    current_ = name;
    std::uint64_t at = Offset();
    std::string s;
    s.reserve(30 + name.size() + 20);
    Le32(s, 0x04034b50);
    Le16(s, h.zip64 ? kVersionZip64 : kVersionDeflate);
    Le16(s, kFlagUtf8);
    Le16(s, h.method);
    Le16(s, h.dosTime);
    Le16(s, h.dosDate);
    Le32(s, h.crc);
    Le32(s, h.zip64 ? kMax32 : static_cast<std::uint32_t>(h.compressedSize));
    Le32(s, h.zip64 ? kMax32 : static_cast<std::uint32_t>(h.size));
    Le16(s, static_cast<std::uint16_t>(name.size()));
    // The extra field takes 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes. Locally
    // both sizes are present, even if only one needs 64 bits.
    Le16(s, h.zip64 ? 20 : 0);
    s += name;
    if (h.zip64) {
        Le16(s, 0x0001);
        Le16(s, 16);
        Le64(s, h.size);
        Le64(s, h.compressedSize);
    }
    Put(s.data(), s.size());
    return at;
}

// CRC and sizes are known only once the data is written.
void ZipWriter::PatchLocalHeader(std::uint64_t at, std::size_t nameSize, const Header& h)
{
    // Rebuilds just the fields that were unknown, in the same layout and length as
    // WriteLocalHeader wrote them. h.zip64 must therefore not have changed since, or the patch
    // would run over the name or data.
    std::string crcSizes;
    Le32(crcSizes, h.crc);
    Le32(crcSizes, h.zip64 ? kMax32 : static_cast<std::uint32_t>(h.compressedSize));
    Le32(crcSizes, h.zip64 ? kMax32 : static_cast<std::uint32_t>(h.size));
    std::string extra;
    if (h.zip64) {
        Le64(extra, h.size);
        Le64(extra, h.compressedSize);
    }
    // The entry is complete, so the buffer may be flushed again from here on.
    holding_ = false;
    auto patch = [&](std::uint64_t pos, const std::string& bytes) {
        // A header is put whole, so it is all in the file or all in the buffer.
        if (pos >= flushed_)
            std::memcpy(buffer_.data() + (pos - flushed_), bytes.data(), bytes.size());
        else
            WriteAt(bytes.data(), bytes.size(), pos);
    };
    // Signature, version, flags, method, time and date take 4 + 5 * 2 = 14 bytes, which puts the
    // CRC at offset 14.
    patch(at + 14, crcSizes);
    // The fixed header is 30 bytes and the extra field opens with 4 bytes of id and length, so for
    // a 10-byte name the sizes start at at + 44.
    if (h.zip64)
        patch(at + 30 + nameSize + 4, extra);
}

void ZipWriter::NoteCentral(const std::string& name, const Header& h, std::uint64_t offset)
{
    // Unlike the local header, the directory's extra field holds only the values that overflow, in
    // this fixed order. With a size of 5 GiB, a compressed size of 1 GiB and offset 0 it is 8
    // bytes long, and the length written below is 12.
    std::string extra;
    if (h.size >= kMax32)
        Le64(extra, h.size);
    if (h.compressedSize >= kMax32)
        Le64(extra, h.compressedSize);
    if (offset >= kMax32)
        Le64(extra, offset);
    bool zip64 = !extra.empty();
    std::string& s = central_;
    Le32(s, 0x02014b50);
    Le16(s, kMadeByUnix | (zip64 ? kVersionZip64 : kVersionDeflate));
    // The local header may use ZIP64 although the final sizes turned out small, so h.zip64 also
    // raises the version needed.
    Le16(s, zip64 || h.zip64 ? kVersionZip64 : kVersionDeflate);
    Le16(s, kFlagUtf8);
    Le16(s, h.method);
    Le16(s, h.dosTime);
    Le16(s, h.dosDate);
    Le32(s, h.crc);
    Le32(s, Clamp32(h.compressedSize));
    Le32(s, Clamp32(h.size));
    Le16(s, static_cast<std::uint16_t>(name.size()));
    Le16(s, static_cast<std::uint16_t>(zip64 ? extra.size() + 4 : 0));
    Le16(s, 0); // comment
    Le16(s, 0); // disk
    Le16(s, 0); // internal attributes
    // The upper 16 bits carry the Unix mode: a regular file with permissions 0644.
    Le32(s, 0100644u << 16);
    Le32(s, Clamp32(offset));
    s += name;
    if (zip64) {
        Le16(s, 0x0001);
        Le16(s, static_cast<std::uint16_t>(extra.size()));
        s += extra;
    }
    ++entries_;
    // Spilling in chunks bounds the memory used by the directory when a central file is given.
    if (central_.size() >= kChunk)
        FlushCentral();
}

void ZipWriter::AddRaw(const std::string& name, const RawEntry& raw, const Reader& read)
{
    CheckOpen();
    Header h;
    h.method = raw.method;
    h.crc = raw.crc;
    h.compressedSize = raw.compressedSize;
    h.size = raw.size;
    h.dosTime = raw.dosTime;
    h.dosDate = raw.dosDate;
    // Both sizes come from the caller, so the header is final at once and the data can stream
    // without being held, even sequentially.
    h.zip64 = raw.size >= kMax32 || raw.compressedSize >= kMax32;
    std::uint64_t at = WriteLocalHeader(name, h);
    std::uint64_t left = raw.compressedSize;
    std::vector<unsigned char>& chunk = in_;
    chunk.resize(kChunk);
    while (left > 0) {
        std::size_t want = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        std::size_t got = read(chunk.data(), want);
        if (got == 0)
            ThrowShort("/" + name, "the part's data ends before its declared size");
        if (got > want)
            got = want;
        Put(chunk.data(), got);
        left -= got;
    }
    NoteCentral(name, h, at);
    EndEntry();
}

void ZipWriter::EndEntry()
{
    // The next stage reads each part as soon as it is whole.
    if (sequential_)
        Flush();
}

// Handles input and output in pieces of at most kChunk, so memory use does not depend on size. The
// CRC covers the uncompressed input in both modes.
std::uint32_t ZipWriter::Compress(const std::string& name, std::uint64_t size, bool deflated, const Reader& read,
                                  const Writer& write, unsigned char* in, unsigned char* out)
{
    z_stream z{};
    // Negative window bits select raw deflate without the zlib header and trailer, as ZIP entries
    // require.
    if (deflated && deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, "/" + name, "cannot start compressing the part");
    struct End {
        z_stream* z;
        bool on;
        ~End()
        {
            if (on)
                deflateEnd(z);
        }
    } end{&z, deflated};

    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t left = size;
    for (;;) {
        std::size_t got = 0;
        if (left > 0) {
            std::size_t want = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
            got = read(in, want);
            if (got == 0)
                ThrowShort("/" + name, "the spooled part is shorter than its size");
            if (got > want)
                got = want;
            left -= got;
            crc = static_cast<std::uint32_t>(crc32(crc, in, static_cast<uInt>(got)));
        }
        if (!deflated) {
            // An empty part arrives here once with got == 0, writes nothing and leaves the loop.
            write(in, got);
            if (left == 0)
                break;
            continue;
        }
        z.next_in = in;
        z.avail_in = static_cast<uInt>(got);
        // Z_FINISH goes with the last input chunk, so a deflated part ends its stream in that same
        // pass.
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        // A full output chunk may mean more is pending, so deflate runs again until it leaves
        // room. If the output happened to fit exactly, the extra call returns Z_BUF_ERROR or
        // Z_STREAM_END and adds nothing, which is why only Z_STREAM_ERROR throws.
        do {
            z.next_out = out;
            z.avail_out = static_cast<uInt>(kChunk);
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR)
                throw PipelineError(E_UNEXPECTED, FailureKind::Io, "/" + name, "cannot compress the part");
            write(out, kChunk - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END)
            break;
    }
    return crc;
}

ZipWriter::Header ZipWriter::HeaderFor(std::uint64_t size, bool compress) const
{
    Header h;
    // Empty parts are stored even when compression is asked for; AddDeflated depends on this to
    // refuse them.
    h.method = compress && size > 0 ? 8 : 0;
    h.size = size;
    h.dosTime = nowTime_;
    h.dosDate = nowDate_;
    // Decided before the data: deflate never grows data past its bound.
    h.zip64 = size >= kMax32 || (h.method == 8 && compressBound(static_cast<uLong>(size)) >= kMax32);
    return h;
}

void ZipWriter::Add(const std::string& name, std::uint64_t size, bool compress, const Reader& read)
{
    CheckOpen();
    // Compressing first gives the final sizes before the header is written, so these entries need
    // neither patching nor holding.
    if (compress && size > 0 && size <= kMaxWholeEntry) {
        AddDeflated(name, DeflateBytes(name, ReadWhole(name, size, read).get(), static_cast<std::size_t>(size)));
        return;
    }
    Header h = HeaderFor(size, compress);
    // Set before the header is put, because the header too must remain in the buffer to be
    // patched.
    holding_ = sequential_;
    std::uint64_t at = WriteLocalHeader(name, h);
    // Measured after the header, so the difference below counts only the entry's data.
    std::uint64_t start = Offset();
    in_.resize(kChunk);
    out_.resize(kChunk);
    h.crc = Compress(
        name, size, h.method == 8, read, [&](const void* data, std::size_t n) { Put(data, n); }, in_.data(),
        out_.data());
    h.compressedSize = Offset() - start;
    PatchLocalHeader(at, name.size(), h);
    NoteCentral(name, h, at);
    EndEntry();
}

ZipWriter::Deflated ZipWriter::DeflateBytes(const std::string& name, const void* data, std::size_t size)
{
    libdeflate_compressor* c = ThreadCompressor();
    Deflated d;
    d.size = size;
    d.crc = libdeflate_crc32(0, data, size);
    // Room for the worst case, so the compressor cannot run out of output space; the string is cut
    // to the real length afterwards.
    d.bytes.resize(libdeflate_deflate_compress_bound(c, size));
    const std::size_t n = libdeflate_deflate_compress(c, data, size, d.bytes.data(), d.bytes.size());
    if (n == 0)
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, "/" + name, "cannot compress the part");
    d.bytes.resize(n);
    return d;
}

ZipWriter::Deflated ZipWriter::Deflate(const std::string& name, std::uint64_t size, const Reader& read)
{
    if (size > 0 && size <= kMaxWholeEntry)
        return DeflateBytes(name, ReadWhole(name, size, read).get(), static_cast<std::size_t>(size));
    // Larger parts are streamed, as in Add, but collected in d.bytes. The chunk buffers are local
    // since in_ and out_ belong to a writer and this may run on another thread.
    Deflated d;
    d.size = size;
    // Not zeroed: only what read and deflate write is used.
    std::unique_ptr<unsigned char[]> in(new unsigned char[kChunk]), out(new unsigned char[kChunk]);
    d.crc = Compress(
        name, size, size > 0, read,
        [&](const void* data, std::size_t n) { d.bytes.append(static_cast<const char*>(data), n); }, in.get(),
        out.get());
    return d;
}

void ZipWriter::AddDeflated(const std::string& name, const Deflated& d)
{
    CheckOpen();
    // The entry Add would have written for the same bytes.
    Header h = HeaderFor(d.size, true);
    if (h.method != 8)
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, "/" + name, "an empty part cannot be taken deflated");
    // Sizes known ahead: the header is written final, with nothing to patch.
    h.crc = d.crc;
    h.compressedSize = d.bytes.size();
    std::uint64_t at = WriteLocalHeader(name, h);
    Put(d.bytes.data(), d.bytes.size());
    NoteCentral(name, h, at);
    EndEntry();
}

void ZipWriter::AddBytes(const std::string& name, const void* data, std::size_t size, bool compress)
{
    auto* p = static_cast<const unsigned char*>(data);
    // The read position lives in this frame and the lambda refers to it, which works because Add
    // finishes reading before it returns.
    std::size_t at = 0;
    Add(name, size, compress, [&](void* buffer, std::size_t cb) {
        std::size_t n = std::min(cb, size - at);
        std::memcpy(buffer, p + at, n);
        at += n;
        return n;
    });
}

void ZipWriter::Finish()
{
    CheckOpen();
    // Set before any output, so a Finish that fails partway cannot be repeated or followed by more
    // entries.
    finished_ = true;
    // With no current entry, WriteAt's errors name the archive directory instead.
    current_.clear();
    std::uint64_t cdOffset = Offset();
    // Moves the last records behind those already spilled, so the file holds the whole directory
    // in order. When there is no central file, cdSize comes from central_ alone and the loop below
    // does not run.
    FlushCentral();
    std::uint64_t cdSize = centralSize_ + central_.size();
    std::vector<unsigned char>& chunk = in_;
    chunk.resize(kChunk);
    for (std::uint64_t at = 0; at < centralSize_;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, centralSize_ - at));
        ssize_t n = ::pread(centralFd_, chunk.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes before centralSize_ is reached means the file was cut short; continuing would
        // loop forever.
        if (n <= 0)
            throw PipelineError(STG_E_READFAULT, FailureKind::Io, what_,
                                std::string("cannot read back the archive directory: ") +
                                    (n < 0 ? std::strerror(errno) : "the file is shorter"));
        Put(chunk.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    Put(central_.data(), central_.size());
    std::string().swap(central_);
    std::string s;
    bool zip64 = entries_ >= kMax16 || cdOffset >= kMax32 || cdSize >= kMax32;
    if (zip64) {
        // Taken before s is put, so it is the position of the ZIP64 end record, which the locator
        // after it points back to.
        std::uint64_t recordAt = Offset();
        Le32(s, 0x06064b50);
        // The record's length without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        Le64(s, 44);
        Le16(s, kMadeByUnix | kVersionZip64);
        Le16(s, kVersionZip64);
        Le32(s, 0);
        Le32(s, 0);
        Le64(s, entries_);
        Le64(s, entries_);
        Le64(s, cdSize);
        Le64(s, cdOffset);
        Le32(s, 0x07064b50);
        Le32(s, 0);
        Le64(s, recordAt);
        Le32(s, 1);
    }
    // Saturates like Clamp32: 70000 entries are written as 65535 here, with the true count in the
    // ZIP64 record.
    std::uint16_t count = entries_ >= kMax16 ? kMax16 : static_cast<std::uint16_t>(entries_);
    Le32(s, 0x06054b50);
    Le16(s, 0);
    Le16(s, 0);
    Le16(s, count);
    Le16(s, count);
    Le32(s, Clamp32(cdSize));
    Le32(s, Clamp32(cdOffset));
    Le16(s, 0);
    Put(s.data(), s.size());
    Flush();
}

} // namespace pipeline
