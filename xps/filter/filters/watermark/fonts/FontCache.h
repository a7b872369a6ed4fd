// The font objects of one FontService, keyed by face and style, and the
// subset each one accumulates from the texts registered with it.
#pragma once

#include "platform/com/Bstr.h"
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"
#include "xps/filter/filters/watermark/fonts/FontResolver.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct TextEntry;

// One font object and the texts and glyphs registered with it so far.
class FontCacheEntry {
public:
    // Takes ownership of font; E_POINTER raised for a null font.
    explicit FontCacheEntry(std::unique_ptr<EmbeddedFont> font);
    virtual ~FontCacheEntry() = default;

    // Appends text and glyphs to the subset when the font may be subsetted;
    // otherwise does nothing. S_OK.
    HRESULT Accumulate(BSTR text, const USHORT* glyphs, UINT count);
    // Copies the accumulated subset into the font and returns it. Raises
    // CXDException.
    EmbeddedFont* PrepareSubset();

    EmbeddedFont* font() const noexcept { return embeddedFont.get(); }

    std::unique_ptr<EmbeddedFont> embeddedFont;
    int subsettable = 0;
    std::u16string subsetText;        // the registered texts, no separator
    std::vector<USHORT> subsetGlyphs; // their glyphs in glyph order, duplicates kept
};

// A short-lived resolution of one request, with its own resolver.
class FontRequest {
public:
    FontRequest() = default;
    virtual ~FontRequest() = default;

    // E_POINTER for a null out, E_INVALIDARG for an empty face; the
    // resolver's failure. resolvedFace is a new BSTR the caller owns.
    HRESULT Resolve(BSTR face, FontStyle style, int pointSize, BSTR text, BSTR* resolvedFace, FontStyle* resolvedStyle);
    // A new font object of the resolved face and style; E_PENDING when not
    // resolved, the construction's failure, E_OUTOFMEMORY.
    HRESULT CreateEmbeddedFont(std::unique_ptr<EmbeddedFont>* font);

    int resolved = 0;
    FontResolver resolver;
    int pointSize = 0;
};

class FontCache {
public:
    FontCache() = default;
    // Deletes the entries from the last to the first.
    virtual ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    // Resolves the entry's font, shapes its text and records the glyphs for
    // the subset. E_POINTER for a null entry; the failing step's HRESULT.
    HRESULT Register(TextEntry* entry);
    // The cached or a new font for the entry and the key it was looked up
    // under. The font stays owned by the cache (a new one is handed over in
    // *created until AddToEntry takes it). A failed resolution is served
    // from the cache under the requested face and style when that is there;
    // otherwise its failure is returned.
    HRESULT GetOrCreateFont(TextEntry* entry, EmbeddedFont** font, std::unique_ptr<EmbeddedFont>* created,
                            Bstr* fontKey);
    bool Contains(BSTR fontKey) const;
    // The font of fontKey's entry after its PrepareSubset. E_FAIL for a
    // position outside the entries.
    HRESULT GetFont(BSTR fontKey, EmbeddedFont** font);
    // "<face>_<style>" lower-cased (A-Z only). E_OUTOFMEMORY.
    static HRESULT MakeFontKey(LPCWSTR face, FontStyle style, BSTR* key);

    std::size_t EntryCount() const noexcept { return entries.size(); }
    int found = 0;

private:
    void AddToEntry(BSTR fontKey, TextEntry* entry, std::unique_ptr<EmbeddedFont> created, EmbeddedFont* font);

    std::vector<std::unique_ptr<FontCacheEntry>> entries;
    std::map<std::u16string, std::size_t> index;
};
