/*
 * Reads the watermark options of a ticket one keyword at a time into the caller's record and
 * checks the result before it is used. ReadWatermarkSettings is the entry: it runs ReadSettings
 * inside ComBoundary and turns a failure into an HRESULT and the keyword that stopped it. That
 * keyword travels beside the results, in the thread's Reading() slot, which has to be set before a
 * ticket call for the report to be right. Values go straight into the record, so the order of the
 * reads decides what a failed call leaves behind.
 */
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace {

constexpr const char16_t* kWatermark = u"PageQXdmWatermark";
constexpr const char16_t* kRef = u"Ref";
constexpr const char16_t* kColor = u"PageQXdmWatermarkTextFontColor";
constexpr const char16_t* kDensity = u"PageQXdmWatermarkTextFontDensity";
constexpr const char16_t* kFontBox = u"PageQXdmWatermarkTextFontBox";
constexpr const char16_t* kFontName = u"PageQXdmWatermarkTextFontName";

// The one failure that can mean "absent": ReadColor then turns to the density, ReadOptionalChoice
// takes its default and a missing anchor margin counts as 0. Other failures end the read.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The keyword being read, so that a failed read can say which one stopped it.
const char16_t*& Reading()
{
    // One slot per thread, so reads running at the same time do not overwrite each other's
    // keyword.
    thread_local const char16_t* keyword = nullptr;
    return keyword;
}

// The comparison is exact, case included: "on" is not "ON".
bool Is(const Bstr& option, std::u16string_view name) { return option.View() == name; }

// The 32 bits the ticket gives, read as a signed value.
HRESULT ReadInteger(TicketDocument& ticket, const char16_t* feature, const char16_t* property, int* value)
{
    // "Ref" is the same for many features, so the feature's name is the one that tells the reads
    // apart.
    Reading() = property == kRef ? feature : property;
    std::uint32_t raw = 0;
    HRESULT hr = ticket.GetScoredPropertyInteger(feature, property, &raw);
    // On failure the caller's value stays as it was. A raw 0xFFFFFFF6 becomes -10, which is how
    // negative positions and angles arrive.
    if (SUCCEEDED(hr))
        *value = static_cast<int>(raw);
    return hr;
}

// Writes the flag even when the read fails (0 then); an option other than "ON" also gives 0.
HRESULT ReadOnOff(TicketDocument& ticket, const char16_t* subFeature, int* flag)
{
    Reading() = subFeature;
    Bstr option;
    HRESULT hr = ticket.GetSubFeatureOption(kWatermark, subFeature, option.Put());
    *flag = SUCCEEDED(hr) && Is(option, u"ON") ? 1 : 0;
    return hr;
}

// Step 4: the colour properties, or the density when they are absent.
HRESULT ReadColor(TicketDocument& ticket, WatermarkSettings* s)
{
    Bstr option;
    Reading() = kColor;
    HRESULT hr = ticket.GetSubFeatureOption(kWatermark, kColor, option.Put());
    if (SUCCEEDED(hr)) {
        const bool custom = Is(option, u"Custom");
        // The option picks one set of three properties; custom and listed channels are never
        // mixed.
        const char16_t* names[3] = {
            custom ? u"PageQXdmWatermarkTextFontColorRCustom" : u"PageQXdmWatermarkTextFontColorR",
            custom ? u"PageQXdmWatermarkTextFontColorGCustom" : u"PageQXdmWatermarkTextFontColorG",
            custom ? u"PageQXdmWatermarkTextFontColorBCustom" : u"PageQXdmWatermarkTextFontColorB"};
        int rgb[3] = {0, 0, 0};
        for (int i = 0; i < 3 && SUCCEEDED(hr); ++i)
            hr = ReadInteger(ticket, kColor, names[i], &rgb[i]);
        if (SUCCEEDED(hr)) {
            // "%02X" of a value outside 0..255 would print more than two
            // digits, which is no colour the markup allows.
            for (int& c : rgb)
                c = std::clamp(c, 0, 255);
            // 255, 128, 0 gives "#FF8000"; each channel takes exactly two digits.
            HeapString text;
            text.AssignFormat(u"#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
            s->fontColor = Bstr(text.Data());
            s->colorMode = ColorModeFontColor;
            return hr;
        }
    }
    // Only failures get here. A missing channel property counts like a missing colour sub-feature,
    // so a colour given in part also falls back to the density.
    if (hr != kNotFound)
        return hr;

    Reading() = kDensity;
    hr = ticket.GetSubFeatureOption(kWatermark, kDensity, option.Put());
    if (FAILED(hr))
        return hr;
    const char16_t* property = Is(option, u"Custom") ? u"PageQXdmWatermarkTextFontDensityPercentCustom"
                                                     : u"PageQXdmWatermarkTextFontDensityPercent";
    int density = 0;
    hr = ReadInteger(ticket, kDensity, property, &density);
    if (FAILED(hr))
        return hr;
    // The colour string is left alone here; colorMode tells which of the two values counts.
    s->densityPercent = std::clamp(density, 0, 100);
    s->colorMode = ColorModeDensity;
    return hr;
}

// A sub-feature added after the first keywords: absent reads as options[0],
// so older tickets keep their behaviour.
HRESULT ReadOptionalChoice(TicketDocument& ticket, const char16_t* subFeature,
                           std::initializer_list<std::u16string_view> options, int* value)
{
    // The result is the option's place in the list, so a caller's list has to follow the order of
    // the enum it fills. An option that is not listed leaves *value untouched.
    Reading() = subFeature;
    Bstr option;
    HRESULT hr = ticket.GetSubFeatureOption(kWatermark, subFeature, option.Put());
    if (hr == kNotFound) {
        *value = 0;
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    int i = 0;
    for (std::u16string_view name : options) {
        if (Is(option, name)) {
            *value = i;
            return S_OK;
        }
        ++i;
    }
    return E_FAIL;
}

HRESULT ReadSettings(TicketDocument& ticket, WatermarkSettings* s)
{
    Bstr option;
    Reading() = kWatermark;
    HRESULT hr = ticket.GetFeatureOption(kWatermark, option.Put());
    // A failed read also switches the watermark off but passes its error on, while an option such
    // as "OFF" returns the success code.
    if (FAILED(hr) || !Is(option, u"ON")) {
        s->enabled = 0;
        return hr;
    }
    s->enabled = 1;

    // Each read runs only if the one before it succeeded, so hr and Reading() still belong to the
    // first failure when hr is tested below.
    hr = ReadInteger(ticket, u"PageQXdmWatermarkPositionX", kRef, &s->positionX);
    if (SUCCEEDED(hr))
        hr = ReadInteger(ticket, u"PageQXdmWatermarkPositionY", kRef, &s->positionY);
    if (SUCCEEDED(hr))
        hr = ReadInteger(ticket, u"PageQXdmWatermarkAngle", kRef, &s->angle);
    if (SUCCEEDED(hr)) {
        Reading() = u"PageQXdmWatermarkText";
        hr = ticket.GetScoredPropertyValue(u"PageQXdmWatermarkText", kRef, s->text.Put());
    }
    if (FAILED(hr))
        return hr;
    hr = ReadInteger(ticket, u"PageQXdmWatermarkTextFontSizePoint", kRef, &s->fontSizePoint);
    // Tested before the font size's own result: with an empty text and a missing size, the text is
    // the keyword reported.
    if (s->text.Empty()) {
        Reading() = u"PageQXdmWatermarkText";
        return kNotFound;
    }
    if (FAILED(hr))
        return hr;

    // Unlike the optional choices further down, these two switches must be present; a missing one
    // ends the read.
    hr = ReadOnOff(ticket, u"PageQXdmWatermarkFirstPageOnly", &s->firstPageOnly);
    if (FAILED(hr))
        return hr;
    hr = ReadOnOff(ticket, u"PageQXdmWatermarkRepeat", &s->repeat);
    if (FAILED(hr))
        return hr;

    hr = ReadColor(ticket, s);
    if (FAILED(hr))
        return hr;

    Reading() = u"PageQXdmWatermarkTransparent";
    hr = ticket.GetSubFeatureOption(kWatermark, u"PageQXdmWatermarkTransparent", option.Put());
    if (FAILED(hr))
        return hr;
    if (Is(option, u"ON")) {
        int percent = 0;
        hr = ReadInteger(ticket, u"PageQXdmWatermarkTransparentPercent", kRef, &percent);
        if (FAILED(hr))
            return hr;
        // An opacity outside 0..1 is not valid markup.
        s->transparentPercent = std::clamp(percent, 0, 100);
    } else {
        // Written explicitly, because the caller's record may hold a percentage from before.
        s->transparentPercent = 0;
    }

    Reading() = kFontBox;
    hr = ticket.GetSubFeatureOption(kWatermark, kFontBox, option.Put());
    if (FAILED(hr))
        return hr;
    if (!Is(option, u"ON")) {
        s->fontBox = FontBoxNone;
    } else {
        Reading() = u"PageQXdmWatermarkTextFontBoxType";
        // The type is nested under the font box feature, not directly under the watermark, and is
        // asked for only when the box is on.
        hr = ticket.GetSubFeatureOption(kFontBox, u"PageQXdmWatermarkTextFontBoxType", option.Put());
        if (FAILED(hr))
            return hr;
        if (Is(option, u"Circle"))
            s->fontBox = FontBoxCircle;
        else if (Is(option, u"Square"))
            s->fontBox = FontBoxSquare;
        else
            return E_FAIL;
    }

    Reading() = u"PageQXdmWatermarkTextFontStyle";
    hr = ticket.GetSubFeatureOption(kWatermark, u"PageQXdmWatermarkTextFontStyle", option.Put());
    if (FAILED(hr))
        return hr;
    // The index is the value stored, so the order must match WatermarkFontStyle: "Bold" gives 2.
    // An unknown name leaves fontStyle as the caller passed it, and the range check at the end
    // still applies to it.
    constexpr std::u16string_view kStyles[] = {u"Regular", u"Italic", u"Bold", u"BoldItalic"};
    for (int i = 0; i < 4; ++i)
        if (Is(option, kStyles[i]))
            s->fontStyle = i;

    Reading() = u"PageQXdmWatermarkTextFontNameText";
    hr = ticket.GetScoredPropertyValue(kFontName, u"PageQXdmWatermarkTextFontNameText", s->fontName.Put());
    if (FAILED(hr))
        return hr;

    hr = ReadOptionalChoice(ticket, u"PageQXdmWatermarkLayer", {u"Foreground", u"Background"}, &s->layer);
    if (FAILED(hr))
        return hr;
    // Listed in the order of WatermarkAnchor: "TopLeft" gives 1, "BottomRight" 9.
    hr = ReadOptionalChoice(ticket, u"PageQXdmWatermarkAnchor",
                            {u"None", u"TopLeft", u"Top", u"TopRight", u"Left", u"Centre", u"Right", u"BottomLeft",
                             u"Bottom", u"BottomRight"},
                            &s->anchor);
    if (FAILED(hr))
        return hr;
    // Cleared first, so an unanchored watermark carries no old margin and a missing margin
    // property leaves 0.
    s->anchorMargin = 0;
    if (s->anchor != AnchorNone) {
        hr = ReadInteger(ticket, u"PageQXdmWatermarkAnchor", u"PageQXdmWatermarkAnchorMargin", &s->anchorMargin);
        if (hr == kNotFound)
            hr = S_OK;
        if (FAILED(hr))
            return hr;
        // A metre is far past any paper; a negative margin would leave the area.
        s->anchorMargin = std::clamp(s->anchorMargin, 0, 100000);
    }
    hr = ReadOptionalChoice(ticket, u"PageQXdmWatermarkFields", {u"OFF", u"ON"}, &s->fields);
    if (FAILED(hr))
        return hr;
    int fit = 0;
    hr = ReadOptionalChoice(ticket, u"PageQXdmWatermarkFit", {u"OFF", u"ON"}, &fit);
    if (FAILED(hr))
        return hr;
    s->fitPercent = 0;
    if (fit) {
        // With the fit on, the percentage is required: here "not found" is a failure, unlike the
        // anchor's margin.
        hr = ReadInteger(ticket, u"PageQXdmWatermarkFit", u"PageQXdmWatermarkFitPercent", &s->fitPercent);
        if (FAILED(hr))
            return hr;
        // Nothing is drawn at no size, and past the whole line the text
        // leaves the page.
        s->fitPercent = std::clamp(s->fitPercent, 1, 100);
    }

    // The reads are over, so a failed check below must not be blamed on the last keyword read.
    Reading() = nullptr;

    if ((s->enabled != 0 && s->enabled != 1) || (s->colorMode != 0 && s->colorMode != 1) || s->fontStyle < 0 ||
        s->fontStyle > 3)
        return E_FAIL;
    // A size of 0 or less gives no valid FontRenderingEmSize.
    if (s->fontSizePoint <= 0) {
        // This holds for a fitted text too, although its size is not drawn from fontSizePoint.
        Reading() = u"PageQXdmWatermarkTextFontSizePoint";
        return E_FAIL;
    }
    return hr;
}

} // namespace

HRESULT ReadWatermarkSettings(TicketDocument& ticket, WatermarkSettings* settings, const char16_t** failedKeyword)
{
    if (failedKeyword)
        *failedKeyword = nullptr;
    if (!settings)
        return E_POINTER;
    // Drops what an earlier call on this thread left, so a failure before the first read names no
    // keyword.
    Reading() = nullptr;
    const HRESULT hr = ComBoundary([&] { return ReadSettings(ticket, settings); });
    if (FAILED(hr) && failedKeyword)
        *failedKeyword = Reading();
    return hr;
}
