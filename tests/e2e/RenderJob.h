// The one include of a render test: a job written to a work directory, run
// through the pipeline with the real module (or through the tool), its pages
// rendered by both renderers and compared with the pages of its input.
//
//     WorkDir dir("frame");
//     JobSpec job = SimpleJob(1, 1);
//     job.ticket = MakeTicket({.watermark = w});
//     const RenderJob run = WatermarkJob(dir, job);
//     ASSERT_TRUE(Succeeded(run.result));
//     for (Renderer renderer : kRenderers) {
//         SCOPED_TRACE(RendererName(renderer));
//         const PageDiff d = run.Diff(renderer, 1, region);
//         ...
//     }
#pragma once

#include "JobRunner.h"
#include "PageRenders.h"
#include "WatermarkTickets.h"
#include "XpsJobBuilder.h"

#include "pipeline/Job.h"
#include "pipeline/Package.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

// Both renderers: for (Renderer renderer : kRenderers).
inline constexpr Renderer kRenderers[] = {Renderer::MuPdf, Renderer::Gxps};

// ASSERT_TRUE(Succeeded(r)): fails with the job's message.
::testing::AssertionResult Succeeded(const pipeline::JobResult& r);

// A job run through the pipeline: its input and output packages, the
// result, and the renders of their pages.
struct RenderJob {
    std::string dir;
    std::string in, out;
    pipeline::JobResult result;

    Image Before(Renderer renderer, int page) const;
    Image After(Renderer renderer, int page) const;
    // The output page against the same input page.
    PageDiff Diff(Renderer renderer, int page, const Region& region = {}, int threshold = kInkThreshold) const;
};

// Writes job as <prefix>in.xps in dir and runs it into <prefix>out.xps, the
// device's default ticket deviceTicket.
RenderJob WatermarkJob(const WorkDir& dir, const JobSpec& job, const std::string& deviceTicket = DefaultTicket(),
                       const std::string& prefix = "");

// The same for a package already written to in.
RenderJob WatermarkPackage(const WorkDir& dir, const std::string& in, const std::string& deviceTicket = DefaultTicket(),
                           const std::string& prefix = "");

// Page of a rendered and compared with page of b by renderer.
PageDiff DiffPage(Renderer renderer, const std::string& a, const std::string& b, int page, const std::string& dir,
                  const Region& region = {}, int threshold = kInkThreshold);

// The tool of this build with -q and args; its exit status.
int RunTool(const std::vector<std::string>& args);

// The bytes of a part; empty when the package has no such part.
std::string ReadPart(const pipeline::PackageReader& package, const pipeline::PackagePart& part);
std::string ReadPart(const pipeline::PackageReader& package, const std::string& name);
std::string ReadPart(const std::string& package, const std::string& name);

// Every part of a package by name, with its bytes.
std::map<std::string, std::string> ReadParts(const std::string& package);

// The bytes of a file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

} // namespace e2e
