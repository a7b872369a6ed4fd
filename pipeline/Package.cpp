/*
 * Turns a ZIP archive into a table of logical package parts, then serves lookups, content types,
 * relationships and streamed content from it. Opening runs once through Load, which checks names
 * and sizes, joins interleaved pieces, reads the content types and finally finds the start part,
 * each step relying on the table built before it. After that the table stays fixed, so pointers to
 * parts hold for the reader's lifetime, and only the small relationships cache changes, under its
 * mutex. PartReader supplies the bytes of a part by walking its ZIP entries in order, and the XML
 * methods read through it.
 */
#include "pipeline/Package.h"

#include "pipeline/PartName.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pipeline {
namespace {

// Stands in for a part name in errors that concern the archive as a whole.
constexpr const char* kPackage = "package";

} // namespace

bool IsRelType(std::string_view type, std::string_view xps, std::string_view oxps)
{
    return type == xps || type == oxps;
}

std::unique_ptr<PackageReader> PackageReader::Open(const std::string& path, const PackageLimits& limits)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, as building the message could overwrite it.
        const int err = errno;
        if (err == ENOENT)
            ThrowBadInput(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kPackage, "no such file");
        ThrowBadInput(STG_E_READFAULT, kPackage, std::string("cannot read the file: ") + std::strerror(err));
    }
    struct stat st {};
    // The check is made on the open descriptor, not the path, so it covers the very file that will
    // be read. A directory can be opened read-only and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowBadInput(kHrBadPackage, kPackage, "not a regular file");
    }
    // From here the descriptor belongs to the byte source; only the failure path above closes it
    // in this function.
    return OpenBytes(ArchiveBytes::OverFile(fd, static_cast<std::uint64_t>(st.st_size)), limits);
}

std::unique_ptr<PackageReader> PackageReader::OpenBuffer(const void* data, std::size_t size,
                                                         const PackageLimits& limits)
{
    return OpenBytes(ArchiveBytes::OverMemory(data, size), limits);
}

std::unique_ptr<PackageReader> PackageReader::OpenBytes(std::unique_ptr<ArchiveBytes> bytes,
                                                        const PackageLimits& limits)
{
    // The constructor is private, so make_unique cannot be used. If Load raises, the pointer frees
    // the half-built reader.
    std::unique_ptr<PackageReader> r(new PackageReader());
    r->archive_ = ZipArchive::Open(std::move(bytes), limits.maxEntries);
    // The limits must be in place before Load, which tests every entry against them.
    r->limits_ = limits;
    r->Load();
    return r;
}

PackageReader::~PackageReader() = default;

// Plain entries become parts as they are met, while pieces are gathered and joined after the loop.
// Only then can [Content_Types].xml and the package relationships be looked up, since either may
// itself be stored in pieces.
void PackageReader::Load()
{
    const std::vector<ZipEntry>& entries = archive_->Entries();
    const std::size_t n = entries.size();

    struct Piece {
        std::uint32_t index;
        bool last;
        std::uint64_t zipIndex;
        std::uint64_t size, compSize;
    };
    // Joined parts are added in key order after all plain parts, so the order of parts_ is not
    // that of the archive.
    std::map<std::string, std::vector<Piece>> pieces; // key -> pieces
    std::map<std::string, std::string> pieceNames;    // key -> part name as first seen
    std::uint64_t total = 0;

    if (static_cast<std::uint64_t>(n) >= std::numeric_limits<std::uint32_t>::max() / 4)
        ThrowBadInput(kHrTooLarge, kPackage, "too many ZIP entries");
    parts_.reserve(n);
    // The slot count is a power of two, so a mask can replace the modulo, and at least twice the
    // entries, so a probe always meets an empty slot. 20 entries need 40 slots and get 64.
    std::size_t slots = 16;
    while (slots < 2 * n)
        slots *= 2;
    slots_.assign(slots, {0, 0});
    auto addPart = [&](PackagePart part) {
        const std::string key = PartNameKey(part.name);
        const std::uint32_t hash = KeyHash(key);
        // SlotOf returns either the slot of an equivalent name, which means a duplicate, or the
        // empty slot to fill.
        auto& slot = slots_[SlotOf(key, hash)];
        if (slot.second != 0) {
            const std::string& other = parts_[slot.second - 1].name;
            ThrowBadInput(kHrBadData, part.name,
                          other == part.name ? "duplicate part name"
                                             : "duplicate part name (the same as " + other + " but for letter case)");
        }
        // The slot is filled before the push, so size() + 1 is the one-based index of the part
        // about to be added; 0 stays free to mean empty.
        slot = {hash, static_cast<std::uint32_t>(parts_.size() + 1)};
        parts_.push_back(std::move(part));
    };
    auto checkSize = [&](const std::string& name, std::uint64_t size, std::uint64_t comp) {
        if (size > limits_.maxPartSize)
            ThrowBadInput(kHrTooLarge, name,
                          "part expands to " + std::to_string(size) + " bytes, more than the limit of " +
                              std::to_string(limits_.maxPartSize));
        // A compressed size of 0 counts as 1 to avoid dividing by zero. Parts smaller than
        // ratioCheckFrom skip the test.
        if (size >= limits_.ratioCheckFrom && size / std::max<std::uint64_t>(comp, 1) > limits_.maxRatio)
            ThrowBadInput(kHrTooLarge, name,
                          "compression ratio above " + std::to_string(limits_.maxRatio) + ":1 (ZIP bomb?)");
        // Comparing with what is left of the budget, instead of adding first, keeps a huge
        // declared size from wrapping the sum.
        if (size > limits_.maxTotalSize - std::min(total, limits_.maxTotalSize))
            ThrowBadInput(kHrTooLarge, kPackage,
                          "package expands to more than " + std::to_string(limits_.maxTotalSize) + " bytes");
        total += size;
    };

    for (std::size_t i = 0; i < n; ++i) {
        const ZipEntry& entry = entries[i];
        const std::string& item = entry.name;
        if (item.find('\0') != std::string::npos)
            ThrowBadInput(kHrBadData, kPackage, "ZIP entry name with a zero byte");
        // back() needs a non-empty string, so an empty item goes on to the name check as it is.
        bool directory = !item.empty() && item.back() == '/';
        std::string checked = directory ? item.substr(0, item.size() - 1) : item;
        std::string why;
        auto name = PartNameFromZipItem(checked, &why);
        if (!name)
            ThrowBadInput(kHrBadData, "/" + item, why);
        if (directory) {
            if (entry.size != 0)
                ThrowBadInput(kHrBadData, *name, "directory entry with content");
            // The name of a directory entry is checked, but it makes no part and adds nothing to
            // the total.
            continue;
        }
        const std::uint64_t size = entry.size;
        const std::uint64_t comp = entry.compressedSize;
        // Each piece is counted here on its own, so the joined part is later tested for its size
        // only and not added to the total again.
        checkSize(*name, size, comp);
        if (auto piece = ParsePieceName(*name)) {
            std::string key = PartNameKey(piece->part);
            // emplace keeps the spelling of the first piece met, even when later pieces differ in
            // letter case.
            pieceNames.emplace(key, piece->part);
            pieces[key].push_back({piece->index, piece->last, i, size, comp});
            continue;
        }
        PackagePart part;
        part.name = *name;
        part.entries.push_back(i);
        part.size = size;
        part.compressedSize = comp;
        addPart(std::move(part));
    }

    for (auto& [key, list] : pieces) {
        const std::string& name = pieceNames[key];
        // Sorting puts equal indices side by side, which lets the loop tell a repeat from a gap.
        // Indices 0, 1, 1 fail at k = 2 as piece 1 given twice; 0, 2 fail at k = 1 as piece 1
        // missing.
        std::sort(list.begin(), list.end(), [](const Piece& a, const Piece& b) { return a.index < b.index; });
        PackagePart part;
        part.name = name;
        part.pieces = true;
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k].index != k)
                ThrowBadInput(kHrBadData, name,
                              k < list.size() && k > 0 && list[k].index == list[k - 1].index
                                  ? "interleaved piece " + std::to_string(list[k].index) + " given twice"
                                  : "interleaved piece " + std::to_string(k) + " missing");
            // The last mark must be on the final piece and on no other. With three pieces, a mark
            // on index 1 means pieces follow the last one; no mark at all fails at index 2.
            if (list[k].last != (k + 1 == list.size()))
                ThrowBadInput(kHrBadData, name,
                              list[k].last ? "pieces after the last piece" : "interleaved part without a last piece");
            part.entries.push_back(list[k].zipIndex);
            part.size += list[k].size;
            part.compressedSize += list[k].compSize;
        }
        // Every piece may be within the limit while their sum is not. The sum cannot wrap, as the
        // same sizes already passed the total check.
        if (part.size > limits_.maxPartSize)
            ThrowBadInput(kHrTooLarge, name,
                          "part expands to more than the limit of " + std::to_string(limits_.maxPartSize) + " bytes");
        // This also catches a part stored both whole and in pieces.
        addPart(std::move(part));
    }

    // Content types.
    const PackagePart* ct = Find("/[Content_Types].xml");
    if (!ct)
        ThrowBadInput(kHrMissingPart, "/[Content_Types].xml", "missing [Content_Types].xml");
    XmlElement types = ParseXmlPart(*ct);
    if (types.localName != "Types" || types.ns != kNsContentTypes)
        ThrowBadInput(kHrBadData, ct->name, "root element is not Types of the content-types namespace");
    for (const auto& e : types.children) {
        // May be null here; each branch tests it, and elements of other names are ignored.
        const std::string* type = e.Attribute("ContentType");
        if (e.localName == "Default") {
            const std::string* ext = e.Attribute("Extension");
            if (!ext || !type || ext->empty())
                ThrowBadInput(kHrBadData, ct->name, "Default without Extension or ContentType");
            defaults_[PartNameKey(*ext)] = *type;
        } else if (e.localName == "Override") {
            const std::string* pn = e.Attribute("PartName");
            std::string why;
            if (!pn || !type)
                ThrowBadInput(kHrBadData, ct->name, "Override without PartName or ContentType");
            if (!IsValidPartName(*pn, &why))
                ThrowBadInput(kHrBadData, ct->name, "Override of '" + *pn + "': " + why);
            overrides_[PartNameKey(*pn)] = *type;
        }
    }

    // Start part.
    packageRels_ = ReadRelationships("/");
    // Internal targets were resolved and found in the part table by ReadRelationships, so the
    // start part is known to exist.
    for (const auto& r : packageRels_) {
        // Both spellings count together: one relationship of each is also more than one start
        // part.
        if (!r.external && IsRelType(r.type, kRelStartPart, kRelStartPartOxps)) {
            if (!startPart_.empty())
                ThrowBadInput(kHrBadData, "/_rels/.rels", "more than one start part");
            startPart_ = r.target;
        }
    }
    if (startPart_.empty())
        ThrowBadInput(kHrMissingPart, "/_rels/.rels", "no start part (no fixed representation relationship)");
}

const PackagePart* PackageReader::Find(std::string_view name) const
{
    // Most names have no escape and fit here: their key is made without
    // allocating, as lookups come several times a page.
    char key[256];
    // A key made this way is as long as the name, hence the view of name.size() characters.
    if (PartNameKeyInto(name, key, sizeof key))
        return FindKey(std::string_view(key, name.size()));
    return FindKey(PartNameKey(name));
}

// Only 32 bits are kept, so different keys may share a hash; SlotOf compares names before it
// reports a hit.
std::uint32_t PackageReader::KeyHash(std::string_view key)
{
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

// Linear probing from the hash, wrapping at the end: with 16 slots, hash 47 starts at slot 15 and
// goes on at 0. It needs a non-empty table with a free slot, or the loop would not end.
std::size_t PackageReader::SlotOf(std::string_view key, std::uint32_t hash) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const auto& [h, index] = slots_[i];
        if (index == 0 || (h == hash && IsPartNameKeyOf(parts_[index - 1].name, key)))
            return i;
    }
}

const PackagePart* PackageReader::FindKey(std::string_view key) const
{
    // With no slots the mask in SlotOf would wrap to the largest value and index out of range.
    if (slots_.empty())
        return nullptr;
    const std::uint32_t index = slots_[SlotOf(key, KeyHash(key))].second;
    return index == 0 ? nullptr : &parts_[index - 1];
}

std::string PackageReader::ContentTypeOf(std::string_view name) const
{
    if (auto it = overrides_.find(PartNameKey(name)); it != overrides_.end())
        return it->second;
    if (auto it = defaults_.find(PartExtension(name)); it != defaults_.end())
        return it->second;
    return {};
}

// The cache is tried twice, first by the stored bytes, which saves expanding the part, then by the
// expanded bytes, which saves parsing it. Callers get their own copy of the list. For
// "/Documents/1/Pages/1.fpage" the directory compared is "/Documents/1/Pages/".
std::vector<Relationship> PackageReader::ReadRelationships(std::string_view source) const
{
    std::vector<Relationship> out;
    const PackagePart* rels = Find(RelationshipsPartName(source));
    if (!rels)
        return out;
    // Pages of one directory often carry the very same relationships part;
    // the same bytes resolved from the same directory give the same result.
    std::string_view dir = source.substr(0, source.rfind('/') + 1);
    const ZipEntry* entry = nullptr;
    std::string stored;
    if (!rels->pieces && rels->entries.size() == 1 && rels->compressedSize <= kRelsCacheMaxBytes &&
        rels->size <= kRelsCacheMaxBytes) {
        const ZipEntry& e = archive_->Entries()[static_cast<std::size_t>(rels->entries[0])];
        stored.resize(static_cast<std::size_t>(e.compressedSize));
        // After a short read entry stays null, so the stored form is neither matched nor
        // remembered and the ordinary read follows.
        if (archive_->Bytes().ReadAt(e.dataOffset, stored.data(), stored.size()) == stored.size()) {
            entry = &e;
            std::lock_guard lock(relsCacheMutex_);
            for (const auto& c : relsCache_) {
                if (c.hasStored && c.stored == stored && c.method == e.method && c.size == e.size && c.crc == e.crc &&
                    c.dir == dir)
                    return c.rels;
            }
        }
    }
    // Call with the cache mutex held and at most once per read, as it moves stored away.
    auto remember = [&](RelsCacheEntry& c) {
        c.hasStored = entry != nullptr;
        if (entry) {
            c.stored = std::move(stored);
            c.method = entry->method;
            c.size = entry->size;
            c.crc = entry->crc;
        }
    };
    // Reading and expanding happen outside the lock, so other threads are not held up. Two threads
    // may then do the same work, which costs only time and perhaps a second slot.
    std::string bytes = ReadXmlPart(*rels);
    {
        std::lock_guard lock(relsCacheMutex_);
        for (auto& c : relsCache_) {
            if (c.bytes == bytes && c.dir == dir) {
                // The content was cached without its stored form; adding it lets the next
                // identical entry match before being expanded.
                if (!c.hasStored)
                    remember(c);
                return c.rels;
            }
        }
    }
    XmlElement root = ParsePackageXml(bytes, rels->name);
    if (root.localName != "Relationships" || root.ns != kNsRelationships)
        ThrowBadInput(kHrBadData, rels->name, "root element is not Relationships of the relationships namespace");
    std::string base = source == "/" ? std::string("/") : std::string(source);
    for (const auto& e : root.children) {
        if (e.localName != "Relationship")
            continue;
        const std::string* id = e.Attribute("Id");
        const std::string* type = e.Attribute("Type");
        const std::string* target = e.Attribute("Target");
        const std::string* mode = e.Attribute("TargetMode");
        if (!id || !type || !target)
            ThrowBadInput(kHrBadData, rels->name, "Relationship without Id, Type or Target");
        Relationship r;
        r.id = *id;
        r.type = *type;
        // A missing TargetMode, or any value but "External", makes the target internal.
        r.external = mode && *mode == "External";
        if (r.external) {
            r.target = *target;
        } else {
            std::string why;
            auto resolved = ResolvePartReference(base, *target, &why);
            if (!resolved)
                ThrowBadInput(kHrBadData, rels->name, "relationship " + r.id + " to '" + *target + "': " + why);
            // The lookup ignores letter case, so the target kept may be spelled differently from
            // the part's own name; compare the two by key.
            if (!Find(*resolved))
                ThrowBadInput(kHrMissingPart, rels->name, "relationship " + r.id + " to a missing part " + *resolved);
            r.target = *resolved;
        }
        out.push_back(std::move(r));
    }
    if (bytes.size() <= kRelsCacheMaxBytes) {
        std::lock_guard lock(relsCacheMutex_);
        // Slots are reused in turn, so a fifth entry replaces the first whether or not that one
        // was hit since.
        RelsCacheEntry& c = relsCache_[relsCacheNext_++ % relsCache_.size()];
        c.dir.assign(dir);
        c.bytes = std::move(bytes);
        c.rels = out;
        remember(c);
    }
    return out;
}

std::string PackageReader::ReadXmlPart(const PackagePart& part) const
{
    if (part.size > limits_.maxXmlPartSize)
        ThrowBadInput(kHrTooLarge, part.name,
                      "XML part larger than " + std::to_string(limits_.maxXmlPartSize) + " bytes");
    // The buffer takes the declared size, which is why the limit is tested first.
    std::string bytes(static_cast<std::size_t>(part.size), '\0');
    PartReader reader(*this, part);
    std::size_t got = 0;
    while (got < bytes.size()) {
        std::size_t k = reader.Read(bytes.data() + got, bytes.size() - got);
        if (k == 0)
            break;
        got += k;
    }
    bytes.resize(got);
    return bytes;
}

// The XML is parsed as it is expanded, without the whole text in memory. The lambda borrows the
// local reader, so it must not be kept beyond this call.
XmlElement
PackageReader::ParseXmlPartChildren(const PackagePart& part,
                                    const std::function<void(const XmlElement&, const XmlElement&)>& onChild) const
{
    if (part.size > limits_.maxXmlPartSize)
        ThrowBadInput(kHrTooLarge, part.name,
                      "XML part larger than " + std::to_string(limits_.maxXmlPartSize) + " bytes");
    PartReader reader(*this, part);
    return ParsePackageXmlStream([&](char* buffer, std::size_t n) { return reader.Read(buffer, n); }, part.name,
                                 onChild);
}

XmlElement PackageReader::ParseXmlPart(const PackagePart& part) const
{
    return ParsePackageXml(ReadXmlPart(part), part.name);
}

// The reader keeps references to both the package and the part, so they must outlive it.
std::unique_ptr<PartReader> PackageReader::OpenPart(const PackagePart& part) const
{
    return std::make_unique<PartReader>(*this, part);
}

PartReader::PartReader(const PackageReader& package, const PackagePart& part) : package_(package), part_(part)
{
    // A part without entries gets no reader, and Read then returns 0 at once.
    if (!part_.entries.empty())
        OpenEntry(0);
}

PartReader::~PartReader() = default;

// i counts within the part; part_.entries maps it to the index in the archive.
void PartReader::OpenEntry(std::size_t i)
{
    entry_ = i;
    const auto& entries = package_.Zip().Entries();
    reader_ = std::make_unique<ZipEntryReader>(package_.Zip(), entries[static_cast<std::size_t>(part_.entries[i])]);
}

// Fills the buffer across piece boundaries, so a short count means the end of the part. With
// pieces of 3 and 5 bytes, a read of 6 takes 3 from the first and 3 from the second.
std::size_t PartReader::Read(void* buffer, std::size_t cb)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < cb && reader_) {
        std::size_t k = reader_->Read(out + done, cb - done);
        // The request is never empty inside the loop, so 0 can only mean the end of this entry.
        if (k == 0) {
            if (entry_ + 1 < part_.entries.size()) {
                OpenEntry(entry_ + 1);
                continue;
            }
            // Without a reader, later calls keep returning 0 until Rewind.
            reader_.reset();
            break;
        }
        done += k;
        position_ += k;
    }
    return done;
}

void PartReader::Rewind()
{
    position_ = 0;
    // Dropping the reader first also covers a part with no entries.
    reader_.reset();
    if (!part_.entries.empty())
        OpenEntry(0);
}

} // namespace pipeline
