// The XPS Glyphs element that draws the watermark text: font part, em size,
// fill, glyph indices with their cluster map, optional style simulation and
// the escaped text. Made and destroyed within one build.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "xps/filter/filters/watermark/composition/AffineMatrix.h"
#include "xps/filter/filters/watermark/fonts/TextShaper.h"

enum StyleSimulation : int {
    StyleSimulationNone = 0,
    StyleSimulationBold = 1,
    StyleSimulationItalic = 2,
    StyleSimulationBoldItalic = 3,
};

class GlyphsElement {
public:
    GlyphsElement() = default;
    virtual ~GlyphsElement() = default;

    // fillAttribute becomes Fill="<color>". Throws CXDException.
    void SetFill(const char16_t* color);

    // indicesAttribute becomes Indices="..." in the grammar
    //   Indices = Entry (";" Entry)*
    //   Entry   = GlyphIndex                              one unit, one glyph
    //           | "(" units ":" glyphs ")" GlyphIndex (";" GlyphIndex)*
    // with one entry per cluster, glyph indices only (advances come from
    // the font). E_POINTER for a null array; E_INVALIDARG, with the
    // attribute left empty, when the clusters need more glyphs than given.
    HRESULT SetIndices(const USHORT* glyphs, UINT glyphCount, const ClusterRecord* clusters, UINT clusterCount);

    // The element text. E_POINTER for a null out; E_INVALIDARG when the em
    // size does not fit 32 bits.
    HRESULT ToMarkup(BSTR* markup) const;

    // fontSizePoint x 96 / 72, rounded half away from zero (MulDiv).
    static HRESULT EmSize(int fontSizePoint, int* emSize);

    int styleSimulation = StyleSimulationNone;
    int isSideways = 0;
    Bstr fontUri;
    Bstr fillAttribute{u""};
    Bstr indicesAttribute{u""};
    Bstr unicodeString;
    AffineMatrix transform;
    int fontSizePoint = 0;
    // Above 0: the em size drawn, in page units, instead of the one made
    // from fontSizePoint (a text fitted to the page is drawn at any size).
    double fittedEmSize = 0;
    double originX = 0;
    double originY = 0;
};
