// Ticket queries and the watermark and paper settings read from arbitrary
// tickets.
//
// Input: a ticket, optionally followed by a NUL byte and a keyword name
// that is asked for as a feature, a sub-feature and a scored property (so
// that names holding quotes, brackets or operators reach the XPath
// builders).
//
// Contract: TicketDocument construction either succeeds or throws
// CXDException; every query and reader returns an HRESULT (successes with
// their documented results); nothing crashes or trips a sanitizer.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const void* nul = std::memchr(data, 0, size);
    std::size_t ticketSize = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
    std::u16string name;
    if (nul)
        name =
            Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data) + ticketSize + 1, size - ticketSize - 1));
    // A zero-terminated name: stop at an embedded NUL of the UTF-16 text.
    name = name.substr(0, name.find(u'\0'));

    ComPtr<IXMLDOMDocument2> dom;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_DOMDocument60, dom.Put())));
    dom->put_preserveWhiteSpace(VARIANT_TRUE);
    auto stream = fuzz::StreamOver(data, ticketSize);
    Variant source(static_cast<IUnknown*>(stream.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (dom->load(source.Get(), &ok) != S_OK || ok != VARIANT_TRUE)
        return 0;
    try {
        TicketDocument ticket(dom.Get(), u"PrintTicket");
        WatermarkSettings settings;
        ReadWatermarkSettings(ticket, &settings);
        PaperGeometry geometry;
        ReadPaperGeometry(ticket, &geometry);
        int orientation = 0, resolution = 0;
        ReadPaperOrientation(ticket, &orientation);
        ReadFilterResolution(ticket, &resolution);
        if (!name.empty()) {
            Bstr option, sub, value;
            std::uint32_t number = 0;
            ticket.GetFeatureOption(name.c_str(), option.Put());
            ticket.GetSubFeatureOption(name.c_str(), name.c_str(), sub.Put());
            ticket.GetScoredPropertyValue(name.c_str(), name.c_str(), value.Put());
            ticket.GetScoredPropertyInteger(name.c_str(), name.c_str(), &number);
            PrefixClass prefixClass{};
            ticket.ClassifyPrefix(name.c_str(), &prefixClass);
            for (auto strip : {&TicketDocument::StripPrefix, &TicketDocument::StripDevmodePrefix}) {
                BSTR text = Bstr(name).Detach();
                (ticket.*strip)(&text);
                SysFreeString(text);
            }
        }
    } catch (const CXDException&) {
    }
    return 0;
}
