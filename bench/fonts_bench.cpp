// Cost of AddText + GetEmbeddedFont for a warm process (a new FontService per
// page, as the composer makes one), and of writing the subset font part.
#include "xps/filter/filters/watermark/fonts/FontService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Gives the mean milliseconds per iteration, or -1 at the first call that fails, so a negative
// figure in the output marks a failed run and not a time. AddText and GetEmbeddedFont are given
// the same name, which ties the font to its text.
double Run(const char16_t* text, const char16_t* face, int iterations, bool subset)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        FontService service;
        if (FAILED(service.AddText(Bstr(u"WATERMARK"), Bstr(text), Bstr(face), 72, FontStyleBold)))
            return -1;
        EmbeddedFont* font = nullptr;
        if (FAILED(service.GetEmbeddedFont(Bstr(u"WATERMARK"), &font)))
            return -1;
        if (subset) {
            BYTE* data = nullptr;
            ULONG size = 0;
            ULONG written = 0;
            if (FAILED(font->CreateSubset(&data, &size, &written)))
                return -1;
            // CreateSubset leaves the buffer to its caller, so it is freed in each iteration.
            std::free(data);
        }
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    // The whole loop is divided by the count: 500 iterations in 250 ms give 0.500 ms.
    return elapsed.count() / iterations;
}

} // namespace

int main()
{
    // The result is dropped. Subsetting is on so that this path has run too before the first timed
    // call.
    Run(u"Confidential", u"Arial", 3, true); // warm the process-wide font catalog
    std::printf("AddText + GetEmbeddedFont, Latin, cached face: %.3f ms\n", Run(u"Confidential", u"Arial", 500, false));
    std::printf("AddText + GetEmbeddedFont, Hebrew, cached face: %.3f ms\n",
                Run(u"\u05E9\u05DC\u05D5\u05DD", u"DejaVu Sans", 500, false));
    std::printf("AddText + GetEmbeddedFont, Arabic via coverage search: %.3f ms\n",
                Run(u"\u0633\u0644\u0627\u0645", u"Arial", 200, false));
    std::printf("... plus CreateSubset (hb-subset), Latin: %.3f ms\n", Run(u"Confidential", u"Arial", 200, true));
    return 0;
}
