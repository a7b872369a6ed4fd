/*
 * Turns the raw bytes of a ZIP archive into a checked list of entries, then expands single entries
 * on demand. ZipArchive::Open runs three passes in a fixed order: the central directory fills the
 * entries, the local headers locate their data, and the layout pass measures the room each one
 * has. After that the archive is only read, and what changes while reading (counters, running CRC,
 * zlib state) belongs to each ZipEntryReader. A reader first tries to inflate a small entry in one
 * call, and otherwise streams it through zlib or copies stored bytes. Faults in the package leave
 * as exceptions that name the entry or the package.
 */
#include "pipeline/ZipArchive.h"

#include "pipeline/FileDescriptor.h"
#include "pipeline/JobError.h"
#include "pipeline/Libdeflate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libdeflate.h>
#include <limits>
#include <new>
#include <unistd.h>
#include <zlib.h>

namespace pipeline {
namespace {

constexpr const char* kPackage = "package";
constexpr std::uint32_t kSigLocal = 0x04034b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigEnd64 = 0x06064b50;
constexpr std::uint32_t kSigLocator64 = 0x07064b50;
constexpr std::uint32_t kSigDescriptor = 0x08074b50;
constexpr std::size_t kLocalSize = 30;
// Sizes of the fixed part of each record. Names, extra fields and comments follow it and are
// measured by lengths inside the record.
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDescriptor = 1u << 3;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;
constexpr std::uint16_t kExtraZip64 = 0x0001;
// All ones in a 32-bit size or offset means that the real value is held in a ZIP64 field or
// record.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// Smallest directory window and largest piece of compressed input per refill, unless less data
// remains or one directory field is larger.
constexpr std::size_t kChunk = 64 * 1024;

// Joining single bytes works at any alignment and on any host byte order: the bytes 50 4b give
// 0x4b50.
std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p)
{
    // Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would
    // not fit in an int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32); }

std::string EntryWhat(const std::string& name) { return "/" + name; }

// Never returns, so callers use a pointer or a size right after the check that would have called
// it.
[[noreturn]] void Bad(const std::string& what, const std::string& why) { ThrowBadInput(kHrBadPackage, what, why); }

// Reads with pread, which takes its own offset and leaves the descriptor's position alone, so
// concurrent const reads share nothing that changes.
class FileBytes final : public ArchiveBytes {
public:
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const override
    {
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        // One pread may deliver less than asked, so the loop goes on until n bytes are in or the
        // file ends.
        while (done < n && offset + done < size_) {
            ssize_t k = ::pread(fd_.Get(), out + done, n - done, static_cast<off_t>(offset + done));
            // A signal interrupted the call before it read anything, so the same position is tried
            // again.
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0)
                throw PipelineError(STG_E_READFAULT, FailureKind::Io, kPackage,
                                    std::string("cannot read the package: ") + std::strerror(errno));
            // The file is shorter than size_ says. Without this stop the loop would never end; the
            // caller sees a short count instead.
            if (k == 0)
                break;
            done += static_cast<std::size_t>(k);
        }
        return done;
    }

private:
    FileDescriptor fd_;
    std::uint64_t size_;
};

class MemoryBytes final : public ArchiveBytes {
public:
    MemoryBytes(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const override
    {
        // This test also keeps size_ - offset from wrapping below. With 100 bytes held, a read of
        // 20 at offset 90 copies 10.
        if (offset >= size_ || n == 0)
            return 0;
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
        // A read of nothing may come with no buffer at all (an empty name's data()).
        if (k)
            std::memcpy(buffer, data_ + offset, k);
        return k;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
};

// Exactly n bytes at offset, or false.
bool ReadExactly(const ArchiveBytes& bytes, std::uint64_t offset, void* buffer, std::size_t n)
{
    // The room is found by subtraction, after offset is known to be within the size, because
    // offset + n could wrap for an offset taken from a damaged header.
    return offset <= bytes.Size() && bytes.Size() - offset >= n && bytes.ReadAt(offset, buffer, n) == n;
}

// The central directory read front to back through a window.
class DirectoryCursor {
public:
    DirectoryCursor(const ArchiveBytes& bytes, std::uint64_t offset, std::uint64_t size)
        : bytes_(bytes), at_(offset), end_(offset + size)
    {
    }
    std::uint64_t Offset() const { return at_; }
    // The next n bytes, valid until the next call; null past the directory.
    const unsigned char* Take(std::size_t n)
    {
        // A field of length zero must give a pointer that is not null, as callers take null for a
        // damaged record.
        static const unsigned char kNone = 0;
        if (n == 0)
            return &kNone;
        if (end_ - at_ < n)
            return nullptr;
        // A piece that crosses the window's edge is read again from its own start. With a window
        // of 65,536 bytes at 0 and at_ at 65,500, taking 46 would reach 65,546, so the window
        // moves to 65,500.
        if (at_ < windowAt_ || at_ + n > windowAt_ + window_.size()) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at_, std::max(n, kChunk)));
            window_.resize(want);
            // A short read gives null as well, so callers treat it like a record that runs past
            // the directory.
            if (bytes_.ReadAt(at_, window_.data(), want) != want)
                return nullptr;
            windowAt_ = at_;
        }
        const unsigned char* p = window_.data() + (at_ - windowAt_);
        at_ += n;
        return p;
    }

private:
    const ArchiveBytes& bytes_;
    std::uint64_t at_, end_;
    std::vector<unsigned char> window_;
    std::uint64_t windowAt_ = 0;
};

// The ZIP64 extended information among extra fields: the fields whose
// 32-bit value is all ones, in the order size, compressed size, offset.
// False when such a field is missing.
bool ApplyZip64(const unsigned char* extra, std::size_t length, std::uint64_t* size, std::uint64_t* compressed,
                std::uint64_t* offset)
{
    // Decided before anything is written, since filling in a field replaces the all-ones value
    // that marks it. A null pointer stands for a field the caller does not look for.
    const bool need[3] = {size && *size == kMax32, compressed && *compressed == kMax32, offset && *offset == kMax32};
    if (!need[0] && !need[1] && !need[2])
        return true;
    // Walks the extra fields, each an id and a length of 2 bytes followed by its data. A length
    // that runs past the end stops the walk, and the wanted values count as missing.
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = Le16(extra + at);
        const std::size_t n = Le16(extra + at + 2);
        if (at + 4 + n > length)
            break;
        if (id == kExtraZip64) {
            std::size_t k = 0;
            std::uint64_t* fields[3] = {size, compressed, offset};
            for (int i = 0; i < 3; ++i) {
                // Fields that are not all ones take no room in the record. If only size and offset
                // are wanted, size is at byte 0 and offset at byte 8, not 16.
                if (!need[i])
                    continue;
                if (k + 8 > n)
                    return false;
                *fields[i] = Le64(extra + at + 4 + k);
                k += 8;
            }
            return true;
        }
        at += 4 + n;
    }
    return false;
}

// Names the header a size is quoted from: an entry with a data descriptor has its sizes from the
// central directory alone.
std::string Says(const ZipEntry& e) { return e.descriptor ? "central directory says " : "local header says "; }

std::string SizeMismatch(const ZipEntry& e)
{
    return Says(e) + GroupedNumber(e.compressedSize) + " bytes, " + GroupedNumber(e.present) + " present";
}

} // namespace

std::string GroupedNumber(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: in 51200 that is before the
        // third digit, giving 51,200.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::unique_ptr<ArchiveBytes> ArchiveBytes::OverFile(int fd, std::uint64_t size)
{
    return std::make_unique<FileBytes>(fd, size);
}

std::unique_ptr<ArchiveBytes> ArchiveBytes::OverMemory(const void* data, std::size_t size)
{
    return std::make_unique<MemoryBytes>(data, size);
}

std::unique_ptr<ZipArchive> ZipArchive::Open(std::unique_ptr<ArchiveBytes> bytes, std::uint64_t maxEntries)
{
    // The constructor is private, out of reach of std::make_unique, hence the plain new.
    std::unique_ptr<ZipArchive> archive(new ZipArchive());
    archive->bytes_ = std::move(bytes);
    // The order matters: the local headers are checked against the entries and directory offset
    // found here, and CheckLayout needs the data offsets and descriptor flags they supply. A throw
    // from any step discards the half-built archive.
    archive->ReadDirectory(maxEntries);
    archive->ReadLocalHeaders();
    archive->CheckLayout();
    return archive;
}

void ZipArchive::ReadDirectory(std::uint64_t maxEntries)
{
    const std::uint64_t fileSize = bytes_->Size();
    unsigned char head[4] = {};
    // Only chooses the wording of the message. An archive that does not begin with a local header
    // can still be opened.
    const bool looksLikeZip = ReadExactly(*bytes_, 0, head, 4) && Le32(head) == kSigLocal;
    auto noDirectory = [&]() {
        Bad(kPackage, looksLikeZip ? "truncated or damaged ZIP archive (no central directory)" : "not a ZIP archive");
    };

    // The end record is within the last 64 KiB + 22 bytes (its comment is
    // at most 65,535 bytes); the last signature whose comment fits wins.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndSize + 0xFFFF);
    // Fewer than 22 bytes cannot hold an end record, and the start of the search below would wrap.
    if (tailSize < kEndSize)
        noDirectory();
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (!ReadExactly(*bytes_, fileSize - tailSize, tail.data(), tail.size()))
        noDirectory();
    std::size_t found = std::string::npos;
    // Searches backwards from the last place where 22 bytes fit. The test comes before the
    // decrement, so position 0 is tried too: a tail of exactly 22 bytes starts at 1 and tests only
    // 0.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        if (Le32(&tail[at]) == kSigEnd && at + kEndSize + Le16(&tail[at + 20]) <= tail.size()) {
            found = at;
            break;
        }
    }
    if (found == std::string::npos)
        noDirectory();
    const unsigned char* end = &tail[found];
    const std::uint64_t endOffset = fileSize - tailSize + found;
    std::uint64_t count = Le16(end + 10);
    std::uint64_t directorySize = Le32(end + 12);
    std::uint64_t directoryOffset = Le32(end + 16);
    // All ones: the value is in the ZIP64 record.
    const auto split = [](std::uint16_t disk) { return disk != 0 && disk != 0xFFFF; };
    // The disk numbers may be 0 or all ones, and the entry count for this disk must equal the
    // total.
    if (split(Le16(end + 4)) || split(Le16(end + 6)) || Le16(end + 8) != Le16(end + 10))
        Bad(kPackage, "split ZIP archives are not supported");
    std::uint64_t directoryEnd = endOffset; // where the directory must end
    unsigned char locator[kLocatorSize];
    // A ZIP64 locator sits directly before the end record. When there is one, its record replaces
    // count, size and offset together, and the directory has to end where that record starts.
    if (endOffset >= kLocatorSize && ReadExactly(*bytes_, endOffset - kLocatorSize, locator, kLocatorSize) &&
        Le32(locator) == kSigLocator64) {
        const std::uint64_t at = Le64(locator + 8);
        unsigned char rec[kEnd64Size];
        // The record has to start no later than the locator that points to it.
        if (at > endOffset - kLocatorSize || !ReadExactly(*bytes_, at, rec, kEnd64Size) || Le32(rec) != kSigEnd64)
            Bad(kPackage, "damaged ZIP64 end of central directory record");
        if (Le32(locator + 4) != 0 || Le32(locator + 16) > 1 || Le32(rec + 16) != 0 || Le32(rec + 20) != 0)
            Bad(kPackage, "split ZIP archives are not supported");
        count = Le64(rec + 32);
        directorySize = Le64(rec + 40);
        directoryOffset = Le64(rec + 48);
        directoryEnd = at;
    } else if (count == 0xFFFF || directorySize == kMax32 || directoryOffset == kMax32) {
        Bad(kPackage, "damaged ZIP archive (ZIP64 end of central directory record missing)");
    }
    // The offset is tested first so that the subtraction cannot wrap. With the end at 1,000 and
    // the offset at 900, a size of 150 fails because only 100 bytes are left.
    if (directoryOffset > directoryEnd || directorySize > directoryEnd - directoryOffset)
        Bad(kPackage, "the central directory (offset " + GroupedNumber(directoryOffset) + ", " +
                          GroupedNumber(directorySize) + " bytes) runs past the end of the file (" +
                          GroupedNumber(directoryEnd) + " bytes before the end records)");
    // Both count checks come before the reserve, since the count is read from the archive and may
    // be any 64-bit number. A record takes at least 46 bytes, so a directory of 460 bytes can hold
    // no more than 10.
    if (count > maxEntries)
        ThrowBadInput(kHrTooLarge, kPackage, "too many ZIP entries (" + std::to_string(count) + ")");
    if (count > directorySize / kCentralSize)
        Bad(kPackage,
            "the central directory holds fewer than the " + GroupedNumber(count) + " entries its end record counts");
    directoryOffset_ = directoryOffset;

    entries_.reserve(static_cast<std::size_t>(count));
    DirectoryCursor cursor(*bytes_, directoryOffset, directorySize);
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* r = cursor.Take(kCentralSize);
        if (!r || Le32(r) != kSigCentral)
            Bad(kPackage, "central directory record " + std::to_string(i + 1) + " is damaged");
        ZipEntry e;
        const std::uint16_t flags = Le16(r + 8);
        e.method = Le16(r + 10);
        e.dosTime = Le16(r + 12);
        e.dosDate = Le16(r + 14);
        e.crc = Le32(r + 16);
        e.compressedSize = Le32(r + 20);
        e.size = Le32(r + 24);
        // The fixed fields are all copied out before the name is taken, because the next Take may
        // refill the window and leave r dangling. For the same reason the name is copied before
        // the extra fields are taken, and those are used before the comment.
        const std::size_t nameLength = Le16(r + 28), extraLength = Le16(r + 30), commentLength = Le16(r + 32);
        const std::uint16_t disk = Le16(r + 34);
        e.localOffset = Le32(r + 42);
        const unsigned char* name = cursor.Take(nameLength);
        if (!name)
            Bad(kPackage, "central directory record " + std::to_string(i + 1) + " is damaged");
        e.name.assign(reinterpret_cast<const char*>(name), nameLength);
        const unsigned char* extra = cursor.Take(extraLength);
        if (!extra)
            Bad(EntryWhat(e.name), "central directory record runs past the directory");
        if (!ApplyZip64(extra, extraLength, &e.size, &e.compressedSize, &e.localOffset))
            Bad(EntryWhat(e.name), "ZIP64 sizes or offset missing from the central directory");
        // The comment is taken only to move the cursor to the next record.
        if (!cursor.Take(commentLength))
            Bad(EntryWhat(e.name), "central directory record runs past the directory");
        if (disk != 0 && disk != 0xFFFF)
            Bad(kPackage, "split ZIP archives are not supported");
        // Tested here and again in the local header, since either copy of the flags may carry the
        // bit.
        if (flags & (kFlagEncrypted | kFlagStrongEncryption))
            ThrowBadInput(kHrBadData, EntryWhat(e.name), "encrypted ZIP entry");
        entries_.push_back(std::move(e));
    }
}

// Reads the fixed part of each local header, then its name and extra fields in one piece, compares
// them with the directory's entry, and sets descriptor and dataOffset.
void ZipArchive::ReadLocalHeaders()
{
    std::vector<unsigned char> rest;
    for (ZipEntry& e : entries_) {
        const std::string what = EntryWhat(e.name);
        unsigned char h[kLocalSize];
        // The header must lie wholly before the central directory. The first comparison keeps the
        // subtraction after it from wrapping.
        if (e.localOffset >= directoryOffset_ || directoryOffset_ - e.localOffset < kLocalSize ||
            !ReadExactly(*bytes_, e.localOffset, h, kLocalSize) || Le32(h) != kSigLocal)
            Bad(what, "no local header at offset " + GroupedNumber(e.localOffset));
        const std::uint16_t flags = Le16(h + 6);
        const std::uint16_t method = Le16(h + 8);
        std::uint64_t compressed = Le32(h + 18), size = Le32(h + 22);
        const std::size_t nameLength = Le16(h + 26), extraLength = Le16(h + 28);
        rest.resize(nameLength + extraLength);
        if (!ReadExactly(*bytes_, e.localOffset + kLocalSize, rest.data(), rest.size()))
            Bad(what, "local header runs past the end of the file");
        // Points into rest, which is overwritten for the next entry, so it must not be kept.
        const std::string_view localName(reinterpret_cast<const char*>(rest.data()), nameLength);
        if (localName != e.name)
            Bad(what, "the local header names the entry '" + std::string(localName) + "'");
        if (flags & (kFlagEncrypted | kFlagStrongEncryption))
            ThrowBadInput(kHrBadData, what, "encrypted ZIP entry");
        if (method != e.method)
            Bad(what, "local header says compression method " + std::to_string(method) + ", central directory " +
                          std::to_string(e.method));
        if (e.method != kStored && e.method != kDeflated)
            ThrowBadInput(kHrBadData, what, "unsupported compression method " + std::to_string(e.method));
        e.descriptor = (flags & kFlagDescriptor) != 0;
        // With a data descriptor the local sizes are not compared at all. The offset is passed as
        // null because a local header has none.
        if (!e.descriptor && ApplyZip64(rest.data() + nameLength, extraLength, &size, &compressed, nullptr)) {
            if (compressed != e.compressedSize)
                Bad(what, "local header says " + GroupedNumber(compressed) + " bytes, central directory " +
                              GroupedNumber(e.compressedSize));
            if (size != e.size)
                Bad(what, "local header says it expands to " + GroupedNumber(size) + " bytes, central directory " +
                              GroupedNumber(e.size));
        }
        // ReadStored depends on this: it copies bytes one for one, so consumed_ and produced_
        // advance together and reach the end together.
        if (e.method == kStored && e.compressedSize != e.size)
            Bad(what, "stored entry of " + GroupedNumber(e.compressedSize) + " bytes declared to expand to " +
                          GroupedNumber(e.size));
        // Uses the lengths from the local header, because its extra fields may differ in length
        // from those in the central directory.
        e.dataOffset = e.localOffset + kLocalSize + nameLength + extraLength;
    }
}

// Sorts indexes rather than the entries, so that Entries() keeps the central directory's order.
void ZipArchive::CheckLayout()
{
    // In file order, each entry's data (and data descriptor) must end
    // before the next local header; the last before the directory.
    std::vector<std::uint32_t> order(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return entries_[a].localOffset < entries_[b].localOffset; });
    for (std::size_t k = 0; k < order.size(); ++k) {
        ZipEntry& e = entries_[order[k]];
        const std::string what = EntryWhat(e.name);
        const ZipEntry* next = k + 1 < order.size() ? &entries_[order[k + 1]] : nullptr;
        const std::uint64_t boundary = next ? next->localOffset : directoryOffset_;
        // Sorting puts equal offsets next to each other, so comparing neighbours finds every
        // shared header.
        if (next && next->localOffset == e.localOffset)
            Bad(what, "shares its local header and data with /" + next->name);
        // Must come before the subtraction below, which would wrap for data that starts past the
        // boundary.
        if (e.dataOffset > boundary)
            Bad(what, "local header runs into " + (next ? "/" + next->name : std::string("the central directory")));
        std::uint64_t space = boundary - e.dataOffset;
        if (e.descriptor) {
            // crc, compressed and expanded size, 4 bytes each or 8 for the
            // sizes of a ZIP64 entry, after an optional signature.
            const bool wide = e.compressedSize >= kMax32 || e.size >= kMax32;
            std::uint64_t length = wide ? 20 : 12;
            unsigned char sig[4];
            // The signature is counted only if there is room for it and the four bytes after the
            // data match. With 100 compressed bytes and 116 bytes of space, a match makes the
            // descriptor 16 long and leaves exactly 100.
            if (e.compressedSize <= space && space - e.compressedSize >= length + 4 &&
                ReadExactly(*bytes_, e.dataOffset + e.compressedSize, sig, 4) && Le32(sig) == kSigDescriptor)
                length += 4;
            // Stops at zero when not even the descriptor fits, so the size check below reports the
            // shortage.
            space = space >= length ? space - length : 0;
        }
        // More room than compressedSize is accepted here. The difference is kept, and
        // ThrowDataFault reports it if the data later proves damaged.
        e.present = space;
        if (e.compressedSize > e.present)
            Bad(what, SizeMismatch(e));
    }
}

void ZipArchive::ThrowDataFault(const ZipEntry& entry, const std::string& what)
{
    Bad(EntryWhat(entry.name), entry.present != entry.compressedSize ? SizeMismatch(entry) : what);
}

struct ZipEntryReader::Inflater {
    z_stream z{};
    bool ended = false; // the deflate stream reached its end
    std::vector<unsigned char> in;
    Inflater()
    {
        // Negative window bits select raw deflate, without the zlib header and trailer, which is
        // how ZIP holds the data.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Returns false for anything it does not accept and leaves consumed_, produced_, crc_ and the
// inflater untouched, so the streaming path can start at the first byte.
bool ZipEntryReader::InflateWhole()
{
    wholeTried_ = true;
    // Both sizes are limited because both buffers are allocated in full from the declared numbers.
    if (entry_.compressedSize > kWholeEntry || entry_.size > kWholeEntry)
        return false;
    const std::size_t inSize = static_cast<std::size_t>(entry_.compressedSize);
    // For 10 declared bytes the buffer has 11: a stream of 11 is seen as got != size, and a longer
    // one fails for lack of space.
    const std::size_t outSize = static_cast<std::size_t>(entry_.size) + 1; // one more shows a longer stream
    std::unique_ptr<unsigned char[]> in(new unsigned char[inSize]);
    if (archive_.Bytes().ReadAt(entry_.dataOffset, in.get(), inSize) != inSize)
        return false;
    std::unique_ptr<unsigned char[]> out(new unsigned char[outSize]);
    std::size_t got = 0;
    if (libdeflate_deflate_decompress(ThreadDecompressor(), in.get(), inSize, out.get(), outSize, &got) !=
            LIBDEFLATE_SUCCESS ||
        got != entry_.size || libdeflate_crc32(0, out.get(), got) != entry_.crc)
        return false;
    whole_ = std::move(out);
    return true;
}

ZipEntryReader::ZipEntryReader(const ZipArchive& archive, const ZipEntry& entry)
    : archive_(archive), entry_(entry), crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0)))
{
    // A deflated entry with no compressed bytes gets no inflater. Read raises a fault for it if it
    // declares any expanded bytes.
    if (entry_.method == ZipArchive::kDeflated && entry_.compressedSize > 0)
        inflater_ = std::make_unique<Inflater>();
}

ZipEntryReader::~ZipEntryReader() = default;

std::size_t ZipEntryReader::Read(void* buffer, std::size_t cb)
{
    // An empty entry gets here on its first call, and its CRC is checked then. Other entries were
    // checked by the call that delivered their last byte.
    if (produced_ == entry_.size) {
        if (!finished_)
            Finish();
        return 0;
    }
    // Never asks for more than the declared size, so surplus output from a deflate stream is left
    // for Finish to detect.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cb, entry_.size - produced_));
    if (want == 0)
        return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    // The result is not needed: whole_ is set on success, and otherwise this same call goes on to
    // stream from the start.
    if (inflater_ && !wholeTried_ && produced_ == 0)
        InflateWhole();
    if (whole_) {
        std::memcpy(out, whole_.get() + produced_, want);
        produced_ += want;
        if (produced_ == entry_.size) {
            // Finish is bypassed on purpose: crc_ was never updated on this path, so comparing it
            // would reject good data.
            finished_ = true; // checked whole
            whole_.reset();
        }
        return want;
    }
    if (!inflater_ && entry_.method == ZipArchive::kDeflated)
        ZipArchive::ThrowDataFault(entry_, "no compressed data for " + GroupedNumber(entry_.size) + " bytes");
    got = inflater_ ? ReadDeflated(out, want) : ReadStored(out, want);
    crc_ = static_cast<std::uint32_t>(crc32(crc_, out, static_cast<uInt>(got)));
    produced_ += got;
    if (produced_ == entry_.size)
        Finish();
    return got;
}

std::size_t ZipEntryReader::ReadStored(unsigned char* out, std::size_t want)
{
    std::size_t got = archive_.Bytes().ReadAt(entry_.dataOffset + consumed_, out, want);
    // A short count is fine, as Read just returns less. Only zero bytes means that the data is
    // gone.
    if (got == 0)
        ZipArchive::ThrowDataFault(entry_, "data ends after " + GroupedNumber(consumed_) + " bytes");
    consumed_ += got;
    return got;
}

// consumed_ counts bytes handed to zlib, not bytes it has used, so the buffer may be replaced only
// when avail_in is 0.
bool ZipEntryReader::Refill()
{
    z_stream& z = inflater_->z;
    if (z.avail_in > 0)
        return true;
    if (consumed_ == entry_.compressedSize)
        return false;
    std::vector<unsigned char>& in = inflater_->in;
    // Limited to the entry's compressed size, so the descriptor or header that follows is never
    // fed to the inflater.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, entry_.compressedSize - consumed_));
    in.resize(want);
    const std::size_t got = archive_.Bytes().ReadAt(entry_.dataOffset + consumed_, in.data(), want);
    if (got == 0)
        ZipArchive::ThrowDataFault(entry_, "compressed data ends after " + GroupedNumber(consumed_) + " bytes");
    consumed_ += got;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    return true;
}

// Either fills the whole request or throws, which is why it can return asked. The request is cut
// to what zlib's counter can hold, and the caller reads the rest with further calls.
std::size_t ZipEntryReader::ReadDeflated(unsigned char* out, std::size_t want)
{
    z_stream& z = inflater_->z;
    z.next_out = out;
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(want, std::numeric_limits<uInt>::max()));
    const uInt asked = z.avail_out;
    while (z.avail_out > 0) {
        // The stream ended before the declared size. produced_ is not yet updated for this call,
        // so its output is added: 40 bytes before and 20 now are reported as 60.
        if (inflater_->ended)
            ZipArchive::ThrowDataFault(entry_, "expands to " + GroupedNumber(produced_ + (asked - z.avail_out)) +
                                                   " bytes, " + GroupedNumber(entry_.size) + " declared");
        if (!Refill())
            ZipArchive::ThrowDataFault(entry_, "compressed data ends early");
        // Z_BUF_ERROR only means that no progress was possible with the present buffers, so the
        // loop goes on and refills. A stream that ends just as the output fills is no fault here,
        // since the loop stops first.
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            inflater_->ended = true;
        else if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        else if (rc != Z_OK && rc != Z_BUF_ERROR)
            ZipArchive::ThrowDataFault(entry_, std::string("damaged compressed data (") +
                                                   (z.msg ? z.msg : "inflate failed") + ")");
    }
    return asked;
}

// Runs once all declared bytes are out. Inflate can fill the last output byte before it has read
// the end of the stream, so the end still has to be looked for.
void ZipEntryReader::Finish()
{
    finished_ = true;
    if (inflater_ && !inflater_->ended) {
        // Every declared byte is out: the stream must end here.
        z_stream& z = inflater_->z;
        unsigned char extra;
        for (;;) {
            // One spare byte gives inflate room to go on. In a correct stream it stays unwritten
            // and the end marker follows.
            z.next_out = &extra;
            z.avail_out = 1;
            if (!Refill())
                ZipArchive::ThrowDataFault(entry_, "compressed data ends early");
            const int rc = inflate(&z, Z_NO_FLUSH);
            // Tested before Z_STREAM_END, because a single call can write a surplus byte and reach
            // the end as well.
            if (z.avail_out == 0)
                ZipArchive::ThrowDataFault(entry_, "expands to more than the " + GroupedNumber(entry_.size) +
                                                       " bytes declared");
            if (rc == Z_STREAM_END)
                break;
            if (rc == Z_MEM_ERROR)
                throw std::bad_alloc();
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                ZipArchive::ThrowDataFault(entry_, std::string("damaged compressed data (") +
                                                       (z.msg ? z.msg : "inflate failed") + ")");
        }
        inflater_->ended = true;
    }
    // Comes last, so a wrong length is reported as such and not as a CRC mismatch. For an empty
    // entry the running value is still zlib's initial one, 0.
    if (crc_ != entry_.crc)
        ZipArchive::ThrowDataFault(entry_, "data does not match its CRC");
}

} // namespace pipeline
