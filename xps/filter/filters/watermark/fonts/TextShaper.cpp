/*
 * Turns a text into glyph indices and cluster records by way of Uniscribe. Shape splits the text
 * into items, makes one run of each, asks for the visual order and then shapes the runs in that
 * order, so that glyphs and clusters grow side by side. Each run writes its own slice of the
 * shared logClust_ array, and ClusterCursor reads that slice back in glyph order to build the
 * records. The buffers live until the next Reset, which Shape itself calls before new work.
 */
#include "xps/filter/filters/watermark/fonts/TextShaper.h"

#include "xps/filter/CXDException.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// realloc that leaves the old block alone on failure; count elements of T.
template <class T>
bool Grow(T*& block, std::size_t count)
{
    // Without this test the product could wrap, and realloc would return a block smaller than the
    // caller believes.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return false;
    void* grown = std::realloc(block, count * sizeof(T));
    if (!grown)
        return false;
    // block changes only on success, so after a failure the shaper still owns the old memory and
    // Reset can free it.
    block = static_cast<T*>(grown);
    return true;
}

} // namespace

ClusterCursor::ClusterCursor(const USHORT* logClust, int count)
{
    if (!logClust)
        throw CXDException(E_POINTER);
    if (count <= 0)
        throw CXDException(E_INVALIDARG);
    entries_ = static_cast<USHORT*>(std::malloc(static_cast<std::size_t>(count) * sizeof(USHORT)));
    if (!entries_)
        throw CXDException(E_OUTOFMEMORY);
    std::memcpy(entries_, logClust, static_cast<std::size_t>(count) * sizeof(USHORT));
    count_ = count;
    remaining_ = count;
    // A right-to-left run numbers its glyphs from its last character.
    backwards_ = entries_[count - 1] < entries_[0];
    position_ = backwards_ ? count - 1 : 0;
}

ClusterCursor::~ClusterCursor() { std::free(entries_); }

void ClusterCursor::Step() noexcept
{
    if (remaining_ == 0)
        return;
    // The position stays on the last entry once nothing remains, so Glyph() never indexes outside
    // the copy.
    --remaining_;
    if (remaining_ > 0)
        position_ += backwards_ ? -1 : 1;
}

TextShaper::TextShaper() : text_(u"") {}

TextShaper::~TextShaper() { Reset(); }

void TextShaper::Reset() noexcept
{
    std::free(items_);
    std::free(runs_);
    std::free(visualToLogical_);
    std::free(logClust_);
    std::free(glyphs);
    std::free(clusters);
    items_ = nullptr;
    runs_ = nullptr;
    visualToLogical_ = nullptr;
    logClust_ = nullptr;
    glyphs = nullptr;
    clusters = nullptr;
    itemCount_ = 0;
    glyphsUsed = 0;
    glyphCapacity_ = 0;
    clusterCount = 0;
    clusterCapacity_ = 0;
    textLength_ = 0;
    missing = 0;
    covered = 0;
    shaped = 0;
    text_.Reset();
}

HRESULT TextShaper::Shape(HDC dc, BSTR text)
{
    shaped = 0;
    if (!dc)
        return E_HANDLE;
    const UINT length = SysStringLen(text);
    if (length == 0)
        return E_INVALIDARG;
    if (length > static_cast<UINT>(std::numeric_limits<int>::max() / 2))
        return E_INVALIDARG;
    // Comes after the argument checks: a rejected call clears shaped but keeps the earlier
    // buffers.
    Reset();
    text_.Attach(SysAllocStringLen(text, length));
    if (!text_)
        return E_OUTOFMEMORY;
    textLength_ = static_cast<int>(length);

    HRESULT hr = Itemize();
    if (FAILED(hr))
        return hr;

    BYTE* levels = static_cast<BYTE*>(std::malloc(static_cast<std::size_t>(itemCount_)));
    visualToLogical_ = static_cast<int*>(std::malloc(static_cast<std::size_t>(itemCount_) * sizeof(int)));
    if (!levels || !visualToLogical_) {
        std::free(levels);
        return E_OUTOFMEMORY;
    }
    // ScriptLayout reads one embedding level per item in logical order and fills visualToLogical_
    // with the item to draw at each visual position. Two items of level 1 give {1, 0}: the second
    // item is drawn first.
    for (int i = 0; i < itemCount_; ++i)
        levels[i] = items_[i].a.uBidiLevel;
    hr = ScriptLayout(itemCount_, levels, visualToLogical_);
    std::free(levels);
    if (FAILED(hr))
        return hr;

    // One entry per character of the whole text; a run uses those from its firstChar on, and their
    // values count glyphs from the start of that run.
    logClust_ = static_cast<USHORT*>(std::calloc(static_cast<std::size_t>(textLength_), sizeof(USHORT)));
    if (!logClust_)
        return E_OUTOFMEMORY;

    for (int v = 0; v < itemCount_; ++v) {
        Run& run = runs_[visualToLogical_[v]];
        if (FAILED(hr = ShapeRun(dc, run)))
            return hr;
        if (FAILED(hr = AppendClusters(run)))
            return hr;
    }

    USHORT defaultGlyph = 0;
    if (FAILED(hr = ScriptGetDefaultGlyph(dc, &defaultGlyph)))
        return hr;
    missing = 0;
    covered = 0;
    // A default glyph means that the font lacks a character. Five glyphs with one default among
    // them give missing 1 and covered 4.
    for (int g = 0; g < glyphsUsed; ++g) {
        if (glyphs[g] == defaultGlyph)
            missing = 1;
        else
            ++covered;
    }
    shaped = 1;
    return S_OK;
}

HRESULT TextShaper::Itemize()
{
    int maxItems = 16;
    for (;;) {
        // The extra element holds the closing item that ScriptItemize writes after the last real
        // one; its position is the end of the text.
        if (!Grow(items_, static_cast<std::size_t>(maxItems) + 1))
            return E_OUTOFMEMORY;
        const HRESULT hr = ScriptItemize(text_, textLength_, maxItems, items_, &itemCount_);
        if (SUCCEEDED(hr))
            break;
        // E_OUTOFMEMORY from ScriptItemize means that the item array is too small, so the call is
        // repeated with 32, 64 and so on; other failures end the loop.
        if (hr != E_OUTOFMEMORY)
            return hr;
        if (maxItems > std::numeric_limits<int>::max() / 2)
            return E_OUTOFMEMORY;
        maxItems *= 2;
    }

    // Neighbouring items of simple scripts are shaped as one, without
    // script-specific processing; items of different direction never merge,
    // so that each run keeps one reading order.
    for (int j = 0; j + 1 < itemCount_; ++j) {
        ScriptItem& a = items_[j];
        const ScriptItem& b = items_[j + 1];
        if (ScriptIsComplex(a.a.eScript) || ScriptIsComplex(b.a.eScript) || a.a.uBidiLevel != b.a.uBidiLevel)
            continue;
        // The count includes the closing item, which must move along. With 3 items and j = 0, two
        // elements move down: the third item and the closing one.
        std::memmove(items_ + j + 1, items_ + j + 2, static_cast<std::size_t>(itemCount_ - j - 1) * sizeof(ScriptItem));
        --itemCount_;
        a.a.eScript = SCRIPT_UNDEFINED;
    }

    runs_ = static_cast<Run*>(std::malloc(static_cast<std::size_t>(itemCount_) * sizeof(Run)));
    if (!runs_)
        return E_OUTOFMEMORY;
    // A run's length is the distance to the next item's start, which is why the closing item is
    // needed for the last run. Starts 0 and 4 with the end at 9 give lengths 4 and 5.
    for (int i = 0; i < itemCount_; ++i)
        runs_[i] = Run{i, items_[i].iCharPos, items_[i + 1].iCharPos - items_[i].iCharPos, 0};
    glyphsUsed = 0;
    return S_OK;
}

HRESULT TextShaper::ShapeRun(HDC dc, Run& run)
{
    ScriptItem& item = items_[run.item];
    long long growth = 0;
    for (;;) {
        // The room asked for rises by one and a half glyphs per character on each attempt. For 10
        // characters in an empty buffer the capacity goes 15, 45, 90 as long as ScriptShape
        // reports too little space. The limit below ends these retries.
        growth += (3LL * run.charCount) / 2;
        if (glyphsUsed + growth >= glyphCapacity_) {
            const long long capacity = glyphCapacity_ + growth;
            if (capacity > 0xFFFF + 1LL + 3LL * textLength_ || capacity > std::numeric_limits<int>::max())
                return E_OUTOFMEMORY;
            if (!Grow(glyphs, static_cast<std::size_t>(capacity)))
                return E_OUTOFMEMORY;
            glyphCapacity_ = static_cast<int>(capacity);
        }
        int glyphCount = 0;
        const HRESULT hr = ScriptShape(dc, text_.Get() + run.firstChar, run.charCount, glyphCapacity_ - glyphsUsed,
                                       &item.a, glyphs + glyphsUsed, logClust_ + run.firstChar, &glyphCount);
        if (hr == E_OUTOFMEMORY)
            continue;
        if (hr == USP_E_SCRIPT_NOT_IN_FONT) {
            // Shaping again with the undefined script skips script-specific processing; characters
            // that the font lacks then come out as the default glyph, which Shape counts.
            item.a.eScript = SCRIPT_UNDEFINED;
            continue;
        }
        if (FAILED(hr))
            return hr;
        run.glyphCount = glyphCount;
        glyphsUsed += glyphCount;
        return S_OK;
    }
}

HRESULT TextShaper::AppendClusters(const Run& run)
{
    if (run.charCount == 0 || run.glyphCount == 0)
        return S_OK;
    return ComBoundary([&]() -> HRESULT {
        ClusterCursor cursor(logClust_ + run.firstChar, run.charCount);
        // At most one record per character.
        const long long needed = static_cast<long long>(clusterCount) + run.charCount;
        // Room for the largest possible number of records is made once, up front, so the pointer
        // open stays valid while records are added.
        if (needed > clusterCapacity_) {
            if (!Grow(clusters, static_cast<std::size_t>(needed)))
                return E_OUTOFMEMORY;
            clusterCapacity_ = static_cast<int>(needed);
        }
        int h = cursor.Glyph();
        ClusterRecord* open = &clusters[clusterCount++];
        *open = ClusterRecord{1, 0};
        cursor.Step();
        while (cursor.HasCharacters()) {
            const int g = cursor.Glyph();
            if (g == h) {
                ++open->characters;
            } else {
                // A cluster's glyph count is known only when the next cluster starts; the last one
                // ends at the run's glyph count. Entries {0, 0, 1} with 3 glyphs give the records
                // {2, 1} and {1, 2}, in the order characters, glyphs.
                open->glyphs = static_cast<std::uint32_t>(g - h);
                h = g;
                open = &clusters[clusterCount++];
                *open = ClusterRecord{1, 0};
            }
            cursor.Step();
        }
        open->glyphs = static_cast<std::uint32_t>(run.glyphCount - h);
        return S_OK;
    });
}
