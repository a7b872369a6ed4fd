// make-sample-job: writes the bundled sample job, or larger jobs for the
// benchmarks.
//
//   make-sample-job [--documents N] [--pages-per-document N] [--font FILE] OUT.xps
#include "tools/make-sample-job/SampleJob.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Usage()
{
    std::fputs("usage: make-sample-job [--documents N] [--pages-per-document N] [--font FILE] OUT.xps\n", stderr);
    return 1;
}

// Accepts a whole decimal number from 1 to 1000000 and leaves out alone otherwise. A page count of
// 0 is thus refused; omitting the option is how the built-in layout is chosen.
bool Count(const char* text, int& out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // *end catches trailing text such as "12x". A number too large for long comes back as
    // LONG_MAX, or LONG_MIN when negative, and fails the range test.
    if (!*text || *end || v < 1 || v > 1000000)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    xpswm::sample::SampleJobSpec spec;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option in last place has no value, falls through to the final branch and ends in
        // Usage.
        if ((arg == "--documents" || arg == "--pages-per-document" || arg == "--font") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--font")
                spec.fontFile = value;
            else if (!Count(value, arg == "--documents" ? spec.documents : spec.pagesPerDocument))
                return Usage();
        } else if (!arg.empty() && arg[0] != '-' && out.empty()) {
            out = arg;
        } else {
            return Usage();
        }
    }
    if (out.empty())
        return Usage();
    std::string error;
    // Exits with 2 when the job cannot be written, against 1 for a wrong command line.
    if (!xpswm::sample::WriteSampleJob(out, spec, error)) {
        std::fprintf(stderr, "make-sample-job: %s\n", error.c_str());
        return 2;
    }
    return 0;
}
