// A ZIP archive written front to back as entries arrive: each entry's local
// header and data go to the file at once, and only a small record per entry
// stays in memory for the central directory written by Finish. ZIP64 records
// are used where counts, sizes or offsets need them.
//
// Written here rather than through libzip: libzip builds its archive at
// zip_close and keeps every source until then, so a job's memory grew with its
// pages, and untouched parts would be compressed again; this writer streams
// entries as they come and copies untouched parts as their compressed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pipeline {

// Compressed bytes of an entry copied as they are, with what describes them.
struct RawEntry {
    std::uint16_t method = 0; // 0 stored, 8 deflated (others are carried over)
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
};

class ZipWriter {
public:
    // Level of the entries this writer compresses: the output stays within
    // a few percent of what producers write at their usual level 6.
    static constexpr int kDeflateLevel = 6;
    // Entries up to this size are compressed whole, in one call (the faster
    // compressor); larger ones as a stream.
    static constexpr std::uint64_t kMaxWholeEntry = 16u << 20;

    // Writes into fd (borrowed; the archive starts at offset 0). what names
    // the archive in errors, which say what entry was being written. The
    // central directory collects in centralFd (a temporary file, borrowed;
    // centralWhat names where it lives) when given, else in memory.
    //
    // A sequential writer writes front to back without seeking (fd may be a
    // pipe): each entry goes out once it is complete, and an entry whose
    // sizes are known only at its end stays in memory until then. The bytes
    // are those a file writer writes.
    ZipWriter(int fd, std::string what, int centralFd = -1, std::string centralWhat = "temporary file",
              bool sequential = false);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A sequential writer to a pipe stops waiting for its reader once
    // cancelFd (borrowed) is readable; see WriteAll.
    void StopWaitingWhenReadable(int cancelFd) { cancelFd_ = cancelFd; }

    // Fills buffer with up to cb bytes; returns 0 only at the end.
    using Reader = std::function<std::size_t(void* buffer, std::size_t cb)>;

    // Copies compressed data: read must yield exactly raw.compressedSize bytes.
    void AddRaw(const std::string& name, const RawEntry& raw, const Reader& read);
    // Compresses (or stores) size bytes that read yields. Raises PipelineError
    // when read yields a different number of bytes.
    void Add(const std::string& name, std::uint64_t size, bool compress, const Reader& read);
    void AddBytes(const std::string& name, const void* data, std::size_t size, bool compress);

    // A part deflated ahead, perhaps on another thread: the bytes Add would
    // write for it, with their CRC.
    struct Deflated {
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::string bytes;
    };
    // Touches no writer, so any thread may call it. size must be above 0.
    static Deflated Deflate(const std::string& name, std::uint64_t size, const Reader& read);
    // The same for bytes in memory (size above 0, at most kMaxWholeEntry).
    static Deflated DeflateBytes(const std::string& name, const void* data, std::size_t size);
    // The same entry Add would have written for the bytes.
    void AddDeflated(const std::string& name, const Deflated& deflated);

    // The central directory and end records; nothing may be added after.
    void Finish();

    std::uint64_t EntryCount() const { return entries_; }
    std::uint64_t Offset() const { return flushed_ + buffer_.size(); }

private:
    struct Header {
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint16_t dosTime = 0;
        std::uint16_t dosDate = 0;
        bool zip64 = false; // local header carries a ZIP64 extra field
    };
    using Writer = std::function<void(const void* data, std::size_t size)>;
    // Deflates (or copies) size bytes from read to write; the CRC of the input.
    // in and out hold kChunk bytes each.
    static std::uint32_t Compress(const std::string& name, std::uint64_t size, bool deflated, const Reader& read,
                                  const Writer& write, unsigned char* in, unsigned char* out);
    Header HeaderFor(std::uint64_t size, bool compress) const;
    std::uint64_t WriteLocalHeader(const std::string& name, const Header& h);
    void PatchLocalHeader(std::uint64_t at, std::size_t nameSize, const Header& h);
    void NoteCentral(const std::string& name, const Header& h, std::uint64_t offset);
    void Put(const void* data, std::size_t size);
    void WriteAt(const void* data, std::size_t size, std::uint64_t offset);
    void Flush();
    void CheckOpen() const;
    // Hands a complete entry on when writing sequentially.
    void EndEntry();

    int fd_;
    std::string what_;
    std::string current_; // the entry being written, for errors
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> in_, out_; // chunks, kept for the next entry
    std::uint64_t flushed_ = 0;           // bytes already in the file
    void FlushCentral();

    int centralFd_ = -1;
    std::string centralWhat_;
    bool sequential_ = false;
    int cancelFd_ = -1;
    bool holding_ = false;          // an entry's local header still waits for its sizes
    std::string central_;           // central directory records not yet in centralFd_
    std::uint64_t centralSize_ = 0; // bytes in centralFd_
    std::uint64_t entries_ = 0;
    std::uint16_t nowTime_ = 0, nowDate_ = 0;
    bool finished_ = false;
};

} // namespace pipeline
