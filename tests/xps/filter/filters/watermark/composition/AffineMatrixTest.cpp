/*
 * Checks the matrix arithmetic by pushing points through the public fields, and the text form by
 * comparing whole attribute strings. The mapping is done by a helper in the test itself, so a
 * wrong product or a swapped pair of fields shows up as a wrong point. Rotate, Translate and
 * Multiply append to what the matrix already holds, which makes the order of calls part of what is
 * tested.
 */
#include "xps/filter/filters/watermark/composition/AffineMatrix.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

struct Point {
    double x, y;
};

// Treats the point as a row vector, so M12 carries x into y and M21 carries y into x. With M12 = 1
// and the other fields 0, (1, 0) maps to (0, 1).
Point Apply(const AffineMatrix& m, Point p)
{
    return {p.x * m.M11 + p.y * m.M21 + m.OffsetX, p.x * m.M12 + p.y * m.M22 + m.OffsetY};
}

std::string Attribute(const AffineMatrix& m) { return m.ToRenderTransform().Utf8(); }

TEST(AffineMatrix, NewMatrixIsTheIdentityAndWritesNoAttribute)
{
    AffineMatrix m;
    EXPECT_TRUE(m.IsIdentity());
    EXPECT_EQ("", Attribute(m));
    ASSERT_EQ(S_OK, m.Rotate(0));
    ASSERT_EQ(S_OK, m.Translate(0, 0));
    EXPECT_EQ("", Attribute(m));
}

TEST(AffineMatrix, MultiplyAppliesThisFirst)
{
    // Scale by 2, then move by (10, 20): (1, 1) lands on (12, 22).
    AffineMatrix scale(2, 0, 0, 2, 0, 0);
    scale.Multiply(AffineMatrix(1, 0, 0, 1, 10, 20));
    const Point p = Apply(scale, {1, 1});
    EXPECT_DOUBLE_EQ(12, p.x);
    EXPECT_DOUBLE_EQ(22, p.y);

    // The other order: move, then scale: (1, 1) lands on (22, 42).
    AffineMatrix move(1, 0, 0, 1, 10, 20);
    move.Multiply(AffineMatrix(2, 0, 0, 2, 0, 0));
    const Point q = Apply(move, {1, 1});
    EXPECT_DOUBLE_EQ(22, q.x);
    EXPECT_DOUBLE_EQ(42, q.y);

    // Every term of the product, from the old values.
    AffineMatrix a(1, 2, 3, 4, 5, 6);
    // A field overwritten too early would show here: M12 must be 1*8 + 2*10 = 28, while reusing
    // the new M11 of 25 would give 220.
    a.Multiply(AffineMatrix(7, 8, 9, 10, 11, 12));
    EXPECT_DOUBLE_EQ(1 * 7 + 2 * 9, a.M11);
    EXPECT_DOUBLE_EQ(1 * 8 + 2 * 10, a.M12);
    EXPECT_DOUBLE_EQ(3 * 7 + 4 * 9, a.M21);
    EXPECT_DOUBLE_EQ(3 * 8 + 4 * 10, a.M22);
    EXPECT_DOUBLE_EQ(5 * 7 + 6 * 9 + 11, a.OffsetX);
    EXPECT_DOUBLE_EQ(5 * 8 + 6 * 10 + 12, a.OffsetY);
}

TEST(AffineMatrix, PositiveRotationTurnsXTowardsTheDownwardY)
{
    AffineMatrix m;
    ASSERT_EQ(S_OK, m.Rotate(90));
    const Point p = Apply(m, {1, 0});
    // The cosine of 90 degrees does not come out as an exact zero in doubles, so the comparison
    // needs a tolerance.
    EXPECT_NEAR(0, p.x, 1e-12);
    EXPECT_NEAR(1, p.y, 1e-12);
    // A watermark angle of 30 is a rotation by -30: counter-clockwise on
    // the page, so the right end of the text rises.
    AffineMatrix w;
    ASSERT_EQ(S_OK, w.Rotate(-30));
    EXPECT_LT(Apply(w, {100, 0}).y, 0);
}

TEST(AffineMatrix, RenderTransformTexts)
{
    struct Case {
        double dx, dy, degrees;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, ""},
        {10, 20, 0, "RenderTransform=\"1.000000,0.000000,0.000000,1.000000,10.000000,20.000000\""},
        {10, 20, -30, "RenderTransform=\"0.866025,-0.500000,0.500000,0.866025,10.000000,20.000000\""},
        {-0.5, 0, 0, "RenderTransform=\"1.000000,0.000000,0.000000,1.000000,-0.500000,0.000000\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The old content has to be gone in every case, including the identity, whose result is
        // the empty text.
        Bstr attribute(u"stale");
        ASSERT_EQ(S_OK, MakeTransformAttribute(c.dx, c.dy, c.degrees, attribute.Put()));
        EXPECT_EQ(c.text, attribute.Utf8());
    }
    EXPECT_EQ(E_POINTER, MakeTransformAttribute(1, 2, 3, nullptr));
}

TEST(AffineMatrix, RotationIsAppliedBeforeTheTranslation)
{
    AffineMatrix m;
    ASSERT_EQ(S_OK, m.Rotate(90));
    ASSERT_EQ(S_OK, m.Translate(100, 0));
    // Rotating takes (1, 0) to (0, 1) and the move then gives (100, 1). In the other order (101,
    // 0) would turn into (0, 101).
    const Point p = Apply(m, {1, 0});
    EXPECT_NEAR(100, p.x, 1e-12);
    EXPECT_NEAR(1, p.y, 1e-12);
}

TEST(AffineMatrix, OverflowStaysFinite)
{
    constexpr double kMax = std::numeric_limits<double>::max();
    AffineMatrix m(kMax, 0, 0, -kMax, 0, 0);
    // Ten times the largest double is infinite, which has no valid form in the attribute. The
    // product is held at the largest finite value with its sign kept, and status stays 0.
    m.Multiply(AffineMatrix(10, 0, 0, 10, 0, 0));
    EXPECT_EQ(kMax, m.M11);
    EXPECT_EQ(-kMax, m.M22);
    EXPECT_EQ(0, m.status);
    EXPECT_EQ(std::string::npos, Attribute(m).find("inf"));
}

} // namespace
