// The display font made from a face name, style and point size.
#include "xps/filter/filters/watermark/fonts/DisplayFont.h"
#include "TestFonts.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Sizes at the ends of what 32 bits hold: a height of INT_MIN pixels has no
// negation and is refused; one that overflows MulDiv takes its -1, as
// MulDiv callers expect (a font one pixel high). Never undefined arithmetic.
TEST(DisplayFont, SizesAtTheEndsOfTheRange)
{
    struct Row {
        int points;
        bool made;
    };
    const Row rows[] = {
        {12, true},
        {-1610612736, false}, // x 96 / 72 is exactly INT_MIN
        {INT_MIN, true},
        {INT_MAX, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.points);
        DisplayFont font;
        const HRESULT hr = font.SelectRegularFont(u"Liberation Sans", r.points);
        EXPECT_EQ(SUCCEEDED(hr), r.made) << std::hex << hr;
    }
}

} // namespace
