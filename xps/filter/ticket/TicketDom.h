// Private helpers of the ticket subsystem over the DOM interfaces.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlDom.h"

#include <string_view>

namespace ticket_dom {

inline std::u16string_view ViewOf(LPCWSTR text) { return text ? std::u16string_view(text) : std::u16string_view(); }

inline bool IsEmpty(LPCWSTR text) { return !text || !*text; }

// A BSTR copy of a zero-terminated text (the DOM takes only real BSTRs).
inline Bstr ToBstr(LPCWSTR text) { return Bstr(ViewOf(text)); }

inline bool StartsWith(std::u16string_view text, std::u16string_view head)
{
    return text.substr(0, head.size()) == head;
}

// The text of a VARIANT that should hold one; empty for anything else.
inline std::u16string_view VariantText(const Variant& v)
{
    if (v->vt == VT_BSTR && v->bstrVal)
        return {v->bstrVal, SysStringLen(v->bstrVal)};
    return {};
}

inline HRESULT NodeName(IXMLDOMNode* node, Bstr& name) { return node->get_nodeName(name.Put()); }
inline HRESULT BaseName(IXMLDOMNode* node, Bstr& name) { return node->get_baseName(name.Put()); }
inline HRESULT NodeText(IXMLDOMNode* node, Bstr& text) { return node->get_text(text.Put()); }

inline HRESULT HasChildren(IXMLDOMNode* node, bool* has)
{
    VARIANT_BOOL b = VARIANT_FALSE;
    HRESULT hr = node->hasChildNodes(&b);
    *has = SUCCEEDED(hr) && b == VARIANT_TRUE;
    return hr;
}

} // namespace ticket_dom
