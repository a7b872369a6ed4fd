// Settles a requested face name, style, point size and text on an installed
// TrueType face that exists, may be embedded and covers the text as far as
// any face does, and on the style that face can really supply. Made for one
// registration with a device context of its own; caches nothing.
//
// Order of preference: the requested face (or the system's substitute for
// it, or the default user-interface face when it may not be embedded), then
// the user-interface face, then the installed families in enumeration order.
#pragma once

#include "platform/com/Bstr.h"
#include "xps/filter/filters/watermark/fonts/DisplayFont.h"

#include <cstdint>
#include <vector>

// A face tried by the coverage search and how many glyphs of the text it has.
struct CoverageCandidate {
    Bstr face;
    std::uint32_t covered = 0;
};

class FontResolver : public DisplayFont {
public:
    FontResolver() = default;

    // E_INVALIDARG for an empty face or text. On success resolved is 1 and
    // the face and style are held. Once the arguments are accepted, the font
    // is released before returning, whatever the outcome. E_FAIL when neither
    // the requested face (or its substitute) nor the user-interface face may
    // be embedded; failures of font creation, enumeration, metrics or
    // shaping are returned as they are.
    HRESULT Resolve(BSTR face, FontStyle style, int pointSize, BSTR text);

    // E_POINTER for a null out; E_PENDING while not resolved; otherwise a new
    // copy of the face (owned by the caller) and the style.
    HRESULT GetResolvedFont(BSTR* face, FontStyle* style) const;

    // The steps of Resolve, on the font selected now.
    HRESULT SelectUsableFace(BSTR requested, int pointSize);
    // *exists = 1 when an installed font has that face name.
    HRESULT FaceExists(LPCWSTR face, int* exists);
    // *matched = 1 when a face of that family has the style's flags.
    HRESULT HasStyle(LPCWSTR face, FontStyle style, int* matched);
    // *embeddable = 1 when the selected font's licence permits embedding.
    HRESULT IsEmbeddable(int* embeddable);
    // Face name and style of the selected font as its file reports them;
    // either out may be null. Leaves the outs unchanged when nothing is
    // selected.
    HRESULT GetSelectedFaceStyle(Bstr* face, FontStyle* style);
    HRESULT CheckCoverage(BSTR text, int* missing, std::uint32_t* covered);
    HRESULT FindCoveringFace(CoverageCandidate first, int pointSize, BSTR text);

    int resolved = 0;
    Bstr face;
    FontStyle style = FontStyleRegular;

private:
    HRESULT EnumerateStyle(LPCWSTR face, bool captureName, FontStyle style, int* captured, int* matched);
    // Selects name and tests it; *done = 1 when it covers the whole text.
    HRESULT TryCandidate(const std::u16string& name, int pointSize, BSTR text,
                         std::vector<CoverageCandidate>& candidates, int* done);
};
