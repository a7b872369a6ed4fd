/*
 * Merges the two tickets, reads the watermark settings from the result, then settles the font and
 * shapes the text to see which face is used and which glyphs it lacks. The answer is filled in
 * step by step, and the first step that fails ends the work, so later fields keep their defaults.
 * A caller can therefore tell from the filled fields how far the check came.
 */
#include "tools/xps-watermark/Diagnosis.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "tools/xps-watermark/JobTicket.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/fonts/FontResolver.h"
#include "xps/filter/filters/watermark/fonts/FontService.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"
#include "xps/filter/ticket/TicketDocument.h"

namespace xpswm::cli {
namespace {

const char* StyleName(FontStyle style)
{
    switch (style) {
    case FontStyleBold:
        return "Bold";
    case FontStyleItalic:
        return "Italic";
    case FontStyleBoldItalic:
        return "BoldItalic";
    default:
        return "Regular";
    }
}

std::string Utf8(const char16_t* text) { return text ? Bstr(text).Utf8() : std::string(); }

} // namespace

WatermarkDiagnosis DiagnoseWatermark(const std::string& defaultTicket, const std::string& delta,
                                     const JobFieldValues& fields)
{
    WatermarkDiagnosis d;
    // Declared outside the lambda so that it outlasts the COM pointers created inside, which are
    // released when the lambda returns.
    const ApartmentScope apartment;
    ComBoundary([&]() -> HRESULT {
        const std::string merged = delta.empty() ? defaultTicket : MergeTicketsAtJobScope(defaultTicket, delta, "");
        ComPtr<IXMLDOMDocument2> dom;
        ThrowIfFailed(LoadTicketFromBytes(merged, true, dom.Put()));
        TicketDocument ticket(dom.Get(), u"PrintTicket");
        WatermarkSettings s;
        const char16_t* keyword = nullptr;
        const HRESULT read = ReadWatermarkSettings(ticket, &s, &keyword);
        if (SUCCEEDED(read) && !s.enabled)
            return S_OK;
        // The reader stopping at the feature keyword itself counts as "not asked for", unlike a
        // failure at a later keyword, which means a watermark was wanted but is incomplete.
        if (FAILED(read) && keyword && std::u16string_view(keyword) == u"PageQXdmWatermark")
            return S_OK; // no watermark feature at all: nothing was asked
        d.askedFor = true;
        if (FAILED(read)) {
            // When the reader names no keyword, the feature's own name stands in, so badKeyword is
            // not empty after a failed read.
            d.badKeyword = keyword ? Utf8(keyword) : std::string("PageQXdmWatermark");
            d.keywordMissing = read == HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            return S_OK;
        }
        d.requestedFace = s.fontName.Utf8();
        FontResolver resolver;
        int exists = 0;
        // A failed lookup counts as not installed.
        d.requestedInstalled = SUCCEEDED(resolver.FaceExists(s.fontName, &exists)) && exists;
        FontService fonts;
        Bstr key(u"WATERMARK");
        // Line breaks are not drawn, so they need no glyph.
        std::u16string drawn;
        // Fields count only when they are switched on and the text holds at least one; otherwise
        // the text is taken literally, braces included.
        if (s.fields == 1 && ScanFields(s.text.View()).any) {
            drawn = FieldCoverage(s.text.View(), fields);
        } else {
            for (char16_t c : s.text.View())
                if (c != u'\n' && c != u'\r')
                    drawn += c;
        }
        // A text of line breaks alone leaves nothing to shape: askedFor stays true while drawnFace
        // stays empty.
        if (drawn.empty())
            return S_OK;
        if (FAILED(fonts.AddText(key, Bstr(drawn), s.fontName, s.fontSizePoint, ToFontStyle(s.fontStyle))))
            return S_OK;
        const TextEntry* entry = fonts.Lookup(key);
        if (!entry)
            return S_OK;
        d.drawnFace = entry->face.Utf8();
        d.style = StyleName(entry->style);
        // Glyph index 0 is a font's .notdef glyph, the one used for characters it cannot show. The
        // count is taken over shaped glyphs.
        for (UINT i = 0; i < entry->glyphCount; ++i)
            if (entry->glyphs[i] == 0)
                ++d.missingGlyphs;
        return S_OK;
    });
    return d;
}

} // namespace xpswm::cli
