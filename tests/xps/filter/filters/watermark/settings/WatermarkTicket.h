// Page tickets for the watermark tests, written the way the device's default
// ticket (data/device-default-ticket.xml.in) writes its keywords: options,
// sub-features beside the option, scored properties holding values or
// parameter references resolved by ParameterInit elements.
#pragma once

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/BuildSettings.h"

#include <map>
#include <set>
#include <string>
#include <utility>

namespace wmtest {

// Takes a long long so that tests can write values that do not fit an int, such as 4294967296 +
// 16.
inline std::string IntProperty(const std::string& name, long long value)
{
    return "<psf:ScoredProperty name=\"qxdm:" + name + "\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(value) + "</psf:Value></psf:ScoredProperty>";
}

// The value goes into the XML as it is, without escaping, so it must already be valid element
// text.
inline std::string TextProperty(const std::string& name, const std::string& value)
{
    return "<psf:ScoredProperty name=\"qxdm:" + name + "\"><psf:Value xsi:type=\"xsd:string\">" + value +
           "</psf:Value></psf:ScoredProperty>";
}

// A feature selecting option, with properties inside the option and
// sub-features beside it.
inline std::string Feature(const std::string& name, const std::string& option, const std::string& properties = "",
                           const std::string& subFeatures = "")
{
    return "<psf:Feature name=\"qxdm:" + name + "\"><psf:Option name=\"qxdm:" + option + "\">" + properties +
           "</psf:Option>" + subFeatures + "</psf:Feature>";
}

// The paper feature: eight sizes and the device ticket name (none when
// ticketName is empty); omit drops one size by suffix.
inline std::string PaperFeature(const std::string& feature, const std::string& option, const int sizes[8],
                                const std::string& ticketName = "psk:ISOA4", const std::string& omit = "")
{
    // The order must match that of the sizes argument, since the two arrays are paired by index. A
    // suffix is appended to the feature name, giving for example PageQXdmPaperSizeWidthDot.
    static const char* kSuffixes[8] = {
        "Width",      "Height",    "WidthDot", "HeightDot", "PrintableWidthDot", "PrintableHeightDot",
        "MarginDotX", "MarginDotY"};
    std::string properties;
    for (int i = 0; i < 8; ++i)
        if (omit != kSuffixes[i])
            properties += IntProperty(feature + kSuffixes[i], sizes[i]);
    // This property has a fixed name, unlike the sizes, which carry the feature's name as a
    // prefix.
    if (!ticketName.empty())
        properties += TextProperty("QXDevicePrintTicketName", ticketName);
    return Feature(feature, option, properties);
}

// In the order of kSuffixes. At 600 dpi, 210 by 297 mm comes to 4960 by 7015 whole dots; a margin
// of 100 on both sides leaves 4760 by 6815 printable.
inline constexpr int kA4[8] = {21000, 29700, 4960, 7015, 4760, 6815, 100, 100};

// A ticket as plain data: a test changes members and then calls Xml, which does not alter the
// record. Left as it is, it describes a watermark that reads with S_OK, so a test needs to state
// only what differs.
struct WatermarkTicket {
    std::string watermark = "ON";
    std::string firstPageOnly = "OFF";
    std::string repeat = "OFF";
    // Whole sub-feature texts; empty leaves the sub-feature out.
    std::string colour = Feature("PageQXdmWatermarkTextFontColor", "Gray");
    // This is what decides the shade by default, because the Gray colour above carries no channel
    // properties.
    std::string density = Feature("PageQXdmWatermarkTextFontDensity", "Light",
                                  IntProperty("PageQXdmWatermarkTextFontDensityPercent", 30));
    std::string transparent = "ON";
    std::string fontBox = "OFF";
    // Written even when fontBox is OFF, so a test can check that the reader then ignores it.
    std::string boxType = "Circle";
    std::string style = "Regular";
    // Optional sub-features; empty leaves them out, as a ticket that
    // predates them does.
    std::string layer;
    std::string anchor; // with anchorMargin as its option's property, when set
    std::string anchorMargin;
    std::string fields;
    // ON without fitPercent is a case of its own, in which the option is written without the
    // property.
    std::string fit; // with fitPercent as its option's property, when set
    std::string fitPercent;
    // ParameterInit values of the Ref features (text or integer).
    std::map<std::string, std::string> parameters = {
        {"PageQXdmWatermarkPositionX", "0"},
        {"PageQXdmWatermarkPositionY", "0"},
        {"PageQXdmWatermarkAngle", "45"},
        {"PageQXdmWatermarkText", "DRAFT"},
        {"PageQXdmWatermarkTextFontSizePoint", "48"},
        {"PageQXdmWatermarkTransparentPercent", "50"},
        {"PageQXdmWatermarkTextFontNameText", "DejaVu Sans"},
    };
    // Features left out of the ticket, by name.
    std::set<std::string> omit;
    // Both paper features hold complete XML with the same A4 sizes; replacing one lets the two
    // differ.
    std::string paper = PaperFeature("PageQXdmPaperSize", "A4", kA4);
    std::string outputPaper = PaperFeature("PageQXdmOutputPaperSize", "UsePaperSize", kA4);
    std::string orientation = "Portrait";
    std::string resolution = "600dpi";

    // Builds the document in one pass: the root with its namespaces, job and paper features, the
    // watermark with its sub-features, then the features that refer to parameters and the
    // parameters' values.
    std::string Xml() const
    {
        std::string x = "<psf:PrintTicket "
                        "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
                        "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:qxdm=\"" +
                        Utf16ToUtf8(XPSWM_DEVMODE_NS) + "\" xmlns:qx=\"" + Utf16ToUtf8(XPSWM_VANTAGE_NS) +
                        "\" version=\"1\">";
        // Appends at root level unless the test has listed the name in omit.
        auto add = [&](const std::string& name, const std::string& text) {
            if (!omit.count(name))
                x += text;
        };
        add("JobQXdmPrintQualityResolutionForFilter", Feature("JobQXdmPrintQualityResolutionForFilter", resolution));
        add("PageQXdmPaperSize", paper);
        add("PageQXdmOutputPaperSize", outputPaper);
        add("PageQXdmPaperOrientation", Feature("PageQXdmPaperOrientation", orientation));

        std::string subs;
        // Collects the sub-features separately, because they must end up inside the watermark
        // feature and not beside it.
        auto sub = [&](const std::string& name, const std::string& text) {
            if (!omit.count(name))
                subs += text;
        };
        sub("PageQXdmWatermarkFirstPageOnly", Feature("PageQXdmWatermarkFirstPageOnly", firstPageOnly));
        sub("PageQXdmWatermarkRepeat", Feature("PageQXdmWatermarkRepeat", repeat));
        // These two do not look at omit; a test removes them by making the string empty.
        subs += colour + density;
        sub("PageQXdmWatermarkTransparent", Feature("PageQXdmWatermarkTransparent", transparent));
        // The type is nested one level deeper, as a sub-feature of the box, so omitting the box
        // removes both.
        sub("PageQXdmWatermarkTextFontBox",
            Feature("PageQXdmWatermarkTextFontBox", fontBox, "", Feature("PageQXdmWatermarkTextFontBoxType", boxType)));
        sub("PageQXdmWatermarkTextFontStyle", Feature("PageQXdmWatermarkTextFontStyle", style));
        if (!layer.empty())
            subs += Feature("PageQXdmWatermarkLayer", layer);
        if (!fields.empty())
            subs += Feature("PageQXdmWatermarkFields", fields);
        // A margin that is set must start with a number, since std::stoll throws otherwise. A
        // margin without an anchor is not written.
        if (!anchor.empty())
            subs +=
                Feature("PageQXdmWatermarkAnchor", anchor,
                        anchorMargin.empty() ? std::string()
                                             : IntProperty("PageQXdmWatermarkAnchorMargin", std::stoll(anchorMargin)));
        if (!fit.empty())
            subs += Feature("PageQXdmWatermarkFit", fit,
                            fitPercent.empty() ? std::string()
                                               : IntProperty("PageQXdmWatermarkFitPercent", std::stoll(fitPercent)));
        // Omitting the watermark drops the collected sub-features with it, while the parameter
        // features below are still written.
        if (!omit.count("PageQXdmWatermark"))
            x += "<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:" + watermark + "\"/>" + subs +
                 "</psf:Feature>";

        for (const auto& [name, value] : parameters) {
            const bool isText = name == "PageQXdmWatermarkText" || name == "PageQXdmWatermarkTextFontNameText";
            // The font name is the one parameter whose name differs from its feature's. Its
            // property takes the parameter's name, PageQXdmWatermarkTextFontNameText, while a
            // parameter such as PageQXdmWatermarkAngle sits in a feature of the same name under
            // the property "Ref".
            const std::string feature =
                name == "PageQXdmWatermarkTextFontNameText" ? "PageQXdmWatermarkTextFontName" : name;
            const std::string property = feature == name ? "Ref" : name;
            // The check uses the feature's name, so omit needs PageQXdmWatermarkTextFontName to
            // drop the font.
            add(feature, "<psf:Feature name=\"qxdm:" + feature + "\"><psf:Option><psf:ScoredProperty name=\"qxdm:" +
                             property + "\"><psf:ParameterRef name=\"qxdm:" + name +
                             "\"/></psf:ScoredProperty></psf:Option></psf:Feature>");
            // Written even if the feature was omitted, which leaves a value that nothing refers
            // to.
            x += "<psf:ParameterInit name=\"qxdm:" + name +
                 "\"><psf:Value xsi:type=\"xsd:" + (isText ? "string" : "integer") + "\">" + value +
                 "</psf:Value></psf:ParameterInit>";
        }
        return x + "</psf:PrintTicket>";
    }
};

// The ticket as a DOM, as the page handler holds the effective page ticket.
inline ComPtr<IXMLDOMDocument2> LoadTicket(const std::string& xml)
{
    // COM must be initialised on the calling thread. An empty pointer stands for failure, so
    // callers test it before using the DOM.
    ComPtr<IXMLDOMDocument2> dom;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid())))
        return {};
    VARIANT_BOOL ok = VARIANT_FALSE;
    const Bstr text = Bstr::FromUtf8(xml);
    // loadXML returns S_FALSE for malformed XML, which FAILED does not catch, so the flag has to
    // be checked as well.
    if (FAILED(dom->loadXML(text, &ok)) || ok != VARIANT_TRUE)
        return {};
    return dom;
}

} // namespace wmtest
