// Line measurement and em metrics.
#include "platform/fonts/TextMeasure.h"
#include "TestFonts.h"
#include "platform/fonts/Shaping.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tests call Select before measuring. TearDown takes the font out of the device context before the
// members are destroyed, and font, declared last, goes before dc.
class MeasureLineTest : public ::testing::Test {
protected:
    void Select(const char16_t* face, LONG height, LONG weight = FW_NORMAL)
    {
        LogFont lf;
        // A negative height asks for an em size in pixels, so -2048 on a face with 2048 units per
        // em makes one unit one pixel.
        lf.height = height;
        lf.weight = weight;
        lf.faceName = face;
        font.reset(CreateFontIndirect(lf));
        ASSERT_TRUE(font);
        SelectObject(dc.get(), font.get());
    }
    void TearDown() override { SelectObject(dc.get(), nullptr); }
    double Width(std::u16string_view text)
    {
        // Starting at -1 keeps a call that wrote nothing from passing as a width of zero.
        double w = -1;
        double h = -1;
        EXPECT_EQ(MeasureLine(dc.get(), text.data(), static_cast<int>(text.size()), &w, &h), Ok);
        return w;
    }

    UniqueDc dc{CreateDisplayDC()};
    UniqueFont font;
};

TEST_F(MeasureLineTest, WidthIsTheSumOfAdvancesWithTrailingSpaces)
{
    Select(u"Liberation Sans", -2048); // one pixel per font unit
    // Liberation Sans advances: 'C' 1479, 'O' 1593, space 569.
    EXPECT_DOUBLE_EQ(Width(u"CO"), 1479 + 1593);
    EXPECT_DOUBLE_EQ(Width(u"CO  "), 1479 + 1593 + 2 * 569);
    EXPECT_DOUBLE_EQ(Width(u""), 0);

    Select(u"Liberation Sans", -1024);
    // The sum is 739.5 + 796.5 = 1536. Advances rounded up to whole pixels would give 740 + 797 =
    // 1537, so this also checks that fractions are kept.
    EXPECT_DOUBLE_EQ(Width(u"CO"), (1479 + 1593) / 2.0);
}

TEST_F(MeasureLineTest, ShapesJoiningScriptsAsDrawn)
{
    Select(u"DejaVu Sans", -64);
    // The lam-alef ligature is narrower than lam and alef apart.
    EXPECT_LT(Width(u"\u0644\u0627"), Width(u"\u0644") + Width(u"\u0627"));
}

TEST_F(MeasureLineTest, HeightIsTheLineSpacing)
{
    Select(u"Liberation Sans", -2048);
    double w = 0;
    double h = 0;
    ASSERT_EQ(MeasureLine(dc.get(), u"x", 1, &w, &h), Ok);
    TextMetrics tm;
    ASSERT_TRUE(GetTextMetrics(dc.get(), &tm));
    // Line spacing may add a gap to the cell height, hence a lower bound here and a loose upper
    // one of 2662.4 below.
    EXPECT_GE(h, tm.height);
    EXPECT_LT(h, 1.3 * 2048);
}

TEST_F(MeasureLineTest, EmMetricsComeFromTheFamilysRegularFace)
{
    // Bold is selected on purpose: the em size follows the selected font, while the design values
    // below must be the regular face's.
    Select(u"Liberation Sans", -20, FW_BOLD);
    EmMetrics em;
    ASSERT_EQ(GetEmMetrics(dc.get(), &em), Ok);
    EXPECT_DOUBLE_EQ(em.emSize, 20);
    EXPECT_EQ(em.emHeight, 2048u);
    EXPECT_EQ(em.cellAscent, 1854u); // usWinAscent of Liberation Sans Regular
}

TEST(MeasureLine, FailsWithoutAFont)
{
    UniqueDc dc(CreateDisplayDC());
    double w = 0;
    double h = 0;
    // Cleared so that the code read below must come from the failing call.
    SetLastError(0);
    EXPECT_EQ(MeasureLine(dc.get(), u"x", 1, &w, &h), GenericError);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The context still has no font, so this also shows that the null text is reported ahead of
    // the missing font.
    EXPECT_EQ(MeasureLine(dc.get(), nullptr, 1, &w, &h), InvalidParameter);
    EmMetrics em;
    EXPECT_EQ(GetEmMetrics(dc.get(), &em), GenericError);
}

TEST(Gdiplus, SessionsOpenAndClose)
{
    // Counted relative to the start, because other code in the process may hold sessions open.
    const int before = GdiplusOpenSessionCount();
    GdiplusStartupInput input;
    ULONG_PTR token = 0;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(GdiplusOpenSessionCount(), before + 1);
    GdiplusShutdown(token);
    // Closing the same token again, or token 0, must not lower the count a second time.
    GdiplusShutdown(token);
    GdiplusShutdown(0);
    EXPECT_EQ(GdiplusOpenSessionCount(), before);
    input.GdiplusVersion = 2;
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
    // The token still held the closed session's value, so zero shows that the refused start
    // cleared it.
    EXPECT_EQ(token, 0u);
}

} // namespace
