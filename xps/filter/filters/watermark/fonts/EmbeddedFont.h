// The font object of a resolved face and style at a point size: it shapes
// the registered texts, measures them (EmbeddedFont_measure.cpp) and writes
// the embedded font part, whole or as a subset of the glyphs the texts use
// (EmbeddedFont_embedding.cpp). Owned by its FontCacheEntry; the font stays
// selected in the object's own device context for its lifetime.
#pragma once

#include "platform/com/Bstr.h"
#include "xps/filter/ResourcePartWriter.h"
#include "xps/filter/filters/watermark/fonts/DisplayFont.h"
#include "xps/filter/filters/watermark/fonts/TextShaper.h"

#include <cstdint>

class EmbeddedFont : public DisplayFont, public ResourcePartWriter {
public:
    // Makes and selects the font. Raises CXDException: E_INVALIDARG for an
    // empty face, the font creation's HRESULT. subsettable becomes 1 when
    // the licence does not set the no-subsetting bit (0x0100).
    EmbeddedFont(LPCWSTR face, FontStyle style, int pointSize);
    ~EmbeddedFont() override;

    // A copy of the face name. E_POINTER, E_OUTOFMEMORY.
    HRESULT GetFaceName(BSTR* faceOut) const;

    // Shapes text horizontally with this font. The outs receive malloc
    // blocks that the caller frees with free (2 bytes per glyph, 8 per
    // cluster record). E_POINTER for a null out, E_INVALIDARG for an empty
    // text, E_PENDING (counts 0) when the shaper gives no result, the
    // shaper's failure, E_OUTOFMEMORY.
    HRESULT ShapeText(BSTR text, USHORT** glyphs, UINT* glyphCount, ClusterRecord** clusters, UINT* clusterCount);

    // Replaces the subset by copies of text and glyphs. E_POINTER for null
    // glyphs, E_INVALIDARG for an empty text or a count of 0, E_OUTOFMEMORY.
    HRESULT SetSubset(BSTR text, const USHORT* glyphs, UINT count);
    // Drops the subset glyph list (its count becomes 0) and text.
    void ClearSubset() noexcept;

    // The font file of the selected face as one stand-alone font: the whole
    // file, or the face's own tables when it is a member of a collection. A
    // malloc block the caller frees. The last Win32 error as an HRESULT when
    // the data cannot be read, E_FAIL for a collection header that is not
    // "ttcf", 0x8007000D (invalid data) for a member whose table lengths
    // add up to more than the collection file holds, E_OUTOFMEMORY.
    HRESULT ReadFontFile(BYTE** data, ULONG* size);

    // The subset of the font file to the subset glyph list, glyphs at their
    // original indices. *data (malloc, caller frees) holds *bytesWritten
    // bytes of font. Each glyph of the list is kept once. E_INVALIDARG when
    // no subset is set, the font file's read failure, E_FAIL when the
    // subsetter refuses, E_OUTOFMEMORY.
    virtual HRESULT CreateSubset(BYTE** data, ULONG* bufferSize, ULONG* bytesWritten);

    // Measures a text shaped with this font (glyphs as ShapeText gave them)
    // in 1/96 inch: extent = width (with the overhangs) and height (the line
    // height with fullHeight 1, the height above the descent with 0);
    // overhang[0] = how far the first glyph reaches left of the origin,
    // overhang[1] = 0. styleToMeasure differs from style() exactly when the
    // style is simulated: Bold widens by 2% of the em per glyph and heightens
    // by 2% of the em, Italic widens by tan(20 degrees) x the ascent.
    // E_POINTER for a null extent or overhang, E_INVALIDARG for an empty
    // text or no glyphs, E_FAIL for a simulated style outside 1..3, the last
    // Win32 error as an HRESULT for a failed measurement.
    HRESULT Measure(BSTR text, const USHORT* glyphs, UINT glyphCount, int pointSizeToMeasure, FontStyle styleToMeasure,
                    int fullHeight, double extent[2], double overhang[2]);

    // ResourcePartWriter. WriteContent: the subset when subsettable and a
    // subset is set, else the whole file, written to stream after asking
    // the IPartFont part to store it obfuscated (E_NOINTERFACE when part is
    // not a font part). GetKey: "<face>_<style>", plus "_<subset text>" for
    // a subset. GetPartName: "/" + a fresh upper-case GUID + ".odttf".
    HRESULT WriteContent(IUnknown* part, IPrintWriteStream* stream) override;
    HRESULT GetKey(BSTR* key) override;
    HRESULT GetPartName(BSTR* partName) override;

    const Bstr& face() const noexcept { return face_; }
    FontStyle style() const noexcept { return style_; }
    int pointSize() const noexcept { return pointSize_; }
    int subsettable() const noexcept { return subsettable_; }
    BSTR subsetText() const noexcept { return subsetText_.Get(); }
    const USHORT* subsetGlyphs() const noexcept { return subsetGlyphs_; }
    UINT subsetGlyphCount() const noexcept { return subsetGlyphCount_; }

private:
    HRESULT ReadWholeFile(BYTE** data, ULONG* size);
    HRESULT ReadCollectionMember(BYTE** data, ULONG* size);
    // Bytes of the whole collection file the selected member belongs to.
    HRESULT CollectionFileLength(std::uint64_t* length);
    HRESULT MeasureString(BSTR text, double* width, double* height);
    HRESULT CorrectOverhangAndStyle(const USHORT* glyphs, UINT glyphCount, FontStyle styleToMeasure, double dpiX,
                                    double dpiY, double extent[2], double overhang[2]);

    Bstr face_;
    FontStyle style_;
    int pointSize_;
    int subsettable_ = 0;
    Bstr subsetText_;
    USHORT* subsetGlyphs_ = nullptr;
    UINT subsetGlyphCount_ = 0;
};
