// Font selection, enumeration, metrics and font data over the test fonts.
#include "platform/fonts/Gdi.h"
#include "TestFonts.h"
#include "platform/com/Bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A display DC with one font selected for the object's whole life. Members are destroyed in
// reverse order, font before dc, so the destructor has to deselect the font first; otherwise the
// DC would still refer to a font that is gone.
struct Selected {
    UniqueDc dc{CreateDisplayDC()};
    UniqueFont font;

    // A negative height asks for the em size in pixels, so -16 means a 16 pixel em.
    explicit Selected(std::u16string face, LONG weight = FW_NORMAL, bool italic = false, LONG height = -16)
    {
        LogFont lf;
        lf.height = height;
        lf.weight = weight;
        lf.italic = italic;
        lf.faceName = std::move(face);
        font.reset(CreateFontIndirect(lf));
        // If creation failed, the DC keeps no font and the member stays null, which tests can
        // check before they ask for metrics.
        if (font)
            SelectObject(dc.get(), font.get());
    }
    ~Selected() { SelectObject(dc.get(), nullptr); }

    OutlineMetrics Metrics() const
    {
        OutlineMetrics m;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has one to
        // return. On failure the caller gets m as it stands.
        EXPECT_TRUE(GetOutlineTextMetrics(dc.get(), &m));
        return m;
    }
};

TEST(DisplayDc, IsNinetySixDpi)
{
    UniqueDc dc(CreateDisplayDC());
    ASSERT_TRUE(dc);
    EXPECT_EQ(GetDeviceCaps(dc.get(), LOGPIXELSX), 96);
    EXPECT_EQ(GetDeviceCaps(dc.get(), LOGPIXELSY), 96);
    // Index 8 and a null DC both answer 0.
    EXPECT_EQ(GetDeviceCaps(dc.get(), 8), 0);
    EXPECT_EQ(GetDeviceCaps(nullptr, LOGPIXELSY), 0);
}

// The expected names are those the selected font reports about itself, which differ from the
// requested face when a substitute was chosen.
struct SelectionCase {
    const char16_t* face;
    LONG weight;
    bool italic;
    const char* expectedFace;
    const char* expectedStyle;
};

TEST(CreateFont, SelectsTheInstalledFaceOrTheSystemsSubstitute)
{
    // Weight and italic together pick one of a family's four faces, and the face name matches
    // regardless of case, as the second row shows.
    const SelectionCase cases[] = {
        {u"Liberation Sans", FW_NORMAL, false, "Liberation Sans", "Regular"},
        {u"liberation SANS", FW_BOLD, false, "Liberation Sans", "Bold"},
        {u"Liberation Sans", FW_NORMAL, true, "Liberation Sans", "Italic"},
        {u"Liberation Sans", FW_BOLD, true, "Liberation Sans", "Bold Italic"},
        // A family with one face gives it whatever the style.
        {u"Monolithic Sans", FW_NORMAL, true, "Monolithic Sans", "Bold"},
        // Substitutes come with their own names.
        {u"Arial", FW_NORMAL, false, "Liberation Sans", "Regular"},
        {u"Arial", FW_BOLD, false, "Liberation Sans", "Bold"},
        {u"Times New Roman", FW_NORMAL, false, "Liberation Serif", "Regular"},
        {u"No Such Face", FW_NORMAL, false, "DejaVu Sans", "Book"},
        {u"", FW_NORMAL, false, "DejaVu Sans", "Book"},
        // A member of a collection is a face like any other.
        {u"Collection Serif", FW_NORMAL, false, "Collection Serif", "Regular"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.face));
        Selected s(c.face, c.weight, c.italic);
        // Creation has to succeed for unknown and empty names too, since they end in a substitute
        // and not in an error.
        ASSERT_TRUE(s.font);
        const OutlineMetrics m = s.Metrics();
        EXPECT_EQ(Utf16ToUtf8(m.faceName), c.expectedFace);
        EXPECT_EQ(Utf16ToUtf8(m.styleName), c.expectedStyle);
    }
}

TEST(CreateFont, RefusesLongNamesAndZeroHeight)
{
    LogFont lf;
    lf.height = -16;
    // 31 characters plus a terminator fill the 32 units of a GDI face name, so 31 is the longest
    // accepted and 32 is refused. The string type itself has no such limit, so CreateFontIndirect
    // must check it.
    lf.faceName = std::u16string(31, u'x');
    UniqueFont ok(CreateFontIndirect(lf));
    EXPECT_TRUE(ok);
    lf.faceName = std::u16string(32, u'x');
    // Cleared first so that a code left by an earlier call can't satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(CreateFontIndirect(lf), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    lf.faceName = u"Liberation Sans";
    // The name is valid again, so only the zero height can be the cause of the refusal.
    lf.height = 0;
    EXPECT_EQ(CreateFontIndirect(lf), nullptr);
}

TEST(OutlineMetrics, ReportLicenceAndSelectionBits)
{
    // In OpenType's fsType, 0x0002 marks restricted embedding and 0x0100 forbids subsetting. The
    // mask 0x0102 below tests that a plain font has neither.
    EXPECT_EQ(Selected(u"Restricted Serif").Metrics().fsType & 0x0002u, 0x0002u);
    EXPECT_EQ(Selected(u"Integrated Mono").Metrics().fsType & 0x0100u, 0x0100u);
    EXPECT_EQ(Selected(u"Liberation Sans").Metrics().fsType & 0x0102u, 0u);
    // In fsSelection 0x01 is italic and 0x20 is bold, so a bold italic face has both bits of 0x21.
    EXPECT_EQ(Selected(u"Liberation Sans", FW_BOLD, true).Metrics().fsSelection & 0x21u, 0x21u);

    // A fresh DC has no outline font selected, so the metrics call must fail with an error code
    // and not return made-up values.
    UniqueDc empty(CreateDisplayDC());
    OutlineMetrics m;
    SetLastError(0);
    EXPECT_FALSE(GetOutlineTextMetrics(empty.get(), &m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

std::vector<std::string> Families()
{
    std::vector<std::string> names;
    // An empty name lists families instead of the faces of one family. Returning 1 asks for the
    // next one.
    EnumFontFamilies(u"", [&](const EnumeratedFace& f) {
        EXPECT_EQ(f.fontType, TRUETYPE_FONTTYPE);
        names.push_back(Utf16ToUtf8(f.faceName));
        return 1;
    });
    return names;
}

TEST(EnumFontFamilies, ListsEveryFamilyOnceInNameOrder)
{
    // Comparing the whole list checks order and duplicates at once: Liberation Sans has four faces
    // but may appear only once.
    const std::vector<std::string> expected = {
        "Collection Sans", "Collection Serif", "DejaVu Sans",      "DejaVu Serif",    "Integrated Mono",
        "Liberation Mono", "Liberation Sans",  "Liberation Serif", "Monolithic Sans", "Restricted Serif",
    };
    EXPECT_EQ(Families(), expected);
}

TEST(EnumFontFamilies, ListsTheFacesOfAFamilyWithTheirStyleFlags)
{
    std::vector<std::pair<std::string, DWORD>> faces;
    // The upper-case name shows that the lookup ignores case. The result is what the callback
    // returned last, here 1.
    const int last = EnumFontFamilies(u"LIBERATION SANS", [&](const EnumeratedFace& f) {
        faces.emplace_back(Utf16ToUtf8(f.styleName), f.ntmFlags);
        return 1;
    });
    EXPECT_EQ(last, 1);
    const std::vector<std::pair<std::string, DWORD>> expected = {
        {"Regular", NTM_REGULAR}, {"Bold", NTM_BOLD}, {"Italic", NTM_ITALIC}, {"Bold Italic", NTM_BOLD | NTM_ITALIC}};
    EXPECT_EQ(faces, expected);

    // The callback stops the enumeration.
    int calls = 0;
    // The callback returns 0 on its second call, so two of the four faces are seen and that 0
    // becomes the result.
    EXPECT_EQ(EnumFontFamilies(u"Liberation Sans", [&](const EnumeratedFace&) { return ++calls == 2 ? 0 : 1; }), 0);
    EXPECT_EQ(calls, 2);
    // An unknown name enumerates nothing: substitution is no enumeration.
    EXPECT_EQ(EnumFontFamilies(u"Arial", [](const EnumeratedFace&) { return 0; }), 1);
}

TEST(IconTitleFace, IsTheSansSerifMatchUnlessSet)
{
    std::u16string face;
    {
        testfonts::ScopedEnv unset("XPSWM_UI_FONT", nullptr);
        ASSERT_TRUE(GetIconTitleFace(&face));
        EXPECT_EQ(face, u"DejaVu Sans");
    }
    {
        testfonts::ScopedEnv set("XPSWM_UI_FONT", "Liberation Serif");
        ASSERT_TRUE(GetIconTitleFace(&face));
        EXPECT_EQ(face, u"Liberation Serif");
    }
    {
        // An empty value counts as not set, so the answer is the same as in the first block.
        testfonts::ScopedEnv empty("XPSWM_UI_FONT", "");
        ASSERT_TRUE(GetIconTitleFace(&face));
        EXPECT_EQ(face, u"DejaVu Sans");
    }
}

TEST(FontData, PlainFileWholeAndByTable)
{
    Selected s(u"Liberation Sans");
    const auto file = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    // Tag 0 means the whole font, and a null buffer of length 0 asks for the size only.
    const DWORD size = GetFontData(s.dc.get(), 0, 0, nullptr, 0);
    ASSERT_EQ(size, file.size());
    std::vector<std::uint8_t> bytes(size);
    EXPECT_EQ(GetFontData(s.dc.get(), 0, 0, bytes.data(), size), size);
    EXPECT_EQ(bytes, file);

    // Partial reads from an offset.
    std::uint8_t two[2] = {};
    // Offset 4 of a font file holds its table count as a big-endian 16-bit number: bytes 00 12
    // would mean 18 tables.
    EXPECT_EQ(GetFontData(s.dc.get(), 0, 4, two, 2), 2u);
    EXPECT_EQ(two[0] << 8 | two[1], static_cast<int>(testfonts::Tables(file).size()));

    const auto head = testfonts::Table(file, "head");
    std::vector<std::uint8_t> table(head.size());
    EXPECT_EQ(GetFontData(s.dc.get(), FontTableTag("head"), 0, table.data(), static_cast<DWORD>(table.size())),
              head.size());
    EXPECT_EQ(table, head);

    SetLastError(0);
    std::uint8_t tag[4];
    // A plain file has no collection header, so this request fails just as an unknown table does.
    // That lets a caller tell the two kinds of file apart.
    EXPECT_EQ(GetFontData(s.dc.get(), FontTableTag("ttcf"), 0, tag, 4), GDI_ERROR);
    EXPECT_EQ(GetFontData(s.dc.get(), FontTableTag("zzzz"), 0, tag, 4), GDI_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // An offset beyond the end is an error, not a read of zero bytes.
    EXPECT_EQ(GetFontData(s.dc.get(), 0, size + 1, tag, 4), GDI_ERROR);
}

TEST(FontData, CollectionMemberStartsAtItsOwnOffsetTable)
{
    const auto file = testfonts::ReadFile(testfonts::Path("Collection.ttc"));
    // A collection header is a tag, a version and a font count of four bytes each, then one
    // big-endian offset per font. The first offset is at 12 and the second at 16; bytes 00 00 01
    // 2C there would mean 300.
    const std::uint32_t second = static_cast<std::uint32_t>(file[16]) << 24 | file[17] << 16 | file[18] << 8 | file[19];
    Selected s(u"Collection Serif");
    std::uint8_t tag[4] = {};
    // This tag reads from the start of the collection file, although the selected font begins
    // further in.
    ASSERT_EQ(GetFontData(s.dc.get(), FontTableTag("ttcf"), 0, tag, 4), 4u);
    EXPECT_EQ(std::memcmp(tag, "ttcf", 4), 0);

    std::vector<std::uint8_t> head(12);
    ASSERT_EQ(GetFontData(s.dc.get(), 0, 0, head.data(), 12), 12u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), file.begin() + second));
    // The size runs from the member's offset table to the end of the file, so whatever lies before
    // it is left out.
    EXPECT_EQ(GetFontData(s.dc.get(), 0, 0, nullptr, 0), file.size() - second);

    // Table offsets inside a collection count from the start of the file, so the helper needs the
    // whole file as well as the member's position.
    const auto name = testfonts::Table(file, "name", second);
    std::vector<std::uint8_t> table(name.size());
    EXPECT_EQ(GetFontData(s.dc.get(), FontTableTag("name"), 0, table.data(), static_cast<DWORD>(table.size())),
              name.size());
    EXPECT_EQ(table, name);
}

TEST(Metrics, ScaleWithThePixelHeight)
{
    Selected s(u"Liberation Sans", FW_NORMAL, false, -2048); // one pixel per font unit
    TextMetrics tm;
    ASSERT_TRUE(GetTextMetrics(s.dc.get(), &tm));
    EXPECT_DOUBLE_EQ(tm.emSize, 2048);
    EXPECT_GT(tm.ascent, 0);
    EXPECT_GT(tm.descent, 0);
    EXPECT_DOUBLE_EQ(tm.height, tm.ascent + tm.descent);

    Selected half(u"Liberation Sans", FW_NORMAL, false, -1024);
    TextMetrics tm2;
    ASSERT_TRUE(GetTextMetrics(half.dc.get(), &tm2));
    // Half the em gives exactly half the descent, so metrics are not rounded to whole pixels.
    EXPECT_DOUBLE_EQ(tm2.descent * 2, tm.descent);

    // ABC widths add up to the advance; 'j' reaches left of its origin.
    AbcWidth abc;
    ASSERT_TRUE(GetGlyphAbcWidths(s.dc.get(), 77, &abc)); // 'j' in Liberation Sans
    EXPECT_LT(abc.a, 0);
    EXPECT_DOUBLE_EQ(abc.a + abc.b + abc.c, 455); // its advance in font units
    SetLastError(0);
    // Glyph 60000 is past the end of the font and must be refused.
    EXPECT_FALSE(GetGlyphAbcWidths(s.dc.get(), 60000, &abc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Catalog, AnswersTheSameFromManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<std::string> answers(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &answers] {
            for (int i = 0; i < 20; ++i) {
                // Even rounds ask for an unknown name that differs by thread, odd rounds for
                // Arial, so substitution runs concurrently for many names. The last round, 19, is
                // odd, which leaves Arial's substitute in the answer.
                Selected s(i % 2 ? u"Arial" : u"Some Unknown Face " + std::u16string(1, char16_t(u'A' + t)));
                AbcWidth abc;
                GetGlyphAbcWidths(s.dc.get(), 36, &abc);
                answers[t] = Utf16ToUtf8(s.Metrics().faceName);
            }
        });
    for (auto& th : threads)
        th.join();
    for (const auto& a : answers)
        EXPECT_EQ(a, "Liberation Sans");
}

} // namespace
