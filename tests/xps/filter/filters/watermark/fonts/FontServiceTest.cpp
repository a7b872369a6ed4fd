// Registering texts, the font cache and the subset each font accumulates.
#include "xps/filter/filters/watermark/fonts/FontService.h"
#include "FakeFontPart.h"
#include "TestFonts.h"
#include "platform/com/ComPtr.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Fetches the glyphs of a key as a vector. The service returns an array that the caller must
// release with std::free, so it is copied and freed here. Pointer and count start at null and
// zero, which makes a failed fetch an empty vector as well as a test failure.
std::vector<USHORT> Glyphs(const FontService& service, const char16_t* key)
{
    USHORT* glyphs = nullptr;
    UINT count = 0;
    EXPECT_EQ(service.GetGlyphIndices(Bstr(key), &glyphs, &count), S_OK);
    std::vector<USHORT> out(glyphs, glyphs + count);
    std::free(glyphs);
    return out;
}

HRESULT Add(FontService& service, const char16_t* key, const char16_t* text, const char16_t* face,
            FontStyle style = FontStyleRegular, int size = 48)
{
    return service.AddText(Bstr(key), Bstr(text), Bstr(face), size, style);
}

std::vector<std::uint8_t> WritePart(EmbeddedFont* font)
{
    ComPtr<FakeFontPart> part;
    part.Attach(new FakeFontPart());
    ComPtr<FakeWriteStream> stream;
    stream.Attach(new FakeWriteStream());
    EXPECT_EQ(font->WriteContent(part.Get(), stream.Get()), S_OK);
    EXPECT_EQ(part->options, Font_Obfusticate);
    return stream->bytes;
}

TEST(FontService, RegistersTextOnceUnderItsKey)
{
    FontService service;
    ASSERT_EQ(Add(service, u"WATERMARK", u"Draft", u"Arial", FontStyleBold, 36), S_OK);
    EXPECT_TRUE(service.HasText(Bstr(u"WATERMARK")));
    EXPECT_FALSE(service.HasText(Bstr(u"watermark"))); // keys are case-sensitive
    const auto first = Glyphs(service, u"WATERMARK");
    EXPECT_EQ(first.size(), 5u);

    // Same key, everything else different: the call succeeds but the first registration stands.
    // Glyphs and size stay as they were, and the single cache entry at the end shows that no font
    // was added for the second request.
    EXPECT_EQ(Add(service, u"WATERMARK", u"Something else", u"DejaVu Sans", FontStyleItalic, 10), S_OK);
    EXPECT_EQ(Glyphs(service, u"WATERMARK"), first);
    int size = 0;
    EXPECT_EQ(service.GetFontSize(Bstr(u"WATERMARK"), &size), S_OK);
    EXPECT_EQ(size, 36);
    const TextEntry* entry = service.Lookup(Bstr(u"WATERMARK"));
    ASSERT_NE(entry, nullptr);
    // The entry holds the face the text was settled on, Liberation Sans, and not the requested
    // Arial.
    EXPECT_EQ(entry->face.View(), u"Liberation Sans");
    EXPECT_EQ(entry->style, FontStyleBold);
    // Both styles are kept, because a difference between them is how a simulated style comes
    // about. Bold exists here, so they agree.
    EXPECT_EQ(entry->requestedStyle, FontStyleBold);
    EXPECT_EQ(service.Cache().EntryCount(), 1u);
}

TEST(FontService, RefusesBadArgumentsAndRegistersNothingOnFailure)
{
    FontService service;
    EXPECT_EQ(Add(service, u"", u"Draft", u"Arial"), E_INVALIDARG);
    EXPECT_EQ(Add(service, u"K", u"", u"Arial"), E_INVALIDARG);
    EXPECT_EQ(Add(service, u"K", u"Draft", u""), E_INVALIDARG);
    EXPECT_EQ(service.AddText(nullptr, Bstr(u"Draft"), Bstr(u"Arial"), 12, FontStyleRegular), E_INVALIDARG);
    {
        // Without this setting the restricted face would fall back to DejaVu Sans and the call
        // would succeed. With the UI face restricted too, no face is left.
        testfonts::ScopedEnv ui("XPSWM_UI_FONT", "Restricted Serif");
        EXPECT_EQ(Add(service, u"K", u"Draft", u"Restricted Serif"), E_FAIL);
    }
    // None of the failed calls may leave the key behind; the getters below rely on it being
    // unknown.
    EXPECT_FALSE(service.HasText(Bstr(u"K")));
    EXPECT_EQ(service.Cache().EntryCount(), 0u);

    int n = 0;
    USHORT* g = nullptr;
    UINT count = 0;
    EmbeddedFont* font = nullptr;
    double e[2];
    double o[2];
    EXPECT_EQ(service.GetFontSize(Bstr(u"K"), &n), E_FAIL);
    EXPECT_EQ(service.IsStyleSimulated(Bstr(u"K"), &n), E_FAIL);
    EXPECT_EQ(service.GetGlyphIndices(Bstr(u"K"), &g, &count), E_FAIL);
    EXPECT_EQ(service.GetEmbeddedFont(Bstr(u"K"), &font), E_FAIL);
    EXPECT_EQ(service.MeasureText(Bstr(u"K"), 1, e, o), E_FAIL);
    // The key is still unknown, so E_POINTER instead of E_FAIL shows that the output pointers are
    // checked before the key is looked up.
    EXPECT_EQ(service.GetFontSize(Bstr(u"K"), nullptr), E_POINTER);
    EXPECT_EQ(service.GetGlyphIndices(Bstr(u"K"), nullptr, &count), E_POINTER);
    EXPECT_EQ(service.GetClusterMap(Bstr(u"K"), nullptr, &count), E_POINTER);
    EXPECT_EQ(service.GetEmbeddedFont(Bstr(u""), &font), E_INVALIDARG);
    EXPECT_EQ(service.MeasureText(Bstr(u"K"), 1, nullptr, o), E_POINTER);
}

TEST(FontService, CopiesAreTheCallersOwn)
{
    FontService service;
    ASSERT_EQ(Add(service, u"K", u"Copy", u"Liberation Sans"), S_OK);
    USHORT* g = nullptr;
    UINT count = 0;
    ASSERT_EQ(service.GetGlyphIndices(Bstr(u"K"), &g, &count), S_OK);
    const std::vector<USHORT> before(g, g + count);
    // Writing into the returned array must not reach the service's own data, which the second
    // fetch then confirms.
    g[0] = 999;
    std::free(g);
    EXPECT_EQ(Glyphs(service, u"K"), before);

    ClusterRecord* c = nullptr;
    ASSERT_EQ(service.GetClusterMap(Bstr(u"K"), &c, &count), S_OK);
    ASSERT_EQ(count, 4u);
    c[0].characters = 77;
    std::free(c);
    // The previous array is freed before this call, since the call puts a new one into the same
    // pointer.
    ASSERT_EQ(service.GetClusterMap(Bstr(u"K"), &c, &count), S_OK);
    EXPECT_EQ(c[0].characters, 1u);
    std::free(c);
}

TEST(FontService, TextsOfOneFaceShareOneFontAndItsSubset)
{
    FontService service;
    ASSERT_EQ(Add(service, u"A", u"Draft", u"Liberation Sans"), S_OK);
    // Arial resolves to the same face and style: the same font object.
    ASSERT_EQ(Add(service, u"B", u"Copy", u"Arial"), S_OK);
    ASSERT_EQ(Add(service, u"C", u"Other", u"Liberation Sans", FontStyleBold), S_OK);
    // Three texts but two fonts: A and B both settle on the regular Liberation Sans, while C needs
    // the bold one.
    EXPECT_EQ(service.Cache().EntryCount(), 2u);

    EmbeddedFont* a = nullptr;
    EmbeddedFont* b = nullptr;
    EmbeddedFont* c = nullptr;
    ASSERT_EQ(service.GetEmbeddedFont(Bstr(u"A"), &a), S_OK);
    ASSERT_EQ(service.GetEmbeddedFont(Bstr(u"B"), &b), S_OK);
    ASSERT_EQ(service.GetEmbeddedFont(Bstr(u"C"), &c), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // The subset text is the texts of the font joined in order of registration, and the glyph list
    // below follows the same order.
    EXPECT_EQ(std::u16string_view(a->subsetText()), u"DraftCopy");
    std::vector<USHORT> both = Glyphs(service, u"A");
    const auto copy = Glyphs(service, u"B");
    both.insert(both.end(), copy.begin(), copy.end());
    EXPECT_EQ(std::vector<USHORT>(a->subsetGlyphs(), a->subsetGlyphs() + a->subsetGlyphCount()), both);
    Bstr key;
    ASSERT_EQ(a->GetKey(key.Put()), S_OK);
    // The key is built from face name, style number and subset text, so it changes whenever the
    // subset grows.
    EXPECT_EQ(key.View(), u"Liberation Sans_0_DraftCopy");
    ASSERT_EQ(c->GetKey(key.Put()), S_OK);
    EXPECT_EQ(key.View(), u"Liberation Sans_1_Other");

    // The subset grows with later texts and is copied in on every fetch.
    ASSERT_EQ(Add(service, u"D", u"Zebra", u"Liberation Sans"), S_OK);
    // The font must be fetched again before its subset is read, because the fetch is what brings
    // the subset up to date. Zebra is appended whole although Draft already contains its r and a.
    ASSERT_EQ(service.GetEmbeddedFont(Bstr(u"A"), &a), S_OK);
    EXPECT_EQ(std::u16string_view(a->subsetText()), u"DraftCopyZebra");
}

TEST(FontService, RegularFaceForAStyleIsSimulated)
{
    FontService service;
    // The family has no bold face, so the text is settled on Regular while Bold stays the
    // requested style.
    ASSERT_EQ(Add(service, u"K", u"Draft", u"Collection Sans", FontStyleBold, 72), S_OK);
    int simulated = 0;
    ASSERT_EQ(service.IsStyleSimulated(Bstr(u"K"), &simulated), S_OK);
    EXPECT_EQ(simulated, 1);
    EmbeddedFont* font = nullptr;
    ASSERT_EQ(service.GetEmbeddedFont(Bstr(u"K"), &font), S_OK);
    EXPECT_EQ(font->style(), FontStyleRegular);

    // Measured with the bold correction.
    const auto glyphs = Glyphs(service, u"K");
    double simulatedExtent[2];
    double simulatedOverhang[2];
    ASSERT_EQ(service.MeasureText(Bstr(u"K"), 1, simulatedExtent, simulatedOverhang), S_OK);
    double direct[2];
    double directOverhang[2];
    // The regular font is measured directly with the requested style passed in. The service must
    // give the same extents, which shows that it passes on the requested style and not the settled
    // one.
    ASSERT_EQ(font->Measure(Bstr(u"Draft"), glyphs.data(), static_cast<UINT>(glyphs.size()), 72, FontStyleBold, 1,
                            direct, directOverhang),
              S_OK);
    EXPECT_DOUBLE_EQ(simulatedExtent[0], direct[0]);
    EXPECT_DOUBLE_EQ(simulatedExtent[1], direct[1]);
    ASSERT_EQ(font->Measure(Bstr(u"Draft"), glyphs.data(), static_cast<UINT>(glyphs.size()), 72, FontStyleRegular, 1,
                            direct, directOverhang),
              S_OK);
    // Simulated bold adds 2 percent of the em to the second extent. A size of 72 points is 96
    // units of 1/96 inch, so the difference is 1.92.
    EXPECT_NEAR(simulatedExtent[1] - direct[1], 0.02 * 96, 1e-9);

    // The part holds the collection's Regular face, as a stand-alone subset.
    const auto bytes = WritePart(font);
    FT_Library lib = nullptr;
    FT_Init_FreeType(&lib);
    FT_Face face = nullptr;
    // FreeType reads from this buffer without copying it, so bytes must outlive the face. Index 0
    // is the only face, as the part holds no collection.
    ASSERT_EQ(FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face), 0);
    EXPECT_STREQ(face->family_name, "Collection Sans");
    EXPECT_STREQ(face->style_name, "Regular");
    // The glyph is loaded under the index the shaper gave it, so subsetting must keep glyph
    // numbers. An outline with points shows that the glyph was kept and not emptied.
    EXPECT_EQ(FT_Load_Glyph(face, glyphs[0], FT_LOAD_NO_SCALE), 0);
    EXPECT_GT(face->glyph->outline.n_points, 0);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

TEST(FontService, SettledStyleOfAFaceWithoutTheRequestedOne)
{
    FontService service;
    ASSERT_EQ(Add(service, u"K", u"Draft", u"Monolithic Sans", FontStyleItalic), S_OK);
    int simulated = -1;
    ASSERT_EQ(service.IsStyleSimulated(Bstr(u"K"), &simulated), S_OK);
    EXPECT_EQ(simulated, 0); // drawn bold, not simulated
    // The face offers nothing but bold. The settled style is therefore Bold for an Italic request,
    // and that alone does not count as simulation.
    EXPECT_EQ(service.Lookup(Bstr(u"K"))->style, FontStyleBold);
}

TEST(FontService, FaceThatForbidsSubsettingAccumulatesNothing)
{
    FontService service;
    ASSERT_EQ(Add(service, u"K", u"Draft", u"Integrated Mono", FontStyleItalic), S_OK);
    EmbeddedFont* font = nullptr;
    ASSERT_EQ(service.GetEmbeddedFont(Bstr(u"K"), &font), S_OK);
    // The whole file gets embedded for such a face, so there is no subset to collect. The key then
    // has no text part and stays the same whatever texts are added.
    EXPECT_EQ(font->subsetGlyphCount(), 0u);
    Bstr key;
    ASSERT_EQ(font->GetKey(key.Put()), S_OK);
    EXPECT_EQ(key.View(), u"Integrated Mono_0");
    EXPECT_EQ(WritePart(font), testfonts::ReadFile(testfonts::Path("Integrated-Mono.ttf")));
}

TEST(FontService, TextNeedingAnotherFaceUsesIt)
{
    FontService service;
    ASSERT_EQ(Add(service, u"K", u"\u0633\u0644\u0627\u0645", u"Arial"), S_OK);
    EXPECT_EQ(service.Lookup(Bstr(u"K"))->face.View(), u"DejaVu Sans");
    ClusterRecord* c = nullptr;
    UINT count = 0;
    ASSERT_EQ(service.GetClusterMap(Bstr(u"K"), &c, &count), S_OK);
    std::uint32_t chars = 0;
    for (UINT i = 0; i < count; ++i)
        chars += c[i].characters;
    // The characters are summed and the clusters are not counted: lam and alef can join into one
    // ligature, so four characters may give fewer clusters.
    EXPECT_EQ(chars, 4u);
    std::free(c);
}

// Each thread makes its own services, so what they have in common is the font layer below. The
// remainders mix the inputs: thread 3, for example, takes the Latin text, DejaVu Sans and style 3.
TEST(FontService, ServicesOnManyThreads)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so nothing reallocates, and each thread writes only the
    // elements at its own index. No lock is needed.
    std::vector<HRESULT> results(8, E_FAIL);
    std::vector<std::size_t> sizes(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &results, &sizes] {
            for (int i = 0; i < 5; ++i) {
                FontService service;
                HRESULT hr = Add(service, u"WATERMARK", t % 2 ? u"Confidential" : u"\u05E9\u05DC\u05D5\u05DD",
                                 t % 3 ? u"Arial" : u"DejaVu Sans", static_cast<FontStyle>(t % 4));
                EmbeddedFont* font = nullptr;
                if (SUCCEEDED(hr))
                    hr = service.GetEmbeddedFont(Bstr(u"WATERMARK"), &font);
                double e[2];
                double o[2];
                if (SUCCEEDED(hr))
                    hr = service.MeasureText(Bstr(u"WATERMARK"), 1, e, o);
                if (SUCCEEDED(hr))
                    sizes[t] = WritePart(font).size();
                results[t] = hr;
            }
        });
    // The results may be read only after every thread has been joined.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(results[t], S_OK) << t;
        EXPECT_GT(sizes[t], 0u);
    }
}

} // namespace
