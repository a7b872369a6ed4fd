// The fonts-and-text service of one watermark composer (one page): texts are
// registered once under a key, with a face name, point size and style; the
// service then answers, by key, the text's glyphs and cluster map, its
// measurements, whether its style is simulated, and the font object that
// writes the embedded font part.
//
// Registering does all the font work at once: the face is resolved, a font
// object found in the cache or created, the text shaped, its glyphs added to
// the font's subset. Font files and faces are cached by the platform layer
// for the process, so a service per page stays cheap.
#pragma once

#include "platform/com/Bstr.h"
#include "xps/filter/filters/watermark/fonts/FontCache.h"
#include "xps/filter/filters/watermark/fonts/FontStyle.h"
#include "xps/filter/filters/watermark/fonts/TextShaper.h"

#include <map>
#include <memory>
#include <string>

// One registered text (owned by the service).
struct TextEntry {
    TextEntry() = default;
    ~TextEntry();
    TextEntry(const TextEntry&) = delete;
    TextEntry& operator=(const TextEntry&) = delete;

    Bstr text;
    Bstr face; // requested, then the font object's face
    int pointSize = 0;
    FontStyle style = FontStyleRegular;          // requested, then the font's
    FontStyle requestedStyle = FontStyleRegular; // never changed
    USHORT* glyphs = nullptr;                    // malloc block, in glyph order
    UINT glyphCount = 0;
    ClusterRecord* clusters = nullptr; // malloc block
    UINT clusterCount = 0;
    int simulateStyle = 0; // 1: non-Regular requested, Regular font used
};

// Every operation returns an HRESULT: E_POINTER for a null out, E_INVALIDARG
// for an empty key; E_FAIL for a standard-library failure and for a key that
// was never registered. Keys compare code unit by code unit.
class FontService {
public:
    FontService() = default;
    virtual ~FontService();
    FontService(const FontService&) = delete;
    FontService& operator=(const FontService&) = delete;

    // Registers text under key. E_INVALIDARG for an empty key, text or face.
    // A key already registered is left unchanged (S_OK). A failed
    // registration (resolution, font creation, shaping) registers nothing.
    HRESULT AddText(BSTR key, BSTR text, BSTR face, int pointSize, FontStyle style);
    // Registers text under key, replacing what key held, with the font that
    // serves like (registered before): no resolution, and the glyphs are
    // not added to the font's subset, which must cover them already (the
    // text drawn from a coverage text registered under like). E_FAIL when
    // like is not registered; the shaper's failure.
    HRESULT AddTextLike(BSTR key, BSTR text, BSTR like);
    bool HasText(BSTR key) const;
    HRESULT GetFontSize(BSTR key, int* pointSize) const;
    HRESULT IsStyleSimulated(BSTR key, int* simulated) const;
    // Copies in malloc blocks that the caller frees with free.
    HRESULT GetGlyphIndices(BSTR key, USHORT** glyphs, UINT* count) const;
    HRESULT GetClusterMap(BSTR key, ClusterRecord** clusters, UINT* count) const;
    // extent and overhang: two doubles each, in 1/96 inch (EmbeddedFont::Measure).
    HRESULT MeasureText(BSTR key, int fullHeight, double extent[2], double overhang[2]);
    // The font object of the key's face and style with its subset brought up
    // to date. The service keeps ownership; valid as long as the service.
    HRESULT GetEmbeddedFont(BSTR key, EmbeddedFont** font);

    // The registered entry, or null (for tests and diagnostics).
    const TextEntry* Lookup(BSTR key) const;
    const FontCache& Cache() const noexcept { return fontCache; }

private:
    std::map<std::u16string, std::unique_ptr<TextEntry>> texts;
    FontCache fontCache;
};
