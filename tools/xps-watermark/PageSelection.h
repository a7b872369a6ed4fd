// The pages --pages chooses: numbers across the whole job (1-based, the
// documents one after another), as a list of items separated by commas
//
//   list = item *("," item)
//   item = number / number "-" (number / "last") / "last" / "odd" / "even"
//
// "last" is the job's last page; a number past it chooses nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xpswm::cli {

class PageSelection {
public:
    // Empty: every page.
    bool Empty() const { return ranges_.empty() && !odd_ && !even_; }
    bool Contains(std::uint64_t page, std::uint64_t pageCount) const;

    // The empty string, or the reason text is refused (naming the item).
    std::string Parse(std::string_view text);

private:
    static constexpr std::uint64_t kLast = UINT64_MAX;
    struct Range {
        std::uint64_t first, last; // kLast: the job's last page
    };
    std::vector<Range> ranges_;
    bool odd_ = false, even_ = false;
};

} // namespace xpswm::cli
