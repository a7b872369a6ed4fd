// Writes realistic XPS print jobs for the bundled sample, the tests and the
// benchmarks: a fixed document sequence with a job print ticket, fixed
// documents of A4 pages drawn with Paths and Glyphs, and one embedded,
// subsetted and obfuscated TrueType font shared by every page.
//
// This is tooling, not part of the filter: it talks to libzip, HarfBuzz and
// fontconfig directly.
#pragma once

#include <string>

namespace xpswm::sample {

struct SampleJobSpec {
    int documents = 2;
    int pagesPerDocument = 0; // 0: the sample's own layout (2 pages, then 1)
    std::string fontFile;     // empty: the installed face of fontFamily
    std::string fontFamily = "Liberation Sans";
    // Part name GUID of the font; fixed so that the sample is reproducible.
    std::string fontGuid = "6F2A8C31-4B7D-4E09-9A15-D3C86E0B72F4";
};

// Writes the job to path (replacing it). False with the reason.
bool WriteSampleJob(const std::string& path, const SampleJobSpec& spec, std::string& error);

} // namespace xpswm::sample
