/*
 * Builds on DisplayFont to shape text with the selected font and to hold the text and glyph list
 * that the embedded part is cut down to. The constructor either leaves a usable font or throws.
 * ShapeText hands its results to the caller, while SetSubset keeps copies that CreateSubset,
 * WriteContent and GetKey read later.
 */
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"

#include "xps/filter/CXDException.h"

#include <cstdlib>
#include <cstring>
#include <limits>

EmbeddedFont::EmbeddedFont(LPCWSTR faceName, FontStyle fontStyle, int size)
    : face_(faceName ? faceName : u""), style_(fontStyle), pointSize_(size)
{
    if (face_.Empty())
        throw CXDException(E_INVALIDARG);
    if (!face_)
        throw CXDException(E_OUTOFMEMORY);
    ThrowIfFailed(CreateAndSelectFont(face_, &style_, pointSize_));
    // If the metrics cannot be read, subsettable_ stays 0 and WriteContent embeds the whole file.
    OutlineMetrics metrics;
    // The licence's no-subsetting bit makes the whole file travel.
    if (GetOutlineTextMetrics(Dc(), &metrics) && (metrics.fsType & 0x0100) == 0)
        subsettable_ = 1;
}

EmbeddedFont::~EmbeddedFont() { ClearSubset(); }

HRESULT EmbeddedFont::GetFaceName(BSTR* faceOut) const
{
    if (!faceOut)
        return E_POINTER;
    *faceOut = nullptr;
    return face_.CopyTo(faceOut);
}

HRESULT EmbeddedFont::ShapeText(BSTR text, USHORT** glyphsOut, UINT* glyphCount, ClusterRecord** clustersOut,
                                UINT* clusterCount)
{
    if (!glyphsOut || !glyphCount || !clustersOut || !clusterCount)
        return E_POINTER;
    *glyphsOut = nullptr;
    *clustersOut = nullptr;
    *glyphCount = 0;
    *clusterCount = 0;
    if (SysStringLen(text) == 0)
        return E_INVALIDARG;
    TextShaper shaper;
    const HRESULT hr = shaper.Shape(Dc(), text);
    if (FAILED(hr))
        return hr;
    // Shaping can succeed without producing a result; the counts and pointers are then still
    // cleared.
    if (shaper.shaped != 1)
        return E_PENDING;
    const auto glyphBytes = static_cast<std::size_t>(shaper.glyphsUsed) * sizeof(USHORT);
    const auto clusterBytes = static_cast<std::size_t>(shaper.clusterCount) * sizeof(ClusterRecord);
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // lack of memory.
    auto* g = static_cast<USHORT*>(std::malloc(glyphBytes ? glyphBytes : 1));
    auto* c = static_cast<ClusterRecord*>(std::malloc(clusterBytes ? clusterBytes : 1));
    if (!g || !c) {
        std::free(g);
        std::free(c);
        return E_OUTOFMEMORY;
    }
    if (glyphBytes)
        std::memcpy(g, shaper.glyphs, glyphBytes);
    if (clusterBytes)
        std::memcpy(c, shaper.clusters, clusterBytes);
    *glyphsOut = g;
    *clustersOut = c;
    *glyphCount = static_cast<UINT>(shaper.glyphsUsed);
    *clusterCount = static_cast<UINT>(shaper.clusterCount);
    return S_OK;
}

HRESULT EmbeddedFont::SetSubset(BSTR text, const USHORT* glyphs, UINT count)
{
    if (!glyphs)
        return E_POINTER;
    if (SysStringLen(text) == 0 || count == 0)
        return E_INVALIDARG;
    // Invalid arguments keep the old subset, but a later allocation failure leaves none. The
    // arguments must not point into the current subset, as it is freed here before they are
    // copied.
    ClearSubset();
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(count), sizeof(USHORT), &bytes))
        return E_OUTOFMEMORY;
    Bstr textCopy;
    textCopy.Attach(SysAllocStringLen(text, SysStringLen(text)));
    auto* copy = static_cast<USHORT*>(std::malloc(bytes));
    // Both copies must exist before a member changes, so text and glyphs are set together or not
    // at all.
    if (!textCopy || !copy) {
        std::free(copy);
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, glyphs, bytes);
    subsetText_ = std::move(textCopy);
    subsetGlyphs_ = copy;
    subsetGlyphCount_ = count;
    return S_OK;
}

// Resetting the pointer and count makes a repeated call harmless, as free accepts null.
void EmbeddedFont::ClearSubset() noexcept
{
    std::free(subsetGlyphs_);
    subsetGlyphs_ = nullptr;
    subsetGlyphCount_ = 0;
    subsetText_.Reset();
}
