/*
 * Turns the paper of the ticket, the watermark settings and the measured text into positions on
 * the page. Box picks the page size and printable area, from which the page size, centres and
 * fitted width follow. GetTextBox is rotated and padded by GetTileBox, and GetPlacement puts that
 * box on the page for GetViewport and GetTileCounts. Results are not cached, so a change in the
 * borrowed parameters shows in the next call. The methods that return a plain value and read the
 * parameters need them set, as they have no way to report a failure.
 */
#include "xps/filter/filters/watermark/composition/WatermarkGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Added by GetTileBox on all four sides; code that needs the bare rotated box takes it off again.
constexpr double kTileMargin = 16.0;
constexpr double kPi = 3.14159265358979323846;

} // namespace

// The cast keeps the division in floating point: 300 dots at 600 dpi give 0.5 * 96 = 48 units,
// where integers would give 0.
double WatermarkLayout::ToPageUnits(int dots) const { return static_cast<double>(dots) / parameters_->Dpi() * 96.0; }

namespace {

// The printable span [from, from + length) of one direction moved onto a
// page of the given extent, keeping its distances from both edges of the
// paper (before, after) and clipped to the page. Margins that leave nothing
// of the page give the whole page.
void KeepMargins(double before, double after, double extent, double* from, double* length)
{
    // Margins 20 and 30 on an extent of 100 give lo 20, hi 70 and a length of 50. Margins 80 and
    // 40 give lo 80 and hi 60, so the whole extent is used.
    const double lo = std::clamp(before, 0.0, extent);
    const double hi = std::clamp(extent - after, 0.0, extent);
    if (hi > lo) {
        *from = lo;
        *length = hi - lo;
    } else {
        *from = 0;
        *length = extent;
    }
}

} // namespace

PageBox WatermarkLayout::Box() const
{
    const PaperSize& p = parameters_->paper;
    // An orientation other than Landscape counts as portrait.
    const bool portrait = parameters_->orientation != PaperOrientationLandscape;
    PageBox box;
    box.width = ToPageUnits(p.widthDot);
    box.height = ToPageUnits(p.heightDot);
    if (!portrait)
        std::swap(box.width, box.height);
    // The margins and printable lengths change axes together with the paper; otherwise the
    // printable area would no longer fit the swapped box.
    box.printable.x = ToPageUnits(portrait ? p.marginDotX : p.marginDotY);
    box.printable.y = ToPageUnits(portrait ? p.marginDotY : p.marginDotX);
    box.printable.width = ToPageUnits(portrait ? p.printableWidthDot : p.printableHeightDot);
    box.printable.height = ToPageUnits(portrait ? p.printableHeightDot : p.printableWidthDot);

    const double w = parameters_->pageWidth;
    const double h = parameters_->pageHeight;
    // One device dot in page units, 0.16 at 600 dpi; differences up to this are taken as rounding
    // and keep the ticket's paper.
    const double pixel = 96.0 / parameters_->Dpi();
    // Written as !(x > 0) so that NaN is caught too, which x <= 0 would let through. Without a
    // usable page size the ticket's box stands.
    if (!(box.width > 0) || !(box.height > 0) || !(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h))
        return box;
    if (std::abs(w - box.width) <= pixel && std::abs(h - box.height) <= pixel)
        return box;
    // The far margins have to be worked out while the box still holds the ticket's sizes. Paper
    // 800 wide with its printable span at 20, 760 long, leaves 20 on the right; a page 1000 wide
    // then gets a span at 20, 960 long.
    const double right = box.width - box.printable.x - box.printable.width;
    const double bottom = box.height - box.printable.y - box.printable.height;
    KeepMargins(box.printable.x, right, w, &box.printable.x, &box.printable.width);
    KeepMargins(box.printable.y, bottom, h, &box.printable.y, &box.printable.height);
    box.width = w;
    box.height = h;
    box.fromPage = true;
    return box;
}

HRESULT WatermarkLayout::GetPageBox(PageBox* box) const
{
    if (!box)
        return E_POINTER;
    if (!parameters_)
        return E_FAIL;
    // Checked on a local copy, so the caller's box is left untouched on failure.
    const PageBox b = Box();
    if (!(b.width > 0) || !(b.height > 0))
        return E_FAIL;
    *box = b;
    return S_OK;
}

HRESULT WatermarkLayout::GetPageSize(double* width, double* height) const
{
    if (!width || !height)
        return E_POINTER;
    PageBox box;
    HRESULT hr = GetPageBox(&box);
    if (FAILED(hr))
        return hr;
    *width = box.width;
    *height = box.height;
    return S_OK;
}

HRESULT WatermarkLayout::GetLineAcrossPage(double* length) const
{
    if (!length)
        return E_POINTER;
    double w = 0, h = 0;
    HRESULT hr = GetPageSize(&w, &h);
    if (FAILED(hr))
        return hr;
    // Only the absolute sine and cosine count, so 45 and -45 degrees give the same length. A page
    // of 800 x 1000 at 45 degrees gives min(1131.4, 1414.2) = 1131.4.
    const double r = parameters_->settings.angle * kPi / 180.0;
    const double c = std::abs(std::cos(r)), sn = std::abs(std::sin(r));
    // Past the line's end along one axis before the other; an axis the line
    // does not move along does not bound it.
    double l = std::numeric_limits<double>::infinity();
    // At 90 degrees the computed cosine is tiny but not 0, so a threshold decides. Sine and cosine
    // cannot both be that small, so at least one bound applies and the length is finite.
    if (c > 1e-12)
        l = std::min(l, w / c);
    if (sn > 1e-12)
        l = std::min(l, h / sn);
    *length = l;
    return S_OK;
}

HRESULT WatermarkLayout::GetFitWidth(double* width) const
{
    if (!width)
        return E_POINTER;
    // The null test comes first because GetPageBox, which also makes it, is reached only after the
    // settings have been read.
    if (!parameters_ || parameters_->settings.fitPercent <= 0)
        return E_FAIL;
    // Percentages above 100 are cut to the full line: on a line of 1000, 50 gives 500 and 150
    // gives 1000.
    double line = 0;
    HRESULT hr = GetLineAcrossPage(&line);
    if (FAILED(hr))
        return hr;
    *width = line * std::clamp(parameters_->settings.fitPercent, 1, 100) / 100.0;
    return S_OK;
}

PointD WatermarkLayout::GetPrintableCentre() const
{
    // With unequal margins this differs from the centre of the page.
    const RectD p = Box().printable;
    return {p.width / 2 + p.x, p.height / 2 + p.y};
}

PointD WatermarkLayout::GetPositionCentre() const
{
    const RectD p = Box().printable;
    const WatermarkSettings& s = parameters_->settings;
    // Anchors run row by row, three to a row: a value of 6 gives column 5 % 3 = 2 and row 5 / 3 =
    // 1, the right edge at mid-height. Values outside the range fall through to the percentage
    // position.
    if (s.anchor > AnchorNone && s.anchor <= AnchorBottomRight) {
        const RectD b = GetTileBox();
        // Half of the rotated box without the tile margin, so that anchorMargin is measured to the
        // box itself.
        const double halfWidth = b.width / 2 - kTileMargin, halfHeight = b.height / 2 - kTileMargin;
        // anchorMargin counts 2540 to the inch: 1270 gives 48 units.
        const double m = s.anchorMargin / 2540.0 * 96.0;
        const int column = (s.anchor - 1) % 3, row = (s.anchor - 1) / 3;
        // The margin pushes inward from the left or right edge; the middle column ignores it, as
        // the middle row does below.
        const double x = column == 0   ? p.x + m + halfWidth
                         : column == 1 ? p.x + p.width / 2
                                       : p.x + p.width - m - halfWidth;
        const double y = row == 0   ? p.y + m + halfHeight
                         : row == 1 ? p.y + p.height / 2
                                    : p.y + p.height - m - halfHeight;
        return {x, y};
    }
    // 0 is the centre and 100 or -100 puts the centre on an edge of the printable area. With x 20
    // and width 760, positionX 50 gives 1.5 * 380 + 20 = 590. Y is subtracted because page y grows
    // downwards, so a positive positionY moves up.
    return {(1 + s.positionX / 100.0) * p.width / 2 + p.x, (1 - s.positionY / 100.0) * p.height / 2 + p.y};
}

bool WatermarkLayout::CentreOnPage() const
{
    const PageBox box = Box();
    const PointD c = GetPositionCentre();
    // A centre exactly on an edge counts as on the page.
    return c.x >= 0 && c.x <= box.width && c.y >= 0 && c.y <= box.height;
}

HRESULT WatermarkLayout::MeetsPage(bool* meets) const
{
    if (!meets)
        return E_POINTER;
    *meets = false;
    double w = 0, h = 0;
    HRESULT hr = GetPageSize(&w, &h);
    if (FAILED(hr))
        return hr;
    // The tiles start at or before the page's corner and run past its far
    // edges.
    if (parameters_->settings.repeat || CentreOnPage()) {
        *meets = true;
        return S_OK;
    }
    // Reached only for a placed watermark with its centre off the page. The comparisons are
    // strict, so a box that merely touches an edge does not meet the page.
    const RectD b = GetTileBox();
    const PointD c = GetPositionCentre();
    const double halfWidth = b.width / 2 - kTileMargin, halfHeight = b.height / 2 - kTileMargin;
    *meets = c.x - halfWidth < w && c.x + halfWidth > 0 && c.y - halfHeight < h && c.y + halfHeight > 0;
    return S_OK;
}

double WatermarkLayout::StrokeThickness() const
{
    return parameters_->settings.fontBox != FontBoxNone ? 0.16 * text_.pointSize : 0.0;
}

double WatermarkLayout::Opacity() const
{
    // 30 percent transparent gives 0.7; values above 100 give 0 and negative ones 1.
    const int t = std::clamp(parameters_->settings.transparentPercent, 0, 100);
    return 1.0 - t / 100.0;
}

RectD WatermarkLayout::GetTextBox(double* theta) const
{
    const double s = frameScale_;
    // The box grows by a quarter of the stroke on every side. Text of 200 x 60 with a stroke of 8
    // at scale 1 gives an origin of -2, -2 and a size of 204 x 64.
    const double t = StrokeThickness();
    RectD box;
    box.x = box.y = -(t / 4) * s;
    box.width = (text_.fullWidth + t / 2) * s;
    box.height = (text_.fullHeight + t / 2) * s;
    // A box is at least as wide as it is high. The left edge stays and the width grows to the
    // right; GetGlyphOrigin shifts the text by half the difference to keep it centred.
    if (box.height > box.width)
        box.width = box.height;
    if (theta)
        *theta = -static_cast<double>(parameters_->settings.angle);
    return box;
}

// Rotates the corners about the origin, not about the box's own centre, so the result can start at
// negative coordinates. A 200 x 60 box at 0, 0 with angle 90 spans x 0..60 and y -200..0, which
// padded gives -16, -216, 92 x 232.
RectD WatermarkLayout::GetTileBox() const
{
    double theta = 0;
    const RectD b = GetTextBox(&theta);
    const double r = theta * kPi / 180.0;
    const double c = std::cos(r);
    const double sn = std::sin(r);
    const PointD corners[4] = {
        {b.x, b.y}, {b.x + b.width, b.y}, {b.x + b.width, b.y + b.height}, {b.x, b.y + b.height}};
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < 4; ++i) {
        const double x = corners[i].x * c - corners[i].y * sn;
        const double y = corners[i].x * sn + corners[i].y * c;
        if (i == 0 || x < minX)
            minX = x;
        if (i == 0 || x > maxX)
            maxX = x;
        if (i == 0 || y < minY)
            minY = y;
        if (i == 0 || y > maxY)
            maxY = y;
    }
    return {minX - kTileMargin, minY - kTileMargin, maxX - minX + 2 * kTileMargin, maxY - minY + 2 * kTileMargin};
}

HRESULT WatermarkLayout::GetPlacement(RectD* viewbox, PointD* offset) const
{
    if (!viewbox || !offset)
        return E_POINTER;
    const RectD b = GetTileBox();
    const WatermarkSettings& s = parameters_->settings;
    // The margin is equal on opposite sides, so centring the padded box also centres the
    // watermark.
    if (!s.repeat) {
        const PointD c = GetPositionCentre();
        *viewbox = b;
        *offset = {c.x - b.width / 2, c.y - b.height / 2};
        return S_OK;
    }
    double w = 0, h = 0;
    HRESULT hr = GetPageSize(&w, &h);
    if (FAILED(hr))
        return hr;
    // Finds a tile edge such that, at position 0, one tile is centred on the printable area; 1.5
    // is half a tile back plus two whole tiles, which do not change the remainder. Centre 400 with
    // tiles 92 wide gives fmod(538, 92) = 78. A position of 100 percent moves the grid by one
    // whole tile and so looks like 0.
    const PointD c = GetPrintableCentre();
    double x = std::fmod(c.x + 1.5 * b.width + b.width * s.positionX / 100.0, b.width);
    double y = std::fmod(c.y + 1.5 * b.height - b.height * s.positionY / 100.0, b.height);
    // The first tile must start at or before the page's corner, or a strip would stay empty: 78
    // becomes -14. The viewbox then starts 14 units into the tile and has the size of the page.
    if (x > 0)
        x -= b.width;
    if (y > 0)
        y -= b.height;
    *offset = {x, y};
    *viewbox = {b.x - x, b.y - y, w, h};
    return S_OK;
}

HRESULT WatermarkLayout::GetViewport(RectD* viewport) const
{
    if (!viewport)
        return E_POINTER;
    RectD viewbox;
    PointD offset;
    HRESULT hr = GetPlacement(&viewbox, &offset);
    if (FAILED(hr))
        return hr;
    // For tiles the offset is already part of the viewbox, so the viewport starts at the page's
    // corner; adding it here would shift the grid twice.
    if (parameters_->settings.repeat)
        *viewport = {0, 0, viewbox.width, viewbox.height};
    else
        *viewport = {offset.x, offset.y, viewbox.width, viewbox.height};
    return S_OK;
}

HRESULT WatermarkLayout::GetTileCounts(int* columns, int* rows) const
{
    if (!columns || !rows)
        return E_POINTER;
    if (!parameters_->settings.repeat) {
        *columns = 1;
        *rows = 1;
        return S_OK;
    }
    double w = 0, h = 0;
    HRESULT hr = GetPageSize(&w, &h);
    if (FAILED(hr))
        return hr;
    RectD viewbox;
    PointD offset;
    hr = GetPlacement(&viewbox, &offset);
    if (FAILED(hr))
        return hr;
    const RectD b = GetTileBox();
    // The offset is not positive, so the part of the first tile off the page is counted in: a
    // width of 800 with offset -14 and tiles of 92 gives ceil(814 / 92) = 9.
    const double c = std::ceil((w - offset.x) / b.width);
    const double r = std::ceil((h - offset.y) / b.height);
    // The grid is bounded before it is converted: a ticket can make the
    // page nearly 2^31 dots wide, and each tile is a copy of the visual.
    if (!(c >= 0) || !(r >= 0) || c * r > static_cast<double>(kMaxWatermarkTiles))
        return kTooManyTiles;
    *columns = static_cast<int>(c);
    *rows = static_cast<int>(r);
    return S_OK;
}

PointD WatermarkLayout::GetGlyphOrigin() const
{
    const double s = frameScale_;
    const double w1 = text_.fullWidth;
    const double h1 = text_.fullHeight;
    // Centres the text in a frame scaled by s: width 200 at scale 1.2 leaves 40 spare units, 20 on
    // the left.
    double x = (s - 1) * w1 / 2;
    // Text higher than wide sits in a frame widened to its height, so half of that extra width is
    // added as well.
    if (h1 > w1)
        x += (h1 - w1) * s / 2;
    x += text_.overhangX;
    // The baseline of a line centred in the frame's height: h1 60 and ascent 48 give 30 - 12 + 30
    // = 48 at scale 1, and 54 at scale 1.2.
    const double y = h1 / 2 - (h1 - text_.ascentHeight) + h1 * s / 2 + text_.overhangY;
    return {x, y};
}

RectD WatermarkLayout::GetSquareFrame() const
{
    const double s = frameScale_;
    // Widened like GetTextBox, but without the allowance for the stroke, and starting at 0, 0.
    RectD r{0, 0, text_.fullWidth * s, text_.fullHeight * s};
    if (r.height > r.width)
        r.width = r.height;
    return r;
}

CircleFrame WatermarkLayout::GetCircleFrame() const
{
    const double s = frameScale_;
    const double w = text_.fullWidth * s;
    const double h = text_.fullHeight * s;
    CircleFrame f;
    f.start = {0, h / 2};
    f.opposite = {w, h / 2};
    f.radius = {w / 2, h / 2};
    // Text higher than wide gets a circle with its height as diameter instead of a narrow ellipse;
    // the end point moves along with the radius.
    if (f.radius.y > f.radius.x) {
        f.opposite = {h, h / 2};
        f.radius.x = f.radius.y;
    }
    return f;
}
