// Reducing a TrueType font file to the glyphs a document uses (hb-subset).
// The kept glyphs stay at their original glyph indices, because the page
// markup refers to them by index: the result has as many glyph slots as the
// highest kept index plus one, the slots in between empty. Glyphs the kept
// ones depend on (composite components, substitutions reachable from them)
// are kept too, outlines stay TrueType, and the character map keeps the
// entries of kept glyphs. Thread-safe.
#pragma once

#include "platform/com/Types.h"

// Subsets the font file src (a plain font; a collection gives its first
// face) to keepList. On success returns 0, *package is a block from malloc
// that the caller frees with free, holding *bytesWritten bytes of font
// (*bufferSize is the block's size). Non-zero results: 1 invalid arguments
// (null pointers, an empty source or list), 2 the source is no font,
// 3 subsetting refused (for example a glyph index outside the font), 4 out
// of memory. *package is null after a failure.
UINT CreateFontPackage(const BYTE* src, ULONG srcSize, BYTE** package, ULONG* bufferSize, ULONG* bytesWritten,
                       const USHORT* keepList, USHORT keepCount);
