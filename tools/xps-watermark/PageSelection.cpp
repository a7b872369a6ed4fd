/*
 * Parses a page list into odd and even flags plus ranges, then tests page numbers against them.
 * Parse runs before the page count is known, so "last" is stored as a marker that Contains
 * resolves.
 */
#include "tools/xps-watermark/PageSelection.h"

#include <charconv>

namespace xpswm::cli {
namespace {

bool ReadNumber(std::string_view text, std::uint64_t& out)
{
    // Eighteen digits stay below the 64-bit limit, so the conversion can't overflow or produce the
    // kLast marker.
    if (text.empty() || text.size() > 18)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    std::from_chars(text.data(), text.data() + text.size(), out);
    // Pages count from 1, so 0 is refused.
    return out > 0;
}

} // namespace

bool PageSelection::Contains(std::uint64_t page, std::uint64_t pageCount) const
{
    if (Empty())
        return true;
    if ((odd_ && page % 2 == 1) || (even_ && page % 2 == 0))
        return true;
    for (const Range& r : ranges_) {
        // With 5 pages, "8-last" becomes 8 to 5 and matches nothing.
        const std::uint64_t first = r.first == kLast ? pageCount : r.first;
        const std::uint64_t last = r.last == kLast ? pageCount : r.last;
        if (page >= first && page <= last)
            return true;
    }
    return false;
}

std::string PageSelection::Parse(std::string_view text)
{
    *this = {};
    if (text.empty())
        return "no pages given";
    for (std::size_t at = 0;;) {
        const std::size_t comma = text.find(',', at);
        // A trailing or doubled comma yields an empty item, which ReadNumber refuses.
        const std::string_view item = text.substr(at, comma == std::string_view::npos ? text.npos : comma - at);
        const std::string why = "'" + std::string(item) + "' is not a page, a range N-M, last, odd or even";
        if (item == "odd") {
            odd_ = true;
        } else if (item == "even") {
            even_ = true;
        } else if (item == "last") {
            ranges_.push_back({kLast, kLast});
        } else {
            const std::size_t dash = item.find('-');
            Range r{};
            if (!ReadNumber(item.substr(0, dash), r.first))
                return why;
            // A single number N is stored as the range N to N.
            r.last = r.first;
            if (dash != std::string_view::npos) {
                const std::string_view end = item.substr(dash + 1);
                if (end == "last")
                    r.last = kLast;
                else if (!ReadNumber(end, r.last))
                    return why;
                else if (r.last < r.first)
                    return "'" + std::string(item) + "' ends before it starts";
            }
            ranges_.push_back(r);
        }
        if (comma == std::string_view::npos)
            return {};
        at = comma + 1;
    }
}

} // namespace xpswm::cli
