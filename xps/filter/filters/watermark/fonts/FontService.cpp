/*
 * Keeps watermark texts under string keys and answers queries about them from the stored entries.
 * AddText has the font cache complete an entry before it goes into the map; AddTextLike instead
 * shapes with the font of an entry that is already there, so that one must be registered first.
 * The array getters hand out copies, while measuring goes through GetEmbeddedFont, which builds
 * the font key from the entry and asks the cache for the font object.
 */
#include "xps/filter/filters/watermark/fonts/FontService.h"

#include "xps/filter/CXDException.h"

#include <cstdlib>
#include <cstring>

namespace {

// The length comes from the BSTR and not from a terminator, so embedded nulls stay part of the
// key; a null BSTR has length 0 and gives an empty string.
std::u16string KeyOf(BSTR key) { return std::u16string(key ? key : u"", SysStringLen(key)); }

template <class T>
HRESULT CopyArray(const T* source, UINT count, T** out, UINT* outCount)
{
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    // malloc(0) may return null, which the next test would take for lack of memory. Asking for one
    // byte lets an empty array come back as a block with count 0.
    auto* copy = static_cast<T*>(std::malloc(bytes ? bytes : 1));
    if (!copy)
        return E_OUTOFMEMORY;
    if (bytes)
        std::memcpy(copy, source, bytes);
    *out = copy;
    *outCount = count;
    return S_OK;
}

// The entry registered under key: E_INVALIDARG for an empty key, E_FAIL
// for one never registered.
HRESULT Registered(const FontService& service, BSTR key, const TextEntry*& entry)
{
    entry = nullptr;
    if (SysStringLen(key) == 0)
        return E_INVALIDARG;
    entry = service.Lookup(key);
    return entry ? S_OK : E_FAIL;
}

} // namespace

TextEntry::~TextEntry()
{
    std::free(glyphs);
    std::free(clusters);
}

// Members are destroyed in reverse order of declaration, so fontCache would go before texts.
// Clearing here ends the entries while the cache they were registered with still exists.
FontService::~FontService() { texts.clear(); }

const TextEntry* FontService::Lookup(BSTR key) const
{
    if (SysStringLen(key) == 0)
        return nullptr;
    const auto it = texts.find(KeyOf(key));
    return it == texts.end() ? nullptr : it->second.get();
}

HRESULT FontService::AddText(BSTR key, BSTR text, BSTR face, int pointSize, FontStyle style)
{
    if (SysStringLen(key) == 0 || SysStringLen(text) == 0 || SysStringLen(face) == 0)
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        std::u16string mapKey = KeyOf(key);
        if (texts.find(mapKey) != texts.end())
            return S_OK;
        auto entry = std::make_unique<TextEntry>();
        entry->text = Bstr(std::u16string_view(text, SysStringLen(text)));
        entry->face = Bstr(std::u16string_view(face, SysStringLen(face)));
        entry->pointSize = pointSize;
        entry->style = style;
        entry->requestedStyle = style;
        // The entry is still owned locally here, so a failure destroys it together with its glyph
        // blocks and the map never sees it. Moving the unique_ptr into the map later does not
        // change the entry's address.
        const HRESULT hr = fontCache.Register(entry.get());
        if (FAILED(hr))
            return hr;
        texts.emplace(std::move(mapKey), std::move(entry));
        return S_OK;
    });
}

HRESULT FontService::AddTextLike(BSTR key, BSTR text, BSTR like)
{
    if (SysStringLen(key) == 0 || SysStringLen(text) == 0 || SysStringLen(like) == 0)
        return E_INVALIDARG;
    const TextEntry* model = Lookup(like);
    if (!model)
        return E_FAIL;
    EmbeddedFont* font = nullptr;
    HRESULT hr = GetEmbeddedFont(like, &font);
    if (FAILED(hr))
        return hr;
    return ComBoundary([&]() -> HRESULT {
        auto entry = std::make_unique<TextEntry>();
        entry->text = Bstr(std::u16string_view(text, SysStringLen(text)));
        // All that is needed from model is copied before the map changes: when key and like are
        // equal, insert_or_assign destroys model.
        entry->face = model->face;
        entry->pointSize = model->pointSize;
        entry->style = model->style;
        entry->requestedStyle = model->requestedStyle;
        entry->simulateStyle = model->simulateStyle;
        // The blocks land directly in the new entry, whose destructor frees them on failure; what
        // key held before then stays registered.
        const HRESULT shaped =
            font->ShapeText(entry->text, &entry->glyphs, &entry->glyphCount, &entry->clusters, &entry->clusterCount);
        if (FAILED(shaped))
            return shaped;
        texts.insert_or_assign(KeyOf(key), std::move(entry));
        return S_OK;
    });
}

bool FontService::HasText(BSTR key) const { return Lookup(key) != nullptr; }

HRESULT FontService::GetFontSize(BSTR key, int* pointSize) const
{
    if (!pointSize)
        return E_POINTER;
    *pointSize = 0;
    const TextEntry* entry = nullptr;
    const HRESULT found = Registered(*this, key, entry);
    if (FAILED(found))
        return found;
    *pointSize = entry->pointSize;
    return S_OK;
}

HRESULT FontService::IsStyleSimulated(BSTR key, int* simulated) const
{
    if (!simulated)
        return E_POINTER;
    *simulated = 0;
    const TextEntry* entry = nullptr;
    const HRESULT found = Registered(*this, key, entry);
    if (FAILED(found))
        return found;
    *simulated = entry->simulateStyle;
    return S_OK;
}

HRESULT FontService::GetGlyphIndices(BSTR key, USHORT** glyphs, UINT* count) const
{
    if (!glyphs || !count)
        return E_POINTER;
    *glyphs = nullptr;
    *count = 0;
    const TextEntry* entry = nullptr;
    const HRESULT found = Registered(*this, key, entry);
    if (FAILED(found))
        return found;
    return CopyArray(entry->glyphs, entry->glyphCount, glyphs, count);
}

HRESULT FontService::GetClusterMap(BSTR key, ClusterRecord** clusters, UINT* count) const
{
    if (!clusters || !count)
        return E_POINTER;
    *clusters = nullptr;
    *count = 0;
    const TextEntry* entry = nullptr;
    const HRESULT found = Registered(*this, key, entry);
    if (FAILED(found))
        return found;
    return CopyArray(entry->clusters, entry->clusterCount, clusters, count);
}

HRESULT FontService::MeasureText(BSTR key, int fullHeight, double extent[2], double overhang[2])
{
    if (!extent || !overhang)
        return E_POINTER;
    const TextEntry* entry = nullptr;
    const HRESULT found = Registered(*this, key, entry);
    if (FAILED(found))
        return found;
    EmbeddedFont* font = nullptr;
    HRESULT hr = GetEmbeddedFont(key, &font);
    if (FAILED(hr))
        return hr;
    // A simulated style is measured as requested, otherwise the font's own style counts. With Bold
    // (1) requested and a Regular (0) font in use, simulateStyle is 1 and the text is measured as
    // Bold.
    const FontStyle styleToMeasure = entry->simulateStyle == 1 ? entry->requestedStyle : font->style();
    return ComBoundary([&] {
        return font->Measure(entry->text, entry->glyphs, entry->glyphCount, entry->pointSize, styleToMeasure,
                             fullHeight, extent, overhang);
    });
}

HRESULT FontService::GetEmbeddedFont(BSTR key, EmbeddedFont** font)
{
    if (!font)
        return E_POINTER;
    *font = nullptr;
    const TextEntry* entry = nullptr;
    const HRESULT found = Registered(*this, key, entry);
    if (FAILED(found))
        return found;
    Bstr fontKey;
    // The key uses style, not requestedStyle: after registration style is that of the font in use.
    // For Bold served by a Regular font, requestedStyle would still say 1 and name a different
    // font.
    HRESULT hr = FontCache::MakeFontKey(entry->face, entry->style, fontKey.Put());
    if (FAILED(hr))
        return hr;
    if (!fontCache.Contains(fontKey))
        return E_FAIL;
    return fontCache.GetFont(fontKey, font);
}
