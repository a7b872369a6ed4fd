// Readable, stable names for the cases of a parameterised test, so that a
// listing (ctest -N) shows what each case is and ctest -R can pick one out.
//
// Give the case type a `name` (a short phrase; unique in its table), then
//
//     struct ShiftCase {
//         const char* name;
//         int in, out;
//     };
//     XPSWM_CASE_NAMES(ShiftCase)
//     ...
//     INSTANTIATE_TEST_SUITE_P(Table, Shift, ::testing::Values(ShiftCase{"one left", 1, 2}), CaseName());
//
// The test is then "Table/Shift.Test/one_left", and a failure names it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace xpswm::test {

// Letters and digits kept, every other run as one '_'.
inline std::string CaseIdentifier(std::string_view name)
{
    std::string out;
    bool gap = false;
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            if (gap && !out.empty())
                out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out.empty() ? "unnamed" : out;
}

} // namespace xpswm::test

// The name generator for INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return ::xpswm::test::CaseIdentifier(info.param.name);
    }
};

// The printer: a case shows as its name, not as its bytes.
#define XPSWM_CASE_NAMES(Type)                                                                                         \
    [[maybe_unused]] inline void PrintTo(const Type& c, std::ostream* os)                                              \
    {                                                                                                                  \
        *os << ::xpswm::test::CaseIdentifier(c.name);                                                                  \
    }
