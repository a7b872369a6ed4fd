// The output package, written as parts are sent: untouched parts are copied
// still compressed from the input archive, rewritten and new parts come from
// the spool. The archive itself is assembled by the ZIP library when Close
// runs (ZIP64 as needed), into a file the job renames only on success.
#pragma once

#include "pipeline/Spool.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

struct zip;

namespace pipeline {

class PackageReader;
struct PackagePart;

class OutputPackage {
public:
    // Creates (truncates) the archive at path. Raises PipelineError (Io).
    OutputPackage(const std::string& path, SpoolDirectory& spool);
    // Discards what was not closed.
    ~OutputPackage();
    OutputPackage(const OutputPackage&) = delete;
    OutputPackage& operator=(const OutputPackage&) = delete;

    bool Has(std::string_view name) const;
    std::uint64_t PartCount() const { return written_.size(); }

    // Content types the input declared by extension, carried over.
    void AddDefaultContentType(const std::string& extension, const std::string& type);

    // Copies an input part (all its pieces) without re-encoding.
    void CopyRaw(const PackageReader& in, const PackagePart& part, const std::string& contentType);
    // Adds a part from the spool; returns the entry index.
    std::int64_t AddSpooled(const std::string& name, const SpoolRange& range, const std::string& contentType,
                            EXpsCompressionOptions compression = Compression_Normal);
    // Adds generated content through the spool.
    std::int64_t AddBytes(const std::string& name, std::string_view bytes, const std::string& contentType);
    // Replaces the content of an entry added before.
    void ReplaceBytes(std::int64_t index, const std::string& name, std::string_view bytes);

    // Writes [Content_Types].xml and the archive. Raises PipelineError (Io).
    void Close();

private:
    void Claim(const std::string& name);
    void NoteContentType(const std::string& name, const std::string& type);

    ::zip* zip_ = nullptr;
    std::int64_t contentTypes_ = -1;
    SpoolDirectory& spool_;
    std::string path_;
    std::set<std::string> written_;                 // PartNameKey of every part written
    std::map<std::string, std::string> defaults_;   // extension -> type
    std::map<std::string, std::pair<std::string, std::string>> overrides_; // key -> name, type
};

} // namespace pipeline
