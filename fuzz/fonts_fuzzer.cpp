// Font file bytes through the font-file reading, collection extraction and
// subsetting paths: the platform's subsetter on the raw bytes, then every
// face of the bytes registered as a memory font and used the way the
// watermark uses a face (shape, measure, read the stand-alone font file,
// subset it).
//
// Input: one byte of options (style in bits 0-1, point size from bits 2-7),
// then the font file.
//
// Contract: every call returns a result or an HRESULT; a successful font
// read gives a non-empty file, a successful subset a non-empty font no
// larger than its buffer; nothing crashes, leaks or trips a sanitizer.
#include "FuzzSupport.h"

#include "platform/com/Bstr.h"
#include "platform/fonts/FontSubset.h"
#include "platform/fonts/Gdi.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Texts that reach the simple, the complex and the right-to-left shaping paths.
const char16_t* const kTexts[] = {
    u"Confidential fi ffl 0123",
    u"\u0633\u0644\u0627\u0645 abc",
    u"e\u0301\u0302\u0303 \u0915\u094D\u0937",
};

void UseFace(const std::u16string& family, FontStyle style, int pointSize, const char16_t* text)
{
    std::unique_ptr<EmbeddedFont> font;
    try {
        font = std::make_unique<EmbeddedFont>(family.c_str(), style, pointSize);
    } catch (const CXDException&) {
        return;
    }
    Bstr textBstr(text);
    USHORT* glyphs = nullptr;
    UINT glyphCount = 0;
    ClusterRecord* clusters = nullptr;
    UINT clusterCount = 0;
    const HRESULT shaped = font->ShapeText(textBstr, &glyphs, &glyphCount, &clusters, &clusterCount);
    std::unique_ptr<USHORT, FreeDeleter> glyphsOwner(glyphs);
    std::unique_ptr<ClusterRecord, FreeDeleter> clustersOwner(clusters);
    if (SUCCEEDED(shaped) && glyphCount > 0) {
        double extent[2] = {0, 0};
        double overhang[2] = {0, 0};
        font->Measure(textBstr, glyphs, glyphCount, pointSize, style, 1, extent, overhang);
        font->Measure(textBstr, glyphs, glyphCount, pointSize, style, 0, extent, overhang);
        FUZZ_CHECK(SUCCEEDED(font->SetSubset(textBstr, glyphs, glyphCount)));
    }

    BYTE* file = nullptr;
    ULONG fileSize = 0;
    if (SUCCEEDED(font->ReadFontFile(&file, &fileSize))) {
        FUZZ_CHECK(file && fileSize > 0);
        std::free(file);
    }
    BYTE* subset = nullptr;
    ULONG bufferSize = 0, written = 0;
    if (SUCCEEDED(font->CreateSubset(&subset, &bufferSize, &written))) {
        FUZZ_CHECK(subset && written > 0 && written <= bufferSize);
        // The subset is itself a font file the platform must read safely.
        DWORD faces = 0;
        if (HANDLE again = AddFontMemResourceEx(subset, written, nullptr, &faces))
            FUZZ_CHECK(RemoveFontMemResourceEx(again));
        std::free(subset);
    }
    Bstr key;
    FUZZ_CHECK(SUCCEEDED(font->GetKey(key.Put())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const auto style = static_cast<FontStyle>(data[0] & 3);
    const int pointSize = 1 + (data[0] >> 2) * 3;
    const std::uint8_t* font = data + 1;
    const std::size_t fontSize = size - 1;
    if (fontSize == 0)
        return 0;

    // The subsetter on the raw bytes, with glyphs a page would use.
    {
        const USHORT keep[] = {0, 1, 3, 36, 68};
        BYTE* package = nullptr;
        ULONG bufferSize = 0, written = 0;
        const UINT result = CreateFontPackage(font, static_cast<ULONG>(fontSize), &package, &bufferSize, &written, keep,
                                              static_cast<USHORT>(std::size(keep)));
        if (result == 0)
            FUZZ_CHECK(package && written > 0 && written <= bufferSize);
        else
            FUZZ_CHECK(package == nullptr);
        std::free(package);
    }

    DWORD faceCount = 0;
    HANDLE handle = AddFontMemResourceEx(font, static_cast<DWORD>(fontSize), nullptr, &faceCount);
    if (!handle)
        return 0;
    const std::vector<std::u16string> families = GetFontMemResourceFamilies(handle);
    FUZZ_CHECK(families.size() == faceCount);
    // A collection may hold many faces; a few show every path.
    for (std::size_t i = 0; i < families.size() && i < 3; ++i)
        UseFace(families[i], style, pointSize, kTexts[(i + data[0]) % std::size(kTexts)]);
    FUZZ_CHECK(RemoveFontMemResourceEx(handle));
    return 0;
}
