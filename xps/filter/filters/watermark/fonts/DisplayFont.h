// Base of every font object of the subsystem: a device context of its own on
// the display, with one font, made from a face name, a style and a point
// size, selected into it.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/fonts/Gdi.h"
#include "xps/filter/filters/watermark/fonts/FontStyle.h"

class DisplayFont {
public:
    // Opens the display device context; raises CXDException(E_OUTOFMEMORY)
    // when it cannot be had.
    DisplayFont();
    // Releases the font, then the device context.
    virtual ~DisplayFont();
    DisplayFont(const DisplayFont&) = delete;
    DisplayFont& operator=(const DisplayFont&) = delete;

    // Creates a font (character height -MulDiv(pointSize, dpiY, 72) pixels,
    // weight 700 for Bold and BoldItalic else 400, italic for Italic and
    // BoldItalic; a null style or one outside 0..3 is Regular) and selects
    // it, releasing this object's previous font first. E_INVALIDARG for a
    // null face or one of 32 or more characters; the last Win32 error as an
    // HRESULT when the font cannot be made (font then stays null).
    virtual HRESULT CreateAndSelectFont(LPCWSTR face, const FontStyle* style, int pointSize);
    virtual HRESULT SelectRegularFont(LPCWSTR face, int pointSize);
    virtual HRESULT SelectStyledFont(LPCWSTR face, FontStyle style, int pointSize);
    // Puts the previous font back and deletes this object's font. Safe to
    // call repeatedly.
    virtual void ReleaseFont() noexcept;

    HDC Dc() const noexcept { return dc.get(); }
    HFONT Font() const noexcept { return font.get(); }

protected:
    UniqueDc dc;
    UniqueFont font;
    HFONT previousFont = nullptr;
};
