// Every position and size of the watermark markup, in XPS page units of
// 1/96 inch: page size, centre, text and frame box, its bounding box after
// rotation, the brush placement, the tile grid, the glyph origin and the
// frame shapes. Paper lengths are device dots converted by dots / dpi * 96
// with the resolution current at the time of the call.
#pragma once

#include "platform/com/Hresult.h"
#include "xps/filter/filters/watermark/composition/AffineMatrix.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"

struct PointD {
    double x = 0, y = 0;
};

struct RectD {
    double x = 0, y = 0, width = 0, height = 0;
};

// The box the watermark is laid out on, in page units: the page and its
// printable area. It is the ticket's paper in the ticket's orientation,
// unless the page's own size differs from that by more than a device pixel
// in either direction: then it is the page's size as the page lays it out
// (never turned), and the printable area keeps the ticket's four margins,
// clipped to the page. The centre, the tiles and the page element all
// follow it.
struct PageBox {
    double width = 0, height = 0;
    RectD printable;       // x, y: the left and top margins
    bool fromPage = false; // the page's own size, not the ticket's paper
};

// The text measurements of the font service, in page units.
struct TextMeasurement {
    double fullWidth = 0;    // W1: text line width (fullHeight 1)
    double fullHeight = 0;   // H1: line height including the descent
    double ascentHeight = 0; // H0: line height without the descent (fullHeight 0)
    double overhangX = 0;    // ox0: left overhang of the first glyph (fullHeight 0)
    double overhangY = 0;    // oy0
    int pointSize = 0;       // P: GetFontSize
};

struct CircleFrame {
    PointD start;    // left end at mid-height
    PointD opposite; // right end at mid-height
    PointD radius;   // x and y radius
};

// A tiled watermark with more tiles than this is not drawn: the page keeps
// no watermark instead of exhausting memory.
inline constexpr long long kMaxWatermarkTiles = 10000;
// The failure for such a grid.
inline constexpr HRESULT kTooManyTiles = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
// Every tile copies the Glyphs element, so a long text bounds the grid
// too: a tiled visual longer than this (in UTF-16 code units) is refused
// with kTooManyTiles.
inline constexpr long long kMaxTiledVisualLength = 32LL * 1024 * 1024;

// Geometry of one page. Borrows parameters for its lifetime.
class WatermarkLayout {
public:
    WatermarkLayout() = default;
    WatermarkLayout(const WatermarkParameters* parameters, double frameScale, const TextMeasurement& text) noexcept
        : parameters_(parameters), frameScale_(frameScale), text_(text)
    {
    }

    // The box of this page; E_FAIL when the ticket's paper is not positive
    // in either direction (or no parameters).
    HRESULT GetPageBox(PageBox* box) const;
    // Width and height of the page box: the ticket's paper swapped for
    // Landscape, or the page's own size; E_FAIL as GetPageBox.
    HRESULT GetPageSize(double* width, double* height) const;
    // The length of the line through the page box's centre at the
    // watermark's angle, clipped to the box: min(W / |cos a|, H / |sin a|),
    // the width at 0 degrees, the height at 90, the diagonal at its own
    // angle. E_FAIL as GetPageBox.
    HRESULT GetLineAcrossPage(double* length) const;
    // The width a fitted text block is drawn at: fitPercent of that line.
    // E_FAIL as GetPageBox, or when the settings are not fitted.
    HRESULT GetFitWidth(double* width) const;
    // The centre of the printable area, and the placed watermark's centre
    // shifted from it by positionX / positionY percent of half the area
    // (both of the page box).
    PointD GetPrintableCentre() const;
    PointD GetPositionCentre() const;
    // Unrotated box of text and frame, and the rotation angle (-angle).
    RectD GetTextBox(double* theta) const;
    // Bounding box of the rotated text box with 16 units on every side.
    RectD GetTileBox() const;
    // Viewbox of the brush and offset of the tile grid on the page.
    HRESULT GetPlacement(RectD* viewbox, PointD* offset) const;
    // The brush's Viewport.
    HRESULT GetViewport(RectD* viewport) const;
    // 1 x 1 when placed; otherwise the grid that covers the page.
    // kTooManyTiles beyond kMaxWatermarkTiles.
    HRESULT GetTileCounts(int* columns, int* rows) const;
    // Whether the watermark's box (the rotated box of text and frame, or the
    // tiles) meets the page box: a watermark wholly off the page draws
    // nothing.
    HRESULT MeetsPage(bool* meets) const;
    // Whether the placed watermark's centre lies on the page box; it then
    // meets the page whatever its size, and no measurement is needed.
    bool CentreOnPage() const;
    // The translation of the Glyphs element inside the frame box.
    PointD GetGlyphOrigin() const;
    RectD GetSquareFrame() const;
    CircleFrame GetCircleFrame() const;
    // 0.16 x P with a frame, else 0.
    double StrokeThickness() const;
    // 1 - transparentPercent / 100, transparentPercent taken within 0..100.
    double Opacity() const;

    double FrameScale() const noexcept { return frameScale_; }
    const TextMeasurement& Text() const noexcept { return text_; }
    const WatermarkParameters& Parameters() const noexcept { return *parameters_; }

private:
    double ToPageUnits(int dots) const;
    // GetPageBox without the check.
    PageBox Box() const;

    const WatermarkParameters* parameters_ = nullptr;
    double frameScale_ = 1.0;
    TextMeasurement text_;
};
