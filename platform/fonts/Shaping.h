// Itemizing and shaping text with the font selected in a device context:
// the questions the text shaper asks. Scripts come from HarfBuzz's Unicode
// data, embedding levels from FriBidi (a left-to-right paragraph, no
// overrides), glyphs from HarfBuzz with the face cached for the process.
// Thread-safe; positions and counts are in UTF-16 code units.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/com/Types.h"
#include "platform/fonts/Gdi.h"

// The font has no glyphs for the run's script (a complex script whose
// characters the font lacks entirely); shape again with the script undefined.
constexpr HRESULT USP_E_SCRIPT_NOT_IN_FONT = MakeHresult(0x80040200);

// Script 0 is undefined: shaped without script-specific processing. Other
// values are HarfBuzz script tags (ISO 15924, e.g. 'Arab' as a big-endian
// number), opaque to the caller.
constexpr UINT SCRIPT_UNDEFINED = 0;

struct ScriptAnalysis {
    UINT eScript = SCRIPT_UNDEFINED;
    BYTE uBidiLevel = 0; // even: left to right, odd: right to left
};

struct ScriptItem {
    int iCharPos = 0; // first code unit of the item
    ScriptAnalysis a;
};

// Splits text into items of one script and one embedding level. Characters
// of the Common and Inherited scripts join the item before them (or the one
// after, at the start). items has room for maxItems + 1 records: after the
// *itemCount items comes a terminating item whose iCharPos is length.
// E_OUTOFMEMORY when more than maxItems items are needed (nothing useful is
// written; call again with more room), E_INVALIDARG for a null or empty text,
// maxItems < 1 or null outputs.
HRESULT ScriptItemize(const char16_t* text, int length, int maxItems, ScriptItem* items, int* itemCount);

// Whether a script needs complex shaping (right-to-left scripts, the Indic,
// South-East Asian and other scripts shaped with more than the default
// features). Latin, Greek, Cyrillic, the undefined script and the scripts of
// East Asia are simple.
bool ScriptIsComplex(UINT script);

// Visual order of runs from their embedding levels (the Unicode
// bidirectional algorithm's rule L2): visualToLogical[v] is the run shown at
// visual position v. E_INVALIDARG for a count below 1 or null arrays.
HRESULT ScriptLayout(int runCount, const BYTE* levels, int* visualToLogical);

// Shapes n characters with the font selected in dc, with the item's script
// and direction. On success: *glyphCount glyphs in glyphs, in visual order
// (reversed for an odd level); logClust[i] for every character is the index,
// relative to the run's first glyph, of the leftmost glyph of the character's
// cluster. E_OUTOFMEMORY when maxGlyphs is too small (call again with more
// room), USP_E_SCRIPT_NOT_IN_FONT for a complex script that the font has no
// glyph of, E_HANDLE when no font is selected, E_INVALIDARG for bad counts or
// null arrays.
HRESULT ScriptShape(HDC dc, const char16_t* chars, int n, int maxGlyphs, const ScriptAnalysis* analysis, USHORT* glyphs,
                    USHORT* logClust, int* glyphCount);

// The glyph the selected font shows for characters it lacks (the .notdef
// glyph, 0 in TrueType fonts). E_HANDLE when no font is selected.
HRESULT ScriptGetDefaultGlyph(HDC dc, USHORT* glyph);
