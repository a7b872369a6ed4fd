// Runs a print job through the pipeline with the real filter module, as the
// tool does: the module is loaded once per process and each job gets a
// filter object of its own.
#pragma once

#include "pipeline/Job.h"

#include <cstdint>
#include <functional>
#include <string>

namespace e2e {

// The module of this build (bin/../lib/libxpswatermark.so).
std::string ModulePath();

// The tool of this build (bin/xps-watermark).
std::string ToolPath();

// input -> output with defaultTicket as the user's default ticket.
// threads: the filter's worker threads (0: the pipeline's default).
pipeline::JobResult RunJob(const std::string& input, const std::string& output, const std::string& defaultTicket,
                           unsigned threads = 0);
// The same with every setting given (what the job says of its user, title
// and time, too).
pipeline::JobResult RunJob(pipeline::JobSettings settings, unsigned threads = 0);
// The same, calling onPage on the filter's thread after each page sent (with
// the job, which it may cancel, and the pages sent so far).
pipeline::JobResult RunJob(pipeline::JobSettings settings, unsigned threads,
                           const std::function<void(pipeline::PrintJob&, std::uint64_t sent)>& onPage);

// A file of the source tree, by its path relative to the top.
std::string SourceFile(const std::string& relative);

// A fresh directory for one test's files, removed by the destructor.
class WorkDir {
public:
    explicit WorkDir(const std::string& name);
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace e2e
