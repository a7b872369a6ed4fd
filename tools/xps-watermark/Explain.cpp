/*
 * Runs a job through a pipeline filter that draws nothing and records, for each page, whether it
 * would get a watermark and why or why not. The filter notes watermark requests as the sequence,
 * documents and pages pass, and at each page reads the merged ticket with the same settings reader
 * that the diagnosis uses. When that reader fails, a second walk over the keywords finds a reason
 * to put into words. The verdicts gather in the caller's vector, one entry per document, and are
 * afterwards formatted as text with equal neighbouring pages joined.
 */
#include "tools/xps-watermark/Explain.h"

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "xps/filter/FilterBase.h"
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"
#include "xps/filter/filters/watermark/settings/WatermarkFields.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"
#include "xps/filter/ticket/TicketDocument.h"

namespace xpswm::cli {
namespace {

constexpr const char16_t* kWatermark = u"PageQXdmWatermark";
constexpr const char16_t* kColor = u"PageQXdmWatermarkTextFontColor";
constexpr const char16_t* kDensity = u"PageQXdmWatermarkTextFontDensity";
constexpr const char16_t* kFontBox = u"PageQXdmWatermarkTextFontBox";
constexpr const char16_t* kRef = u"Ref";
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// A keyword that is absent reads "is missing"; any other failure keeps its HRESULT name, since the
// keyword may be there with an unusable value.
std::string Missing(std::u16string_view keyword, HRESULT hr)
{
    return "keyword " + Utf16ToUtf8(keyword) +
           (hr == kNotFound ? " is missing" : " cannot be read (" + HresultName(hr) + ")");
}

// Why ReadWatermarkSettings found no watermark: its keywords asked in its
// order, the first that fails named.
std::string WhyNoSettings(TicketDocument& t, const WatermarkSettings& s, HRESULT failure, const char16_t* failed)
{
    // The order of the checks matters: the first failure becomes the whole answer, so a change in
    // the reader's order has to be followed here. The variables n and value are scratch,
    // overwritten by each query.
    HRESULT hr = S_OK;
    std::uint32_t n = 0;
    Bstr value;
    for (const char16_t* k : {u"PageQXdmWatermarkPositionX", u"PageQXdmWatermarkPositionY", u"PageQXdmWatermarkAngle"})
        if (FAILED(hr = t.GetScoredPropertyInteger(k, kRef, &n)))
            return Missing(k, hr);
    if (FAILED(hr = t.GetScoredPropertyValue(u"PageQXdmWatermarkText", kRef, value.Put())))
        return Missing(u"PageQXdmWatermarkText", hr);
    // An empty text can be read without error, so it needs a test of its own.
    if (value.Empty())
        return "the text (PageQXdmWatermarkText) is empty";
    if (FAILED(hr = t.GetScoredPropertyInteger(u"PageQXdmWatermarkTextFontSizePoint", kRef, &n)))
        return Missing(u"PageQXdmWatermarkTextFontSizePoint", hr);
    for (const char16_t* k : {u"PageQXdmWatermarkFirstPageOnly", u"PageQXdmWatermarkRepeat"})
        if (FAILED(hr = t.GetSubFeatureOption(kWatermark, k, value.Put())))
            return Missing(k, hr);

    // A complete colour, or else the density.
    bool colour = false;
    // A failure here is not reported at once, because a density can still take the colour's place.
    if (SUCCEEDED(t.GetSubFeatureOption(kWatermark, kColor, value.Put()))) {
        const bool custom = value.View() == u"Custom";
        colour = true;
        // A custom colour keeps its parts under other names: for R the property is
        // PageQXdmWatermarkTextFontColorR, or PageQXdmWatermarkTextFontColorRCustom when the
        // option is Custom. One part that fails makes the colour incomplete, and the remaining
        // parts are then not asked for.
        for (const char16_t* c : {u"R", u"G", u"B"}) {
            const std::u16string property = std::u16string(kColor) + c + (custom ? u"Custom" : u"");
            colour = colour && SUCCEEDED(t.GetScoredPropertyInteger(kColor, property.c_str(), &n));
        }
    }
    if (!colour) {
        if (FAILED(hr = t.GetSubFeatureOption(kWatermark, kDensity, value.Put())))
            return "neither a colour (" + Utf16ToUtf8(kColor) + " with its R, G and B) nor a density (" +
                   Utf16ToUtf8(kDensity) + ") is given";
        const std::u16string property =
            std::u16string(kDensity) + u"Percent" + (value.View() == u"Custom" ? u"Custom" : u"");
        if (FAILED(hr = t.GetScoredPropertyInteger(kDensity, property.c_str(), &n)))
            return Missing(property, hr);
    }

    if (FAILED(hr = t.GetSubFeatureOption(kWatermark, u"PageQXdmWatermarkTransparent", value.Put())))
        return Missing(u"PageQXdmWatermarkTransparent", hr);
    // The percentage is required only when transparency is ON; with any other option its absence
    // is no reason.
    if (value.View() == u"ON" &&
        FAILED(hr = t.GetScoredPropertyInteger(u"PageQXdmWatermarkTransparentPercent", kRef, &n)))
        return Missing(u"PageQXdmWatermarkTransparentPercent", hr);
    if (FAILED(hr = t.GetSubFeatureOption(kWatermark, kFontBox, value.Put())))
        return Missing(kFontBox, hr);
    if (value.View() == u"ON") {
        // The frame type is looked up beneath the font box feature, not beneath the watermark
        // itself, and matters only while the box is ON.
        if (FAILED(hr = t.GetSubFeatureOption(kFontBox, u"PageQXdmWatermarkTextFontBoxType", value.Put())))
            return Missing(u"PageQXdmWatermarkTextFontBoxType", hr);
        if (value.View() != u"Circle" && value.View() != u"Square")
            return "PageQXdmWatermarkTextFontBoxType is " + value.Utf8() + ", not Circle or Square";
    }
    if (FAILED(hr = t.GetSubFeatureOption(kWatermark, u"PageQXdmWatermarkTextFontStyle", value.Put())))
        return Missing(u"PageQXdmWatermarkTextFontStyle", hr);
    if (FAILED(hr = t.GetScoredPropertyValue(u"PageQXdmWatermarkTextFontName", u"PageQXdmWatermarkTextFontNameText",
                                             value.Put())))
        return Missing(u"PageQXdmWatermarkTextFontNameText", hr);
    // The fit feature is optional: absent or not ON, it is passed over. Once ON, it must come with
    // its percentage.
    if (SUCCEEDED(t.GetSubFeatureOption(kWatermark, u"PageQXdmWatermarkFit", value.Put())) && value.View() == u"ON" &&
        FAILED(hr = t.GetScoredPropertyInteger(u"PageQXdmWatermarkFit", u"PageQXdmWatermarkFitPercent", &n)))
        return Missing(u"PageQXdmWatermarkFitPercent", hr);
    // The size keyword was readable above, so only its value, as the reader stored it in s, is
    // left to test.
    if (s.fontSizePoint <= 0)
        return "the size (PageQXdmWatermarkTextFontSizePoint) is " + std::to_string(s.fontSizePoint) + ", not above 0";
    // An option the device does not have: the reader names the keyword.
    if (failed)
        return "keyword " + Utf16ToUtf8(failed) + " is invalid (" + HresultName(failure) + ")";
    // Reached when each check passed and the reader named no keyword; the HRESULT is then all
    // there is to report.
    return "the settings cannot be read (" + HresultName(failure) + ")";
}

// The text on its page's one line: a line feed written \n as the print
// server's options write it, a tab \t, a backslash \\.
std::string OneLine(const std::string& text)
{
    std::string line;
    // Backslashes are doubled so that a typed backslash followed by n cannot be mistaken for a
    // line feed.
    for (char c : text)
        line += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : std::string(1, c);
    return line;
}

// A whole number of tenths as a decimal: 11 is "1.1".
std::string Tenths(int tenths) { return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10); }

std::string Describe(const WatermarkSettings& s)
{
    // Indexed by the two low bits of the font style: 1 is italic, 2 is bold and 3 is both. The
    // mask keeps the index within the four entries.
    static const char* const kStyles[] = {"regular", "italic", "bold", "bold italic"};
    static const char* const kFrames[] = {"no frame", "a circle frame", "a square frame"};
    std::string w = "text \"" + OneLine(s.text.Utf8()) + "\", " + s.fontName.Utf8() + " ";
    // With a fit percentage the size follows from the page, so the ticket's point size is left out
    // of the sentence.
    if (s.fitPercent > 0)
        w += std::string(kStyles[s.fontStyle & 3]) + " sized to " + std::to_string(s.fitPercent) +
             " % of the line across the page, ";
    else
        w += std::to_string(s.fontSizePoint) + " pt " + kStyles[s.fontStyle & 3] + ", ";
    w += s.colorMode == ColorModeDensity ? "grey of density " + std::to_string(s.densityPercent) + " %"
                                         : "colour " + s.fontColor.Utf8();
    w += s.transparentPercent ? ", " + std::to_string(s.transparentPercent) + " % transparent" : ", opaque";
    w += ", angle " + std::to_string(s.angle) + " degrees";
    // Indexed by the anchor value. The range test below must hold before the array is used.
    static const char* const kAnchors[] = {"",       "top left", "top",         "top right", "left",
                                           "centre", "right",    "bottom left", "bottom",    "bottom right"};
    // Tiles are laid out from the printable area's centre and the position;
    // an anchor places none of them.
    const bool anchored = s.anchor > AnchorNone && s.anchor <= AnchorBottomRight;
    // The margin is in hundredths of a millimetre and is rounded to tenths: 105 gives (105 + 5) /
    // 10 = 11, printed as "1.1".
    if (anchored && !s.repeat)
        w += ", at the " + std::string(kAnchors[s.anchor]) + " of the printable area, " +
             Tenths((s.anchorMargin + 5) / 10) + " mm inside";
    else
        w += ", centre moved " + std::to_string(s.positionX) + " %," + std::to_string(s.positionY) + " %";
    // A frame value outside the table is described as no frame rather than read past the array's
    // end.
    w += std::string(", ") + kFrames[s.fontBox >= 0 && s.fontBox <= 2 ? s.fontBox : 0];
    if (s.repeat)
        w += anchored ? ", tiled over the page (the anchor does not place tiles)" : ", tiled over the page";
    if (s.layer == LayerBackground)
        w += ", behind the content";
    if (s.firstPageOnly)
        w += ", first page of each document only";
    // Says when fields are on but the text contains none, since the setting then changes nothing.
    if (s.fields)
        w += ScanFields(s.text.View()).any ? ", fields expanded" : ", fields on (the text has none)";
    return w;
}

// Passes pages on unchanged and writes only to the verdict list. Pages are expected to follow
// their document, because the newest entry in the list receives them.
class ExplainFilter final : public FilterBase {
public:
    explicit ExplainFilter(std::vector<DocumentVerdicts>* out) : out_(out) {}

protected:
    HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override
    {
        HRESULT hr = FilterBase::ProcessFixedDocumentSequence(sequence);
        // The request is noted only once the base class has handled the sequence successfully; its
        // error is otherwise returned as it is.
        if (SUCCEEDED(hr))
            hr = Tickets().NoteWatermarkRequest(kWatermark, TicketScopeJob, nullptr);
        return hr;
    }

    HRESULT ProcessFixedDocument(IFixedDocument* document) override
    {
        HRESULT hr = FilterBase::ProcessFixedDocument(document);
        if (SUCCEEDED(hr))
            hr = Tickets().NoteWatermarkRequest(kWatermark, TicketScopeDocument, nullptr);
        DocumentVerdicts d;
        ComPtr<IPartBase> part;
        Bstr uri;
        // The part's URI serves as the document's name; if it cannot be had, the name stays empty
        // and the report shows only the number.
        if (SUCCEEDED(QueryInterfaceAs(document, part.Put())) && SUCCEEDED(part->GetUri(uri.Put())))
            d.name = uri.Utf8();
        // The entry is added even when hr is a failure, so that the document still appears in the
        // report.
        out_->push_back(std::move(d));
        firstPagePending_ = true;
        return hr;
    }

    HRESULT ProcessFixedPage(IFixedPage* page) override
    {
        if (!page)
            return E_POINTER;
        // The page's ticket has to be in place before the verdict, which reads the effective
        // ticket at page scope.
        HRESULT hr = Tickets().UpdatePageTicket(page);
        if (FAILED(hr))
            return hr;
        // The verdict must come before the flag is cleared; otherwise a document's first page
        // would be refused as a later one.
        std::string words = Verdict();
        // Cleared whatever the verdict was: if page 1 gets no watermark for another reason, page 2
        // does not become the first page.
        firstPagePending_ = false;
        // A page that arrives before any document gets an unnamed entry, since back() on an empty
        // vector is undefined.
        if (out_->empty())
            out_->emplace_back();
        out_->back().pages.push_back({++pages_, std::move(words)});
        // The page goes on whatever its verdict, so a "no watermark" answer doesn't stop the job.
        // Without a consumer the call fails, though the verdict is already recorded.
        return Consumer() ? Consumer()->SendFixedPage(page) : E_POINTER;
    }

private:
    // Each test returns the first reason that applies, from "nobody asked" down to the page's
    // place in its document. Failures become words here and are not returned as errors.
    std::string Verdict()
    {
        int requested = 0;
        HRESULT hr = Tickets().NoteWatermarkRequest(kWatermark, TicketScopePage, &requested);
        if (FAILED(hr))
            return "no watermark: the tickets cannot be read (" + HresultName(hr) + ")";
        // Checked ahead of the merged ticket, which can hold a watermark that comes from the
        // default ticket alone.
        if (!requested)
            return "no watermark: no ticket of the job names PageQXdmWatermark (the default ticket alone never "
                   "watermarks)";
        IXMLDOMDocument2* effective = nullptr;
        if (FAILED(Tickets().EnsureEffective(TicketScopePage)) ||
            FAILED(Tickets().GetEffectiveTicket(TicketScopePage, &effective)) || !effective)
            return "no watermark: the page's effective ticket cannot be made";
        TicketDocument ticket(effective, u"PrintTicket");
        WatermarkSettings s;
        const char16_t* failed = nullptr;
        hr = ReadWatermarkSettings(ticket, &s, &failed);
        // A successful read can still mean off, so the option is fetched again to show what the
        // ticket says.
        if (SUCCEEDED(hr) && s.enabled != 1) {
            Bstr option;
            ticket.GetFeatureOption(kWatermark, option.Put());
            return "no watermark: PageQXdmWatermark is " + (option.Empty() ? std::string("not set") : option.Utf8());
        }
        if (FAILED(hr))
            return "no watermark: " + WhyNoSettings(ticket, s, hr, failed);
        PaperGeometry paper;
        // Only success counts for the paper size and the orientation; the values read are not used
        // in the description.
        if (FAILED(hr = ReadPaperGeometry(ticket, &paper)))
            return "no watermark: the paper size keywords (PageQXdmPaperSize, PageQXdmOutputPaperSize) are "
                   "incomplete (" +
                   HresultName(hr) + ")";
        int orientation = PaperOrientationPortrait;
        if (FAILED(hr = ReadPaperOrientation(ticket, &orientation)))
            return "no watermark: " + Missing(u"PageQXdmPaperOrientation", hr);
        // Tested last, so a broken setting is reported on every page it affects instead of being
        // hidden behind "first page only" from page 2 on.
        if (s.firstPageOnly && !firstPagePending_)
            return "no watermark: first page only, and this is not the first page of its document";
        return "watermark: " + Describe(s);
    }

    // Not owned: the caller's vector must outlive the filter.
    std::vector<DocumentVerdicts>* out_;
    // Not reset between documents, so the numbers run on through the job: after a document of 3
    // pages, the next one starts at page 4.
    std::uint64_t pages_ = 0;
    bool firstPagePending_ = false;
};

} // namespace

ComPtr<IPrintPipelineFilter> MakeExplainFilter(std::vector<DocumentVerdicts>* out)
{
    ComPtr<IPrintPipelineFilter> filter;
    filter.Attach(new ExplainFilter(out));
    return filter;
}

std::string FormatExplanation(const std::vector<DocumentVerdicts>& documents)
{
    std::string text = "Pages are numbered across the job; every ticket merged: default, job, document, page.\n";
    for (std::size_t d = 0; d < documents.size(); ++d) {
        const DocumentVerdicts& doc = documents[d];
        text += "Document " + std::to_string(d + 1) + (doc.name.empty() ? "" : " (" + doc.name + ")") + ":\n";
        if (doc.pages.empty())
            text += "  no pages\n";
        // Joins neighbours with identical words: verdicts A, A, B on pages 1 to 3 print as "pages
        // 1-2" and "page 3". Equal verdicts that are not adjacent stay on separate lines.
        for (std::size_t i = 0; i < doc.pages.size();) {
            std::size_t j = i;
            while (j + 1 < doc.pages.size() && doc.pages[j + 1].words == doc.pages[i].words)
                ++j;
            text += i == j ? "  page " + std::to_string(doc.pages[i].page)
                           : "  pages " + std::to_string(doc.pages[i].page) + "-" + std::to_string(doc.pages[j].page);
            text += ": " + doc.pages[i].words + "\n";
            // j is at least i, so each round moves forward by one page or more and the loop ends.
            i = j + 1;
        }
    }
    return text;
}

} // namespace xpswm::cli
