/*
 * Fills fixed XPS markup templates with values from a WatermarkLayout or from plain arguments. The
 * public functions go through Produce, which hands a string to the caller only on success. The
 * dictionary is built from the inside out: Frame draws the outline, Visual joins it with the
 * glyphs once or per tile, and MakeDictionaryMarkup wraps that in a VisualBrush. The page element
 * refers to this brush by key, so both sides must use kWatermarkBrushKey.
 */
#include "xps/filter/filters/watermark/composition/MarkupTemplates.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/FormatNumber.h"
#include "xps/filter/text/HeapString.h"

#include <algorithm>
#include <string>

namespace {

// The brush itself does not repeat; a repeated watermark is laid out cell by cell in Visual.
constexpr const char16_t* kTileMode = u"None";

const char16_t* Text(const Bstr& b) { return b.Get() ? b.Get() : u""; }
const char16_t* Text(const char16_t* b) { return b ? b : u""; }

Bstr Num(double x)
{
    Bstr s;
    FormatNumber(x, s.Put());
    return s;
}

// Strings are passed as raw pointers, so the objects behind them must live until this returns.
// Temporaries made in the same call expression do, which RectText relies on.
template <class... Args>
Bstr Fill(const char16_t* format, const Args&... args)
{
    HeapString text;
    text.AssignFormat(format, args...);
    return Bstr(Text(text.Data()));
}

Bstr RectText(const RectD& r)
{
    return Fill(u"%ws,%ws,%ws,%ws", Text(Num(r.x)), Text(Num(r.y)), Text(Num(r.width)), Text(Num(r.height)));
}

// Runs body, which fills a Bstr, and hands the result to out.
template <class F>
HRESULT Produce(BSTR* out, F&& body)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return ComBoundary([&]() -> HRESULT {
        // Filled apart from out, so a body that fails halfway leaves the caller with null.
        Bstr result;
        HRESULT hr = body(result);
        if (SUCCEEDED(hr))
            *out = result.Detach();
        return hr;
    });
}

HRESULT Frame(const WatermarkLayout& layout, BSTR fillColor, Bstr& out)
{
    const int box = layout.Parameters().settings.fontBox;
    const Bstr stroke = Num(layout.StrokeThickness());
    if (box == FontBoxCircle) {
        // Two arcs, from start to opposite and back, because one arc whose ends coincide draws
        // nothing.
        const CircleFrame f = layout.GetCircleFrame();
        const Bstr sx = Num(f.start.x), sy = Num(f.start.y), ex = Num(f.opposite.x), ey = Num(f.opposite.y),
                   rx = Num(f.radius.x), ry = Num(f.radius.y);
        out = Fill(u"<Path Stroke=\"%ws\" StrokeThickness=\"%ws\"><Path.Data><PathGeometry>"
                   u"<PathFigure StartPoint=\"%ws,%ws\" IsClosed=\"true\">"
                   u"<ArcSegment Point=\"%ws,%ws\" Size=\"%ws,%ws\" RotationAngle=\"0\" IsLargeArc=\"true\" "
                   u"SweepDirection=\"Clockwise\"/>"
                   u"<ArcSegment Point=\"%ws,%ws\" Size=\"%ws,%ws\" RotationAngle=\"0\" IsLargeArc=\"true\" "
                   u"SweepDirection=\"Clockwise\"/>"
                   u"</PathFigure></PathGeometry></Path.Data></Path>",
                   Text(fillColor), Text(stroke), Text(sx), Text(sy), Text(ex), Text(ey), Text(rx), Text(ry), Text(sx),
                   Text(sy), Text(rx), Text(ry));
    } else if (box == FontBoxSquare) {
        const RectD r = layout.GetSquareFrame();
        // Three points after the start are enough, as IsClosed adds the left side. A box at 10,20
        // of 100 by 50 runs 10,20 then 110,20 110,70 10,70.
        const Bstr left = Num(r.x), top = Num(r.y), right = Num(r.x + r.width), bottom = Num(r.y + r.height);
        out = Fill(u"<Path Stroke=\"%ws\" StrokeThickness=\"%ws\" StrokeLineJoin=\"Round\"><Path.Data><PathGeometry>"
                   u"<PathFigure StartPoint=\"%ws,%ws\" IsClosed=\"true\">"
                   u"<PolyLineSegment Points=\"%ws,%ws %ws,%ws %ws,%ws\" />"
                   u"</PathFigure></PathGeometry></Path.Data></Path>",
                   Text(fillColor), Text(stroke), Text(left), Text(top), Text(right), Text(top), Text(right),
                   Text(bottom), Text(left), Text(bottom));
    } else {
        out = Bstr(u"");
    }
    return S_OK;
}

HRESULT Visual(const WatermarkLayout& layout, BSTR glyphs, BSTR fillColor, Bstr& out)
{
    const Bstr opacity = Num(layout.Opacity());
    double theta = 0;
    (void)layout.GetTextBox(&theta);
    Bstr rotation;
    HRESULT hr = MakeTransformAttribute(0, 0, theta, rotation.Put());
    if (FAILED(hr))
        return hr;
    Bstr frame;
    hr = Frame(layout, fillColor, frame);
    if (FAILED(hr))
        return hr;
    int columns = 0, rows = 0;
    hr = layout.GetTileCounts(&columns, &rows);
    if (FAILED(hr))
        return hr;
    const RectD tile = layout.GetTileBox();

    // A single watermark carries opacity and rotation on one canvas. In the grid below, opacity
    // moves to an outer canvas, which blends the tiles as one group, so overlapping tiles do not
    // darken each other.
    if (!layout.Parameters().settings.repeat) {
        out = Fill(u"<Canvas Opacity=\"%ws\" %ws>%ws%ws</Canvas>", Text(opacity), Text(rotation), Text(glyphs),
                   Text(frame));
        return S_OK;
    }

    // Each tile repeats the glyphs and the frame; a transform is at most a
    // few hundred units.
    const long long tileLength = static_cast<long long>(SysStringLen(glyphs)) + frame.Length() + 256;
    // Checked before anything is reserved. The cast makes the whole product 64-bit: 10 columns, 20
    // rows and 956 characters per tile come to 191,200.
    if (static_cast<long long>(columns) * rows * tileLength > kMaxTiledVisualLength)
        return kTooManyTiles;

    // Appending to a zero-terminated string measures it each time: the
    // tiles go into a buffer that knows its length, or a large grid would
    // take quadratic time.
    const Bstr open = Fill(u"<Canvas Opacity=\"%ws\">", Text(opacity));
    std::u16string text(Text(open));
    text.reserve(static_cast<std::size_t>(static_cast<long long>(columns) * rows * tileLength) + text.size() + 16);
    double ty = 0;
    // Offsets run along a row, then down. With tiles of 200 by 100 the first row starts at 0,0 and
    // 200,0, the second at 0,100. Each tile is turned by theta before it is moved, so the grid
    // itself stays upright.
    for (int i = 0; i < rows; ++i, ty += tile.height) {
        double tx = 0;
        for (int j = 0; j < columns; ++j, tx += tile.width) {
            Bstr transform;
            hr = MakeTransformAttribute(tx, ty, theta, transform.Put());
            if (FAILED(hr))
                return hr;
            const Bstr cell = Fill(u"<Canvas %ws>%ws%ws</Canvas>", Text(transform), Text(glyphs), Text(frame));
            text.append(Text(cell), SysStringLen(cell.Get()));
        }
    }
    text.append(u"</Canvas>");
    out = Bstr(std::u16string_view(text));
    if (!out.Get())
        return E_OUTOFMEMORY;
    return S_OK;
}

} // namespace

HRESULT MakeDensityColor(int densityPercent, BSTR* color)
{
    return Produce(color, [&](Bstr& out) -> HRESULT {
        // Held as a double so that the division keeps its fraction: 50 gives 127.5, cut to 127,
        // hence 255 - 127 = 128 and #808080. Values beyond 0 to 100 are clamped, which keeps g
        // within two hex digits.
        const double density = std::clamp(densityPercent, 0, 100);
        const int t = static_cast<int>(density / 100 * 255);
        const int g = 255 - t;
        out = Fill(u"#%02X%02X%02X", g, g, g);
        return S_OK;
    });
}

HRESULT MakePagePathData(double width, double height, BSTR* data)
{
    return Produce(data, [&](Bstr& out) -> HRESULT {
        const Bstr w = Num(width), h = Num(height);
        out = Fill(u"M 0,0 L 0,%ws %ws,%ws %ws,0 z", Text(h), Text(w), Text(h), Text(w));
        return S_OK;
    });
}

HRESULT MakePageElementMarkup(const WatermarkLayout& layout, BSTR dictionaryUri, BSTR* markup)
{
    return Produce(markup, [&](Bstr& out) -> HRESULT {
        double w = 0, h = 0;
        HRESULT hr = layout.GetPageSize(&w, &h);
        if (FAILED(hr))
            return hr;
        Bstr path;
        hr = MakePagePathData(w, h, path.Put());
        if (FAILED(hr))
            return hr;
        // The resources come before the path, because StaticResource resolves only keys already
        // defined at that point.
        out = Fill(u"<Canvas><Canvas.Resources><ResourceDictionary Source=\"/%ws\"/></Canvas.Resources>"
                   u"<Path Data=\"%ws\" Fill=\"{StaticResource %ws}\"/></Canvas>",
                   Text(dictionaryUri), Text(path), kWatermarkBrushKey);
        return S_OK;
    });
}

HRESULT MakeFrameMarkup(const WatermarkLayout& layout, BSTR fillColor, BSTR* markup)
{
    return Produce(markup, [&](Bstr& out) { return Frame(layout, fillColor, out); });
}

HRESULT MakeVisualMarkup(const WatermarkLayout& layout, BSTR glyphs, BSTR fillColor, BSTR* markup)
{
    return Produce(markup, [&](Bstr& out) { return Visual(layout, glyphs, fillColor, out); });
}

HRESULT MakeDictionaryMarkup(const WatermarkLayout& layout, BSTR glyphs, BSTR fillColor, MarkupDialect dialect,
                             BSTR* markup)
{
    return Produce(markup, [&](Bstr& out) -> HRESULT {
        // The page size and placement are checked first, so a layout without a page fails before
        // the visual, which may be a large grid, is built.
        double w = 0, h = 0;
        HRESULT hr = layout.GetPageSize(&w, &h);
        if (FAILED(hr))
            return hr;
        RectD viewbox, viewport;
        PointD offset;
        hr = layout.GetPlacement(&viewbox, &offset);
        if (SUCCEEDED(hr))
            hr = layout.GetViewport(&viewport);
        if (FAILED(hr))
            return hr;
        Bstr visual;
        hr = Visual(layout, glyphs, fillColor, visual);
        if (FAILED(hr))
            return hr;
        // Ends in a space because the brush template puts TileMode directly after it.
        const Bstr key = Fill(u"x:Key=\"%ws\" ", kWatermarkBrushKey);
        // Viewbox is in the visual's units and Viewport in the page's, both absolute; the brush
        // maps one onto the other.
        const Bstr brush = Fill(u"<VisualBrush %wsTileMode=\"%ws\" Viewbox=\"%ws\" ViewboxUnits=\"Absolute\" "
                                u"Viewport=\"%ws\" ViewportUnits=\"Absolute\"><VisualBrush.Visual>%ws"
                                u"</VisualBrush.Visual></VisualBrush>",
                                Text(key), kTileMode, Text(RectText(viewbox)), Text(RectText(viewport)), Text(visual));
        HeapString text;
        // One flag selects both namespaces, so the default and the x prefix cannot come from
        // different dialects.
        const bool open = dialect == MarkupDialect::OpenXps;
        text.Append(u"<ResourceDictionary xmlns=\"")
            .Append(open ? kOxpsNamespace : kXpsNamespace)
            .Append(u"\" xmlns:x=\"")
            .Append(open ? kOxpsKeyNamespace : kXpsKeyNamespace)
            .Append(u"\">");
        text.Append(Text(brush)).Append(u"</ResourceDictionary>");
        out = Bstr(Text(text.Data()));
        return S_OK;
    });
}
