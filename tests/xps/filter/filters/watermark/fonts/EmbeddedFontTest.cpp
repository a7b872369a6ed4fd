// The font object: font data, collection extraction, subsets, the font part,
// and the measurement of texts in 1/96 inch.
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"
#include "FakeFontPart.h"
#include "TestFonts.h"
#include "platform/com/ComPtr.h"
#include "platform/fonts/TextMeasure.h"
#include "xps/filter/CXDException.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <vector>

namespace {

// ReadFontFile hands over a heap buffer that the caller releases with std::free, so the bytes are
// copied into a vector first. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value. Starting from null and 0, a call that fails without setting its outputs
// yields an empty vector.
std::vector<std::uint8_t> Read(EmbeddedFont& font)
{
    BYTE* data = nullptr;
    ULONG size = 0;
    EXPECT_EQ(font.ReadFontFile(&data, &size), S_OK);
    std::vector<std::uint8_t> out(data, data + size);
    std::free(data);
    return out;
}

struct Shaped {
    std::vector<USHORT> glyphs;
};

// Glyph indices belong to one font, so tests shape with the font they later pass to SetSubset or
// Measure. Both returned arrays belong to the caller; the clusters are requested only because
// ShapeText delivers them too, and are released unread.
Shaped Shape(EmbeddedFont& font, const char16_t* text)
{
    USHORT* glyphs = nullptr;
    UINT count = 0;
    ClusterRecord* clusters = nullptr;
    UINT clusterCount = 0;
    Bstr t(text);
    EXPECT_EQ(font.ShapeText(t, &glyphs, &count, &clusters, &clusterCount), S_OK);
    Shaped out{std::vector<USHORT>(glyphs, glyphs + count)};
    std::free(glyphs);
    std::free(clusters);
    return out;
}

// Opens font bytes with FreeType, so that the output is judged by a reader independent of the font
// object under test. FreeType does not copy a memory font, which is why the bytes are kept in a
// member that outlives the face.
class FreeTypeFace {
public:
    explicit FreeTypeFace(const std::vector<std::uint8_t>& bytes) : bytes_(bytes)
    {
        FT_Init_FreeType(&lib_);
        // A failed open leaves null, which tests check through get() before they load glyphs, and
        // which tells the destructor there is no face to release.
        if (FT_New_Memory_Face(lib_, bytes_.data(), static_cast<FT_Long>(bytes_.size()), 0, &face_) != 0)
            face_ = nullptr;
    }
    ~FreeTypeFace()
    {
        // The face goes before the library: FT_Done_FreeType also destroys the faces still open in
        // it, so the reverse order would release the face twice.
        if (face_)
            FT_Done_Face(face_);
        FT_Done_FreeType(lib_);
    }
    FT_Face get() const { return face_; }
    // Counts outline points in the unscaled design, so no size has to be set first. -1 means the
    // glyph could not be loaded, while 0 means it exists but is empty; the subset test relies on
    // that difference.
    int Points(unsigned glyph) const
    {
        if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE) != 0)
            return -1;
        return face_->glyph->outline.n_points;
    }
    // The glyph as drawn: its outline points and advance, unscaled.
    std::vector<long> Outline(unsigned glyph) const
    {
        if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE) != 0)
            return {};
        const FT_Outline& o = face_->glyph->outline;
        // The advance comes first, so even a glyph without points gives one element and differs
        // from the empty vector of a failed load.
        std::vector<long> out{face_->glyph->advance.x};
        for (int i = 0; i < o.n_points; ++i) {
            out.push_back(o.points[i].x);
            out.push_back(o.points[i].y);
        }
        return out;
    }

private:
    std::vector<std::uint8_t> bytes_;
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

TEST(EmbeddedFont, ConstructionAndLicence)
{
    EmbeddedFont sans(u"Liberation Sans", FontStyleBold, 12);
    EXPECT_EQ(sans.subsettable(), 1);
    EXPECT_EQ(sans.style(), FontStyleBold);
    BSTR face = nullptr;
    EXPECT_EQ(sans.GetFaceName(&face), S_OK);
    EXPECT_EQ(std::u16string_view(face), u"Liberation Sans");
    SysFreeString(face);
    EXPECT_EQ(sans.GetFaceName(nullptr), E_POINTER);

    EmbeddedFont whole(u"Integrated Mono", FontStyleRegular, 12);
    EXPECT_EQ(whole.subsettable(), 0);

    // The constructor reports failure by throwing, unlike the methods, which return an HRESULT.
    // This turns both outcomes into one code to compare.
    auto construct = [](const char16_t* f) {
        try {
            EmbeddedFont font(f, FontStyleRegular, 12);
            return S_OK;
        } catch (const CXDException& e) {
            return e.Hr();
        }
    };
    EXPECT_EQ(construct(u""), E_INVALIDARG);
    EXPECT_EQ(construct(nullptr), E_INVALIDARG);
    // 32 characters, which leaves no room for the terminator in the 32-unit face name of a
    // LOGFONT.
    EXPECT_EQ(construct(u"Abcdefghijabcdefghijabcdefghijab"), E_INVALIDARG);
}

TEST(EmbeddedFont, PlainFontFileIsReadWhole)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleItalic, 12);
    EXPECT_EQ(Read(font), testfonts::ReadFile(testfonts::Path("LiberationSans-Italic.ttf")));
}

TEST(EmbeddedFont, CollectionMemberBecomesAStandAloneFont)
{
    const auto collection = testfonts::ReadFile(testfonts::Path("Collection.ttc"));
    // A collection header holds a 4-byte tag, version and font count, then one big-endian offset
    // per font from byte 12. Bytes 16 to 19 are therefore the offset of the second member.
    const std::uint32_t member =
        static_cast<std::uint32_t>(collection[16]) << 24 | collection[17] << 16 | collection[18] << 8 | collection[19];
    const auto sourceTables = testfonts::Tables(collection, member);

    EmbeddedFont font(u"Collection Serif", FontStyleRegular, 12);
    const auto file = Read(font);
    ASSERT_GE(file.size(), 12u);
    EXPECT_NE(std::memcmp(file.data(), "ttcf", 4), 0);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 4, collection.begin() + member)); // sfnt version

    // Its own tables only, in record order, laid out anew: 4-byte padding
    // between tables and none after the last; checksums copied unchanged.
    const auto tables = testfonts::Tables(file);
    ASSERT_EQ(tables.size(), sourceTables.size());
    // The first table follows the 12-byte header and one 16-byte record per table: with 10 tables
    // it starts at 172.
    std::uint64_t position = 12 + 16 * tables.size();
    std::uint64_t expectedSize = position;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        SCOPED_TRACE(tables[i].tag);
        EXPECT_EQ(tables[i].tag, sourceTables[i].tag);
        EXPECT_EQ(tables[i].checksum, sourceTables[i].checksum);
        EXPECT_EQ(tables[i].offset, position);
        EXPECT_EQ(testfonts::Table(file, tables[i].tag), testfonts::Table(collection, tables[i].tag, member));
        position += tables[i].length;
        // Taken before the padding, so after the last round it is the unpadded end of the file. A
        // table of 54 bytes at 172 ends at 226; if another follows, two zero bytes bring that one
        // to 228.
        expectedSize = position;
        if (i + 1 < tables.size()) {
            while (position % 4) {
                EXPECT_EQ(file.at(position), 0);
                ++position;
            }
        }
    }
    EXPECT_EQ(file.size(), expectedSize);

    FreeTypeFace face(file);
    ASSERT_TRUE(face.get());
    EXPECT_EQ(face.get()->num_faces, 1);
    EXPECT_STREQ(face.get()->family_name, "Collection Serif");
    EXPECT_GT(face.Points(FT_Get_Char_Index(face.get(), 'D')), 0);
}

// The key is the face name, the style as a number and, once a subset is set on a font that allows
// it, the subset's text, joined by underscores. The same object therefore changes its key after
// SetSubset.
TEST(EmbeddedFont, KeysNameFaceStyleAndSubsetText)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    Bstr key;
    ASSERT_EQ(font.GetKey(key.Put()), S_OK);
    EXPECT_EQ(key.View(), u"Liberation Sans_0");

    const auto draft = Shape(font, u"Draft");
    Bstr text(u"Draft");
    ASSERT_EQ(font.SetSubset(text, draft.glyphs.data(), static_cast<UINT>(draft.glyphs.size())), S_OK);
    ASSERT_EQ(font.GetKey(key.Put()), S_OK);
    EXPECT_EQ(key.View(), u"Liberation Sans_0_Draft");
    EXPECT_EQ(font.GetKey(nullptr), E_POINTER);

    EXPECT_EQ(font.SetSubset(text, nullptr, 1), E_POINTER);
    EXPECT_EQ(font.SetSubset(nullptr, draft.glyphs.data(), 1), E_INVALIDARG);
    EXPECT_EQ(font.SetSubset(text, draft.glyphs.data(), 0), E_INVALIDARG);

    // No subsetting: face and style alone, whatever subset is set.
    EmbeddedFont whole(u"Integrated Mono", FontStyleBold, 12);
    // SetSubset still succeeds on a font that forbids subsetting; the subset just has no effect on
    // the key.
    ASSERT_EQ(whole.SetSubset(text, draft.glyphs.data(), 1), S_OK);
    ASSERT_EQ(whole.GetKey(key.Put()), S_OK);
    EXPECT_EQ(key.View(), u"Integrated Mono_1");
}

TEST(EmbeddedFont, PartNamesAreFreshGuids)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    const std::regex form("/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.odttf");
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        Bstr name;
        ASSERT_EQ(font.GetPartName(name.Put()), S_OK);
        EXPECT_TRUE(std::regex_match(name.Utf8(), form)) << name.Utf8();
        names.insert(name.Utf8());
    }
    // The set drops duplicates, so two entries prove that a second call on the same object gives a
    // new name.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(font.GetPartName(nullptr), E_POINTER);
}

TEST(EmbeddedFont, WritesTheSubsetWithGlyphsAtTheirIndices)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    // The repeated word puts the same glyph indices in the list more than once, so SetSubset and
    // the subsetter must cope with duplicates.
    const auto glyphs = Shape(font, u"Draft Draft");
    Bstr text(u"Draft Draft");
    ASSERT_EQ(font.SetSubset(text, glyphs.glyphs.data(), static_cast<UINT>(glyphs.glyphs.size())), S_OK);

    ComPtr<FakeFontPart> part;
    part.Attach(new FakeFontPart());
    ComPtr<FakeWriteStream> stream;
    stream.Attach(new FakeWriteStream());
    ASSERT_EQ(font.WriteContent(part.Get(), stream.Get()), S_OK);
    EXPECT_EQ(part->options, Font_Obfusticate);

    const auto original = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    EXPECT_LT(stream->bytes.size(), original.size() / 4);
    FreeTypeFace subset(stream->bytes);
    FreeTypeFace full(original);
    ASSERT_TRUE(subset.get());
    unsigned highest = 0;
    for (USHORT g : glyphs.glyphs) {
        // Glyphs keep their original numbers, so indices shaped with the full font stay valid in
        // the subset. Comparing outline and advance at the same index would expose any
        // renumbering.
        EXPECT_EQ(subset.Outline(g), full.Outline(g)) << g;
        highest = std::max<unsigned>(highest, g);
    }
    // Slots run from 0 to the highest kept index, with unused ones left in place: a highest index
    // of 87 gives 88 glyphs.
    EXPECT_EQ(subset.get()->num_glyphs, static_cast<FT_Long>(highest + 1));
    EXPECT_EQ(FT_Get_Char_Index(subset.get(), 'D'), FT_Get_Char_Index(full.get(), 'D'));
    EXPECT_GT(subset.Points(FT_Get_Char_Index(full.get(), 'D')), 0);
    // The index is looked up in the full font because the subset need not map 'Z'. A count of 0,
    // not -1, shows that the slot is still there but empty.
    EXPECT_EQ(subset.Points(FT_Get_Char_Index(full.get(), 'Z')), 0); // not kept
}

TEST(EmbeddedFont, WritesTheWholeFileWithoutSubsetOrWhenSubsettingIsForbidden)
{
    const struct {
        const char16_t* face;
        const char* file;
        bool setSubset;
    } cases[] = {
        {u"Integrated Mono", "Integrated-Mono.ttf", true},
        {u"Liberation Sans", "LiberationSans-Regular.ttf", false},
    };
    for (const auto& c : cases) {
        EmbeddedFont font(c.face, FontStyleRegular, 12);
        // The first case sets a subset that the font's licence overrules; the second never sets
        // one. Both must produce the source file byte for byte.
        if (c.setSubset) {
            const auto glyphs = Shape(font, u"Draft");
            Bstr text(u"Draft");
            ASSERT_EQ(font.SetSubset(text, glyphs.glyphs.data(), static_cast<UINT>(glyphs.glyphs.size())), S_OK);
        }
        ComPtr<FakeFontPart> part;
        part.Attach(new FakeFontPart());
        ComPtr<FakeWriteStream> stream;
        stream.Attach(new FakeWriteStream());
        ASSERT_EQ(font.WriteContent(part.Get(), stream.Get()), S_OK);
        EXPECT_EQ(stream->bytes, testfonts::ReadFile(testfonts::Path(c.file)));
    }
}

TEST(EmbeddedFont, WriteContentRefusesPartsThatAreNoFontParts)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    ComPtr<FakeFontPart> part;
    // With false the fake does not offer the font part interface. The refusal has to come before
    // any output, hence the checks that neither the stream nor the part's options were touched.
    part.Attach(new FakeFontPart(false));
    ComPtr<FakeWriteStream> stream;
    stream.Attach(new FakeWriteStream());
    EXPECT_EQ(font.WriteContent(part.Get(), stream.Get()), E_NOINTERFACE);
    EXPECT_TRUE(stream->bytes.empty());
    EXPECT_EQ(part->optionCalls, 0);
    EXPECT_EQ(font.WriteContent(nullptr, stream.Get()), E_POINTER);
    EXPECT_EQ(font.WriteContent(part.Get(), nullptr), E_POINTER);
}

TEST(EmbeddedFont, SubsetRefusedByTheSubsetterWritesNothing)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    const USHORT outside[] = {65000};
    Bstr text(u"x");
    // SetSubset does not check indices against the font; the bad one only surfaces when the subset
    // is built.
    ASSERT_EQ(font.SetSubset(text, outside, 1), S_OK);
    // A non-null start value, never dereferenced, proves that CreateSubset itself clears the
    // pointer on failure, so a caller cannot release a stray address.
    BYTE* data = reinterpret_cast<BYTE*>(1);
    ULONG size = 1;
    ULONG written = 1;
    EXPECT_EQ(font.CreateSubset(&data, &size, &written), E_FAIL);
    EXPECT_EQ(data, nullptr);
    ComPtr<FakeFontPart> part;
    part.Attach(new FakeFontPart());
    ComPtr<FakeWriteStream> stream;
    stream.Attach(new FakeWriteStream());
    EXPECT_EQ(font.WriteContent(part.Get(), stream.Get()), E_FAIL);
    // A failed subset is an error, with no fallback to writing the whole font.
    EXPECT_TRUE(stream->bytes.empty());
}

// Measurement at 96 dpi: pixels are 1/96 inch. 72 points at 96 dpi are 96
// pixels per em.
class MeasureTest : public ::testing::Test {
protected:
    struct Result {
        HRESULT hr;
        double extent[2];
        double overhang[2];
    };
    // Measures at 72 points whatever size the font was built with. A styleToMeasure that differs
    // from the font's own style is simulated. A fullHeight of 0 leaves the descent out of the
    // height.
    Result Measure(EmbeddedFont& font, const char16_t* text, FontStyle styleToMeasure, int fullHeight = 1)
    {
        const auto glyphs = Shape(font, text);
        // No correct result is negative here, so a value Measure failed to fill in stands out.
        Result r{E_FAIL, {-1, -1}, {-1, -1}};
        Bstr t(text);
        r.hr = font.Measure(t, glyphs.glyphs.data(), static_cast<UINT>(glyphs.glyphs.size()), 72, styleToMeasure,
                            fullHeight, r.extent, r.overhang);
        return r;
    }
    // The expected width from plain advances, taken on a separate font object so that the device
    // context of the font under test keeps its selection.
    static double Advances(const char16_t* face, FontStyle style, const char16_t* text)
    {
        EmbeddedFont f(face, style, 72);
        double w = 0;
        double h = 0;
        EXPECT_EQ(MeasureLine(f.Dc(), text, static_cast<int>(std::u16string_view(text).size()), &w, &h), Ok);
        return w;
    }
};

TEST_F(MeasureTest, PlainTextIsItsAdvanceWidthAndLineHeight)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    // The two advances add up to 3072 units, which is 144 pixels at 96 pixels per em.
    const Result r = Measure(font, u"CO", FontStyleRegular);
    ASSERT_EQ(r.hr, S_OK);
    // Liberation Sans: C 1479, O 1593 font units of 2048 per em.
    EXPECT_NEAR(r.extent[0], (1479 + 1593) * 96.0 / 2048, 1e-9);
    EXPECT_EQ(r.overhang[0], 0);
    EXPECT_EQ(r.overhang[1], 0);

    // Only the height changes, by the descent: 434 units are 20.34375 pixels.
    const Result above = Measure(font, u"CO", FontStyleRegular, 0);
    ASSERT_EQ(above.hr, S_OK);
    // usWinDescent 434 of 2048.
    EXPECT_NEAR(r.extent[1] - above.extent[1], 434 * 96.0 / 2048, 1e-9);
    EXPECT_EQ(above.extent[0], r.extent[0]);
}

TEST_F(MeasureTest, OverhangsOfTheFirstAndLastGlyph)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    AbcWidth j;
    // Glyph widths are read from whatever font is selected in the device context, so the 72-point
    // one must be selected first; the object was built at 12 points.
    ASSERT_EQ(font.SelectStyledFont(u"Liberation Sans", FontStyleRegular, 72), S_OK);
    ASSERT_TRUE(GetGlyphAbcWidths(font.Dc(), 77, &j)); // 'j'
    // A negative A width means the ink starts left of the origin. Without it the checks below
    // would prove nothing.
    ASSERT_LT(j.a, 0);

    const Result first = Measure(font, u"jo", FontStyleRegular);
    ASSERT_EQ(first.hr, S_OK);
    // The overhang is the A width with its sign turned, and the text widens by as much: an A width
    // of -2 with advances of 60 gives overhang 2 and width 62.
    EXPECT_NEAR(first.overhang[0], -j.a, 1e-9);
    EXPECT_NEAR(first.extent[0], Advances(u"Liberation Sans", FontStyleRegular, u"jo") - j.a, 1e-9);

    // An italic 'f' reaches right of its advance: the width grows by its
    // negative C width, and the overhang stays 0.
    EmbeddedFont italic(u"Liberation Sans", FontStyleItalic, 12);
    const auto glyphs = Shape(italic, u"of");
    ASSERT_EQ(italic.SelectStyledFont(u"Liberation Sans", FontStyleItalic, 72), S_OK);
    AbcWidth f;
    ASSERT_TRUE(GetGlyphAbcWidths(italic.Dc(), glyphs.glyphs.back(), &f));
    ASSERT_LT(f.c, 0);
    const Result last = Measure(italic, u"of", FontStyleItalic);
    ASSERT_EQ(last.hr, S_OK);
    EXPECT_EQ(last.overhang[0], 0);
    EXPECT_NEAR(last.extent[0], Advances(u"Liberation Sans", FontStyleItalic, u"of") - f.c, 1e-9);
}

TEST_F(MeasureTest, SimulatedStylesWidenAndHeighten)
{
    EmbeddedFont font(u"Integrated Mono", FontStyleRegular, 12);
    const Result plain = Measure(font, u"Draft", FontStyleRegular);
    // The font object is regular, so bold and italic here are simulated instead of coming from
    // another font file.
    const Result bold = Measure(font, u"Draft", FontStyleBold);
    const Result italic = Measure(font, u"Draft", FontStyleItalic);
    const Result both = Measure(font, u"Draft", FontStyleBoldItalic);
    ASSERT_EQ(plain.hr, S_OK);
    ASSERT_EQ(bold.hr, S_OK);
    ASSERT_EQ(italic.hr, S_OK);
    ASSERT_EQ(both.hr, S_OK);

    // Without the overhang correction of the unsimulated path.
    const double base = Advances(u"Integrated Mono", FontStyleRegular, u"Draft");
    const double c = 0.02 * 96; // 2% of the em size, 96 pixels
    // Bold adds 1.92 pixels per glyph to the width, 9.6 for the five letters, but only a single
    // 1.92 to the height.
    EXPECT_NEAR(bold.extent[0], base + 5 * c, 1e-9);
    EXPECT_NEAR(bold.extent[1], plain.extent[1] + c, 1e-9);
    // Liberation Mono: usWinAscent 1705 of 2048.
    const double slant = std::tan(20 * M_PI / 180) * 96 * 1705 / 2048;
    // Slanting by 20 degrees shifts the top of the ascent right by about 29.1 pixels. That is
    // added once for the whole text, and the height stays as it was.
    EXPECT_NEAR(italic.extent[0], base + slant, 1e-9);
    EXPECT_NEAR(italic.extent[1], plain.extent[1], 1e-9);
    EXPECT_NEAR(both.extent[0], base + 5 * c + slant, 1e-9);
    EXPECT_EQ(bold.overhang[0], 0);
    // 7 is none of the four styles measured above, and is refused instead of being treated as a
    // mix of them.
    EXPECT_EQ(Measure(font, u"Draft", static_cast<FontStyle>(7)).hr, E_FAIL);
}

TEST_F(MeasureTest, RefusesBadArguments)
{
    EmbeddedFont font(u"Liberation Sans", FontStyleRegular, 12);
    const USHORT g = 38;
    double e[2];
    double o[2];
    Bstr empty(u"");
    Bstr text(u"C");
    // One fault per call, with everything else valid: a null extent array, an empty text, then a
    // size of 0 points.
    EXPECT_EQ(font.Measure(text, &g, 1, 12, FontStyleRegular, 1, nullptr, o), E_POINTER);
    EXPECT_EQ(font.Measure(empty, &g, 1, 12, FontStyleRegular, 1, e, o), E_INVALIDARG);
    EXPECT_EQ(font.Measure(text, &g, 1, 0, FontStyleRegular, 1, e, o), E_INVALIDARG);
}

} // namespace
