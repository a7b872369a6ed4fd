/*
 * Turns UTF-16 text into positioned runs of glyph indexes. ScriptItemize cuts the text where the
 * script or the embedding level changes, ScriptShape turns one such item into glyphs and a
 * character-to-glyph map, and ScriptLayout orders the runs for display from their levels. The
 * item's ScriptAnalysis carries script and direction from the first step to the second. The
 * functions keep no state between calls; the font comes from the device context, and its HarfBuzz
 * font belongs to the face record.
 */
#include "platform/fonts/Shaping.h"

#include "platform/com/Utf.h"
#include "platform/fonts/FontCatalog.h"

#include <fribidi.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

struct BufferDeleter {
    void operator()(hb_buffer_t* b) const noexcept { hb_buffer_destroy(b); }
};
using UniqueBuffer = std::unique_ptr<hb_buffer_t, BufferDeleter>;

// Neutral characters have no script of their own to shape with; ScriptItemize gives them a
// neighbour's.
bool IsNeutralScript(hb_script_t s)
{
    return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
}

// Code points of text with the code unit each starts at; lone surrogates
// stand for themselves (they shape to the default glyph).
void Decode(const char16_t* text, int length, std::vector<FriBidiChar>& cps, std::vector<int>& starts)
{
    for (int i = 0; i < length; ++i) {
        char32_t c = text[i];
        starts.push_back(i);
        if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. One code point is
            // stored for two units, and the next entry of starts is 2 higher.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        cps.push_back(c);
    }
}

} // namespace

HRESULT ScriptItemize(const char16_t* text, int length, int maxItems, ScriptItem* items, int* itemCount)
{
    if (!text || length < 1 || maxItems < 1 || !items || !itemCount)
        return E_INVALIDARG;
    *itemCount = 0;
    std::vector<FriBidiChar> cps;
    std::vector<int> starts;
    std::vector<FriBidiCharType> types;
    std::vector<FriBidiBracketType> brackets;
    std::vector<FriBidiLevel> levels;
    try {
        Decode(text, length, cps, starts);
        types.resize(cps.size());
        brackets.resize(cps.size());
        levels.resize(cps.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const auto n = static_cast<FriBidiStrIndex>(cps.size());
    fribidi_get_bidi_types(cps.data(), n, types.data());
    // Bracket types are derived from the bidi types, so the call above has to come first.
    fribidi_get_bracket_types(cps.data(), n, types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_LTR;
    // FriBidi returns the highest level plus one, so 0 can only mean failure.
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction, levels.data()) == 0)
        return E_OUTOFMEMORY;

    // Scripts, with neutral characters joining the item before them (or the
    // first strong script after them at the start of the text).
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    // Two passes: the first leaves current at the first strong script of the text, and the second
    // uses it for leading neutrals, then carries each strong script forward. In "1 aб" the digit
    // and the space become Latin with the "a", and the last letter starts a Cyrillic item. Text
    // with no strong script stays HB_SCRIPT_COMMON, which is not the same value as
    // SCRIPT_UNDEFINED.
    std::vector<hb_script_t> scripts(cps.size());
    hb_script_t current = HB_SCRIPT_COMMON;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const hb_script_t s = hb_unicode_script(unicode, cps[i]);
        scripts[i] = IsNeutralScript(s) ? HB_SCRIPT_COMMON : s;
        if (current == HB_SCRIPT_COMMON && scripts[i] != HB_SCRIPT_COMMON)
            current = scripts[i];
    }
    for (auto& s : scripts) {
        if (s == HB_SCRIPT_COMMON)
            s = current;
        else
            current = s;
    }

    int count = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (i > 0 && scripts[i] == scripts[i - 1] && levels[i] == levels[i - 1])
            continue;
        // Checked before writing, so the terminating item always has its slot. *itemCount is still
        // 0 on this return, though items may be partly filled.
        if (count == maxItems)
            return E_OUTOFMEMORY;
        // The loop counts code points, but callers index UTF-16 units, so the position goes
        // through starts.
        items[count].iCharPos = starts[i];
        items[count].a.eScript = static_cast<UINT>(scripts[i]);
        items[count].a.uBidiLevel = static_cast<BYTE>(levels[i]);
        ++count;
    }
    // With this terminator the length of item i is items[i + 1].iCharPos - items[i].iCharPos, for
    // the last item too.
    items[count].iCharPos = length;
    items[count].a = ScriptAnalysis{};
    *itemCount = count;
    return S_OK;
}

bool ScriptIsComplex(UINT script)
{
    const auto s = static_cast<hb_script_t>(script);
    if (script == SCRIPT_UNDEFINED || IsNeutralScript(s))
        return false;
    if (hb_script_get_horizontal_direction(s) == HB_DIRECTION_RTL)
        return true;
    // Scripts that a shaper shows with the default features alone.
    static constexpr hb_script_t simple[] = {
        HB_SCRIPT_LATIN,
        HB_SCRIPT_GREEK,
        HB_SCRIPT_CYRILLIC,
        HB_SCRIPT_ARMENIAN,
        HB_SCRIPT_GEORGIAN,
        HB_SCRIPT_HAN,
        HB_SCRIPT_HIRAGANA,
        HB_SCRIPT_KATAKANA,
        HB_SCRIPT_BOPOMOFO,
        HB_SCRIPT_HANGUL,
        HB_SCRIPT_YI,
        HB_SCRIPT_CHEROKEE,
        HB_SCRIPT_ETHIOPIC,
        HB_SCRIPT_RUNIC,
        HB_SCRIPT_OGHAM,
        HB_SCRIPT_BRAILLE,
        HB_SCRIPT_CANADIAN_SYLLABICS,
    };
    // A script that is not listed counts as complex, which makes ScriptShape look for its
    // characters in the font before shaping.
    return std::find(std::begin(simple), std::end(simple), s) == std::end(simple);
}

HRESULT ScriptLayout(int runCount, const BYTE* levels, int* visualToLogical)
{
    if (runCount < 1 || !levels || !visualToLogical)
        return E_INVALIDARG;
    // If no level is odd, lowestOdd stays 0xFF and the loop below does not run, leaving logical
    // order. For levels 0 1 2 2 1, level 2 gives 0 1 3 2 4, then level 1 gives 0 4 2 3 1.
    BYTE highest = 0;
    BYTE lowestOdd = 0xFF;
    for (int i = 0; i < runCount; ++i) {
        visualToLogical[i] = i;
        highest = std::max(highest, levels[i]);
        if (levels[i] & 1)
            lowestOdd = std::min(lowestOdd, levels[i]);
    }
    // Rule L2: from the highest level down to the lowest odd one, reverse
    // every sequence of runs at that level or above.
    for (int level = highest; level >= lowestOdd && level > 0; --level) {
        int i = 0;
        while (i < runCount) {
            // Levels are looked up through visualToLogical because earlier passes have already
            // moved runs.
            if (levels[visualToLogical[i]] < level) {
                ++i;
                continue;
            }
            int j = i;
            while (j < runCount && levels[visualToLogical[j]] >= level)
                ++j;
            std::reverse(visualToLogical + i, visualToLogical + j);
            i = j;
        }
    }
    return S_OK;
}

HRESULT ShapeWithFace(const FaceRecord* face, const char16_t* chars, int n, const ScriptAnalysis* analysis,
                      hb_buffer_t* buffer)
{
    // Clearing lets a caller reuse one buffer for many runs; direction and script must then be set
    // again for each.
    hb_buffer_clear_contents(buffer);
    // Only the run itself is passed, so neighbouring text does not influence its shaping, and
    // cluster values count from 0 at the run's first code unit.
    hb_buffer_add_utf16(buffer, reinterpret_cast<const uint16_t*>(chars), n, 0, n);
    hb_buffer_set_direction(buffer, (analysis->uBidiLevel & 1) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    // The undefined script is shaped without script-specific processing.
    hb_buffer_set_script(buffer, analysis->eScript == SCRIPT_UNDEFINED ? HB_SCRIPT_COMMON
                                                                       : static_cast<hb_script_t>(analysis->eScript));
    // Monotone clusters keep the values in one direction along the glyphs, which the cluster map
    // in ScriptShape relies on.
    hb_buffer_set_cluster_level(buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_GRAPHEMES);
    hb_shape(face->hbFont, buffer, nullptr, 0);
    if (!hb_buffer_allocation_successful(buffer))
        return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT ScriptShape(HDC dc, const char16_t* chars, int n, int maxGlyphs, const ScriptAnalysis* analysis, USHORT* glyphs,
                    USHORT* logClust, int* glyphCount)
{
    if (!chars || n < 1 || maxGlyphs < 0 || !analysis || !glyphs || !logClust || !glyphCount)
        return E_INVALIDARG;
    *glyphCount = 0;
    if (!dc || !dc->selected || !dc->selected->face)
        return E_HANDLE;
    const FaceRecord* face = dc->selected->face;

    if (ScriptIsComplex(analysis->eScript)) {
        // A complex script of which the font has not one character.
        std::vector<FriBidiChar> cps;
        std::vector<int> starts;
        try {
            Decode(chars, n, cps, starts);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
        // If no character has the item's own script, any stays false and shaping goes on. Neutral
        // characters are skipped, so a space or digit that the font does have does not count as
        // support for the script.
        bool any = false;
        bool has = false;
        for (FriBidiChar c : cps) {
            if (hb_unicode_script(unicode, c) != static_cast<hb_script_t>(analysis->eScript))
                continue;
            any = true;
            hb_codepoint_t g = 0;
            if (hb_font_get_nominal_glyph(face->hbFont, c, &g) && g != 0) {
                has = true;
                break;
            }
        }
        if (any && !has)
            return USP_E_SCRIPT_NOT_IN_FONT;
    }

    UniqueBuffer buffer(hb_buffer_create());
    // HarfBuzz reports a failed creation through this check, not through a null pointer.
    if (!hb_buffer_allocation_successful(buffer.get()))
        return E_OUTOFMEMORY;
    if (HRESULT hr = ShapeWithFace(face, chars, n, analysis, buffer.get()); FAILED(hr))
        return hr;
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
    // Shaping can yield more glyphs than characters, so the room is checked before anything is
    // written to glyphs.
    if (count > static_cast<unsigned>(maxGlyphs))
        return E_OUTOFMEMORY;
    // Glyph indexes are stored as USHORT in logClust. More room would not help here, hence an
    // error other than E_OUTOFMEMORY.
    if (count > 0xFFFF)
        return E_INVALIDARG;

    // Every character points at the leftmost glyph of its cluster: the
    // lowest glyph index carrying the cluster's value. Cluster values are
    // the clusters' first characters, so a character belongs to the cluster
    // with the greatest start at or before it, in either direction.
    std::vector<int> firstGlyphOfChar;
    try {
        firstGlyphOfChar.assign(static_cast<std::size_t>(n), -1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (unsigned g = 0; g < count; ++g) {
        glyphs[g] = static_cast<USHORT>(info[g].codepoint);
        const unsigned c = info[g].cluster;
        // Glyphs are visited from left to right, so keeping the first hit records the leftmost
        // glyph of a cluster.
        if (c < static_cast<unsigned>(n) && firstGlyphOfChar[c] < 0)
            firstGlyphOfChar[c] = static_cast<int>(g);
    }
    int cluster = 0;
    // Characters without an entry take the value of the cluster start before them. A right-to-left
    // run of 3 characters whose glyphs have clusters 2, 0, 0 fills the table with 1, -1, 0, so
    // logClust becomes 1, 1, 0.
    for (int i = 0; i < n; ++i) {
        if (firstGlyphOfChar[static_cast<std::size_t>(i)] >= 0)
            cluster = firstGlyphOfChar[static_cast<std::size_t>(i)];
        const int value = cluster;
        logClust[i] = static_cast<USHORT>(value);
    }
    *glyphCount = static_cast<int>(count);
    return S_OK;
}

HRESULT ScriptGetDefaultGlyph(HDC dc, USHORT* glyph)
{
    if (!glyph)
        return E_INVALIDARG;
    // The answer does not depend on the font, but a missing one is refused as in ScriptShape.
    if (!dc || !dc->selected || !dc->selected->face)
        return E_HANDLE;
    // TrueType fonts keep .notdef at glyph 0.
    *glyph = 0;
    return S_OK;
}
