// The ZIP structure of an input package, read by hand: the end records, the
// central directory and every local header. The two headers of an entry are
// held to agree only where a disagreement changes which bytes are its data
// (name, method, sizes, where the data starts and ends); time stamps,
// versions, extra fields, attributes and the flags that move no data are
// the producer's business, as they are for every other reader. Entry data
// is checked against its CRC and sizes as it is read (ZipEntryReader).
//
// Nothing here keeps a file position: any number of readers may run at once,
// on any threads, over one archive.
//
// Read here rather than through libzip: its consistency check refuses
// packages whose two headers differ in ways that move no data, and says
// neither which entry nor what is wrong; without it, nothing holds the local
// headers to the central directory. Its archive handle is also not to be
// read from several threads at once, as the page workers and the raw-copy
// check read this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pipeline {

// The archive's bytes. ReadAt is safe from any thread.
class ArchiveBytes {
public:
    virtual ~ArchiveBytes() = default;
    virtual std::uint64_t Size() const = 0;
    // Up to n bytes at offset, fewer only at the end of the file. Raises
    // PipelineError (STG_E_READFAULT) when the system cannot read.
    virtual std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) const = 0;

    // Over a file descriptor, taken over (closed by the object).
    static std::unique_ptr<ArchiveBytes> OverFile(int fd, std::uint64_t size);
    // Over memory that must outlive the object.
    static std::unique_ptr<ArchiveBytes> OverMemory(const void* data, std::size_t size);
};

struct ZipEntry {
    std::string name;              // as the central directory stores it
    std::uint64_t localOffset = 0; // of the local header
    std::uint64_t dataOffset = 0;  // of the (compressed) data
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0; // expanded
    // Bytes between the start of the data and the next record, less a data
    // descriptor: what the archive holds for the data.
    std::uint64_t present = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0; // 0 stored, 8 deflated
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    bool descriptor = false; // the local header leaves the sizes to a data descriptor
};

class ZipArchive {
public:
    static constexpr std::uint16_t kStored = 0;
    static constexpr std::uint16_t kDeflated = 8;

    // Reads and checks the structure. Raises PipelineError (BadInput) naming
    // the entry and what is wrong with it, or "package" for the archive as a
    // whole; kHrTooLarge for more than maxEntries entries.
    static std::unique_ptr<ZipArchive> Open(std::unique_ptr<ArchiveBytes> bytes, std::uint64_t maxEntries);

    // In central directory order.
    const std::vector<ZipEntry>& Entries() const { return entries_; }
    const ArchiveBytes& Bytes() const { return *bytes_; }

    // Raises the fault of entry's data: the disagreement between what the
    // headers declare and what the archive holds when there is one (the
    // likelier cause), else what.
    [[noreturn]] static void ThrowDataFault(const ZipEntry& entry, const std::string& what);

private:
    ZipArchive() = default;
    void ReadDirectory(std::uint64_t maxEntries);
    void ReadLocalHeaders();
    void CheckLayout();

    std::unique_ptr<ArchiveBytes> bytes_;
    std::vector<ZipEntry> entries_;
    std::uint64_t directoryOffset_ = 0;
};

// Reads one entry's expanded bytes, checking them against the entry's CRC
// and sizes: the call that yields the last byte checks them first, so a
// reader that stops at the declared size still gets every fault. The
// archive and the entry are borrowed.
class ZipEntryReader {
public:
    ZipEntryReader(const ZipArchive& archive, const ZipEntry& entry);
    ~ZipEntryReader();
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;

    // Up to cb bytes; 0 only at the end. Raises PipelineError (BadInput)
    // naming the entry for damaged data.
    std::size_t Read(void* buffer, std::size_t cb);

    // Deflated entries up to this size (both sizes) are inflated whole at the
    // first read, in one call, and checked against their CRC there; what
    // that call does not take is read again as a stream, which names the
    // fault.
    static constexpr std::uint64_t kWholeEntry = 4u << 20;

private:
    bool InflateWhole();
    std::size_t ReadStored(unsigned char* out, std::size_t want);
    std::size_t ReadDeflated(unsigned char* out, std::size_t want);
    // Feeds the inflater; false when the compressed data is used up.
    bool Refill();
    void Finish();

    struct Inflater;
    const ZipArchive& archive_;
    const ZipEntry& entry_;
    std::unique_ptr<Inflater> inflater_;
    std::uint64_t consumed_ = 0; // compressed bytes taken from the archive
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool finished_ = false;
    bool wholeTried_ = false;
    std::unique_ptr<unsigned char[]> whole_; // the entry inflated whole, until read out
};

// "51,200": counts in messages.
std::string GroupedNumber(std::uint64_t n);

} // namespace pipeline
