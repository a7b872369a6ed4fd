/*
 * Produces print ticket XML as plain strings, in two ways. DefaultTicket fills the namespace
 * placeholders of a template file and can switch its watermark option on; MakeTicket concatenates
 * fragments from small helpers and lets Root wrap them. The fragments use namespace prefixes that
 * Root declares, so they have to end up inside it. Of the strings in the options, the watermark
 * text and font name are escaped and the others go in as given.
 */
#include "WatermarkTickets.h"

#include "platform/xml/XmlEscape.h"

#include "platform/com/Bstr.h"
#include "xps/filter/BuildSettings.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

std::string Devmode() { return Utf16ToUtf8(XPSWM_DEVMODE_NS); }
std::string Vantage() { return Utf16ToUtf8(XPSWM_VANTAGE_NS); }

// from must not be empty: an empty string is found at any position, so the loop would not end.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again: turning a into aa in "ba" gives "baa" and stops.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// inner lands beside the Option but still inside the Feature, which is how one feature is nested
// in another.
std::string Feature(const std::string& name, const std::string& option, const std::string& inner = "")
{
    return "<psf:Feature name=\"qxdm:" + name + "\"><psf:Option name=\"qxdm:" + option + "\"/>" + inner +
           "</psf:Feature>";
}

std::string IntegerProperty(const std::string& name, int value)
{
    return "<psf:ScoredProperty name=\"qxdm:" + name + "\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(value) + "</psf:Value></psf:ScoredProperty>";
}

// value is inserted as it stands, so free text has to be escaped by the caller.
std::string Parameter(const std::string& name, const std::string& type, const std::string& value)
{
    return "<psf:ParameterInit name=\"qxdm:" + name + "\"><psf:Value xsi:type=\"xsd:" + type + "\">" + value +
           "</psf:Value></psf:ParameterInit>";
}

// Returns two groups of siblings: the watermark feature with its nested features, then the
// ParameterInit elements, which go directly under the ticket's root.
std::string WatermarkFeature(const WatermarkOptions& w)
{
    std::string f = "<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:" + w.option + "\"/>";
    f += Feature("PageQXdmWatermarkFirstPageOnly", w.firstPageOnly ? "ON" : "OFF");
    f += Feature("PageQXdmWatermarkRepeat", w.repeat ? "ON" : "OFF");
    // red alone decides between custom colour and grey. With red 255 and the others unset the
    // colour is 255, 0, 0; a green or blue without red is ignored.
    if (w.red) {
        f += "<psf:Feature name=\"qxdm:PageQXdmWatermarkTextFontColor\"><psf:Option name=\"qxdm:Custom\">" +
             IntegerProperty("PageQXdmWatermarkTextFontColorRCustom", *w.red) +
             IntegerProperty("PageQXdmWatermarkTextFontColorGCustom", w.green.value_or(0)) +
             IntegerProperty("PageQXdmWatermarkTextFontColorBCustom", w.blue.value_or(0)) +
             "</psf:Option></psf:Feature>";
    } else {
        f += Feature("PageQXdmWatermarkTextFontColor", "Gray");
    }
    f += "<psf:Feature name=\"qxdm:PageQXdmWatermarkTextFontDensity\"><psf:Option name=\"qxdm:Custom\">" +
         IntegerProperty("PageQXdmWatermarkTextFontDensityPercentCustom", w.densityPercent) +
         "</psf:Option></psf:Feature>";
    f += Feature("PageQXdmWatermarkTransparent", w.transparentPercent > 0 ? "ON" : "OFF");
    // The type is named even with the box off: an empty box gives OFF with Circle, "Square" gives
    // ON with Square.
    f += Feature("PageQXdmWatermarkTextFontBox", w.box.empty() ? "OFF" : "ON",
                 Feature("PageQXdmWatermarkTextFontBoxType", w.box.empty() ? "Circle" : w.box));
    f += Feature("PageQXdmWatermarkTextFontStyle", w.fontStyle);
    if (!w.layer.empty())
        f += Feature("PageQXdmWatermarkLayer", w.layer);
    if (!w.fields.empty())
        f += Feature("PageQXdmWatermarkFields", w.fields);
    if (!w.anchor.empty())
        f += "<psf:Feature name=\"qxdm:PageQXdmWatermarkAnchor\"><psf:Option name=\"qxdm:" + w.anchor + "\">" +
             IntegerProperty("PageQXdmWatermarkAnchorMargin", w.anchorMargin) + "</psf:Option></psf:Feature>";
    if (w.fitPercent > 0)
        f += "<psf:Feature name=\"qxdm:PageQXdmWatermarkFit\"><psf:Option name=\"qxdm:ON\">" +
             IntegerProperty("PageQXdmWatermarkFitPercent", w.fitPercent) + "</psf:Option></psf:Feature>";
    f += "</psf:Feature>";
    f += Parameter("PageQXdmWatermarkPositionX", "integer", std::to_string(w.positionX));
    f += Parameter("PageQXdmWatermarkPositionY", "integer", std::to_string(w.positionY));
    f += Parameter("PageQXdmWatermarkAngle", "integer", std::to_string(w.angle));
    // An ampersand or a less-than sign in the text would otherwise break the ticket's XML.
    f += Parameter("PageQXdmWatermarkText", "string", XmlEscaped(w.text, XmlEscape::Text));
    f += Parameter("PageQXdmWatermarkTextFontSizePoint", "integer", std::to_string(w.sizePoint));
    f += Parameter("PageQXdmWatermarkTransparentPercent", "integer", std::to_string(w.transparentPercent));
    f += Parameter("PageQXdmWatermarkTextFontNameText", "string", XmlEscaped(w.fontName, XmlEscape::Text));
    return f;
}

std::string Root(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<psf:PrintTicket "
           "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:qxdm=\"" +
           Devmode() + "\" xmlns:qx=\"" + Vantage() + "\" version=\"1\">" + body + "</psf:PrintTicket>\n";
}

} // namespace

std::string DefaultTicket(bool watermarkOn)
{
    std::ifstream in(std::string(XPSWM_SOURCE_DIR) + "/data/device-default-ticket.xml.in", std::ios::binary);
    if (!in)
        throw std::runtime_error("the device's default ticket is missing");
    std::ostringstream s;
    s << in.rdbuf();
    std::string ticket = s.str();
    ReplaceAll(ticket, "@DEVMODE_NS@", Devmode());
    ReplaceAll(ticket, "@VANTAGE_NS@", Vantage());
    if (watermarkOn) {
        // The line break and four spaces must match the template exactly. The quote after the name
        // keeps longer names such as PageQXdmWatermarkRepeat from matching, and a template laid
        // out differently ends in the exception below instead of a ticket with the watermark still
        // off.
        const std::string off = "<psf:Feature name=\"qxdm:PageQXdmWatermark\">\n    <psf:Option name=\"qxdm:OFF\"/>";
        const std::size_t at = ticket.find(off);
        if (at == std::string::npos)
            throw std::runtime_error("the default ticket has no watermark option");
        ticket.replace(at, off.size(),
                       "<psf:Feature name=\"qxdm:PageQXdmWatermark\">\n    <psf:Option name=\"qxdm:ON\"/>");
    }
    return ticket;
}

std::string MakeTicket(const TicketOptions& o)
{
    std::string body;
    // Written out because Feature puts the qxdm prefix on its names, while this one needs psk.
    if (o.color)
        body += "<psf:Feature name=\"psk:PageOutputColor\"><psf:Option name=\"psk:Monochrome\"/></psf:Feature>";
    if (o.landscape)
        body += Feature("PageQXdmPaperOrientation", "Landscape");
    if (o.dpi1200)
        body += Feature("JobQXdmPrintQualityResolutionForFilter", "1200dpi");
    if (o.watermark)
        body += WatermarkFeature(*o.watermark);
    return Root(body);
}

} // namespace e2e
