#include "pipeline/Package.h"

#include "pipeline/PartName.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pipeline {
namespace {

constexpr const char* kPackage = "package";

std::string ZipErrorText(int code)
{
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

[[noreturn]] void ThrowOpenError(int code, const std::string& what, bool looksLikeZip)
{
    switch (code) {
    case ZIP_ER_NOENT:
        ThrowBadInput(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), what, "no such file");
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
        ThrowBadInput(STG_E_READFAULT, what, "cannot read the file: " + ZipErrorText(code));
    case ZIP_ER_NOZIP:
        ThrowBadInput(kHrBadPackage, what,
                      looksLikeZip ? "truncated or damaged ZIP archive (no central directory)" : "not a ZIP archive");
    case ZIP_ER_INCONS:
        ThrowBadInput(kHrBadPackage, what, "damaged ZIP archive (inconsistent directory)");
    case ZIP_ER_MEMORY:
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, what, "out of memory");
    default:
        ThrowBadInput(kHrBadPackage, what, "cannot open the ZIP archive: " + ZipErrorText(code));
    }
}

bool StartsWithZipSignature(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char sig[4] = {};
    size_t n = std::fread(sig, 1, 4, f);
    std::fclose(f);
    return n == 4 && sig[0] == 'P' && sig[1] == 'K' && sig[2] == 3 && sig[3] == 4;
}

// The package file read with pread through a window of its own. The library's
// stdio source drops its buffer on every seek, and reading a package seeks
// at each entry (directory check, then every part).
class FileWindow {
public:
    static constexpr std::size_t kWindow = 64 * 1024;

    FileWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
    ~FileWindow()
    {
        zip_error_fini(&error_);
        ::close(fd_);
    }

    static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        return static_cast<FileWindow*>(state)->Handle(data, len, cmd);
    }

private:
    zip_int64_t Fail(int ze, int se)
    {
        zip_error_set(&error_, ze, se);
        return -1;
    }

    zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            at_ = 0;
            return 0;
        case ZIP_SOURCE_READ: return Read(static_cast<unsigned char*>(data), len);
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            if (len < sizeof(*st))
                return Fail(ZIP_ER_INVAL, 0);
            zip_stat_init(st);
            st->size = size_;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, len);
        case ZIP_SOURCE_FREE: delete this; return 0;
        case ZIP_SOURCE_SEEK: {
            zip_int64_t to = zip_source_seek_compute_offset(at_, size_, data, len, &error_);
            if (to < 0)
                return -1;
            at_ = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(at_);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
        default: return Fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    zip_int64_t Read(unsigned char* out, zip_uint64_t len)
    {
        if (at_ >= size_ || len == 0)
            return 0;
        std::uint64_t want = std::min<std::uint64_t>(len, size_ - at_);
        if (want > 0x7FFFFFFF)
            want = 0x7FFFFFFF;
        std::uint64_t done = 0;
        while (done < want) {
            std::uint64_t pos = at_ + done;
            if (pos >= windowAt_ && pos < windowAt_ + window_.size()) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(want - done, windowAt_ + window_.size() - pos));
                std::memcpy(out + done, window_.data() + (pos - windowAt_), n);
                done += n;
                continue;
            }
            if (want - done >= kWindow) {
                ssize_t n = Pread(out + done, static_cast<std::size_t>(want - done), pos);
                if (n < 0)
                    return -1;
                if (n == 0)
                    break;
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            window_.resize(kWindow);
            ssize_t n = Pread(window_.data(), kWindow, pos);
            if (n < 0) {
                window_.clear();
                return -1;
            }
            window_.resize(static_cast<std::size_t>(n));
            windowAt_ = pos;
            if (n == 0)
                break;
        }
        at_ += done;
        return static_cast<zip_int64_t>(done);
    }

    ssize_t Pread(unsigned char* out, std::size_t len, std::uint64_t pos)
    {
        for (;;) {
            ssize_t n = ::pread(fd_, out, len, static_cast<off_t>(pos));
            if (n >= 0)
                return n;
            if (errno != EINTR) {
                zip_error_set(&error_, ZIP_ER_READ, errno);
                return -1;
            }
        }
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
    std::vector<unsigned char> window_;
    std::uint64_t windowAt_ = 0;
    zip_error_t error_;
};

} // namespace

bool IsRelType(std::string_view type, std::string_view xps, std::string_view oxps)
{
    return type == xps || type == oxps;
}

std::unique_ptr<PackageReader> PackageReader::Open(const std::string& path, const PackageLimits& limits)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ThrowOpenError(errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN, kPackage, false);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowBadInput(kHrBadPackage, kPackage, "not a regular file");
    }
    // The library would take an empty file for an empty archive.
    if (st.st_size == 0) {
        ::close(fd);
        ThrowOpenError(ZIP_ER_NOZIP, kPackage, false);
    }
    auto* window = new FileWindow(fd, static_cast<std::uint64_t>(st.st_size)); // owns fd; freed by its source
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_function_create(&FileWindow::Callback, window, &e);
    if (!src) {
        delete window;
        zip_error_fini(&e);
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, kPackage, "out of memory");
    }
    zip_error_fini(&e);
    return OpenSource(src, limits, [&] { return StartsWithZipSignature(path); });
}

std::unique_ptr<PackageReader> PackageReader::OpenSource(zip_source* src, const PackageLimits& limits,
                                                         const std::function<bool()>& looksLikeZip)
{
    zip_error_t e;
    zip_error_init(&e);
    ::zip* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &e);
    if (!z) {
        int code = zip_error_code_zip(&e);
        zip_error_fini(&e);
        zip_source_free(src);
        ThrowOpenError(code, kPackage, looksLikeZip());
    }
    zip_error_fini(&e);
    std::unique_ptr<PackageReader> r(new PackageReader());
    r->zip_ = z;
    r->limits_ = limits;
    r->Load();
    return r;
}

std::unique_ptr<PackageReader> PackageReader::OpenBuffer(const void* data, std::size_t size,
                                                         const PackageLimits& limits)
{
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &e);
    if (!src) {
        zip_error_fini(&e);
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, kPackage, "out of memory");
    }
    zip_error_fini(&e);
    return OpenSource(src, limits, [&] { return size >= 4 && std::memcmp(data, "PK\3\4", 4) == 0; });
}

PackageReader::~PackageReader()
{
    if (zip_)
        zip_discard(zip_);
}

void PackageReader::Load()
{
    zip_int64_t n = zip_get_num_entries(zip_, 0);
    if (n < 0)
        ThrowBadInput(kHrBadPackage, kPackage, "cannot read the ZIP directory");
    if (static_cast<std::uint64_t>(n) > limits_.maxEntries)
        ThrowBadInput(kHrTooLarge, kPackage, "too many ZIP entries (" + std::to_string(n) + ")");

    struct Piece {
        std::uint32_t index;
        bool last;
        std::uint64_t zipIndex;
        std::uint64_t size, compSize;
    };
    std::map<std::string, std::vector<Piece>> pieces; // key -> pieces
    std::map<std::string, std::string> pieceNames;    // key -> part name as first seen
    std::uint64_t total = 0;

    if (static_cast<std::uint64_t>(n) >= std::numeric_limits<std::uint32_t>::max() / 4)
        ThrowBadInput(kHrTooLarge, kPackage, "too many ZIP entries");
    parts_.reserve(static_cast<std::size_t>(n));
    std::size_t slots = 16;
    while (slots < 2 * static_cast<std::size_t>(n))
        slots *= 2;
    slots_.assign(slots, {0, 0});
    auto addPart = [&](PackagePart part) {
        const std::string key = PartNameKey(part.name);
        const std::uint32_t hash = KeyHash(key);
        auto& slot = slots_[SlotOf(key, hash)];
        if (slot.second != 0) {
            const std::string& other = parts_[slot.second - 1].name;
            ThrowBadInput(kHrBadData, part.name,
                          other == part.name ? "duplicate part name"
                                             : "duplicate part name (the same as " + other + " but for letter case)");
        }
        slot = {hash, static_cast<std::uint32_t>(parts_.size() + 1)};
        parts_.push_back(std::move(part));
    };
    auto checkSize = [&](const std::string& name, std::uint64_t size, std::uint64_t comp) {
        if (size > limits_.maxPartSize)
            ThrowBadInput(kHrTooLarge, name, "part expands to " + std::to_string(size) + " bytes, more than the limit of " +
                                                 std::to_string(limits_.maxPartSize));
        if (size >= limits_.ratioCheckFrom && size / std::max<std::uint64_t>(comp, 1) > limits_.maxRatio)
            ThrowBadInput(kHrTooLarge, name,
                          "compression ratio above " + std::to_string(limits_.maxRatio) + ":1 (ZIP bomb?)");
        if (size > limits_.maxTotalSize - std::min(total, limits_.maxTotalSize))
            ThrowBadInput(kHrTooLarge, kPackage, "package expands to more than " + std::to_string(limits_.maxTotalSize) +
                                                     " bytes");
        total += size;
    };

    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            ThrowBadInput(kHrBadPackage, kPackage, "cannot read ZIP entry " + std::to_string(i));
        std::string item = st.name;
        if (item.find('\0') != std::string::npos)
            ThrowBadInput(kHrBadData, kPackage, "ZIP entry name with a zero byte");
        bool directory = !item.empty() && item.back() == '/';
        std::string checked = directory ? item.substr(0, item.size() - 1) : item;
        std::string why;
        auto name = PartNameFromZipItem(checked, &why);
        if (!name)
            ThrowBadInput(kHrBadData, "/" + item, why);
        if (directory) {
            if ((st.valid & ZIP_STAT_SIZE) && st.size != 0)
                ThrowBadInput(kHrBadData, *name, "directory entry with content");
            continue;
        }
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            ThrowBadInput(kHrBadData, *name, "encrypted ZIP entry");
        if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
            ThrowBadInput(kHrBadData, *name, "unsupported compression method " + std::to_string(st.comp_method));
        std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        std::uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        checkSize(*name, size, comp);
        if (auto piece = ParsePieceName(*name)) {
            std::string key = PartNameKey(piece->part);
            pieceNames.emplace(key, piece->part);
            pieces[key].push_back({piece->index, piece->last, static_cast<std::uint64_t>(i), size, comp});
            continue;
        }
        PackagePart part;
        part.name = *name;
        part.entries.push_back(static_cast<std::uint64_t>(i));
        part.size = size;
        part.compressedSize = comp;
        addPart(std::move(part));
    }

    for (auto& [key, list] : pieces) {
        const std::string& name = pieceNames[key];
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
            if (list[k].last != (k + 1 == list.size()))
                ThrowBadInput(kHrBadData, name,
                              list[k].last ? "pieces after the last piece" : "interleaved part without a last piece");
            part.entries.push_back(list[k].zipIndex);
            part.size += list[k].size;
            part.compressedSize += list[k].compSize;
        }
        if (part.size > limits_.maxPartSize)
            ThrowBadInput(kHrTooLarge, name, "part expands to more than the limit of " +
                                                 std::to_string(limits_.maxPartSize) + " bytes");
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
    for (const auto& r : packageRels_) {
        if (!r.external && IsRelType(r.type, kRelStartPart, kRelStartPartOxps)) {
            if (!startPart_.empty())
                ThrowBadInput(kHrBadData, "/_rels/.rels", "more than one start part");
            startPart_ = r.target;
        }
    }
    if (startPart_.empty())
        ThrowBadInput(kHrMissingPart, "/_rels/.rels", "no start part (no fixed representation relationship)");
}

const PackagePart* PackageReader::Find(std::string_view name) const { return FindKey(PartNameKey(name)); }

std::uint32_t PackageReader::KeyHash(std::string_view key)
{
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

std::size_t PackageReader::SlotOf(std::string_view key, std::uint32_t hash) const
{
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const auto& [h, index] = slots_[i];
        if (index == 0 || (h == hash && IsPartNameKeyOf(parts_[index - 1].name, key)))
            return i;
    }
}

const PackagePart* PackageReader::FindKey(const std::string& key) const
{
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

std::vector<Relationship> PackageReader::ReadRelationships(std::string_view source) const
{
    std::vector<Relationship> out;
    const PackagePart* rels = Find(RelationshipsPartName(source));
    if (!rels)
        return out;
    // Pages of one directory often carry the very same relationships part;
    // the same bytes resolved from the same directory give the same result.
    std::string bytes = ReadXmlPart(*rels);
    std::string_view dir = source.substr(0, source.rfind('/') + 1);
    {
        std::lock_guard lock(relsCacheMutex_);
        for (const auto& c : relsCache_) {
            if (c.bytes == bytes && c.dir == dir)
                return c.rels;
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
        r.external = mode && *mode == "External";
        if (r.external) {
            r.target = *target;
        } else {
            std::string why;
            auto resolved = ResolvePartReference(base, *target, &why);
            if (!resolved)
                ThrowBadInput(kHrBadData, rels->name, "relationship " + r.id + " to '" + *target + "': " + why);
            if (!Find(*resolved))
                ThrowBadInput(kHrMissingPart, rels->name, "relationship " + r.id + " to a missing part " + *resolved);
            r.target = *resolved;
        }
        out.push_back(std::move(r));
    }
    if (bytes.size() <= kRelsCacheMaxBytes) {
        std::lock_guard lock(relsCacheMutex_);
        RelsCacheEntry& c = relsCache_[relsCacheNext_++ % relsCache_.size()];
        c.dir.assign(dir);
        c.bytes = std::move(bytes);
        c.rels = out;
    }
    return out;
}

std::string PackageReader::ReadXmlPart(const PackagePart& part) const
{
    if (part.size > limits_.maxXmlPartSize)
        ThrowBadInput(kHrTooLarge, part.name, "XML part larger than " + std::to_string(limits_.maxXmlPartSize) + " bytes");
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

XmlElement PackageReader::ParseXmlPartChildren(const PackagePart& part,
                                               const std::function<void(const XmlElement&, const XmlElement&)>& onChild) const
{
    if (part.size > limits_.maxXmlPartSize)
        ThrowBadInput(kHrTooLarge, part.name, "XML part larger than " + std::to_string(limits_.maxXmlPartSize) + " bytes");
    PartReader reader(*this, part);
    return ParsePackageXmlStream([&](char* buffer, std::size_t n) { return reader.Read(buffer, n); }, part.name,
                                 onChild);
}

XmlElement PackageReader::ParseXmlPart(const PackagePart& part) const
{
    return ParsePackageXml(ReadXmlPart(part), part.name);
}

std::unique_ptr<PartReader> PackageReader::OpenPart(const PackagePart& part) const
{
    return std::make_unique<PartReader>(*this, part);
}

PartReader::PartReader(const PackageReader& package, const PackagePart& part) : package_(package), part_(part)
{
    if (!part_.entries.empty())
        OpenEntry(0);
}

PartReader::~PartReader()
{
    if (file_)
        zip_fclose(file_);
}

void PartReader::OpenEntry(std::size_t i)
{
    if (file_) {
        zip_fclose(file_);
        file_ = nullptr;
    }
    entry_ = i;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(package_.Archive(), part_.entries[i], 0, &st) != 0)
        ThrowBadInput(kHrBadPackage, part_.name, "cannot read the ZIP entry");
    entryLeft_ = st.size;
    file_ = zip_fopen_index(package_.Archive(), part_.entries[i], 0);
    if (!file_)
        ThrowBadInput(kHrBadPackage, part_.name,
                      std::string("cannot open the ZIP entry: ") + zip_strerror(package_.Archive()));
}

std::size_t PartReader::Read(void* buffer, std::size_t cb)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < cb && file_) {
        if (entryLeft_ == 0) {
            // Reading past the declared end lets libzip check the CRC and
            // shows data beyond the declared size.
            unsigned char extra;
            zip_int64_t k = zip_fread(file_, &extra, 1);
            if (k < 0)
                ThrowBadInput(kHrBadPackage, part_.name, std::string("damaged data: ") + zip_file_strerror(file_));
            if (k > 0)
                ThrowBadInput(kHrBadPackage, part_.name, "more data than the ZIP directory declares");
            if (entry_ + 1 < part_.entries.size()) {
                OpenEntry(entry_ + 1);
                continue;
            }
            zip_fclose(file_);
            file_ = nullptr;
            break;
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cb - done, entryLeft_));
        zip_int64_t k = zip_fread(file_, out + done, want);
        if (k < 0)
            ThrowBadInput(kHrBadPackage, part_.name, std::string("damaged data: ") + zip_file_strerror(file_));
        if (k == 0)
            ThrowBadInput(kHrBadPackage, part_.name, "truncated data");
        done += static_cast<std::size_t>(k);
        entryLeft_ -= static_cast<std::uint64_t>(k);
        position_ += static_cast<std::uint64_t>(k);
    }
    return done;
}

void PartReader::Rewind()
{
    position_ = 0;
    if (!part_.entries.empty())
        OpenEntry(0);
}

} // namespace pipeline
