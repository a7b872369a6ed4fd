// Reading an XPS package (OPC over ZIP): the part table with names checked
// and pieces joined, content types, relationships, the start part and the
// size bounds against ZIP bombs. Part content is read as a stream, never
// held whole, except the package XML parsed by PackageXml.
#pragma once

#include "pipeline/Job.h"
#include "pipeline/PackageXml.h"
#include "pipeline/ZipArchive.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline {

// Relationship types (XPS 1.0 and OpenXPS spellings are both read).
inline constexpr std::string_view kRelStartPart = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
inline constexpr std::string_view kRelStartPartOxps = "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation";
inline constexpr std::string_view kRelPrintTicket = "http://schemas.microsoft.com/xps/2005/06/printticket";
inline constexpr std::string_view kRelPrintTicketOxps = "http://schemas.openxps.org/oxps/v1.0/printticket";
inline constexpr std::string_view kRelRequiredResource = "http://schemas.microsoft.com/xps/2005/06/required-resource";
inline constexpr std::string_view kRelRequiredResourceOxps = "http://schemas.openxps.org/oxps/v1.0/required-resource";
inline constexpr std::string_view kRelThumbnail =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";

inline constexpr std::string_view kNsRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kNsContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";

inline constexpr std::string_view kCtRelationships = "application/vnd.openxmlformats-package.relationships+xml";
inline constexpr std::string_view kCtObfuscatedFont = "application/vnd.ms-package.obfuscated-opentype";
inline constexpr std::string_view kCtFont = "application/vnd.ms-opentype";
inline constexpr std::string_view kCtResourceDictionary = "application/vnd.ms-package.xps-resourcedictionary+xml";
inline constexpr std::string_view kCtPrintTicket = "application/vnd.ms-printing.printticket+xml";

bool IsRelType(std::string_view type, std::string_view xps, std::string_view oxps);

struct Relationship {
    std::string id;
    std::string type;
    std::string target; // resolved absolute part name; the raw target when external
    bool external = false;
};

// One logical part: one ZIP entry, or its interleaved pieces in order.
// Entry indices (into ZipArchive::Entries) in piece order. Almost every part is one entry, kept inline;
// only interleaved parts take a vector.
class EntryList {
public:
    void push_back(std::uint64_t index)
    {
        if (count_ == 0) {
            first_ = index;
        } else {
            if (!more_)
                more_ = std::make_unique<std::vector<std::uint64_t>>();
            more_->push_back(index);
        }
        ++count_;
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::uint64_t operator[](std::size_t i) const { return i == 0 ? first_ : (*more_)[i - 1]; }

    class Iterator {
    public:
        Iterator(const EntryList* list, std::size_t i) : list_(list), i_(i) {}
        std::uint64_t operator*() const { return (*list_)[i_]; }
        Iterator& operator++()
        {
            ++i_;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }

    private:
        const EntryList* list_;
        std::size_t i_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }

private:
    std::uint64_t first_ = 0;
    std::size_t count_ = 0;
    std::unique_ptr<std::vector<std::uint64_t>> more_;
};

struct PackagePart {
    std::string name;       // as stored (original case), absolute
    EntryList entries;      // entry indices in piece order
    std::uint64_t size = 0; // expanded bytes, all pieces
    std::uint64_t compressedSize = 0;
    bool pieces = false;
};

class PartReader;

class PackageReader {
public:
    // Opens a package file. Raises PipelineError (BadInput) for anything
    // that is not a well-formed package down to the start part.
    static std::unique_ptr<PackageReader> Open(const std::string& path, const PackageLimits& limits);
    // The same over bytes in memory (for the fuzz target); data must outlive the reader.
    static std::unique_ptr<PackageReader> OpenBuffer(const void* data, std::size_t size, const PackageLimits& limits);
    ~PackageReader();

    const PackageLimits& Limits() const { return limits_; }
    // By any equivalent name; null when absent.
    const PackagePart* Find(std::string_view name) const;
    // By a name already made a key with PartNameKey.
    const PackagePart* FindKey(std::string_view key) const;
    const std::vector<PackagePart>& Parts() const { return parts_; }
    // The content type of a part: its Override, else the Default of its extension, else empty.
    std::string ContentTypeOf(std::string_view name) const;
    const std::map<std::string, std::string>& DefaultContentTypes() const { return defaults_; }

    // The relationships of source ("/" for the package); empty without a
    // relationships part. Internal targets are checked to exist.
    std::vector<Relationship> ReadRelationships(std::string_view source) const;
    // The whole content of a package XML part, bounded by maxXmlPartSize.
    std::string ReadXmlPart(const PackagePart& part) const;
    XmlElement ParseXmlPart(const PackagePart& part) const;
    // ParsePackageXmlChildren over the part as it is read, bounded the same.
    XmlElement ParseXmlPartChildren(const PackagePart& part,
                                    const std::function<void(const XmlElement&, const XmlElement&)>& onChild) const;

    const std::string& StartPart() const { return startPart_; }
    const std::vector<Relationship>& PackageRelationships() const { return packageRels_; }

    // A sequential reader over the part's expanded bytes.
    std::unique_ptr<PartReader> OpenPart(const PackagePart& part) const;

    const ZipArchive& Zip() const { return *archive_; }

private:
    PackageReader() = default;
    static std::unique_ptr<PackageReader> OpenBytes(std::unique_ptr<ArchiveBytes> bytes, const PackageLimits& limits);
    void Load();

    std::unique_ptr<ZipArchive> archive_;
    PackageLimits limits_;
    std::vector<PackagePart> parts_;
    // PartNameKey -> index into parts_, without a string a part (a job has
    // two parts a page): each slot holds the key's hash and the index + 1
    // (0: empty), and a hit is confirmed against the part's own name.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots_;
    static std::uint32_t KeyHash(std::string_view key);
    // The slot holding key, or the empty slot where it would go.
    std::size_t SlotOf(std::string_view key, std::uint32_t hash) const;
    std::map<std::string, std::string> defaults_;  // lower-case extension -> type
    std::map<std::string, std::string> overrides_; // PartNameKey -> type
    std::string startPart_;
    std::vector<Relationship> packageRels_;

    struct RelsCacheEntry {
        std::string dir;   // directory of the source, with its last '/'
        std::string bytes; // the relationships part as read
        std::vector<Relationship> rels;
        // The ZIP entry it was read from, when the part is one entry: the
        // same stored bytes with the same method, sizes and CRC expand to
        // the same bytes, already checked, so a match is not read again.
        bool hasStored = false;
        std::string stored;
        std::uint16_t method = 0;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };
    static constexpr std::size_t kRelsCacheMaxBytes = 64 * 1024;
    mutable std::mutex relsCacheMutex_;
    mutable std::array<RelsCacheEntry, 4> relsCache_;
    mutable std::size_t relsCacheNext_ = 0;
};

// Reads a part's bytes across its pieces, each checked against its CRC and
// sizes; never yields more than the sizes the ZIP directory declares.
class PartReader {
public:
    PartReader(const PackageReader& package, const PackagePart& part);
    ~PartReader();
    // Up to cb bytes; 0 at the end. Raises PipelineError on damaged data.
    std::size_t Read(void* buffer, std::size_t cb);
    std::uint64_t Position() const { return position_; }
    std::uint64_t Size() const { return part_.size; }
    // Back to the start (reopens the entries).
    void Rewind();

private:
    void OpenEntry(std::size_t i);
    const PackageReader& package_;
    const PackagePart& part_;
    std::unique_ptr<ZipEntryReader> reader_;
    std::size_t entry_ = 0;
    std::uint64_t position_ = 0;
};

} // namespace pipeline
