// Subsetting keeps the listed glyphs at their original indices.
#include "TestFonts.h"
#include "platform/fonts/FontSubset.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Declare it before any Face in the same scope: locals are destroyed in reverse order, so every
// face is closed before FT_Done_FreeType takes down the library that owns it.
struct FreeType {
    FT_Library lib = nullptr;
    FreeType() { FT_Init_FreeType(&lib); }
    ~FreeType() { FT_Done_FreeType(lib); }
};

// FreeType reads from the caller's buffer without copying it, so the vector must outlive the Face.
// A failed open leaves face null, which the tests check and the destructor skips.
struct Face {
    FT_Face face = nullptr;
    Face(FT_Library lib, const std::vector<std::uint8_t>& bytes)
    {
        FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
    }
    ~Face()
    {
        if (face)
            FT_Done_Face(face);
    }
    // Points and advance of a glyph's outline, unscaled.
    std::pair<int, long> Outline(unsigned glyph) const
    {
        // FT_LOAD_NO_SCALE yields font units, so no size has to be set first. A failed load gives
        // {-1, -1}, which differs from an empty glyph with its zero points.
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0)
            return {-1, -1};
        return {face->glyph->outline.n_points, face->glyph->metrics.horiAdvance};
    }
};

std::vector<std::uint8_t> Subset(const std::vector<std::uint8_t>& src, const std::vector<USHORT>& keep, UINT* result)
{
    // These start at null and zero so that a call that leaves them untouched produces an empty
    // vector below.
    BYTE* package = nullptr;
    ULONG size = 0;
    ULONG written = 0;
    *result = CreateFontPackage(src.data(), static_cast<ULONG>(src.size()), &package, &size, &written, keep.data(),
                                static_cast<USHORT>(keep.size()));
    std::vector<std::uint8_t> out(package, package + written);
    std::free(package);
    return out;
}

TEST(CreateFontPackage, KeepsGlyphIdsAndOutlines)
{
    const auto src = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    UINT result = 99;
    const std::vector<USHORT> keep = {38, 50, 1000}; // C, O and a Cyrillic letter
    const auto subset = Subset(src, keep, &result);
    ASSERT_EQ(result, 0u);
    EXPECT_LT(subset.size(), src.size() / 10);

    FreeType ft;
    Face original(ft.lib, src);
    Face reduced(ft.lib, subset);
    ASSERT_TRUE(reduced.face);
    // Indices are kept, so the glyph table must reach the highest one: 1000 + 1 entries, counting
    // glyph 0.
    EXPECT_EQ(reduced.face->num_glyphs, 1001);
    for (USHORT g : keep) {
        EXPECT_EQ(reduced.Outline(g), original.Outline(g)) << g;
        // Two failed loads would also compare equal as {-1, -1}, so the point count must be
        // positive too.
        EXPECT_GT(reduced.Outline(g).first, 0);
    }
    // Glyphs that were not kept are empty; the character map still leads to the kept ones.
    EXPECT_EQ(reduced.Outline(39).first, 0);
    EXPECT_EQ(FT_Get_Char_Index(reduced.face, 'C'), 38u);
    EXPECT_EQ(FT_Get_Char_Index(reduced.face, 'D'), 0u);
}

TEST(CreateFontPackage, KeepsTheComponentsOfCompositeGlyphs)
{
    const auto src = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    FreeType ft;
    Face original(ft.lib, src);
    const FT_UInt aacute = FT_Get_Char_Index(original.face, 0xE1);
    ASSERT_NE(aacute, 0u);
    UINT result = 99;
    // Only the accented letter is listed. Its outline can match the original only if the glyphs it
    // is built from were brought along.
    const auto subset = Subset(src, {static_cast<USHORT>(aacute)}, &result);
    ASSERT_EQ(result, 0u);
    Face reduced(ft.lib, subset);
    ASSERT_TRUE(reduced.face);
    EXPECT_EQ(reduced.Outline(aacute), original.Outline(aacute));
}

TEST(CreateFontPackage, RefusesBadInput)
{
    const auto src = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    const std::vector<std::uint8_t> junk(1000, 0x41);
    struct Case {
        const std::vector<std::uint8_t>* font;
        std::vector<USHORT> keep;
        UINT expected;
    } cases[] = {
        {&src, {}, 1},
        {&junk, {3}, 2},
        {&src, {65000}, 3},
    };
    for (const auto& c : cases) {
        UINT result = 0;
        const auto out = Subset(*c.font, c.keep, &result);
        EXPECT_EQ(result, c.expected);
        EXPECT_TRUE(out.empty());
    }
    // A non-null start value shows that the refused call resets the pointer; it is never
    // dereferenced.
    BYTE* package = reinterpret_cast<BYTE*>(1);
    ULONG size = 0;
    ULONG written = 0;
    const USHORT keep = 3;
    EXPECT_EQ(CreateFontPackage(nullptr, 10, &package, &size, &written, &keep, 1), 1u);
    EXPECT_EQ(package, nullptr);
}

} // namespace
