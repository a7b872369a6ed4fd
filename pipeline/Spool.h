// Temporary storage of one job: a private directory (mode 0700) that holds
// every rewritten or new part until the output package is written, and is
// removed with everything in it on every way out. Files are made with
// mkstemp and never named after a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pipeline {

// Bytes of one part in a spool file.
struct SpoolRange {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

class SpoolDirectory {
public:
    // Creates the directory under $TMPDIR (or /tmp). Raises PipelineError (Io).
    SpoolDirectory();
    // Removes the directory and its files.
    ~SpoolDirectory();
    SpoolDirectory(const SpoolDirectory&) = delete;
    SpoolDirectory& operator=(const SpoolDirectory&) = delete;

    const std::string& Path() const { return path_; }
    // The directory it was made in ($TMPDIR or /tmp): what a message about
    // the spool names, since a full disk is that directory's.
    const std::string& Base() const { return base_; }

    // Removes the directory and its files now (also done on destruction);
    // parts still held by a filter then fail to read what was spooled.
    void Remove();
    bool Alive() const { return !path_.empty(); }

    // A new empty file in the directory: its path and an open descriptor
    // (the caller closes it).
    std::string NewFile(int* fd);

    // Appends whole generated content to the shared file, or to a file of its
    // own while a stream holds the shared file's tail.
    SpoolRange Append(const void* data, std::size_t size);

    // The shared file's tail for a stream: true when the caller got it and
    // writes at *range from now on until ReleaseTail.
    bool ClaimTail(SpoolRange* range, int* fd);
    void ReleaseTail(std::uint64_t written);

private:
    void OpenShared();
    SpoolRange AppendUnchecked(const void* data, std::size_t size);

    std::string base_;
    std::string path_;
    std::string shared_;
    int sharedFd_ = -1;
    std::uint64_t sharedEnd_ = 0;
    bool tailBusy_ = false;
};

// Writes all of data at offset; raises PipelineError (Io) naming what, with
// the errno in sysError.
void WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& what);
// Writes all of data at the descriptor's position (a pipe, a terminal).
// With cancelFd (>= 0), a pipe or socket is written only once it takes more
// and a piece at a time, so that a reader that stops reading cannot hold the
// write once cancelFd is readable: that raises PipelineError (Io,
// ERROR_PRINT_CANCELLED).
void WriteAll(int fd, const void* data, std::size_t size, const std::string& what, int cancelFd = -1);

// Obfuscates the font spooled in range as the part partName (see
// FontObfuscation.h). False when the name carries no GUID.
bool ObfuscateFontRange(const SpoolRange& range, const std::string& partName);

} // namespace pipeline
