#include "xps/filter/text/XmlEscape.h"

#include "platform/com/Utf.h"
#include "platform/xml/XmlEscape.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"

#include <string>

namespace {

// Code units XML cannot carry (controls other than tab, line feed and
// carriage return, unpaired surrogates, U+FFFE and U+FFFF) would make the
// whole part unreadable; each becomes U+FFFD, one for one, so that counts
// made over the text (a Glyphs cluster map) still hold.
void ReplaceNonXmlCharacters(char16_t* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            ++i;
            continue;
        }
        const bool control = c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r';
        if (control || IsHighSurrogate(c) || IsLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF)
            text[i] = 0xFFFD;
    }
}

HRESULT Escape(BSTR* value) noexcept
{
    if (!value)
        return E_POINTER;
    if (SysStringLen(*value) == 0)
        return S_OK;
    return ComBoundary([&]() -> HRESULT {
        HeapString work;
        work.Assign(*value);
        ReplaceNonXmlCharacters(work.Buffer(), work.Length());
        std::u16string out;
        if (work.Data()[0] == u'{')
            out = u"{}";
        // The copy ends at the first zero character.
        AppendXmlEscaped(out, std::u16string_view(work.Data()), XmlEscape::Markup);
        BSTR escaped = SysAllocString(out.c_str());
        if (!escaped)
            return E_OUTOFMEMORY;
        SysFreeString(*value);
        *value = escaped;
        return S_OK;
    });
}

} // namespace

HRESULT EscapeUnicodeString(BSTR* value) noexcept { return Escape(value); }
