// The fixed XPS templates through which the watermark reaches the page: the
// page element inserted into the FixedPage, and the ResourceDictionary part
// holding a VisualBrush whose visual is the watermark (the Glyphs element,
// optionally a frame, with opacity and rotation; once or tiled). Numbers are
// written with six decimals. Every function returns the filled template as
// a new BSTR the caller owns; E_POINTER for a null out, E_OUTOFMEMORY.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "xps/filter/filters/watermark/composition/WatermarkGeometry.h"

// The resource key of the watermark brush.
inline constexpr const char16_t* kWatermarkBrushKey = u"QXdmWatermarkKey";
inline constexpr const char16_t* kXpsNamespace = u"http://schemas.microsoft.com/xps/2005/06";
inline constexpr const char16_t* kXpsKeyNamespace = u"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key";
inline constexpr const char16_t* kOxpsNamespace = u"http://schemas.openxps.org/oxps/v1.0";
inline constexpr const char16_t* kOxpsKeyNamespace = u"http://schemas.openxps.org/oxps/v1.0/resourcedictionary-key";

// The namespaces a page is written in: XPS 1.0 or OpenXPS. The watermark's
// markup follows its page, so that a page never mixes the two.
enum class MarkupDialect { Xps, OpenXps };

// The text of a grey density (0..100, 100 black, taken within 0..100) as
// "#GGGGGG", g = 255 - trunc(density / 100 * 255).
HRESULT MakeDensityColor(int densityPercent, BSTR* color);

// "M 0,0 L 0,h w,h w,0 z": the page-sized path.
HRESULT MakePagePathData(double width, double height, BSTR* data);

// The page element: a canvas referring to the dictionary part (as
// "/<dictionaryUri>") and a page-sized path filled with its brush. E_FAIL
// when the layout has no positive page size.
HRESULT MakePageElementMarkup(const WatermarkLayout& layout, BSTR dictionaryUri, BSTR* markup);

// The frame after the Glyphs element; the empty text for no frame.
HRESULT MakeFrameMarkup(const WatermarkLayout& layout, BSTR fillColor, BSTR* markup);

// The visual canvas, placed once or tiled over the page; glyphs is the
// Glyphs element. kTooManyTiles for a grid beyond kMaxWatermarkTiles.
HRESULT MakeVisualMarkup(const WatermarkLayout& layout, BSTR glyphs, BSTR fillColor, BSTR* markup);

// The whole content of the dictionary part, in the namespaces of dialect.
// E_FAIL when the layout has no positive page size.
HRESULT MakeDictionaryMarkup(const WatermarkLayout& layout, BSTR glyphs, BSTR fillColor, MarkupDialect dialect,
                             BSTR* markup);
inline HRESULT MakeDictionaryMarkup(const WatermarkLayout& layout, BSTR glyphs, BSTR fillColor, BSTR* markup)
{
    return MakeDictionaryMarkup(layout, glyphs, fillColor, MarkupDialect::Xps, markup);
}
