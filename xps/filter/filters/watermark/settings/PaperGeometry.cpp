/*
 * Reads paper sizes, device ticket names, orientation and filter resolution from a print ticket.
 * ReadGeometry reads the paper and the output paper, then replaces the output paper by the paper
 * when its option refers back to it. The two single options share ReadListedOption, which turns a
 * name into its position in a list. Results go straight into the caller's record, and ComBoundary
 * encloses the reading because building strings can throw.
 */
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr const char16_t* kTicketName = u"QXDevicePrintTicketName";

// The eight size properties of a paper feature, in reading order, as
// suffixes of the feature name.
constexpr const char16_t* kSizeSuffixes[8] = {
    u"Width",      u"Height",    u"WidthDot", u"HeightDot", u"PrintableWidthDot", u"PrintableHeightDot",
    u"MarginDotX", u"MarginDotY"};

// The order must match kSizeSuffixes, since ReadSizes uses one index for both.
int* SizeField(PaperSize& p, int i)
{
    int* fields[8] = {
        &p.width,      &p.height,    &p.widthDot, &p.heightDot, &p.printableWidthDot, &p.printableHeightDot,
        &p.marginDotX, &p.marginDotY};
    return fields[i];
}

HRESULT ReadSizes(TicketDocument& ticket, const char16_t* feature, PaperSize& paper)
{
    HRESULT hr = S_OK;
    for (int i = 0; i < 8; ++i) {
        // The property name is the feature name plus the suffix, for example
        // PageQXdmPaperSizeWidthDot.
        std::u16string name(feature);
        name += kSizeSuffixes[i];
        std::uint32_t raw = 0;
        hr = ticket.GetScoredPropertyInteger(feature, name.c_str(), &raw);
        if (FAILED(hr))
            return hr;
        *SizeField(paper, i) = static_cast<int>(raw);
    }
    // Wrapping arithmetic: the values come from the ticket unchecked.
    paper.marginDotRight =
        static_cast<int>(static_cast<std::uint32_t>(paper.widthDot) - static_cast<std::uint32_t>(paper.marginDotX) -
                         static_cast<std::uint32_t>(paper.printableWidthDot));
    // With the initial A4 values, 7015 - 100 - 6815 leaves 100 dots at the bottom.
    paper.marginDotBottom =
        static_cast<int>(static_cast<std::uint32_t>(paper.heightDot) - static_cast<std::uint32_t>(paper.marginDotY) -
                         static_cast<std::uint32_t>(paper.printableHeightDot));
    return hr;
}

// Class and stripped text of a ticket name value that is present and not
// empty.
HRESULT TakeTicketName(TicketDocument& ticket, Bstr& value, PaperSize& paper)
{
    PrefixClass cls = PrefixKeywords;
    // The class must be taken before StripPrefix, which removes the prefix it is derived from.
    HRESULT hr = ticket.ClassifyPrefix(value.Get(), &cls);
    if (FAILED(hr))
        return hr;
    BSTR text = value.Detach();
    hr = ticket.StripPrefix(&text);
    // Ownership returns to value before the result is tested, so the string is released on failure
    // too. The paper record changes only once both steps have succeeded.
    value.Attach(text);
    if (FAILED(hr))
        return hr;
    paper.ticketNameClass = static_cast<int>(cls);
    paper.deviceTicketName = std::move(value);
    return S_OK;
}

HRESULT ReadPaper(TicketDocument& ticket, PaperSize& paper)
{
    HRESULT hr = ReadSizes(ticket, u"PageQXdmPaperSize", paper);
    if (FAILED(hr))
        return hr;
    Bstr value;
    hr = ticket.GetScoredPropertyValue(u"PageQXdmPaperSize", kTicketName, value.Put());
    // An absent name is normal and becomes an empty string, as does one that TakeTicketName
    // rejects with E_INVALIDARG; ticketNameClass then keeps its value.
    if (hr == kNotFound) {
        paper.deviceTicketName = Bstr(u"");
    } else if (FAILED(hr)) {
        return hr;
    } else {
        hr = TakeTicketName(ticket, value, paper);
        if (hr == E_INVALIDARG)
            paper.deviceTicketName = Bstr(u"");
        else if (FAILED(hr))
            return hr;
    }
    return ticket.GetFeatureOption(u"PageQXdmPaperSize", paper.sizeName.Put());
}

HRESULT ReadOutputPaper(TicketDocument& ticket, PaperSize& paper)
{
    // The option is read first because ReadGeometry needs sizeName even when the properties after
    // it are missing.
    HRESULT hr = ticket.GetFeatureOption(u"PageQXdmOutputPaperSize", paper.sizeName.Put());
    if (FAILED(hr))
        return hr;
    Bstr value;
    hr = ticket.GetScoredPropertyValue(u"PageQXdmOutputPaperSize", kTicketName, value.Put());
    // An empty value is treated like an absent one and never reaches TakeTicketName, so here each
    // failure of that call is returned.
    if (SUCCEEDED(hr) && !value.Empty()) {
        hr = TakeTicketName(ticket, value, paper);
        if (FAILED(hr))
            return hr;
    } else if (SUCCEEDED(hr) || hr == kNotFound) {
        paper.deviceTicketName = Bstr(u"");
    } else {
        return hr;
    }
    return ReadSizes(ticket, u"PageQXdmOutputPaperSize", paper);
}

HRESULT ReadGeometry(TicketDocument& ticket, PaperGeometry* g)
{
    // Both papers are read before either result is tested, so a paper failure still leaves the
    // output fields filled; the paper's failure takes precedence.
    const HRESULT paperHr = ReadPaper(ticket, g->paper);
    const HRESULT outputHr = ReadOutputPaper(ticket, g->outputPaper);
    if (FAILED(paperHr))
        return paperHr;
    const std::u16string_view name = g->outputPaper.sizeName.View();
    if (name == u"UsePaperSize" || name == u"PaperSizeTwice") {
        // Must be computed before the assignment below: name is a view into outputPaper.sizeName,
        // which that assignment replaces.
        const bool twice = name == u"PaperSizeTwice";
        // The sizes are copied as they are, not doubled; only paperSizeTwice records the
        // difference.
        g->outputPaper = g->paper;
        g->usePaperSize = twice ? 0 : 1;
        g->paperSizeTwice = twice ? 1 : 0;
        // An output paper without its size properties gives kNotFound. That becomes S_OK for
        // "PaperSizeTwice", while "UsePaperSize" and other failures return outputHr.
        return twice && outputHr == kNotFound ? S_OK : outputHr;
    }
    g->usePaperSize = 0;
    g->paperSizeTwice = 0;
    return outputHr;
}

// Position of option in names, or -1.
template <std::size_t N>
int Lookup(const Bstr& option, const std::u16string_view (&names)[N])
{
    // The comparison is exact, including case.
    for (std::size_t i = 0; i < N; ++i)
        if (option.View() == names[i])
            return static_cast<int>(i);
    return -1;
}

HRESULT ReadListedOption(TicketDocument& ticket, const char16_t* feature, const std::u16string_view (&names)[2],
                         int* value)
{
    if (!value)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        Bstr option;
        HRESULT hr = ticket.GetFeatureOption(feature, option.Put());
        if (FAILED(hr))
            return hr;
        const int i = Lookup(option, names);
        // An option outside the list leaves the caller's value alone and still returns success, so
        // callers set their default beforehand.
        if (i >= 0)
            *value = i;
        return hr;
    });
}

} // namespace

HRESULT ReadPaperGeometry(TicketDocument& ticket, PaperGeometry* geometry)
{
    if (!geometry)
        return E_POINTER;
    return ComBoundary([&] { return ReadGeometry(ticket, geometry); });
}

HRESULT ReadPaperOrientation(TicketDocument& ticket, int* orientation)
{
    // The order defines the result and must follow PaperOrientation: Landscape 0, Portrait 1.
    static constexpr std::u16string_view kNames[2] = {u"Landscape", u"Portrait"};
    return ReadListedOption(ticket, u"PageQXdmPaperOrientation", kNames, orientation);
}

HRESULT ReadFilterResolution(TicketDocument& ticket, int* resolutionIndex)
{
    // The positions are also the indices of kResolutionDpi, so both lists must keep the same
    // order.
    static constexpr std::u16string_view kNames[2] = {u"600dpi", u"1200dpi"};
    return ReadListedOption(ticket, u"JobQXdmPrintQualityResolutionForFilter", kNames, resolutionIndex);
}
