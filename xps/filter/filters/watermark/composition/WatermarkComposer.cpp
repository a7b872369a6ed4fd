/*
 * Builds the watermark's two pieces of XPS markup, the page element and the dictionary holding its
 * brush, and works out which pages can share a dictionary. A composer registers its text with the
 * font service when constructed. For each page, SetPageFields expands the text if it has per-page
 * fields, PrepareResources registers the font and then the dictionary, and the page element is
 * built from the resulting URI. Measuring, layout and markup share the composer's parameters,
 * lines, textKey and fitScale. The functions at the end read parameters from a print ticket, and
 * the cache rereads only after a change.
 */
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include "platform/com/Apartment.h"
#include "platform/com/Stream.h"
#include "platform/com/Utf.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/UniquePartName.h"
#include "xps/filter/filters/watermark/composition/GlyphsElement.h"
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"
#include "xps/filter/filters/watermark/fonts/FontService.h"
#include "xps/filter/text/FormatNumber.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/text/Utf8Buffer.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

// The answer when there is nothing to draw: the watermark is not enabled, or its text comes out
// empty or as empty lines only.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

const char16_t* Text(const Bstr& b) { return b.Get() ? b.Get() : u""; }

Bstr MakePartName(BSTR name)
{
    // Checked by length, which takes a null BSTR as empty. It throws because the writer's
    // constructor calls it while initialising partName, where no HRESULT can be returned.
    if (SysStringLen(name) == 0)
        throw CXDException(E_INVALIDARG);
    Bstr partName;
    ThrowIfFailed(MakeUniquePartName(name, PartKindResourceDictionary, partName.Put()));
    return partName;
}

// The ticket's text as UTF-8: the bytes of its stream view, or its xml
// property where the view is not a memory stream.
HRESULT SerializedTicket(IXMLDOMDocument2* ticket, std::string* text)
{
    ComPtr<IStream> stream;
    if (SUCCEEDED(QueryInterfaceAs(ticket, stream.Put())) && stream) {
        const BYTE* data = nullptr;
        ULONGLONG size = 0;
        if (SUCCEEDED(GetMemoryStreamBytes(stream.Get(), &data, &size))) {
            text->assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
            return S_OK;
        }
    }
    Bstr xml;
    HRESULT hr = ticket->get_xml(xml.Put());
    if (FAILED(hr))
        return hr;
    *text = xml.Utf8();
    return S_OK;
}

PageBox PageBoxOf(const WatermarkParameters& parameters)
{
    PageBox box;
    (void)WatermarkLayout(&parameters, 1.0, TextMeasurement{}).GetPageBox(&box);
    return box;
}

// The lines of text split at line feeds (a carriage return before one goes
// with it); a text without a line feed gives none.
std::vector<std::u16string> SplitLines(std::u16string_view text)
{
    std::vector<std::u16string> out;
    // Callers take an empty result as one unsplit text. Otherwise empty lines are kept, as they
    // take up height: A, CR LF, LF, B gives A, an empty line and B, and a final line feed adds an
    // empty last line.
    if (text.find(u'\n') == std::u16string_view::npos)
        return out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(u'\n', from);
        std::u16string_view line = text.substr(from, at == std::u16string_view::npos ? at : at - from);
        if (!line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        out.emplace_back(line);
        if (at == std::u16string_view::npos)
            break;
        from = at + 1;
    }
    return out;
}

// Frees the malloc blocks the font service hands out.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using MallocBlock = std::unique_ptr<T, FreeDeleter>;

// Calls one of the font service's copying getters and adopts the block it
// returns, which is then freed whatever the result.
template <typename T>
HRESULT CopyFontBlock(const FontService& service, HRESULT (FontService::*get)(BSTR, T**, UINT*) const, const Bstr& key,
                      MallocBlock<T>& block, UINT& count)
{
    T* copy = nullptr;
    const HRESULT hr = (service.*get)(key, &copy, &count);
    block.reset(copy);
    return hr;
}

} // namespace

// ---- DictionaryPartWriter ----

DictionaryPartWriter::DictionaryPartWriter(MarkupComposer* ownerComposer, BSTR name)
    : partName(MakePartName(name)), owner(ownerComposer)
{
}

// Builds the content on demand from the owner's present state, so fontUri and any page text must
// be in place by then; PrepareResources sets fontUri before it hands this writer to the registry.
// Afterwards the owner's current element is the dictionary, and GetElementXml no longer returns a
// page element built before.
HRESULT DictionaryPartWriter::WriteContent(IUnknown* part, IPrintWriteStream* stream)
{
    if (!part || !stream)
        return E_POINTER;
    if (!owner)
        return E_UNEXPECTED;
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = owner->BuildDictionaryElement();
        if (FAILED(hr))
            return hr;
        Bstr xml;
        hr = owner->GetElementXml(xml.Put());
        if (FAILED(hr))
            return hr;
        HeapString text;
        text.Assign(Text(xml));
        return WriteUtf8(&text, stream);
    });
}

HRESULT DictionaryPartWriter::GetKey(BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // PrepareResources sets the key, so until it has got that far the answer is E_PENDING.
    if (key.Empty())
        return E_PENDING;
    return key.CopyTo(out);
}

HRESULT DictionaryPartWriter::GetPartName(BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (partName.Empty())
        return E_PENDING;
    return partName.CopyTo(out);
}

// ---- MarkupComposer ----

MarkupComposer::MarkupComposer(BSTR name, const WatermarkParameters& params)
    : parameters(params), dictionaryWriter(this, name)
{
    // By now dictionaryWriter holds a pointer to this composer, so the composer must stay at its
    // address for as long as the writer is used.
    ThrowIfFailed(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid()));
    if (!dom)
        throw CXDException(E_FAIL);
}

MarkupComposer::~MarkupComposer() = default;

HRESULT MarkupComposer::LoadElement(BSTR markup)
{
    // A document keeps every tree it loaded while nodes of it may be held;
    // a fresh one per load lets the last element's tree go, so a composer
    // that builds a dictionary per page does not grow with the job.
    ComPtr<IXMLDOMDocument2> fresh;
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, fresh.PutVoid());
    if (FAILED(hr))
        return hr;
    if (!fresh)
        return E_FAIL;
    VARIANT_BOOL ok = VARIANT_FALSE;
    hr = fresh->loadXML(markup, &ok);
    // loadXML reports malformed markup with S_FALSE, which FAILED lets through, so ok is tested as
    // well.
    if (FAILED(hr) || ok != VARIANT_TRUE)
        return E_FAIL;
    ComPtr<IXMLDOMElement> root;
    hr = fresh->get_documentElement(root.Put());
    if (FAILED(hr))
        return hr;
    if (!root)
        return E_FAIL;
    // Nothing is replaced until the load has succeeded, so after a failure the previous element is
    // still current. Clearing keptMarkup_ keeps just one of the two forms in force.
    element = std::move(root);
    dom = std::move(fresh);
    keptMarkup_.Reset();
    return S_OK;
}

// Stores markup as plain text in place of a parsed element. Dropping element makes GetElementXml
// return the text; empty or null markup gives E_FAIL and leaves element alone.
HRESULT MarkupComposer::KeepMarkup(BSTR markup)
{
    keptMarkup_ = Bstr(std::u16string_view(markup ? markup : u"", SysStringLen(markup)));
    if (keptMarkup_.Empty())
        return E_FAIL;
    element.Reset();
    return S_OK;
}

HRESULT MarkupComposer::GetElementXml(BSTR* xml)
{
    if (!xml)
        return E_POINTER;
    *xml = nullptr;
    if (!element && !keptMarkup_.Empty())
        return keptMarkup_.CopyTo(xml);
    if (!element)
        return E_PENDING;
    return element->get_xml(xml);
}

// Returns the page element's text, rebuilt only when dictionaryUri differs from the one it was
// made with. The rebuild goes through BuildPageElement, so it also replaces the current element.
HRESULT MarkupComposer::PageElementXml(Bstr& xml)
{
    if (!pageElementBuilt_ || pageElementDictionary_.View() != dictionaryUri.View()) {
        // Cleared before the rebuild, so a failure cannot let the old text pass for the new URI.
        pageElementBuilt_ = false;
        HRESULT hr = BuildPageElement();
        if (FAILED(hr))
            return hr;
        Bstr built;
        hr = GetElementXml(built.Put());
        if (FAILED(hr))
            return hr;
        pageElementXml_ = std::move(built);
        pageElementDictionary_ = dictionaryUri;
        pageElementBuilt_ = true;
    }
    xml = pageElementXml_;
    if (!pageElementXml_.Empty() && xml.Empty())
        return E_OUTOFMEMORY;
    return S_OK;
}

// ---- WatermarkComposer ----

WatermarkComposer::WatermarkComposer(BSTR name, const WatermarkParameters& params)
    : MarkupComposer(name, params), fontService(std::make_unique<FontService>())
{
    const WatermarkSettings& s = parameters.settings;
    if (s.enabled != 1)
        throw CXDException(E_INVALIDARG);
    Bstr key(kWatermarkTextKey);
    baseName = Bstr(std::u16string_view(name ? name : u"", SysStringLen(name)));
    if (parameters.perPageFields) {
        // Every page's expansion is drawn from one face and one subset:
        // the job's values with each page number's digits.
        const std::u16string coverage = FieldCoverage(s.text.View(), parameters.fieldValues);
        if (coverage.empty())
            throw CXDException(kNotFound);
        ThrowIfFailed(fontService->AddText(key, Bstr(std::u16string_view(coverage)), s.fontName, s.fontSizePoint,
                                           ToFontStyle(s.fontStyle)));
        // This key has no text yet: SetPageFields must run before anything is measured or drawn.
        // Only the coverage text, under the shared key, is registered here.
        textKey = Bstr(u"WATERMARK_PAGE");
        if (s.fontBox != FontBoxNone)
            frameScale = 1.5;
        return;
    }
    const std::vector<std::u16string> split = SplitLines(s.text.View());
    if (split.empty()) {
        ThrowIfFailed(fontService->AddText(key, s.text, s.fontName, s.fontSizePoint, ToFontStyle(s.fontStyle)));
    } else {
        // The first line with text takes the shared key, which the font part
        // is registered by; the lines share one face, so one subset.
        for (std::size_t i = 0; i < split.size(); ++i) {
            // An empty line is stored without a key, which the later loops test for. For an empty
            // first line followed by A and B, A gets the shared key and B gets WATERMARK_LINE_2,
            // after its index.
            Line line;
            if (!split[i].empty()) {
                line.text = Bstr(std::u16string_view(split[i]));
                const bool first = std::none_of(lines.begin(), lines.end(), [](const Line& l) { return l.key.Get(); });
                line.key = first ? key : Bstr(std::u16string_view(u"WATERMARK_LINE_" + Utf8ToUtf16(std::to_string(i))));
                ThrowIfFailed(
                    fontService->AddText(line.key, line.text, s.fontName, s.fontSizePoint, ToFontStyle(s.fontStyle)));
            }
            lines.push_back(std::move(line));
        }
        if (!fontService->HasText(key))
            throw CXDException(kNotFound);
    }
    // Must precede FitText, whose layout is given the frame scale when it computes the target
    // width.
    if (s.fontBox != FontBoxNone)
        frameScale = 1.5;
    // A text of fields is fitted page by page, once it is expanded.
    ThrowIfFailed(FitText());
}

HRESULT WatermarkComposer::FitText()
{
    // MeasureLine multiplies by fitScale, so it has to be 1 while the unscaled width is taken. A
    // target of 600 against a measured 400 gives 1.5; a width of 0 leaves 1.
    fitScale = 1.0;
    if (parameters.settings.fitPercent <= 0)
        return S_OK;
    double target = 0;
    HRESULT hr = WatermarkLayout(&parameters, frameScale, TextMeasurement{}).GetFitWidth(&target);
    if (FAILED(hr))
        return hr;
    TextMeasurement m;
    hr = MeasureWatermarkText(&m);
    if (FAILED(hr))
        return hr;
    // The width is the shaped advances at the em size, so it grows in
    // proportion with the em size drawn.
    if (m.fullWidth > 0 && std::isfinite(target / m.fullWidth))
        fitScale = target / m.fullWidth;
    // Measured at the em size asked for; what is drawn is measured anew.
    measured = false;
    return S_OK;
}

WatermarkComposer::~WatermarkComposer() = default;

// Switches the composer to the text of one page. The coverage subset from the constructor supplies
// the face, so the new text is added like it rather than with a font of its own. Without per-page
// fields there is nothing to do.
HRESULT WatermarkComposer::SetPageFields(const PageFieldValues& page)
{
    if (!parameters.perPageFields)
        return S_OK;
    return ComBoundary([&]() -> HRESULT {
        const std::u16string text = ExpandFields(parameters.settings.text.View(), parameters.fieldValues, page);
        // The same text keeps its shaping, its fit and its dictionary part name.
        if (pageText.Get() && pageText.View() == text)
            return S_OK;
        // Forgotten first: if adding the text fails below, the next call with the same text tries
        // again.
        pageText.Reset();
        lines.clear();
        measured = false;
        const Bstr coverage(kWatermarkTextKey);
        const std::vector<std::u16string> split = SplitLines(text);
        if (split.empty()) {
            if (text.empty())
                return kNotFound;
            HRESULT hr = fontService->AddTextLike(textKey, Bstr(std::u16string_view(text)), coverage);
            if (FAILED(hr))
                return hr;
        } else {
            std::vector<Line> made;
            for (std::size_t i = 0; i < split.size(); ++i) {
                Line line;
                if (!split[i].empty()) {
                    line.text = Bstr(std::u16string_view(split[i]));
                    line.key = Bstr(std::u16string_view(u"WATERMARK_PAGE_LINE_" + Utf8ToUtf16(std::to_string(i))));
                    HRESULT hr = fontService->AddTextLike(line.key, line.text, coverage);
                    if (FAILED(hr))
                        return hr;
                }
                made.push_back(std::move(line));
            }
            if (std::none_of(made.begin(), made.end(), [](const Line& l) { return l.key.Get(); }))
                return kNotFound;
            lines = std::move(made);
        }
        pageText = Bstr(std::u16string_view(text));
        HRESULT fitted = FitText();
        if (FAILED(fitted))
            return fitted;
        // Another text is another dictionary part; a text met before finds
        // its part in the registry by key.
        dictionaryWriter.partName = MakePartName(baseName);
        return S_OK;
    });
}

// Density mode computes a grey; any other mode copies the configured colour as it stands. The same
// value goes into the glyphs, the frame and the settings key, so these agree.
HRESULT WatermarkComposer::GetFillColor(BSTR* color)
{
    if (!color)
        return E_POINTER;
    *color = nullptr;
    const WatermarkSettings& s = parameters.settings;
    if (s.enabled != 1)
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    if (s.colorMode == ColorModeDensity)
        return MakeDensityColor(s.densityPercent, color);
    return s.fontColor.CopyTo(color);
}

// Writes the settings that shape the drawing into one text. Pages whose keys match share a
// dictionary part, so a new setting that changes the drawing must be added here too, or pages
// would get each other's watermark.
HRESULT WatermarkComposer::MakeSettingsKey(BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return ComBoundary([&]() -> HRESULT {
        Bstr fill;
        HRESULT hr = GetFillColor(fill.Put());
        if (FAILED(hr))
            return hr;
        const WatermarkSettings& s = parameters.settings;
        const PaperSize& p = parameters.paper;
        // The orientation decides which margin is written first; the other follows in the geometry
        // part, so both are in the key.
        const bool portrait = parameters.orientation == PaperOrientationPortrait;
        HeapString text;
        text.AssignFormat(u"%d_%ws_%d_%d_%d_%d_%d_%d_%ws_%d_%d_%d_%d_%d_%d_%d", s.enabled, Text(DrawnText()),
                          s.fontSizePoint, s.densityPercent, s.positionX, s.positionY, s.transparentPercent, s.angle,
                          Text(fill), s.fontBox, s.repeat, s.fontStyle, p.widthDot, p.heightDot,
                          portrait ? p.marginDotX : p.marginDotY, parameters.orientation);
        // The placement also depends on the printable area, the other
        // margin and the resolution: pages that differ only there must not
        // share one dictionary part.
        HeapString geometry;
        geometry.AssignFormat(u"_%d_%d_%d_%d", p.printableWidthDot, p.printableHeightDot,
                              portrait ? p.marginDotY : p.marginDotX, parameters.ResolutionIndex());
        text.Append(geometry.Data());
        // The suffixes from here on are optional, and each begins with its own tag, so that a
        // number in one is not taken for part of another.
        if (s.anchor != AnchorNone) {
            HeapString anchor;
            anchor.AssignFormat(u"_anchor_%d_%d", s.anchor, s.anchorMargin);
            text.Append(anchor.Data());
        }
        // The dictionary names its font part: a per-page text is drawn from
        // the job's coverage subset, not from a subset of its own.
        if (parameters.perPageFields) {
            text.Append(u"_fields_");
            text.Append(Text(fontUri));
        }
        if (s.fitPercent > 0) {
            HeapString fit;
            fit.AssignFormat(u"_fit_%d", s.fitPercent);
            text.Append(fit.Data());
        }
        // A page laid out on a size of its own is drawn on that size.
        const PageBox box = PageBoxOf(parameters);
        if (box.fromPage) {
            Bstr width, height;
            FormatNumber(box.width, width.Put());
            FormatNumber(box.height, height.Put());
            HeapString page;
            page.AssignFormat(u"_page_%ws_%ws", Text(width), Text(height));
            text.Append(page.Data());
        }
        Bstr key(text.Data());
        if (!key.Get())
            return E_OUTOFMEMORY;
        *out = key.Detach();
        return S_OK;
    });
}

HRESULT WatermarkComposer::MeasureWatermarkText(TextMeasurement* m)
{
    if (!m)
        return E_POINTER;
    // A per-page text is measured once per text, not once per use.
    if (parameters.perPageFields && measured) {
        *m = measurement;
        return S_OK;
    }
    HRESULT hr = MeasureText(m);
    // Only a successful result is kept. SetPageFields and FitText reset measured when the text or
    // the scale changes.
    if (SUCCEEDED(hr) && parameters.perPageFields) {
        measurement = *m;
        measured = true;
    }
    return hr;
}

// Measures the whole text as one block: the widest line, the line height times the number of
// lines, and an ascent reaching down to the last baseline. Three lines of height 20 and ascent 16
// give a height of 60, a descent of 4 and an ascent of 56.
HRESULT WatermarkComposer::MeasureText(TextMeasurement* m)
{
    if (lines.empty())
        return MeasureLine(textKey, m);
    TextMeasurement block;
    double lineHeight = 0, descent = 0;
    for (const Line& line : lines) {
        if (!line.key.Get())
            continue;
        TextMeasurement one;
        HRESULT hr = MeasureLine(line.key, &one);
        if (FAILED(hr))
            return hr;
        if (lineHeight == 0) {
            lineHeight = one.fullHeight;
            descent = one.fullHeight - one.ascentHeight;
            block.pointSize = one.pointSize;
        }
        block.fullWidth = std::max(block.fullWidth, one.fullWidth);
    }
    // lines.size() counts the empty lines too, which were skipped above but still take up height.
    // Overhangs are not set on the block; BuildGlyphsElement adds them line by line.
    block.fullHeight = lineHeight * static_cast<double>(lines.size());
    block.ascentHeight = block.fullHeight - descent;
    *m = block;
    return S_OK;
}

HRESULT WatermarkComposer::MeasureLine(const Bstr& key, TextMeasurement* m)
{
    double extent[2] = {0, 0};
    double overhang[2] = {0, 0};
    // Two calls with different flags are needed: with 1 the extent gives the full width and
    // height, with 0 its height is the ascent and the overhangs are taken. The first results are
    // copied out before the arrays are reused.
    HRESULT hr = fontService->MeasureText(key, 1, extent, overhang);
    if (FAILED(hr))
        return hr;
    TextMeasurement result;
    result.fullWidth = extent[0];
    result.fullHeight = extent[1];
    hr = fontService->MeasureText(key, 0, extent, overhang);
    if (FAILED(hr))
        return hr;
    result.ascentHeight = extent[1];
    result.overhangX = overhang[0];
    result.overhangY = overhang[1];
    hr = fontService->GetFontSize(key, &result.pointSize);
    if (FAILED(hr))
        return hr;
    // The font service measures at the size asked for, so the fit is applied here, to every length
    // alike. The point size is rounded and kept at 1 or more: 40 scaled by 1.26 is 50.4, stored as
    // 50.
    if (fitScale != 1.0) {
        result.fullWidth *= fitScale;
        result.fullHeight *= fitScale;
        result.ascentHeight *= fitScale;
        result.overhangX *= fitScale;
        result.overhangY *= fitScale;
        // The size drawn, for what follows it (the frame's stroke).
        result.pointSize = static_cast<int>(std::clamp(std::round(result.pointSize * fitScale), 1.0, 1e9));
    }
    *m = result;
    return S_OK;
}

HRESULT WatermarkComposer::MakeLayout(WatermarkLayout* layout)
{
    if (!layout)
        return E_POINTER;
    TextMeasurement m;
    HRESULT hr = MeasureWatermarkText(&m);
    if (FAILED(hr))
        return hr;
    *layout = WatermarkLayout(&parameters, frameScale, m);
    return S_OK;
}

HRESULT WatermarkComposer::MeetsPage(bool* meets)
{
    if (!meets)
        return E_POINTER;
    *meets = false;
    return ComBoundary([&]() -> HRESULT {
        // Spares measuring the text where its size does not decide the answer, as for a repeated,
        // anchored or page-centred watermark. Other positions need the real size.
        const WatermarkLayout bare(&parameters, frameScale, TextMeasurement{});
        // An anchored box lies inside the printable area.
        if (parameters.settings.repeat || parameters.settings.anchor != AnchorNone || bare.CentreOnPage())
            return bare.MeetsPage(meets);
        WatermarkLayout layout;
        HRESULT hr = MakeLayout(&layout);
        if (FAILED(hr))
            return hr;
        return layout.MeetsPage(meets);
    });
}

// Writes one Glyphs element per line that has text, one after another with no parent; the visual's
// canvas later encloses them.
HRESULT WatermarkComposer::BuildGlyphsElement(BSTR* markup)
{
    if (!markup)
        return E_POINTER;
    *markup = nullptr;
    return ComBoundary([&]() -> HRESULT {
        WatermarkLayout layout;
        HRESULT hr = MakeLayout(&layout);
        if (FAILED(hr))
            return hr;
        const PointD origin = layout.GetGlyphOrigin();
        if (lines.empty()) {
            Bstr one;
            hr = LineGlyphs(textKey, DrawnText(), origin, one);
            if (SUCCEEDED(hr))
                *markup = one.Detach();
            return hr;
        }
        // The block's origin is the last line's baseline at its left edge;
        // each line is centred on the widest and one line height above the
        // next.
        const TextMeasurement& block = layout.Text();
        const double lineHeight = block.fullHeight / static_cast<double>(lines.size());
        std::u16string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].key.Get())
                continue;
            TextMeasurement one;
            hr = MeasureLine(lines[i].key, &one);
            if (FAILED(hr))
                return hr;
            // With three lines of height 20, the lines sit 40, 20 and 0 above the block's
            // baseline.
            const double above = static_cast<double>(lines.size() - 1 - i) * lineHeight;
            const PointD at{origin.x + (block.fullWidth - one.fullWidth) / 2 + one.overhangX,
                            origin.y - above + one.overhangY};
            Bstr glyphs;
            hr = LineGlyphs(lines[i].key, lines[i].text, at, glyphs);
            if (FAILED(hr))
                return hr;
            text.append(glyphs.View());
        }
        Bstr all{std::u16string_view(text)};
        if (!all.Get())
            return E_OUTOFMEMORY;
        *markup = all.Detach();
        return S_OK;
    });
}

// Fills a GlyphsElement for one line and writes its markup. key selects the shaped glyphs in the
// font service and lineText the characters, so both must belong to the same line. fontUri has to
// be set already, which PrepareResources does.
HRESULT WatermarkComposer::LineGlyphs(const Bstr& key, const Bstr& lineText, PointD origin, Bstr& out)
{
    const WatermarkSettings& s = parameters.settings;
    auto glyphs = std::make_unique<GlyphsElement>();
    glyphs->fontUri = fontUri;
    glyphs->unicodeString = lineText;
    glyphs->fontSizePoint = s.fontSizePoint;
    if (fitScale != 1.0) {
        // The em size the text was measured at, scaled.
        int em = 0;
        // EmSize rounds to a whole number, so the scale is applied to that number and not to the
        // point size: 36 points give 48, and a scale of 1.5 draws at 72.
        HRESULT hr = GlyphsElement::EmSize(s.fontSizePoint, &em);
        if (FAILED(hr))
            return hr;
        glyphs->fittedEmSize = em * fitScale;
    }

    Bstr fill;
    HRESULT hr = GetFillColor(fill.Put());
    if (FAILED(hr))
        return hr;
    glyphs->SetFill(Text(fill));

    // The position is carried by the transform alone; originX and originY stay at 0.
    hr = glyphs->transform.Translate(origin.x, origin.y);
    if (FAILED(hr))
        return hr;

    MallocBlock<USHORT> indices;
    UINT glyphCount = 0;
    hr = CopyFontBlock(*fontService, &FontService::GetGlyphIndices, key, indices, glyphCount);
    if (FAILED(hr))
        return hr;
    MallocBlock<ClusterRecord> clusters;
    UINT clusterCount = 0;
    hr = CopyFontBlock(*fontService, &FontService::GetClusterMap, key, clusters, clusterCount);
    if (FAILED(hr))
        return hr;
    hr = glyphs->SetIndices(indices.get(), glyphCount, clusters.get(), clusterCount);
    if (FAILED(hr))
        return hr;

    int simulated = 0;
    hr = fontService->IsStyleSimulated(key, &simulated);
    if (FAILED(hr))
        return hr;
    // Asked for only when the font service had to imitate the style; a face that really has it
    // would otherwise be thickened or slanted twice.
    if (simulated) {
        switch (s.fontStyle) {
        case WatermarkStyleItalic:
            glyphs->styleSimulation = StyleSimulationItalic;
            break;
        case WatermarkStyleBold:
            glyphs->styleSimulation = StyleSimulationBold;
            break;
        case WatermarkStyleBoldItalic:
            glyphs->styleSimulation = StyleSimulationBoldItalic;
            break;
        default:
            glyphs->styleSimulation = StyleSimulationNone;
            break;
        }
    }
    return glyphs->ToMarkup(out.Put());
}

HRESULT WatermarkComposer::MakePageMarkup(BSTR* markup)
{
    if (!markup)
        return E_POINTER;
    *markup = nullptr;
    // The page element needs only the page size; the text is not measured.
    const WatermarkLayout layout(&parameters, frameScale, TextMeasurement{});
    // Needs the dictionaryUri that PrepareResources looks up; without it the Source would be just
    // a slash.
    return MakePageElementMarkup(layout, dictionaryUri, markup);
}

HRESULT WatermarkComposer::MakeDictionaryMarkup(BSTR* markup)
{
    if (!markup)
        return E_POINTER;
    *markup = nullptr;
    return ComBoundary([&]() -> HRESULT {
        double width = 0, height = 0;
        HRESULT hr = WatermarkLayout(&parameters, frameScale, TextMeasurement{}).GetPageSize(&width, &height);
        if (FAILED(hr))
            return hr;
        WatermarkLayout layout;
        hr = MakeLayout(&layout);
        if (FAILED(hr))
            return hr;
        Bstr glyphs;
        hr = BuildGlyphsElement(glyphs.Put());
        if (FAILED(hr))
            return hr;
        Bstr fill;
        hr = GetFillColor(fill.Put());
        if (FAILED(hr))
            return hr;
        // The :: is required: this method's own name hides the free functions of the same name.
        return ::MakeDictionaryMarkup(layout, glyphs, fill, dialect, markup);
    });
}

// A per-page text's markup is used as the templates write it: a parse and
// serialisation per page would cost more than the rest of its composition.
HRESULT WatermarkComposer::BuildPageElement()
{
    Bstr markup;
    HRESULT hr = MakePageMarkup(markup.Put());
    if (FAILED(hr))
        return hr;
    return parameters.perPageFields ? KeepMarkup(markup) : LoadElement(markup);
}

HRESULT WatermarkComposer::BuildDictionaryElement()
{
    Bstr markup;
    HRESULT hr = MakeDictionaryMarkup(markup.Put());
    if (FAILED(hr))
        return hr;
    return parameters.perPageFields ? KeepMarkup(markup) : LoadElement(markup);
}

// Registers the font part, then the dictionary part, for one page. The order matters: the
// dictionary's markup and, for per-page text, its key contain fontUri, which is known only after
// the font is registered. A page's SetPageFields must come before this, since the text is part of
// the key.
HRESULT WatermarkComposer::PrepareResources(IXpsDocumentConsumer* consumer, IFixedPage* page,
                                            ResourceRegistry* registry)
{
    if (!consumer || !page || !registry)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        fontUri.Reset();
        const Bstr sharedKey(kWatermarkTextKey);
        EmbeddedFont* font = nullptr;
        HRESULT hr = fontService->GetEmbeddedFont(sharedKey, &font);
        if (FAILED(hr))
            return hr;
        if (!font)
            return E_FAIL;
        ResourcePartWriter* fontWriter = font;
        hr = registry->RegisterFontPart(consumer, page, fontWriter);
        if (FAILED(hr))
            return hr;
        Bstr fontKey;
        hr = fontWriter->GetKey(fontKey.Put());
        if (FAILED(hr))
            return hr;
        hr = registry->LookupPartName(fontKey, fontUri.Put());
        if (FAILED(hr))
            return hr;

        Bstr settingsKey;
        hr = MakeSettingsKey(settingsKey.Put());
        if (FAILED(hr))
            return hr;
        Bstr face;
        hr = font->GetFaceName(face.Put());
        if (FAILED(hr))
            return hr;
        HeapString keyText;
        // The settings key leaves out the typeface, so the face found and its style are added
        // here.
        keyText.AssignFormat(u"%ws_%ws_%d", Text(settingsKey), Text(face), static_cast<int>(font->style()));
        // A dictionary serves the pages of its own dialect only.
        if (dialect == MarkupDialect::OpenXps)
            keyText.Append(u"_oxps");
        if (keyText.Length() == 0)
            return E_INVALIDARG;
        dictionaryWriter.key = Bstr(keyText.Data());
        if (!dictionaryWriter.key.Get())
            return E_OUTOFMEMORY;

        // Cleared so that a failed registration does not leave the URI of the previous page.
        dictionaryUri.Reset();
        hr = registry->RegisterDictionaryPart(consumer, page, &dictionaryWriter);
        if (FAILED(hr))
            return hr;
        // The registry, not the writer, is asked for the name, since an equal key may already have
        // a part from an earlier page.
        return registry->LookupPartName(dictionaryWriter.key, dictionaryUri.Put());
    });
}

// ---- factory ----

HRESULT ReadWatermarkParameters(const int* resolutionIndex, IXMLDOMDocument2* ticket, WatermarkParameters* out)
{
    if (!ticket || !out)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // One view serves the three readers: none of them changes the DOM.
        TicketDocument view(ticket, u"PrintTicket");
        WatermarkSettings settings;
        PaperGeometry geometry;
        int orientation = PaperOrientationPortrait;
        HRESULT hr = ReadWatermarkSettings(view, &settings);
        if (SUCCEEDED(hr))
            hr = ReadPaperGeometry(view, &geometry);
        if (SUCCEEDED(hr))
            hr = ReadPaperOrientation(view, &orientation);
        if (FAILED(hr))
            return hr;

        WatermarkParameters parameters;
        parameters.settings = settings;
        parameters.paper = geometry.paper;
        parameters.outputPaper = geometry.outputPaper;
        parameters.usePaperSize = geometry.usePaperSize;
        parameters.paperSizeTwice = geometry.paperSizeTwice;
        parameters.orientation = orientation;
        // The address is stored, not the number, so the int must outlive the parameters and their
        // copies.
        parameters.resolution = resolutionIndex;
        *out = parameters;
        return S_OK;
    });
}

HRESULT CreateWatermarkComposer(const WatermarkParameters& parameters, WatermarkComposer** composer)
{
    if (!composer)
        return E_POINTER;
    *composer = nullptr;
    // Answered here, so a watermark that is off gives kNotFound and not the E_INVALIDARG that the
    // constructor would throw.
    if (parameters.settings.enabled != 1)
        return kNotFound;
    return ComBoundary([&]() -> HRESULT {
        Bstr name(u"Watermark");
        // nothrow covers only the allocation; an exception from the constructor frees the memory
        // and goes on to ComBoundary. The caller owns the composer and has to delete it.
        auto* made = new (std::nothrow) WatermarkComposer(name, parameters);
        if (!made)
            return E_OUTOFMEMORY;
        *composer = made;
        return S_OK;
    });
}

HRESULT CreateWatermarkComposer(const int* resolutionIndex, IXMLDOMDocument2* ticket, WatermarkComposer** composer)
{
    if (!composer)
        return E_POINTER;
    *composer = nullptr;
    if (!ticket)
        return E_POINTER;
    WatermarkParameters parameters;
    HRESULT hr = ReadWatermarkParameters(resolutionIndex, ticket, &parameters);
    if (FAILED(hr))
        return hr;
    return CreateWatermarkComposer(parameters, composer);
}

namespace {

// The names in the tuple are views into p, not copies, so it must be used while p exists.
auto PaperFields(const PaperSize& p) noexcept
{
    return std::make_tuple(p.sizeName.View(), p.ticketNameClass, p.deviceTicketName.View(), p.width, p.height,
                           p.widthDot, p.heightDot, p.printableWidthDot, p.printableHeightDot, p.marginDotX,
                           p.marginDotY, p.marginDotRight, p.marginDotBottom);
}

// Lists what SameComposition compares; a field added to the parameters takes part only once it is
// added here too. The resolution enters through ResolutionIndex(), not as the stored pointer.
auto CompositionFields(const WatermarkParameters& p) noexcept
{
    const WatermarkSettings& s = p.settings;
    return std::make_tuple(std::make_tuple(s.enabled, s.positionX, s.positionY, s.transparentPercent, s.angle,
                                           s.fontSizePoint, s.text.View(), s.fontName.View(), s.fontStyle, s.colorMode,
                                           s.fontColor.View(), s.densityPercent, s.fontBox, s.firstPageOnly, s.repeat,
                                           s.layer, s.anchor, s.anchorMargin, s.fields, s.fitPercent),
                           p.perPageFields, p.fieldValues.user, p.fieldValues.title, p.fieldValues.job,
                           p.fieldValues.date, p.fieldValues.time, PaperFields(p.paper), PaperFields(p.outputPaper),
                           p.usePaperSize, p.paperSizeTwice, p.orientation, p.ResolutionIndex(), p.pageWidth,
                           p.pageHeight);
}

} // namespace

bool SameComposition(const WatermarkParameters& a, const WatermarkParameters& b) noexcept
{
    return CompositionFields(a) == CompositionFields(b);
}

// ---- WatermarkParameterCache ----

HRESULT WatermarkParameterCache::Get(const int* resolutionIndex, IXMLDOMDocument2* ticket,
                                     WatermarkParameters* parameters)
{
    if (!ticket || !parameters)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // Two checks save a read: an unchanged document version and, failing that, an unchanged
        // text. A version of 0 never counts as a match. The resolution is matched by address, so
        // another pointer forces a new read even if the number is equal.
        const bool sameJob = valid_ && parameters_.resolution == resolutionIndex;
        const std::uint64_t version = DocumentVersion(ticket);
        if (sameJob && version != 0 && version == ticketVersion_) {
            *parameters = parameters_;
            return S_OK;
        }
        std::string text;
        HRESULT hr = SerializedTicket(ticket, &text);
        if (FAILED(hr))
            return hr;
        if (sameJob && ticketText_ == text) {
            // The content is the same under a new version; noting it lets the next call skip the
            // serialisation.
            ticketVersion_ = DocumentVersion(ticket);
            *parameters = parameters_;
            return S_OK;
        }
        // Invalid during the read, so if it fails the next call reads again instead of returning
        // old parameters.
        valid_ = false;
        ++reads_;
        WatermarkParameters read;
        hr = ReadWatermarkParameters(resolutionIndex, ticket, &read);
        if (FAILED(hr))
            return hr;
        parameters_ = read;
        ticketText_ = std::move(text);
        // After the read, which may have declared namespaces in the ticket.
        ticketVersion_ = DocumentVersion(ticket);
        valid_ = true;
        *parameters = read;
        return S_OK;
    });
}

// valid_ alone forces the next Get to read; clearing the text also drops the copy of the ticket.
// parameters_ and reads_ are left as they are.
void WatermarkParameterCache::Clear() noexcept
{
    valid_ = false;
    ticketVersion_ = 0;
    ticketText_.clear();
}
