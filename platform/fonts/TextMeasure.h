// Measuring one line of text with the font selected in a device context, as
// a typographic layout does it: the advance widths of the shaped glyphs
// (HarfBuzz, unhinted, scaled to the font's pixel size), trailing spaces
// included, no font fallback, no clipping; the height is the family's line
// spacing. Plus the em metrics the style simulation needs. Thread-safe.
#pragma once

#include "platform/com/Types.h"
#include "platform/fonts/Gdi.h"
#include "platform/fonts/Gdiplus.h"

// Bounding box of the line in pixels of dc: width = sum of advances, height
// = the line spacing (max of hhea ascender - descender + lineGap and
// usWinAscent + usWinDescent) scaled to the em size. A length of 0 measures
// to width 0 and the line height. InvalidParameter for a null text with a
// non-zero length or null outputs; GenericError with the last error
// ERROR_INVALID_HANDLE when no font is selected.
GpStatus MeasureLine(HDC dc, const char16_t* text, int length, double* width, double* height);

// The em metrics of the family of the selected face, for its Regular style
// (GDI+'s em size, cell ascent and em height).
struct EmMetrics {
    double emSize = 0;   // character height in pixels
    UINT cellAscent = 0; // usWinAscent of the family's Regular face, in font units
    UINT emHeight = 0;   // units per em of that face
};
// GenericError with the last error set when no font is selected.
GpStatus GetEmMetrics(HDC dc, EmMetrics* out);
