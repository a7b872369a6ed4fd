#include "xps/filter/text/XmlEscape.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"

namespace {

enum class Mode { Text, UnicodeString, AttributeValue };

HRESULT Escape(BSTR* value, Mode mode) noexcept
{
    if (!value)
        return E_POINTER;
    if (SysStringLen(*value) == 0)
        return S_OK;
    return ComBoundary([&]() -> HRESULT {
        HeapString work;
        work.Assign(*value);
        if (mode == Mode::UnicodeString && work.Data()[0] == u'{')
            work.Insert(0, u"{}");
        // The ampersand goes first, so the entities written after it stay intact.
        work.ReplaceAll(u"&", u"&amp;");
        work.ReplaceAll(u"<", u"&lt;");
        work.ReplaceAll(u">", u"&gt;");
        work.ReplaceAll(u"\"", u"&quot;");
        work.ReplaceAll(u"'", u"&apos;");
        if (mode == Mode::AttributeValue) {
            work.ReplaceAll(u"\t", u"&#x9;");
            work.ReplaceAll(u"\n", u"&#xA;");
            work.ReplaceAll(u"\r", u"&#xD;");
        }
        BSTR escaped = SysAllocString(work.Data());
        if (!escaped)
            return E_OUTOFMEMORY;
        SysFreeString(*value);
        *value = escaped;
        return S_OK;
    });
}

} // namespace

HRESULT EscapeXmlText(BSTR* value) noexcept { return Escape(value, Mode::Text); }

HRESULT EscapeUnicodeString(BSTR* value) noexcept { return Escape(value, Mode::UnicodeString); }

HRESULT EscapeXmlAttributeValue(BSTR* value) noexcept { return Escape(value, Mode::AttributeValue); }
