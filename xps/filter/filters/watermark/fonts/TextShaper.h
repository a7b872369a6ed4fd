// Shaping a text into glyph indices and a cluster map with the font selected
// in a device context. The font lookup uses it to test whether a face covers
// a text, the font object to get the glyphs the Glyphs element draws and the
// subset keeps.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "platform/fonts/Shaping.h"

#include <cstdint>

// Characters (UTF-16 code units) and glyphs of one cluster. A cluster map is
// an array of them in glyph order; the sums of the two counts equal the text
// length and the glyph count.
struct ClusterRecord {
    std::uint32_t characters;
    std::uint32_t glyphs;
};
static_assert(sizeof(ClusterRecord) == 8);

// Walks the logical cluster entries of one run in increasing glyph order: a
// right-to-left run (last entry smaller than the first) from its last
// character backwards, any other run forwards. Works on its own copy.
class ClusterCursor {
public:
    // E_POINTER for a null array, E_INVALIDARG for 0 characters,
    // E_OUTOFMEMORY; raised as CXDException.
    ClusterCursor(const USHORT* logClust, int count);
    ~ClusterCursor();
    ClusterCursor(const ClusterCursor&) = delete;
    ClusterCursor& operator=(const ClusterCursor&) = delete;

    bool HasCharacters() const noexcept { return remaining_ > 0; }
    USHORT Glyph() const noexcept { return entries_[position_]; }
    void Step() noexcept;

private:
    USHORT* entries_ = nullptr;
    int count_ = 0;
    int position_ = 0;
    int remaining_ = 0;
    bool backwards_ = false;
};

class TextShaper {
public:
    TextShaper();
    ~TextShaper();
    TextShaper(const TextShaper&) = delete;
    TextShaper& operator=(const TextShaper&) = delete;

    // Shapes text with the font selected in dc. E_HANDLE for a null dc,
    // E_INVALIDARG for an empty text, else the failing step's HRESULT.
    HRESULT Shape(HDC dc, BSTR text);
    // Frees every buffer and returns to the constructed state.
    void Reset() noexcept;

    // Valid after a successful Shape (shaped == 1). Buffers stay owned by
    // the shaper; glyphs and clusters are in the visual order of the runs.
    int shaped = 0;
    USHORT* glyphs = nullptr;
    int glyphsUsed = 0;
    ClusterRecord* clusters = nullptr;
    int clusterCount = 0;
    int missing = 0; // 1 when some glyph is the font's default glyph
    int covered = 0; // glyphs that are not the default glyph

private:
    struct Run {
        int item;
        int firstChar;
        int charCount;
        int glyphCount;
    };

    HRESULT Itemize();
    HRESULT ShapeRun(HDC dc, Run& run);
    HRESULT AppendClusters(const Run& run);

    Bstr text_;
    int textLength_ = 0;
    ScriptItem* items_ = nullptr;
    int itemCount_ = 0;
    Run* runs_ = nullptr;
    int* visualToLogical_ = nullptr;
    USHORT* logClust_ = nullptr;
    int glyphCapacity_ = 0;
    int clusterCapacity_ = 0;
};
