// Taking this filter's earlier page element off arbitrary page markup.
//
// Contract: the cut returns nothing or a strictly shorter text that keeps
// the input's start and end, and cutting its result again finds nothing.
// Nothing crashes or trips a sanitizer.
#include "FuzzSupport.h"

#include "pipeline/JobAdjustments.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string markup(reinterpret_cast<const char*>(data), size);
    auto own = [](const std::string& key) { return key.find("qxwatermark_rd_") != std::string::npos; };
    const std::optional<std::string> cut = pipeline::StripOwnWatermarkMarkup(markup, "/Documents/1/Pages/1.fpage", own);
    if (!cut)
        return 0;
    FUZZ_CHECK(cut->size() < markup.size());
    // The cut lies between the root's tags.
    FUZZ_CHECK(markup.compare(0, markup.find('>') + 1, *cut, 0, markup.find('>') + 1) == 0);
    FUZZ_CHECK(markup.ends_with(cut->substr(cut->rfind('<'))));
    FUZZ_CHECK(!pipeline::StripOwnWatermarkMarkup(*cut, "/Documents/1/Pages/1.fpage", own));
    return 0;
}
