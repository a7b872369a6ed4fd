#include "xps/filter/ticket/TicketQuery.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <string_view>

namespace {

std::u16string_view ViewOf(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }

HRESULT AppendHeap(Bstr& target, HeapString& piece)
{
    // Ownership leaves target while AppendText works on the raw BSTR, and returns to it on failure
    // too.
    BSTR s = target.Detach();
    HRESULT hr = AppendText(&s, piece.Data(), static_cast<UINT>(piece.Length()));
    target.Attach(s);
    return hr;
}

} // namespace

bool FitsXPathLiteral(LPCWSTR text) { return ViewOf(text).find(u'"') == std::u16string_view::npos; }

TicketQuery::TicketQuery(LPCWSTR frameworkPrefix) : frameworkPrefix_(ViewOf(frameworkPrefix)) {}

HRESULT TicketQuery::AppendNamedStep(const char16_t* localName, LPCWSTR namespacePrefix, LPCWSTR name)
{
    if (frameworkPrefix_.Empty())
        return E_FAIL;
    return ComBoundary([&] {
        HeapString step;
        // Both parts share one literal, so a quote in either rules it out. With psf:, Feature,
        // psk: and PageMediaSize the step is //psf:Feature[@name = "psk:PageMediaSize"]; the
        // leading // matches at any depth below the previous step.
        if (FitsXPathLiteral(namespacePrefix) && FitsXPathLiteral(name)) {
            HeapString qualified;
            qualified.Reserve(0);
            qualified.Append(namespacePrefix).Append(name);
            step.AssignFormat(u"//%s%s[@name = \"%s\"]", frameworkPrefix_.Get(), localName, qualified.Data());
        } else {
            // The name cannot be quoted: keep the step's shape, match nothing.
            step.AssignFormat(u"//%s%s[false()]", frameworkPrefix_.Get(), localName);
        }
        return AppendHeap(text_, step);
    });
}

HRESULT TicketQuery::AppendFeatureStep(LPCWSTR namespacePrefix, LPCWSTR name)
{
    return AppendNamedStep(u"Feature", namespacePrefix, name);
}

HRESULT TicketQuery::AppendPropertyStep(LPCWSTR namespacePrefix, LPCWSTR name)
{
    return AppendNamedStep(u"Property", namespacePrefix, name);
}

HRESULT TicketQuery::AppendScoredPropertyStep(LPCWSTR namespacePrefix, LPCWSTR name)
{
    return AppendNamedStep(u"ScoredProperty", namespacePrefix, name);
}

HRESULT TicketQuery::AppendParameterInitStep(LPCWSTR namespacePrefix, LPCWSTR name)
{
    return AppendNamedStep(u"ParameterInit", namespacePrefix, name);
}

HRESULT TicketQuery::AppendOptionSelector(LPCWSTR namespacePrefix)
{
    if (frameworkPrefix_.Empty())
        return E_FAIL;
    return ComBoundary([&] {
        HeapString selector;
        const char16_t* f = frameworkPrefix_.Get();
        // Points into text_, which must stay unchanged until the selector is formatted. With no
        // step yet, both paths start at the document root.
        const char16_t* q = text_.Get() ? text_.Get() : u"";
        if (FitsXPathLiteral(namespacePrefix))
            selector.AssignFormat(u"%s/%sOption | %s/%sScoredProperty[@name = \"%sOptionName\"]/%sValue", q, f, q, f,
                                  namespacePrefix ? namespacePrefix : u"", f);
        else
            selector.AssignFormat(u"%s/%sOption | %s/%sScoredProperty[false()]/%sValue", q, f, q, f, f);
        // The selector already contains the old text, so it is built apart; a failure leaves text_
        // as it was.
        Bstr next;
        HRESULT hr = AppendHeap(next, selector);
        if (SUCCEEDED(hr))
            text_ = std::move(next);
        return hr;
    });
}

HRESULT TicketQuery::GetQueryText(BSTR* text) const
{
    if (!text)
        return E_POINTER;
    *text = SysAllocStringLen(text_.Get() ? text_.Get() : u"", text_.Length());
    // An empty query gives an empty string, so null means only a failed allocation.
    return *text ? S_OK : E_OUTOFMEMORY;
}
