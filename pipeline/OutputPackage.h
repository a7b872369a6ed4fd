// The output package, written to its file as parts are sent: untouched parts
// are copied still compressed from the input archive, rewritten and new parts
// are compressed from the spool. Relationships that may still change and
// [Content_Types].xml are written by Close, with the central directory, into
// a file the job renames only on success.
#pragma once

#include "pipeline/RawCopyCheck.h"
#include "pipeline/Spool.h"
#include "pipeline/ZipWriter.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline {

class PackageReader;
struct PackagePart;

class OutputPackage {
public:
    // Creates (truncates) the archive at path. Raises PipelineError (Io).
    // Parts of input (borrowed, may be null) are tracked by their index.
    // Errors name the archive as displayName (the output the user gave),
    // or as path when it is empty.
    OutputPackage(const std::string& path, SpoolDirectory& spool, const PackageReader* input = nullptr,
                  std::string displayName = {});
    // Streams the archive to fd (borrowed, left open; a pipe will do): each
    // part is written once it is complete. displayName names it in errors.
    // A write that waits for the pipe's reader gives up once cancelFd
    // (borrowed, -1: none) is readable.
    OutputPackage(int streamFd, std::string displayName, SpoolDirectory& spool, const PackageReader* input = nullptr,
                  int cancelFd = -1);
    // Discards what was not closed.
    ~OutputPackage();
    OutputPackage(const OutputPackage&) = delete;
    OutputPackage& operator=(const OutputPackage&) = delete;

    bool Has(std::string_view name) const;

    // Content types the input declared by extension, carried over.
    void AddDefaultContentType(const std::string& extension, const std::string& type);

    // Copies an input part (all its pieces) without re-encoding; its data is
    // checked on the side, and Close raises the first fault found.
    void CopyRaw(const PackageReader& in, const PackagePart& part, const std::string& contentType);
    // Adds a part from the spool.
    void AddSpooled(const std::string& name, const SpoolRange& range, const std::string& contentType,
                    EXpsCompressionOptions compression = Compression_Normal);
    // The spooled content of a part deflated ahead of AddSpooledDeflated;
    // touches no package, so any thread may call it. range.size above 0.
    static ZipWriter::Deflated DeflateSpooled(const std::string& name, const SpoolRange& range);
    // Adds a part from the spool as DeflateSpooled made it: the same entry
    // AddSpooled writes.
    void AddSpooledDeflated(const std::string& name, const ZipWriter::Deflated& deflated,
                            const std::string& contentType);
    // Adds generated content.
    void AddBytes(const std::string& name, std::string_view bytes, const std::string& contentType,
                  EXpsCompressionOptions compression = Compression_Normal);
    // Adds generated content that may still be replaced: it is kept in the
    // spool and written by Close. Returns a handle for ReplaceDeferred.
    std::int64_t AddDeferred(const std::string& name, std::string_view bytes, const std::string& contentType);
    void ReplaceDeferred(std::int64_t handle, std::string_view bytes);

    // Writes [Content_Types].xml and the archive. Raises PipelineError (Io).
    void Close();

private:
    void Claim(const std::string& name);
    void NoteContentType(const std::string& name, const std::string& type);

    struct Deferred {
        std::string entry;
        SpoolRange content;
    };
    void AddRange(const std::string& entry, const SpoolRange& range, bool compress);

    void DropCentral();

    void Start();

    int fd_ = -1;
    bool ownsFd_ = true;
    int centralFd_ = -1;
    std::string centralPath_;
    std::unique_ptr<ZipWriter> zip_;
    std::vector<Deferred> deferred_;
    SpoolDirectory& spool_;
    std::string path_;
    std::string display_;
    const PackageReader* input_ = nullptr;
    std::unique_ptr<RawCopyCheck> check_;                                  // of the entries copied raw
    std::vector<bool> writtenInput_;                                       // by index into the input's parts
    std::set<std::string, std::less<>> written_;                           // PartNameKey of every other part written
    std::map<std::string, std::string> defaults_;                          // extension -> type
    std::map<std::string, std::pair<std::string, std::string>> overrides_; // key -> name, type
};

} // namespace pipeline
