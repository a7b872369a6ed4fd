#include "pipeline/OutputPackage.h"

#include "pipeline/Package.h"
#include "pipeline/PartName.h"

#include <zip.h>

namespace pipeline {
namespace {

[[noreturn]] void ThrowZip(::zip* z, const std::string& what, const std::string& doing)
{
    const zip_error_t* e = zip_get_error(z);
    HRESULT hr = zip_error_code_zip(e) == ZIP_ER_MEMORY ? E_OUTOFMEMORY : STG_E_WRITEFAULT;
    throw PipelineError(hr, FailureKind::Io, what, doing + ": " + zip_error_strerror(const_cast<zip_error_t*>(e)));
}

std::string EntryName(const std::string& partName) { return partName.substr(1); }

} // namespace

OutputPackage::OutputPackage(const std::string& path, SpoolDirectory& spool) : spool_(spool), path_(path)
{
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zip_) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw PipelineError(STG_E_WRITEFAULT, FailureKind::Io, path, "cannot create the output package: " + why);
    }
    defaults_["rels"] = std::string(kCtRelationships);
    // First in the archive, as readers that stream the package expect; its
    // content is known only at the end.
    zip_source_t* src = zip_source_buffer(zip_, nullptr, 0, 0);
    if (!src || (contentTypes_ = zip_file_add(zip_, "[Content_Types].xml", src, ZIP_FL_ENC_UTF_8)) < 0) {
        if (src)
            zip_source_free(src);
        zip_discard(zip_);
        zip_ = nullptr;
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, "/[Content_Types].xml", "cannot add the content types");
    }
}

OutputPackage::~OutputPackage()
{
    if (zip_)
        zip_discard(zip_);
}

bool OutputPackage::Has(std::string_view name) const { return written_.count(PartNameKey(name)) != 0; }

void OutputPackage::AddDefaultContentType(const std::string& extension, const std::string& type)
{
    defaults_.emplace(PartNameKey(extension), type);
}

void OutputPackage::Claim(const std::string& name)
{
    if (!written_.insert(PartNameKey(name)).second)
        throw PipelineError(E_UNEXPECTED, FailureKind::Filter, name, "part written twice");
}

void OutputPackage::NoteContentType(const std::string& name, const std::string& type)
{
    if (type.empty())
        return;
    auto it = defaults_.find(PartExtension(name));
    if (it != defaults_.end() && it->second == type)
        return;
    overrides_[PartNameKey(name)] = {name, type};
}

void OutputPackage::CopyRaw(const PackageReader& in, const PackagePart& part, const std::string& contentType)
{
    Claim(part.name);
    for (std::uint64_t index : part.entries) {
        const char* item = zip_get_name(in.Archive(), index, 0);
        if (!item)
            ThrowZip(in.Archive(), part.name, "cannot read the entry name");
        // The whole entry: the library copies its compressed data as it is.
        zip_source_t* src = zip_source_zip(zip_, in.Archive(), index, 0, 0, 0);
        if (!src)
            ThrowZip(zip_, part.name, "cannot copy the part");
        if (zip_file_add(zip_, item, src, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(src);
            ThrowZip(zip_, part.name, "cannot add the part");
        }
    }
    NoteContentType(part.name, contentType);
}

std::int64_t OutputPackage::AddSpooled(const std::string& name, const SpoolRange& range, const std::string& contentType,
                                       EXpsCompressionOptions compression)
{
    Claim(name);
    // A length of 0 means "to the end of the file" to the library.
    zip_source_t* src = range.size == 0
                            ? zip_source_buffer(zip_, nullptr, 0, 0)
                            : zip_source_file(zip_, range.path.c_str(), range.offset,
                                              static_cast<zip_int64_t>(range.size));
    if (!src)
        ThrowZip(zip_, name, "cannot add the spooled part");
    zip_int64_t index = zip_file_add(zip_, EntryName(name).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(src);
        ThrowZip(zip_, name, "cannot add the part");
    }
    if (compression == Compression_NotCompressed)
        zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    NoteContentType(name, contentType);
    return index;
}

std::int64_t OutputPackage::AddBytes(const std::string& name, std::string_view bytes, const std::string& contentType)
{
    return AddSpooled(name, spool_.Append(bytes.data(), bytes.size()), contentType);
}

void OutputPackage::ReplaceBytes(std::int64_t index, const std::string& name, std::string_view bytes)
{
    SpoolRange r = spool_.Append(bytes.data(), bytes.size());
    zip_source_t* src = r.size == 0 ? zip_source_buffer(zip_, nullptr, 0, 0)
                                    : zip_source_file(zip_, r.path.c_str(), r.offset,
                                                      static_cast<zip_int64_t>(r.size));
    if (!src)
        ThrowZip(zip_, name, "cannot add the spooled part");
    if (zip_file_replace(zip_, static_cast<zip_uint64_t>(index), src, 0) < 0) {
        zip_source_free(src);
        ThrowZip(zip_, name, "cannot replace the part");
    }
}

void OutputPackage::Close()
{
    std::string ct = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Types xmlns=\"";
    ct += kNsContentTypes;
    ct += "\">";
    for (const auto& [ext, type] : defaults_)
        ct += "<Default Extension=\"" + XmlEscapeAttribute(ext) + "\" ContentType=\"" + XmlEscapeAttribute(type) +
              "\"/>";
    for (const auto& [key, entry] : overrides_)
        ct += "<Override PartName=\"" + XmlEscapeAttribute(entry.first) + "\" ContentType=\"" +
              XmlEscapeAttribute(entry.second) + "\"/>";
    ct += "</Types>";
    ReplaceBytes(contentTypes_, "/[Content_Types].xml", ct);
    if (zip_close(zip_) != 0)
        ThrowZip(zip_, path_, "cannot write the output package");
    zip_ = nullptr;
}

} // namespace pipeline
