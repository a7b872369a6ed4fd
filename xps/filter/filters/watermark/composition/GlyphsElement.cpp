/*
 * Turns the state of one run of text into the text of a single Glyphs element. SetFill and
 * SetIndices each store a finished attribute, and ToMarkup joins these with the escaped string,
 * the transform and the em size. An attribute whose setter has not run stays empty and drops out
 * of the markup.
 */
#include "xps/filter/filters/watermark/composition/GlyphsElement.h"

#include "platform/com/Utf.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/FormatNumber.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/text/XmlEscape.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// Indexed by styleSimulation, so the order must follow the StyleSimulation values 0 to 3.
constexpr const char* kSimulationNames[] = {"None", "BoldSimulation", "ItalicSimulation", "BoldItalicSimulation"};

void AppendNumber(std::u16string& out, std::uint64_t v)
{
    // Digits come out lowest first and are pushed in reverse: 305 is stored as 5, 0, 3. The do
    // loop makes 0 give one digit, and 24 places hold the 20 digits of the largest 64-bit value.
    char16_t digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        out.push_back(digits[--n]);
}

} // namespace

void GlyphsElement::SetFill(const char16_t* color)
{
    HeapString text;
    text.AssignFormat(u"Fill=\"%ws\"", color ? color : u"");
    fillAttribute = Bstr(text.Data());
}

HRESULT GlyphsElement::SetIndices(const USHORT* glyphs, UINT glyphCount, const ClusterRecord* clusters,
                                  UINT clusterCount)
{
    return ComBoundary([&]() -> HRESULT {
        // Emptied first, so a failure cannot leave the indices of an earlier call.
        indicesAttribute = Bstr(u"");
        if (!glyphs || !clusters)
            return E_POINTER;
        std::u16string text = u"Indices=\"";
        // Counts glyphs across all clusters. Glyphs 36 and 120 with clusters of 1:1 and 2:1
        // (characters to glyphs) give 36;(2:1)120.
        UINT next = 0;
        for (UINT c = 0; c < clusterCount; ++c) {
            const ClusterRecord& cluster = clusters[c];
            if (c > 0)
                text += u';';
            if (cluster.characters <= 1 && cluster.glyphs <= 1) {
                if (next >= glyphCount)
                    return E_INVALIDARG;
                AppendNumber(text, glyphs[next++]);
                continue;
            }
            text += u'(';
            AppendNumber(text, cluster.characters);
            text += u':';
            AppendNumber(text, cluster.glyphs);
            text += u')';
            // next never passes glyphCount, so this subtraction cannot wrap, whereas next +
            // cluster.glyphs could.
            if (cluster.glyphs > glyphCount - next)
                return E_INVALIDARG;
            for (std::uint32_t g = 0; g < cluster.glyphs; ++g) {
                if (g > 0)
                    text += u';';
                AppendNumber(text, glyphs[next++]);
            }
        }
        text += u'"';
        HeapString built;
        built.Assign(text.c_str());
        indicesAttribute = Bstr(built.Data() ? built.Data() : u"");
        return S_OK;
    });
}

HRESULT GlyphsElement::EmSize(int fontSizePoint, int* emSize)
{
    if (!emSize)
        return E_POINTER;
    const std::int64_t product = static_cast<std::int64_t>(fontSizePoint) * 96;
    // Adding half the divisor before dividing rounds to nearest, and the negative branch mirrors
    // it: 11 points give (1056 + 36) / 72 = 15, and -11 gives -15. The 64-bit product keeps large
    // sizes from overflowing before the range check.
    const std::int64_t rounded = product >= 0 ? (product + 36) / 72 : -((-product + 36) / 72);
    if (rounded > std::numeric_limits<int>::max() || rounded < std::numeric_limits<int>::min())
        return E_INVALIDARG;
    *emSize = static_cast<int>(rounded);
    return S_OK;
}

HRESULT GlyphsElement::ToMarkup(BSTR* markup) const
{
    if (!markup)
        return E_POINTER;
    *markup = nullptr;
    return ComBoundary([&]() -> HRESULT {
        Bstr style(u"");
        if (styleSimulation > 0 && styleSimulation <= 3) {
            HeapString text;
            text.AssignFormat(u"StyleSimulations=\"%s\"", Bstr::FromUtf8(kSimulationNames[styleSimulation]).Get());
            style = Bstr(text.Data());
        }
        BSTR raw = Bstr(unicodeString).Detach();
        HRESULT hr = EscapeUnicodeString(&raw);
        // Attached before hr is examined, so the string has an owner on the failing path too.
        Bstr escaped;
        escaped.Attach(raw);
        if (FAILED(hr))
            return hr;

        const Bstr transformAttribute = transform.ToRenderTransform();
        Bstr x, y;
        FormatNumber(originX, x.Put());
        FormatNumber(originY, y.Put());
        Bstr em;
        if (fittedEmSize > 0 && std::isfinite(fittedEmSize)) {
            FormatNumber(fittedEmSize, em.Put());
        } else {
            int whole = 0;
            hr = EmSize(fontSizePoint, &whole);
            if (FAILED(hr))
                return hr;
            em = Bstr(std::u16string_view(Utf8ToUtf16(std::to_string(whole))));
        }

        auto text16 = [](const Bstr& b) { return b.Get() ? b.Get() : u""; };
        HeapString text;
        text.AssignFormat(u"<Glyphs %s FontUri=\"%s\" %s FontRenderingEmSize=\"%ws\" OriginX=\"%ws\" OriginY=\"%ws\" "
                          u"IsSideways=\"%s\" %s %s UnicodeString=\"%s\" />",
                          text16(fillAttribute), text16(fontUri), text16(transformAttribute), text16(em), text16(x),
                          text16(y), isSideways ? u"true" : u"false", text16(style), text16(indicesAttribute),
                          text16(escaped));
        *markup = Bstr(text.Data()).Detach();
        return S_OK;
    });
}
