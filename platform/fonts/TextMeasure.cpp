/*
 * Measures a line of text and reports em metrics for the font selected in a device context.
 * MeasureLine itemizes the text, shapes each item with the selected face and adds up the advances
 * in font units, scaling to pixels once at the end. GetEmMetrics returns design-unit values and
 * leaves the scaling to its caller.
 */
#include "platform/fonts/TextMeasure.h"

#include "platform/fonts/FontCatalog.h"
#include "platform/fonts/Shaping.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

struct BufferDeleter {
    void operator()(hb_buffer_t* b) const noexcept { hb_buffer_destroy(b); }
};

double LineSpacingUnits(const FaceRecord* face)
{
    // hheaDescender is normally negative, so subtracting it adds the depth: 1900 - (-400) + 100 =
    // 2400. winDescent is a positive depth and is added.
    const double hhea = static_cast<double>(face->hheaAscender) - face->hheaDescender + face->hheaLineGap;
    const double win = static_cast<double>(face->winAscent) + face->winDescent;
    return std::max(hhea, win);
}

} // namespace

GpStatus MeasureLine(HDC dc, const char16_t* text, int length, double* width, double* height)
{
    if ((!text && length != 0) || length < 0 || !width || !height)
        return InvalidParameter;
    if (!dc || !dc->selected || !dc->selected->face) {
        SetLastError(ERROR_INVALID_HANDLE);
        return GenericError;
    }
    const FaceRecord* face = dc->selected->face;
    // Pixels per font unit: an em size of 16 with 2048 units per em turns an advance of 4096 into
    // 32 pixels.
    const double scale = dc->selected->emSize / face->upem;
    *height = LineSpacingUnits(face) * scale;
    *width = 0;
    // Height is already set, so an empty line has width 0 but full line height.
    if (length == 0)
        return Ok;

    // Items as the shaper sees them, so that joining scripts measure as drawn.
    // A text never has more items than code units.
    std::vector<ScriptItem> items;
    int itemCount = 0;
    try {
        // One record more than the largest item count, for the terminating item that the loop
        // below reads.
        items.resize(static_cast<std::size_t>(length) + 1);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return OutOfMemory;
    }
    if (FAILED(ScriptItemize(text, length, length, items.data(), &itemCount))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return OutOfMemory;
    }
    // One buffer serves all items, since ShapeWithFace clears it first.
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    hb_position_t advance = 0;
    for (int i = 0; i < itemCount; ++i) {
        const int first = items[static_cast<std::size_t>(i)].iCharPos;
        const int n = items[static_cast<std::size_t>(i) + 1].iCharPos - first;
        if (FAILED(ShapeWithFace(face, text + first, n, &items[static_cast<std::size_t>(i)].a, buffer.get()))) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return OutOfMemory;
        }
        unsigned count = 0;
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer.get(), &count);
        for (unsigned g = 0; g < count; ++g)
            advance += pos[g].x_advance;
    }
    *width = advance * scale;
    return Ok;
}

GpStatus GetEmMetrics(HDC dc, EmMetrics* out)
{
    if (!out)
        return InvalidParameter;
    if (!dc || !dc->selected || !dc->selected->face) {
        SetLastError(ERROR_INVALID_HANDLE);
        return GenericError;
    }
    const FaceRecord* face = dc->selected->face;
    const FaceRecord* regular = face;
    // The family's regular face supplies the metrics, so its styles share one ascent. If none is
    // flagged regular, the selected face is used.
    for (const FaceRecord* f : FontCatalog::Instance().Family(face->foldedFamily)) {
        if (f->family == face->family && (f->ntmFlags & NTM_REGULAR)) {
            regular = f;
            break;
        }
    }
    out->emSize = dc->selected->emSize;
    // Ascent and em height must come from the same face, as their ratio is what scales with
    // emSize.
    out->cellAscent = static_cast<UINT>(regular->winAscent);
    out->emHeight = regular->upem;
    return Ok;
}
