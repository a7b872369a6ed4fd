// The line measurement of an EmbeddedFont, in 1/96 inch.
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"

#include "platform/fonts/TextMeasure.h"
#include "xps/filter/text/LastError.h"

#include <cmath>

namespace {

// Falls back to E_FAIL when the last error yields no failure code, so a failed measuring call is
// not reported as success.
HRESULT MeasureFailure()
{
    const HRESULT hr = LastErrorAsHresult();
    return FAILED(hr) ? hr : E_FAIL;
}

} // namespace

// Every reading comes from the font that SelectStyledFont has put on the device context, so that
// selection must come first. extent holds width then height, and overhang[0] is the left overhang.
HRESULT EmbeddedFont::Measure(BSTR text, const USHORT* glyphs, UINT glyphCount, int pointSizeToMeasure,
                              FontStyle styleToMeasure, int fullHeight, double extent[2], double overhang[2])
{
    if (!extent || !overhang)
        return E_POINTER;
    if (SysStringLen(text) == 0 || !glyphs || glyphCount == 0)
        return E_INVALIDARG;
    HRESULT hr = SelectStyledFont(face_, style_, pointSizeToMeasure);
    if (FAILED(hr))
        return hr;
    double width = 0;
    double height = 0;
    if (FAILED(hr = MeasureString(text, &width, &height)))
        return hr;
    TextMetrics metrics;
    if (!GetTextMetrics(Dc(), &metrics))
        return MeasureFailure();
    const double dpiX = GetDeviceCaps(Dc(), LOGPIXELSX);
    const double dpiY = GetDeviceCaps(Dc(), LOGPIXELSY);
    if (dpiX <= 0 || dpiY <= 0)
        return E_FAIL;
    // For height 40 and descent 8 at 192 dpi, a full height gives 40 * 96 / 192 = 20, and
    // otherwise 32 * 96 / 192 = 16.
    extent[1] = (fullHeight == 1 ? height : height - metrics.descent) * 96.0 / dpiY;
    extent[0] = width * 96.0 / dpiX;
    overhang[0] = 0;
    overhang[1] = 0;
    return CorrectOverhangAndStyle(glyphs, glyphCount, styleToMeasure, dpiX, dpiY, extent, overhang);
}

HRESULT EmbeddedFont::MeasureString(BSTR text, double* width, double* height)
{
    // One typographic line: trailing spaces count, no fallback, no clipping.
    if (MeasureLine(Dc(), text, static_cast<int>(SysStringLen(text)), width, height) != Ok)
        return MeasureFailure();
    return S_OK;
}

HRESULT EmbeddedFont::CorrectOverhangAndStyle(const USHORT* glyphs, UINT glyphCount, FontStyle styleToMeasure,
                                              double dpiX, double dpiY, double extent[2], double overhang[2])
{
    // The font already has the wanted style, so only ink outside the advance box needs adding. A
    // first glyph with a = -3 at 96 dpi gives overhang[0] = 3 and widens the line by 3.
    if (styleToMeasure == style_) {
        AbcWidth first;
        AbcWidth last;
        if (!GetGlyphAbcWidths(Dc(), glyphs[0], &first) || !GetGlyphAbcWidths(Dc(), glyphs[glyphCount - 1], &last))
            return MeasureFailure();
        if (first.a < 0) {
            overhang[0] = -first.a * 96.0 / dpiX;
            extent[0] += overhang[0];
        }
        // Ink past the right edge only widens the line; overhang[1] stays 0.
        if (last.c < 0)
            extent[0] += -last.c * 96.0 / dpiX;
        return S_OK;
    }

    EmMetrics em;
    if (GetEmMetrics(Dc(), &em) != Ok)
        return MeasureFailure();
    const double c = 0.02 * em.emSize;
    // Emboldening widens each glyph but raises the line once: with emSize 50 and 10 glyphs, c is
    // 1, the width grows by 10 and the height by 1.
    const auto bold = [&] {
        extent[1] += c;
        extent[0] += glyphCount * c;
    };
    const auto italic = [&]() -> HRESULT {
        if (em.emHeight == 0)
            return E_FAIL;
        // The slant shifts the top of the ascent sideways: emSize 20, cellAscent 1600 and emHeight
        // 2000 at 96 dpi give an ascent of 16 and about 5.8 more width.
        const double ascent = (96.0 / dpiY) * (em.emSize * em.cellAscent / em.emHeight);
        extent[0] += std::tan(0.3490658503988659) * ascent; // 20 degrees
        return S_OK;
    };
    switch (styleToMeasure) {
    case FontStyleBold:
        bold();
        return S_OK;
    case FontStyleItalic:
        return italic();
    case FontStyleBoldItalic:
        bold();
        return italic();
    // Regular lands here when the font has another style, because bold or slant can be added to a
    // font but not taken away.
    default:
        return E_FAIL;
    }
}
