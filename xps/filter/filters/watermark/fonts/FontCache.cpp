/*
 * Keeps one font object per face and style and gathers the text and glyphs its subset will need.
 * Registering a text resolves its face through a short-lived request, looks the resulting key up,
 * creates a font on a miss, shapes the text with it and writes the face and style really used back
 * into the text entry. Only then are the glyphs added to the cache entry. The found flag carries
 * the lookup result from GetOrCreateFont to AddToEntry, so the two must run as a pair with no
 * other lookup between them. Fonts sit in a vector, and the map holds positions in it.
 */
#include "xps/filter/filters/watermark/fonts/FontCache.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/fonts/FontService.h"
#include "xps/filter/text/HeapString.h"

#include <cstdlib>
#include <new>

namespace {

std::u16string KeyOf(BSTR key) { return std::u16string(key ? key : u"", SysStringLen(key)); }

} // namespace

FontCacheEntry::FontCacheEntry(std::unique_ptr<EmbeddedFont> font) : embeddedFont(std::move(font))
{
    if (!embeddedFont)
        throw CXDException(E_POINTER);
    // Read once here; Accumulate relies on this copy and does not ask the font again.
    subsettable = embeddedFont->subsettable();
}

HRESULT FontCacheEntry::Accumulate(BSTR text, const USHORT* glyphs, UINT count)
{
    if (subsettable != 1)
        return S_OK;
    return ComBoundary([&]() -> HRESULT {
        subsetText.append(text ? text : u"", SysStringLen(text));
        // Without glyphs the count is ignored and only the text is added.
        if (glyphs)
            subsetGlyphs.insert(subsetGlyphs.end(), glyphs, glyphs + count);
        return S_OK;
    });
}

EmbeddedFont* FontCacheEntry::PrepareSubset()
{
    if (subsettable == 0)
        return embeddedFont.get();
    const std::vector<USHORT> glyphs(subsetGlyphs);
    const Bstr text{std::u16string_view(subsetText)};
    // The old subset is dropped before the full accumulated one is set, so repeated calls replace
    // it instead of adding to it. The font is then asked again whether it can be subsetted, and an
    // empty subset is refused.
    embeddedFont->ClearSubset();
    if (embeddedFont->subsettable() == 1) {
        if (text.Empty() || glyphs.empty())
            throw CXDException(E_INVALIDARG);
        ThrowIfFailed(embeddedFont->SetSubset(text, glyphs.data(), static_cast<UINT>(glyphs.size())));
    }
    return embeddedFont.get();
}

HRESULT FontRequest::Resolve(BSTR face, FontStyle style, int size, BSTR text, BSTR* resolvedFace,
                             FontStyle* resolvedStyle)
{
    // Cleared before any check and set again only as the last step, so after a failed call
    // CreateEmbeddedFont answers E_PENDING instead of using an earlier result.
    resolved = 0;
    if (!resolvedFace || !resolvedStyle)
        return E_POINTER;
    *resolvedFace = nullptr;
    if (SysStringLen(face) == 0)
        return E_INVALIDARG;
    HRESULT hr = resolver.Resolve(face, style, size, text);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = resolver.GetResolvedFont(resolvedFace, resolvedStyle)))
        return hr;
    pointSize = size;
    resolved = 1;
    return S_OK;
}

HRESULT FontRequest::CreateEmbeddedFont(std::unique_ptr<EmbeddedFont>* font)
{
    if (!font)
        return E_POINTER;
    font->reset();
    if (resolved != 1)
        return E_PENDING;
    // Face and style come from the resolver, not from the original request, so the font matches
    // what was really resolved.
    return ComBoundary([&]() -> HRESULT {
        *font = std::make_unique<EmbeddedFont>(resolver.face.Get(), resolver.style, pointSize);
        return S_OK;
    });
}

FontCache::~FontCache()
{
    // Popping fixes the order of destruction, which the vector's own destructor does not promise.
    while (!entries.empty())
        entries.pop_back();
    index.clear();
}

HRESULT FontCache::MakeFontKey(LPCWSTR face, FontStyle style, BSTR* key)
{
    if (!key)
        return E_POINTER;
    *key = nullptr;
    return ComBoundary([&]() -> HRESULT {
        HeapString text;
        text.AssignFormat(u"%s_%d", face ? face : u"", static_cast<int>(style));
        if (!text.Data())
            return E_PENDING;
        // Folding happens in place on the copy, so Arial and ARIAL with style value 1 share the
        // key arial_1. Letters outside A-Z keep their case, and such names match only when written
        // alike.
        Bstr folded(text.Data());
        for (UINT i = 0; i < folded.Length(); ++i) {
            char16_t& c = folded.Get()[i];
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
        }
        *key = folded.Detach();
        return S_OK;
    });
}

bool FontCache::Contains(BSTR fontKey) const { return index.find(KeyOf(fontKey)) != index.end(); }

HRESULT FontCache::GetFont(BSTR fontKey, EmbeddedFont** font)
{
    if (!font)
        return E_POINTER;
    *font = nullptr;
    return ComBoundary([&]() -> HRESULT {
        // An unknown key makes at() throw, and ComBoundary turns that into the returned failure. A
        // hit goes through PrepareSubset, so the font returned carries the subset gathered so far.
        const std::size_t position = index.at(KeyOf(fontKey));
        *font = entries.at(position)->PrepareSubset();
        return S_OK;
    });
}

HRESULT FontCache::GetOrCreateFont(TextEntry* entry, EmbeddedFont** font, std::unique_ptr<EmbeddedFont>* created,
                                   Bstr* fontKey)
{
    if (!entry || !font || !created || !fontKey)
        return E_POINTER;
    *font = nullptr;
    created->reset();
    return ComBoundary([&]() -> HRESULT {
        FontRequest request;
        Bstr resolvedFace;
        FontStyle resolvedStyle = entry->style;
        const HRESULT resolvedHr = request.Resolve(entry->face, entry->style, entry->pointSize, entry->text,
                                                   resolvedFace.Put(), &resolvedStyle);
        // A failed resolution can still be served from the cache under the
        // requested face and style.
        HRESULT hr = SUCCEEDED(resolvedHr) ? MakeFontKey(resolvedFace, resolvedStyle, fontKey->Put())
                                           : MakeFontKey(entry->face, entry->style, fontKey->Put());
        if (FAILED(hr))
            return hr;
        // AddToEntry reads this flag later to choose between extending an entry and adding one. On
        // a hit, created stays empty.
        found = Contains(*fontKey) ? 1 : 0;
        if (found)
            return GetFont(*fontKey, font);
        // Not cached after a failed resolution: the resolution's own failure
        // says why, where the request alone could only answer "not resolved".
        if (FAILED(resolvedHr))
            return resolvedHr;
        if (FAILED(hr = request.CreateEmbeddedFont(created)))
            return hr;
        *font = created->get();
        return S_OK;
    });
}

void FontCache::AddToEntry(BSTR fontKey, TextEntry* entry, std::unique_ptr<EmbeddedFont> created, EmbeddedFont* font)
{
    // The font is already owned by the cache, so only the subset grows. created is not looked at
    // on this path.
    if (found == 1) {
        const std::size_t position = index.at(KeyOf(fontKey));
        ThrowIfFailed(entries.at(position)->Accumulate(entry->text, entry->glyphs, entry->glyphCount));
        return;
    }
    // A new font must be the very object handed over in created; otherwise the cache would store
    // one font while the caller had shaped with another.
    if (!font || created.get() != font)
        throw CXDException(E_POINTER);
    Bstr ownKey;
    // The key is built before created is moved away, from the face and style the font itself
    // reports.
    ThrowIfFailed(MakeFontKey(font->face(), font->style(), ownKey.Put()));
    auto cacheEntry = std::make_unique<FontCacheEntry>(std::move(created));
    // The entry lives on the heap, so this pointer stays valid when the vector grows.
    FontCacheEntry* added = cacheEntry.get();
    entries.push_back(std::move(cacheEntry));
    const std::size_t position = entries.size() - 1;
    try {
        // Both the font's own key and the lookup key lead to the same position, so a later request
        // under either name finds this entry. Positions stay valid because entries are removed
        // only by the rollback below and by the destructor.
        index[KeyOf(ownKey)] = position;
        index[KeyOf(fontKey)] = position;
    } catch (...) {
        index.erase(KeyOf(ownKey));
        index.erase(KeyOf(fontKey));
        entries.pop_back();
        throw;
    }
    ThrowIfFailed(added->Accumulate(entry->text, entry->glyphs, entry->glyphCount));
}

HRESULT FontCache::Register(TextEntry* entry)
{
    if (!entry)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        EmbeddedFont* font = nullptr;
        std::unique_ptr<EmbeddedFont> created;
        Bstr fontKey;
        HRESULT hr = GetOrCreateFont(entry, &font, &created, &fontKey);
        if (FAILED(hr))
            return hr;
        // Shaping fills the entry's glyphs, which AddToEntry records afterwards, so it has to come
        // first.
        if (FAILED(hr = font->ShapeText(entry->text, &entry->glyphs, &entry->glyphCount, &entry->clusters,
                                        &entry->clusterCount)))
            return hr;
        Bstr fontFace;
        if (FAILED(hr = font->GetFaceName(fontFace.Put())))
            return hr;
        const FontStyle fontStyle = font->style();
        // Must be tested before entry->style is overwritten below. A bold request served by a
        // regular font sets the flag; a bold request served by a bold font does not.
        if (fontStyle == FontStyleRegular && entry->style != FontStyleRegular)
            entry->simulateStyle = 1;
        entry->style = fontStyle;
        entry->face = std::move(fontFace);
        AddToEntry(fontKey, entry, std::move(created), font);
        return S_OK;
    });
}
