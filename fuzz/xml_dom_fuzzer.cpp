// DOM load, XPath selection, declaration edits and serialisation of
// arbitrary bytes.
//
// Contract: any input either loads or fails with a parse error whose code
// is a failure and whose reason is not empty; nothing crashes or trips a
// sanitizer. A loaded document's `xml` loads again to the same text (from
// the second load on, when white space dropped on loading left CDATA
// sections side by side), every node reached by XPath answers its name,
// text and typed value, and after the root's declarations are renamed (as
// namespace harmonisation does) the document still serialises to text that
// loads.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlDom.h"

#include <string>
#include <vector>

namespace {

ComPtr<IXMLDOMDocument2> NewDocument()
{
    ComPtr<IXMLDOMDocument2> doc;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_DOMDocument60, doc.Put())));
    return doc;
}

Bstr XmlOf(IXMLDOMNode* node)
{
    Bstr xml;
    FUZZ_CHECK(node->get_xml(xml.Put()) == S_OK);
    return xml;
}

// The text of xml loaded again.
Bstr Reloaded(const Bstr& xml, bool preserve)
{
    auto again = NewDocument();
    again->put_preserveWhiteSpace(preserve ? VARIANT_TRUE : VARIANT_FALSE);
    VARIANT_BOOL ok = VARIANT_FALSE;
    FUZZ_CHECK(again->loadXML(xml, &ok) == S_OK);
    FUZZ_CHECK(ok == VARIANT_TRUE);
    return XmlOf(again.Get());
}

void Reloads(const Bstr& xml, bool preserve, const Bstr* same)
{
    Bstr once = Reloaded(xml, preserve);
    if (!same)
        return;
    // Dropping white space can leave two CDATA sections side by side, which
    // the parser joins when the text is read again; from then on the text
    // stays the same.
    if (!preserve && xml.View().find(u"]]><![CDATA[") != std::u16string_view::npos) {
        FUZZ_CHECK(Reloaded(once, preserve).View() == once.View());
        return;
    }
    FUZZ_CHECK(once.View() == same->View());
}

void Visit(IXMLDOMNode* node)
{
    Bstr name, text, base;
    FUZZ_CHECK(node->get_nodeName(name.Put()) == S_OK);
    FUZZ_CHECK(SUCCEEDED(node->get_text(text.Put())));
    FUZZ_CHECK(SUCCEEDED(node->get_baseName(base.Put())));
    Variant typed, value;
    FUZZ_CHECK(SUCCEEDED(node->get_nodeTypedValue(typed.Put())));
    FUZZ_CHECK(SUCCEEDED(node->get_nodeValue(value.Put())));
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    if (node->get_attributes(attributes.Put()) == S_OK) {
        ComPtr<IXMLDOMNode> a;
        while (attributes->nextNode(a.Put()) == S_OK) {
            Bstr an;
            Variant av;
            FUZZ_CHECK(a->get_nodeName(an.Put()) == S_OK);
            FUZZ_CHECK(a->get_nodeValue(av.Put()) == S_OK);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    bool preserve = size > 0 && (data[0] & 1);
    ULONG piece = size > 1 ? 1u + data[1] % 64u : 65536u;
    auto doc = NewDocument();
    doc->put_preserveWhiteSpace(preserve ? VARIANT_TRUE : VARIANT_FALSE);
    auto stream = fuzz::StreamOver(data, size, piece);
    Variant source(static_cast<IUnknown*>(stream.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = doc->load(source.Get(), &ok);
    if (hr != S_OK) {
        FUZZ_CHECK(hr == S_FALSE && ok == VARIANT_FALSE);
        ComPtr<IXMLDOMParseError> error;
        FUZZ_CHECK(doc->get_parseError(error.Put()) == S_OK);
        LONG code = 0;
        Bstr reason;
        error->get_errorCode(&code);
        error->get_reason(reason.Put());
        FUZZ_CHECK(FAILED(code));
        FUZZ_CHECK(!reason.Empty());
        return 0;
    }
    FUZZ_CHECK(ok == VARIANT_TRUE);
    Bstr xml = XmlOf(doc.Get());
    Reloads(xml, preserve, &xml);

    ComPtr<IXMLDOMNodeList> nodes;
    FUZZ_CHECK(doc->selectNodes(Bstr(u"//node() | //@*"), nodes.Put()) == S_OK);
    ComPtr<IXMLDOMNode> n;
    int visited = 0;
    while (nodes->nextNode(n.Put()) == S_OK && ++visited < 2000)
        Visit(n.Get());

    // Rename every declaration of the root, then write and load again.
    ComPtr<IXMLDOMElement> root;
    FUZZ_CHECK(doc->get_documentElement(root.Put()) == S_OK);
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    FUZZ_CHECK(root->get_attributes(attributes.Put()) == S_OK);
    std::vector<std::pair<Bstr, Bstr>> declarations;
    ComPtr<IXMLDOMNode> a;
    while (attributes->nextNode(a.Put()) == S_OK) {
        Bstr name, text;
        a->get_nodeName(name.Put());
        a->get_text(text.Put());
        if (name.View().substr(0, 6) == u"xmlns:")
            declarations.emplace_back(std::move(name), std::move(text));
    }
    int k = 0;
    for (const auto& [name, uri] : declarations) {
        FUZZ_CHECK(root->removeAttribute(name) == S_OK);
        Variant value(uri.Get() ? uri.Get() : u"");
        std::u16string fresh = u"xmlns:r" + Utf8ToUtf16(std::to_string(k++));
        FUZZ_CHECK(root->setAttribute(Bstr(fresh), value.Get()) == S_OK);
    }
    Reloads(XmlOf(doc.Get()), preserve, nullptr);
    return 0;
}
