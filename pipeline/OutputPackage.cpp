/*
 * Writes the output ZIP: each part's name is claimed, its bytes go to the ZipWriter raw, deflated
 * or from the spool, and its content type is noted. Deferred parts wait in the spool, replaceable
 * by handle, until Close writes them. Close then writes the content types gathered from all parts
 * and finishes the archive; after that zip_ is null and Claim refuses further parts.
 */
#include "pipeline/OutputPackage.h"
#include "platform/xml/XmlEscape.h"

#include "pipeline/FileDescriptor.h"
#include "pipeline/Package.h"
#include "pipeline/PartName.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pipeline {
namespace {

// Part names are absolute while ZIP entry names have no leading slash:
// "/Documents/1/Pages/2.fpage" becomes "Documents/1/Pages/2.fpage". An empty name would make
// substr throw.
std::string EntryName(const std::string& partName) { return partName.substr(1); }

} // namespace

OutputPackage::OutputPackage(const std::string& path, SpoolDirectory& spool, const PackageReader* input,
                             std::string displayName)
    : spool_(spool), path_(path), display_(displayName.empty() ? path : std::move(displayName)), input_(input)
{
    // One flag for each input part, at its index in Parts(); names the input does not have are
    // tracked in written_ instead.
    if (input_)
        writtenInput_.resize(input_->Parts().size());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        ThrowSystemError(errno, display_, "creating the output package");
    Start();
}

// The descriptor stays the caller's: with ownsFd_ false neither Close nor the destructor closes
// it.
OutputPackage::OutputPackage(int streamFd, std::string displayName, SpoolDirectory& spool, const PackageReader* input,
                             int cancelFd)
    : fd_(streamFd), ownsFd_(false), spool_(spool), path_(displayName), display_(std::move(displayName)), input_(input)
{
    if (input_)
        writtenInput_.resize(input_->Parts().size());
    Start();
    zip_->StopWaitingWhenReadable(cancelFd);
}

void OutputPackage::Start()
{
    try {
        // The directory of a large job stays out of memory until the end.
        centralPath_ = spool_.NewFile(&centralFd_);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so a descriptor opened there
        // must be closed here.
        if (ownsFd_)
            ::close(fd_);
        fd_ = -1;
        throw;
    }
    zip_ = std::make_unique<ZipWriter>(fd_, display_, centralFd_, spool_.Base(), !ownsFd_);
    defaults_["rels"] = std::string(kCtRelationships);
}

OutputPackage::~OutputPackage()
{
    // The writer was built on fd_ and centralFd_, so it goes before either is closed.
    zip_.reset();
    if (fd_ >= 0 && ownsFd_)
        ::close(fd_);
    DropCentral();
}

void OutputPackage::DropCentral()
{
    if (centralFd_ >= 0) {
        ::close(centralFd_);
        ::unlink(centralPath_.c_str());
    }
    // Makes a second call harmless: the destructor calls this again after Close.
    centralFd_ = -1;
}

// True from the moment a name is claimed, which for a deferred part is before its entry is in the
// ZIP.
bool OutputPackage::Has(std::string_view name) const
{
    // Asked several times a page: the key of a name without escapes is made
    // on the stack.
    char buffer[256];
    std::string made;
    std::string_view key;
    if (PartNameKeyInto(name, buffer, sizeof buffer)) {
        // The key made on the stack is as long as the name. The other branch keeps its key in
        // made, which must outlive the view.
        key = std::string_view(buffer, name.size());
    } else {
        made = PartNameKey(name);
        key = made;
    }
    // FindKey points into the Parts() array, so the pointer difference is the index: the fourth
    // part gives 3.
    if (const PackagePart* p = input_ ? input_->FindKey(key) : nullptr)
        return writtenInput_[static_cast<std::size_t>(p - input_->Parts().data())];
    return written_.find(key) != written_.end();
}

void OutputPackage::AddDefaultContentType(const std::string& extension, const std::string& type)
{
    // emplace keeps the first type given for an extension, so a later call cannot change it, nor
    // the "rels" entry set in Start.
    defaults_.emplace(PartNameKey(extension), type);
}

// Called before any byte of a part is written, so a duplicate name throws with the ZIP untouched.
// The name stays claimed even if writing the part then fails.
void OutputPackage::Claim(const std::string& name)
{
    if (!zip_)
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, name, "the output package is closed");
    std::string key = PartNameKey(name);
    bool added = false;
    if (const PackagePart* p = input_ ? input_->FindKey(key) : nullptr) {
        // This has to be the proxy reference of a vector<bool>; with an element type such as char,
        // auto would copy and the mark below would be lost.
        auto bit = writtenInput_[static_cast<std::size_t>(p - input_->Parts().data())];
        added = !bit;
        bit = true;
    } else {
        added = written_.insert(std::move(key)).second;
    }
    if (!added)
        throw PipelineError(E_UNEXPECTED, FailureKind::Filter, name, "part written twice");
}

void OutputPackage::NoteContentType(const std::string& name, const std::string& type)
{
    if (type.empty())
        return;
    // A part whose extension already has this type as its default needs no override; a different
    // type, or an extension without a default, gets one under the part's own name.
    auto it = defaults_.find(PartExtension(name));
    if (it != defaults_.end() && it->second == type)
        return;
    overrides_[PartNameKey(name)] = {name, type};
}

// Copies the compressed bytes as they are, with CRC, sizes and time from the input's entry. A part
// may consist of several entries, which are copied in their listed order under their own names.
void OutputPackage::CopyRaw(const PackageReader& in, const PackagePart& part, const std::string& contentType)
{
    Claim(part.name);
    const ZipArchive& archive = in.Zip();
    // Made once, from the archive of the first copy, so every call must pass the same reader.
    // Close calls its Finish.
    if (!check_)
        check_ = std::make_unique<RawCopyCheck>(archive);
    for (std::uint64_t index : part.entries) {
        const ZipEntry& e = archive.Entries()[static_cast<std::size_t>(index)];
        check_->Submit(e);
        RawEntry raw;
        raw.method = e.method;
        raw.crc = e.crc;
        raw.compressedSize = e.compressedSize;
        raw.size = e.size;
        raw.dosTime = e.dosTime;
        raw.dosDate = e.dosDate;
        std::uint64_t at = e.dataOffset;
        zip_->AddRaw(e.name, raw, [&](void* buffer, std::size_t cb) -> std::size_t {
            const std::size_t n = archive.Bytes().ReadAt(at, buffer, cb);
            at += n;
            return n;
        });
    }
    NoteContentType(part.name, contentType);
}

namespace {

// Reads a spooled range through a descriptor of its own.
class RangeReader {
public:
    RangeReader(const std::string& entry, const SpoolRange& range)
        : entry_(entry), fd_(::open(range.path.c_str(), O_RDONLY | O_CLOEXEC)), at_(range.offset)
    {
        if (fd_.Get() < 0)
            Fail();
    }
    std::size_t operator()(void* buffer, std::size_t cb)
    {
        for (;;) {
            // pread takes its position from at_, not from the descriptor. A short read is returned
            // as it is, and the end of the range is not checked here: the size is given to the
            // ZipWriter separately.
            ssize_t n = ::pread(fd_.Get(), buffer, cb, static_cast<off_t>(at_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                Fail();
            at_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

private:
    [[noreturn]] void Fail() const
    {
        throw PipelineError(STG_E_READFAULT, FailureKind::Io, "/" + entry_,
                            std::string("cannot read the spooled part: ") + std::strerror(errno));
    }
    // A reference, so the string passed in must outlive the reader; DeflateSpooled keeps it in a
    // local.
    const std::string& entry_;
    FileDescriptor fd_;
    std::uint64_t at_;
};

} // namespace

void OutputPackage::AddRange(const std::string& entry, const SpoolRange& range, bool compress)
{
    // An empty range is stored uncompressed without opening range.path.
    if (range.size == 0) {
        zip_->AddBytes(entry, nullptr, 0, false);
        return;
    }
    RangeReader reader(entry, range);
    zip_->Add(entry, range.size, compress, [&](void* buffer, std::size_t cb) { return reader(buffer, cb); });
}

// Claims no name and writes nothing to the ZIP; AddSpooledDeflated does both with the result.
ZipWriter::Deflated OutputPackage::DeflateSpooled(const std::string& name, const SpoolRange& range)
{
    const std::string entry = EntryName(name);
    RangeReader reader(entry, range);
    return ZipWriter::Deflate(entry, range.size, [&](void* buffer, std::size_t cb) { return reader(buffer, cb); });
}

void OutputPackage::AddSpooledDeflated(const std::string& name, const ZipWriter::Deflated& deflated,
                                       const std::string& contentType)
{
    Claim(name);
    zip_->AddDeflated(EntryName(name), deflated);
    NoteContentType(name, contentType);
}

void OutputPackage::AddSpooled(const std::string& name, const SpoolRange& range, const std::string& contentType,
                               EXpsCompressionOptions compression)
{
    Claim(name);
    AddRange(EntryName(name), range, compression != Compression_NotCompressed);
    NoteContentType(name, contentType);
}

void OutputPackage::AddBytes(const std::string& name, std::string_view bytes, const std::string& contentType,
                             EXpsCompressionOptions compression)
{
    Claim(name);
    zip_->AddBytes(EntryName(name), bytes.data(), bytes.size(), compression != Compression_NotCompressed);
    NoteContentType(name, contentType);
}

// Claims the name at once but only spools the bytes. The handle is the index in deferred_, so the
// first one is 0.
std::int64_t OutputPackage::AddDeferred(const std::string& name, std::string_view bytes, const std::string& contentType)
{
    Claim(name);
    deferred_.push_back({EntryName(name), spool_.Append(bytes.data(), bytes.size())});
    NoteContentType(name, contentType);
    return static_cast<std::int64_t>(deferred_.size() - 1);
}

void OutputPackage::ReplaceDeferred(std::int64_t handle, std::string_view bytes)
{
    if (handle < 0 || static_cast<std::size_t>(handle) >= deferred_.size())
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, path_, "no such deferred part");
    // The new bytes are appended and the entry points at them; the old ones stay in the spool
    // unused. Close empties deferred_, after which no handle is accepted.
    deferred_[static_cast<std::size_t>(handle)].content = spool_.Append(bytes.data(), bytes.size());
}

void OutputPackage::Close()
{
    if (!zip_)
        throw PipelineError(E_UNEXPECTED, FailureKind::Io, path_, "the output package is closed");
    // Comes before the archive is finished, so an exception here leaves it without its central
    // directory.
    if (check_)
        check_->Finish();
    for (const auto& d : deferred_)
        AddRange(d.entry, d.content, true);
    deferred_.clear();
    std::string ct = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Types xmlns=\"";
    ct += kNsContentTypes;
    ct += "\">";
    for (const auto& [ext, type] : defaults_)
        ct += "<Default Extension=\"" + XmlEscaped(ext, XmlEscape::Attribute) + "\" ContentType=\"" +
              XmlEscaped(type, XmlEscape::Attribute) + "\"/>";
    for (const auto& [key, entry] : overrides_)
        ct += "<Override PartName=\"" + XmlEscaped(entry.first, XmlEscape::Attribute) + "\" ContentType=\"" +
              XmlEscaped(entry.second, XmlEscape::Attribute) + "\"/>";
    ct += "</Types>";
    // Written after the other parts because overrides_ is complete only when no more can be added.
    zip_->AddBytes("[Content_Types].xml", ct.data(), ct.size(), true);
    zip_->Finish();
    zip_.reset();
    DropCentral();
    if (!ownsFd_) {
        fd_ = -1;
        return;
    }
    int rc = ::close(fd_);
    int err = errno;
    // Cleared before the throw so that the destructor does not close the same number again. A
    // failed close still counts, since a file system may report a delayed write error only here.
    fd_ = -1;
    if (rc != 0)
        ThrowSystemError(err, display_, "closing the output package");
}

} // namespace pipeline
