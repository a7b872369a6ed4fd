/*
 * Loads print tickets into an XML DOM and answers keyword queries against them, using whatever
 * namespace prefixes the ticket itself declares. The three loaders end in LoadTicketDom, which
 * hands back a document only after a successful parse. The TicketDocument constructor then reads
 * the prefixes from the root, adds two missing private declarations and switches XPath selection
 * to the ticket's own framework prefix; the queries rely on that state. The feature and property
 * getters build an expression with TicketQuery, run it through SelectNode and turn the node found
 * into a string the caller owns. S_FALSE serves internally as "nothing there", and the feature and
 * property getters turn it into ERROR_NOT_FOUND.
 */
#include "xps/filter/ticket/TicketDocument.h"

#include "platform/com/Apartment.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/ticket/TicketDom.h"
#include "xps/filter/ticket/TicketNamespaces.h"
#include "xps/filter/ticket/TicketQuery.h"

#include <limits>
#include <new>

using namespace ticket_dom;

namespace {

constexpr std::u16string_view kXmlnsColon = u"xmlns:";

// Frees *out and hands it a copy of text (an empty text gives an empty BSTR).
HRESULT CopyOut(std::u16string_view text, BSTR* out)
{
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

// The result is built in a separate string first, so an argument may be a view of the very Bstr
// the result is assigned to, as SelectAllElements does.
Bstr Concat(std::u16string_view a, std::u16string_view b)
{
    std::u16string s;
    s.reserve(a.size() + b.size());
    s.append(a).append(b);
    return Bstr(std::u16string_view(s));
}

// Binds prefixName to the framework namespace for XPath. Setting the property replaces the whole
// map, so a prefix bound by an earlier call stops working in queries.
HRESULT SetSelectionNamespace(IXMLDOMDocument2* document, std::u16string_view prefixName)
{
    HeapString map;
    std::u16string name(prefixName);
    map.AssignFormat(u"xmlns:%s='%s'", name.c_str(), kFrameworkNamespace);
    Variant value(map.Data());
    return document->setProperty(Bstr(u"SelectionNamespaces"), value.Get());
}

} // namespace

HRESULT AppendText(BSTR* target, const char16_t* text, UINT len)
{
    if (!target)
        return E_POINTER;
    if (!text && len)
        return E_INVALIDARG;
    // SysStringLen gives 0 for a null BSTR, so *target may start out null and the call then simply
    // creates the string.
    UINT have = SysStringLen(*target);
    // The limit is in characters of two bytes each. A BSTR keeps its byte length in 32 bits, so
    // have is at most half the UINT range and the subtraction cannot wrap, whereas testing have +
    // len directly could.
    if (len > std::numeric_limits<UINT>::max() / 2 - have)
        return E_OUTOFMEMORY;
    BSTR joined = SysAllocStringLen(nullptr, have + len);
    if (!joined)
        return E_OUTOFMEMORY;
    for (UINT i = 0; i < have; ++i)
        joined[i] = (*target)[i];
    for (UINT i = 0; i < len; ++i)
        joined[have + i] = text[i];
    joined[have + len] = 0;
    // The old string is released only after both copies are done. That lets text point into
    // *target itself, and it leaves *target untouched on every failure above.
    SysFreeString(*target);
    *target = joined;
    return S_OK;
}

HRESULT LoadTicketDom(ISequentialStream* source, bool preserveWhiteSpace, IXMLDOMDocument2** document)
{
    if (!source || !document)
        return E_POINTER;
    *document = nullptr;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> dom;
        HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid());
        if (FAILED(hr))
            return hr;
        // White space is kept or dropped while parsing, so this must be set before load; changing
        // it later would not bring dropped text back.
        hr = dom->put_preserveWhiteSpace(preserveWhiteSpace ? VARIANT_TRUE : VARIANT_FALSE);
        if (FAILED(hr))
            return hr;
        Variant input(static_cast<IUnknown*>(source));
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = dom->load(input.Get(), &ok);
        if (FAILED(hr))
            return hr;
        // Malformed XML is not a failed HRESULT: load then returns S_FALSE, which passes the
        // FAILED test, and reports the problem only through ok. Without this check an empty
        // document would be handed out.
        if (ok != VARIANT_TRUE)
            return E_FAIL;
        *document = dom.Detach();
        return S_OK;
    });
}

HRESULT LoadTicketFromPart(IPartPrintTicket* part, IXMLDOMDocument2** document, bool preserveWhiteSpace)
{
    if (!part || !document)
        return E_POINTER;
    *document = nullptr;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IPrintReadStream> stream;
        HRESULT hr = part->GetStream(stream.Put());
        if (FAILED(hr))
            return hr;
        auto* raw = new (std::nothrow) SequentialReadAdapter(stream.Get());
        if (!raw)
            return E_OUTOFMEMORY;
        // The adapter takes over the reference the new object starts with, so the object is
        // released when this scope ends, whether or not the load succeeds.
        ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(raw);
        return LoadTicketDom(adapter.Get(), preserveWhiteSpace, document);
    });
}

HRESULT LoadTicketFromBytes(std::string_view bytes, bool preserveWhiteSpace, IXMLDOMDocument2** document)
{
    if (!document)
        return E_POINTER;
    *document = nullptr;
    return ComBoundary([&]() -> HRESULT {
        auto* raw = new (std::nothrow) BytesReadStream(bytes);
        if (!raw)
            return E_OUTOFMEMORY;
        ComPtr<ISequentialStream> stream = AdoptRef<ISequentialStream>(raw);
        return LoadTicketDom(stream.Get(), preserveWhiteSpace, document);
    });
}

TicketDocument::TicketDocument(IXMLDOMDocument2* document, LPCWSTR rootName)
    : document_(document), rootName_(ViewOf(rootName))
{
    if (!document)
        throw CXDException(E_PENDING);
    ThrowIfFailed(document_->setProperty(Bstr(u"SelectionLanguage"), Variant(u"XPath").Get()));
    // The ticket's own framework prefix is still unknown here, so a fixed one is bound first.
    // SelectRoot depends on it, and through SelectRoot so do DeclareNamespace and
    // FindNamespacePrefix.
    ThrowIfFailed(SetSelectionNamespace(document, u"psf"));

    struct Lookup {
        const char16_t* uri;
        Bstr* prefix;
    };
    // A namespace the root does not declare leaves its member empty. Only Vantage and Devmode are
    // filled in afterwards, and an empty framework prefix ends construction; the other three may
    // stay empty.
    const Lookup lookups[] = {
        {kFrameworkNamespace, &frameworkPrefix_},
        {kDevmodeNamespace, &devmodePrefix_},
        {kSchemaInstanceNamespace, &schemaInstancePrefix_},
        {kSchemaNamespace, &schemaPrefix_},
        {kVantageNamespace, &vantagePrefix_},
        {kKeywordsNamespace, &keywordsPrefix_},
    };
    // The root is selected once: the lookups do not change the document.
    ComPtr<IXMLDOMElement> root;
    HRESULT rootResult = ThrowIfFailed(SelectRoot(root.Put()));
    for (const auto& l : lookups) {
        // Without a matching root all prefixes stay empty. The DeclareNamespace calls below then
        // return S_FALSE, which does not throw, and the missing colon in the framework prefix
        // finally raises E_FAIL.
        if (rootResult != S_OK)
            break;
        BSTR found = nullptr;
        HRESULT hr = FindDeclaration(root.Get(), l.uri, &found);
        // FindDeclaration leaves found null when it returns S_FALSE, so attaching it gives an
        // empty prefix. Attaching before the check means the string already has an owner if the
        // next line throws.
        l.prefix->Attach(found);
        ThrowIfFailed(hr);
    }

    // Both declarations must be added before the selection map is replaced at the end of
    // construction, because DeclareNamespace finds the root through the temporary prefix.
    if (vantagePrefix_.Empty()) {
        ThrowIfFailed(DeclareNamespace(kVantagePrefixName, kVantageNamespace));
        vantagePrefix_ = Concat(kVantagePrefixName, u":");
    }
    if (devmodePrefix_.Empty()) {
        ThrowIfFailed(DeclareNamespace(kDevmodePrefixName, kDevmodeNamespace));
        devmodePrefix_ = Concat(kDevmodePrefixName, u":");
    }

    std::u16string_view framework = frameworkPrefix_.View();
    std::size_t colon = framework.find(u':');
    if (colon == std::u16string_view::npos)
        throw CXDException(E_FAIL);
    // The selection map needs the prefix without its colon: "psf:" is cut into "psf" and an empty
    // rest, giving "psf".
    std::u16string bare(framework.substr(0, colon));
    bare.append(framework.substr(colon + 1));
    if (bare.empty())
        throw CXDException(E_FAIL);
    // From here on expressions must use the ticket's own prefix. For a ticket that binds the
    // framework to "a", "//a:Feature" works and the temporary prefix is no longer bound.
    ThrowIfFailed(SetSelectionNamespace(document, bare));
}

TicketDocument::~TicketDocument() = default;

HRESULT TicketDocument::SelectRoot(IXMLDOMElement** root)
{
    *root = nullptr;
    HeapString xpath;
    std::u16string name(rootName_.View());
    // With the root name "PrintTicket" this gives "//psf:PrintTicket", so the first such element
    // in document order is taken, at whatever depth it stands.
    xpath.AssignFormat(u"//%s:%s", u"psf", name.c_str());
    ComPtr<IXMLDOMNode> node;
    HRESULT hr = document_->selectSingleNode(Bstr(xpath.Data()), node.Put());
    if (FAILED(hr))
        return hr;
    if (!node)
        return S_FALSE;
    return node.As(root);
}

HRESULT TicketDocument::FindNamespacePrefix(LPCWSTR namespaceUri, BSTR* prefix)
{
    if (!prefix)
        return E_POINTER;
    if (IsEmpty(namespaceUri))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> root;
        HRESULT hr = SelectRoot(root.Put());
        if (hr != S_OK)
            return hr;
        return FindDeclaration(root.Get(), namespaceUri, prefix);
    });
}

// Walks the root's attributes for the first whose value is namespaceUri and returns its prefix
// with the colon: xmlns:psk bound to the URI gives "psk:". With S_FALSE *prefix is left as it was.
// On success the old *prefix is freed, so it must be null or a valid BSTR on entry.
HRESULT TicketDocument::FindDeclaration(IXMLDOMElement* root, LPCWSTR namespaceUri, BSTR* prefix)
{
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    HRESULT hr = root->get_attributes(attributes.Put());
    if (FAILED(hr))
        return hr;
    if (!attributes)
        return S_FALSE;
    // The map keeps an iteration position, so it is rewound before the first nextNode.
    hr = attributes->reset();
    if (FAILED(hr))
        return hr;
    const std::u16string_view uri = ViewOf(namespaceUri);
    for (;;) {
        ComPtr<IXMLDOMNode> attribute;
        hr = attributes->nextNode(attribute.Put());
        if (FAILED(hr))
            return hr;
        if (hr == S_FALSE || !attribute)
            return S_FALSE;
        Variant value;
        hr = attribute->get_nodeValue(value.Put());
        if (FAILED(hr))
            return hr;
        // The URI must match character for character; case and surrounding blanks count.
        if (VariantText(value) != uri)
            continue;
        Bstr name;
        hr = NodeName(attribute.Get(), name);
        if (FAILED(hr))
            return hr;
        std::u16string_view n = name.View();
        // A default declaration ("xmlns") offers no prefix to write in a QName, and neither does
        // an ordinary attribute that happens to hold the URI. The search stops here with an error
        // and does not go on to a later attribute.
        if (!StartsWith(n, kXmlnsColon) || n.size() == kXmlnsColon.size())
            return E_FAIL;
        Bstr found = Concat(n.substr(kXmlnsColon.size()), u":");
        SysFreeString(*prefix);
        *prefix = found.Detach();
        return S_OK;
    }
}

HRESULT TicketDocument::DeclareNamespace(LPCWSTR prefixName, LPCWSTR namespaceUri)
{
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> root;
        HRESULT hr = SelectRoot(root.Put());
        // S_FALSE from a missing root is passed on, so a caller that tests only for failure does
        // not learn that nothing was declared.
        if (hr != S_OK)
            return hr;
        Bstr name = Concat(kXmlnsColon, ViewOf(prefixName));
        return AddAttribute(root.Get(), name, namespaceUri);
    });
}

HRESULT TicketDocument::AddAttribute(IXMLDOMElement* element, LPCWSTR name, LPCWSTR value)
{
    if (!element || !name || !value)
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> node;
        HRESULT hr = document_->createNode(Variant(static_cast<std::int32_t>(NODE_ATTRIBUTE)).Get(), ToBstr(name),
                                           Bstr(), node.Put());
        if (FAILED(hr))
            return hr;
        ComPtr<IXMLDOMAttribute> attribute;
        hr = node.As(attribute);
        if (FAILED(hr))
            return hr;
        Variant text(value);
        // A Variant built from text holds a null string when its allocation failed; put_value
        // would otherwise be given no text at all.
        if (!text->bstrVal)
            return E_OUTOFMEMORY;
        hr = attribute->put_value(text.Get());
        if (FAILED(hr))
            return hr;
        // An attribute of the same name already on the element is replaced, and null says the
        // replaced node is not wanted back.
        return element->setAttributeNode(attribute.Get(), nullptr);
    });
}

// The element is created by this document but not placed in the tree; inserting it is up to the
// caller. *element is cleared before the arguments are checked, so it is null after a failure.
HRESULT TicketDocument::CreateFrameworkElement(LPCWSTR qualifiedName, LPCWSTR namespaceUri, IXMLDOMElement** element)
{
    if (element)
        *element = nullptr;
    if (!qualifiedName || !namespaceUri)
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> node;
        HRESULT hr = document_->createNode(Variant(static_cast<std::int32_t>(NODE_ELEMENT)).Get(),
                                           ToBstr(qualifiedName), ToBstr(namespaceUri), node.Put());
        if (FAILED(hr) || !element)
            return hr;
        return node.As(element);
    });
}

HRESULT TicketDocument::RemoveNode(IXMLDOMNode* node)
{
    if (!node)
        return E_POINTER;
    ComPtr<IXMLDOMNode> parent;
    HRESULT hr = node->get_parentNode(parent.Put());
    if (FAILED(hr))
        return hr;
    if (!parent)
        return S_FALSE;
    // The removed node is received only to confirm the removal. The caller's own reference to node
    // stays valid, so the node can still be used or inserted elsewhere.
    ComPtr<IXMLDOMNode> removed;
    hr = parent->removeChild(node, removed.Put());
    if (FAILED(hr))
        return hr;
    return removed ? S_OK : E_FAIL;
}

HRESULT TicketDocument::SelectNode(LPCWSTR xpath, IXMLDOMNode** node)
{
    if (!node)
        return E_POINTER;
    if (!document_)
        return E_PENDING;
    *node = nullptr;
    if (IsEmpty(xpath))
        return E_INVALIDARG;
    return ComBoundary([&] { return document_->selectSingleNode(ToBstr(xpath), node); });
}

HRESULT TicketDocument::SelectAllElements(LPCWSTR localName, IXMLDOMNodeList** list)
{
    if (!list)
        return E_POINTER;
    *list = nullptr;
    if (IsEmpty(localName))
        return E_FAIL;
    return ComBoundary([&] {
        // For the prefix "psf:" and the name "ParameterInit" this builds "//psf:ParameterInit".
        // The name goes in unquoted as part of the expression, so it must be a plain element name.
        Bstr xpath = Concat(u"//", frameworkPrefix_.View());
        xpath = Concat(xpath.View(), ViewOf(localName));
        return document_->selectNodes(xpath, list);
    });
}

// Looks the attribute up by its name as written. *text is overwritten without being released, so
// it should hold no string on entry; it is not touched when the result is S_FALSE.
HRESULT TicketDocument::GetAttributeText(IXMLDOMNode* node, LPCWSTR attributeName, BSTR* text)
{
    if (!node || !text)
        return E_POINTER;
    if (IsEmpty(attributeName))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        HRESULT hr = node->get_attributes(attributes.Put());
        if (FAILED(hr))
            return hr;
        // Nodes that cannot carry attributes, such as text nodes, give no map; that counts as a
        // missing attribute, not as an error.
        if (!attributes)
            return S_FALSE;
        ComPtr<IXMLDOMNode> attribute;
        hr = attributes->getNamedItem(ToBstr(attributeName), attribute.Put());
        if (FAILED(hr) || hr == S_FALSE || !attribute)
            return FAILED(hr) ? hr : S_FALSE;
        Bstr value;
        hr = NodeText(attribute.Get(), value);
        if (FAILED(hr))
            return hr;
        // An attribute with an empty value may arrive as a null BSTR. It is replaced by an
        // allocated empty string, so S_OK comes with a non-null *text and stays distinct from a
        // missing attribute.
        if (!value.Get())
            return CopyOut(u"", text);
        *text = value.Detach();
        return S_OK;
    });
}

// Reads the option from the node query selects. A name attribute wins; a node without one is read
// by its text, but only if readUnnamedValue is set. With the Devmode prefix "qxdm:",
// name="qxdm:On" gives "On".
HRESULT TicketDocument::SelectOption(const Bstr& query, BSTR* optionName, bool readUnnamedValue)
{
    ComPtr<IXMLDOMNode> node;
    HRESULT hr = SelectNode(query, node.Put());
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE || !node)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    Bstr name;
    hr = GetAttributeText(node.Get(), u"name", name.Put());
    if (FAILED(hr))
        return hr;
    if (hr == S_OK) {
        *optionName = name.Detach();
        if (!*optionName)
            return E_INVALIDARG;
    } else {
        if (!readUnnamedValue)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        Variant value;
        hr = node->get_nodeTypedValue(value.Put());
        if (FAILED(hr))
            return hr;
        if (hr == S_FALSE)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        hr = CopyOut(VariantText(value), optionName);
        if (FAILED(hr))
            return hr;
    }
    // An empty name or text is rejected by this call with E_INVALIDARG. *optionName then already
    // holds an allocated empty string, which the caller still has to free.
    return StripDevmodePrefix(optionName);
}

HRESULT TicketDocument::GetFeatureOption(LPCWSTR featureName, BSTR* optionName)
{
    if (!optionName)
        return E_POINTER;
    if (IsEmpty(featureName))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TicketQuery query(frameworkPrefix_);
        HRESULT hr = query.AppendFeatureStep(devmodePrefix_, featureName);
        // Steps are appended in path order, and a failed one skips the rest, so a partly built
        // expression is never run.
        if (SUCCEEDED(hr))
            hr = query.AppendOptionSelector(devmodePrefix_);
        if (FAILED(hr))
            return hr;
        return SelectOption(query.Text(), optionName, true);
    });
}

HRESULT TicketDocument::GetSubFeatureOption(LPCWSTR featureName, LPCWSTR subFeatureName, BSTR* optionName)
{
    if (!optionName)
        return E_POINTER;
    *optionName = nullptr;
    if (IsEmpty(featureName) || IsEmpty(subFeatureName))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TicketQuery query(frameworkPrefix_);
        HRESULT hr = query.AppendFeatureStep(devmodePrefix_, featureName);
        if (SUCCEEDED(hr))
            hr = query.AppendFeatureStep(devmodePrefix_, subFeatureName);
        if (SUCCEEDED(hr))
            hr = query.AppendOptionSelector(devmodePrefix_);
        if (FAILED(hr))
            return hr;
        // Unlike GetFeatureOption, this passes false: a selected node without a name attribute is
        // reported as not found and its text is not read.
        return SelectOption(query.Text(), optionName, false);
    });
}

HRESULT TicketDocument::GetScoredPropertyValue(LPCWSTR featureName, LPCWSTR propertyName, BSTR* value)
{
    if (!value)
        return E_POINTER;
    *value = nullptr;
    if (IsEmpty(featureName) || IsEmpty(propertyName))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        TicketQuery query(frameworkPrefix_);
        HRESULT hr = query.AppendFeatureStep(devmodePrefix_, featureName);
        if (SUCCEEDED(hr))
            hr = query.AppendScoredPropertyStep(devmodePrefix_, propertyName);
        if (FAILED(hr))
            return hr;
        hr = ResolveScoredPropertyValue(query.Text(), value);
        // The resolver's S_FALSE covers a missing property, value or parameter. It becomes a
        // failure code here so that callers testing with FAILED notice it.
        return hr == S_FALSE ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : hr;
    });
}

HRESULT TicketDocument::GetScoredPropertyInteger(LPCWSTR featureName, LPCWSTR propertyName, std::uint32_t* value)
{
    if (!value)
        return E_POINTER;
    if (IsEmpty(featureName) || IsEmpty(propertyName))
        return E_INVALIDARG;
    Bstr text;
    HRESULT hr = GetScoredPropertyValue(featureName, propertyName, text.Put());
    if (FAILED(hr))
        return hr;
    // As a C-library wide decimal conversion: no overflow check, the value
    // wraps modulo 2^32.
    std::u16string_view s = text.View();
    std::size_t i = 0;
    // Blanks are the space and the codes 0x09 to 0x0D, which include tab, line feed and carriage
    // return.
    auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < s.size() && isSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    std::uint32_t n = 0;
    // Unsigned arithmetic makes the wrap well defined: "4294967297" ends as 1. For " -12px" the
    // blank is skipped, n reaches 12 at the "p", and the negation gives 0xFFFFFFF4.
    for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
        n = n * 10u + static_cast<std::uint32_t>(s[i] - u'0');
    *value = negative ? 0u - n : n;
    return S_OK;
}

HRESULT TicketDocument::ResolveScoredPropertyValue(LPCWSTR xpath, BSTR* value)
{
    if (!value)
        return E_POINTER;
    // The old string is freed before xpath is checked, so *value must be null or a valid BSTR on
    // entry, and xpath must not point into it.
    SysFreeString(*value);
    *value = nullptr;
    if (IsEmpty(xpath))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> property;
        HRESULT hr = SelectNode(xpath, property.Put());
        if (FAILED(hr) || hr == S_FALSE || !property)
            return FAILED(hr) ? hr : S_FALSE;

        Variant typed;
        ComPtr<IXMLDOMNode> child;
        // The expression is relative to the property, so only a direct Value child counts, not one
        // of a nested property. A Value present here takes precedence over a ParameterRef.
        hr = property->selectSingleNode(Concat(frameworkPrefix_.View(), u"Value"), child.Put());
        if (SUCCEEDED(hr) && child) {
            hr = child->get_nodeTypedValue(typed.Put());
            if (FAILED(hr))
                return hr;
        } else {
            hr = property->selectSingleNode(Concat(frameworkPrefix_.View(), u"ParameterRef"), child.Put());
            if (FAILED(hr))
                return hr;
            if (!child)
                return S_FALSE;
            Bstr reference;
            hr = GetAttributeText(child.Get(), u"name", reference.Put());
            // A reference without a name attribute returns S_FALSE and counts as no value.
            if (hr != S_OK)
                return hr;
            ComPtr<IXMLDOMNodeList> inits;
            hr = SelectAllElements(u"ParameterInit", inits.Put());
            if (FAILED(hr))
                return hr;
            hr = inits->reset();
            if (FAILED(hr))
                return hr;
            // Searches the ParameterInit elements of the whole document in order; the first with
            // the same name wins. Names are compared here as text, prefix included, so a quote in
            // a name cannot disturb an XPath expression.
            for (;;) {
                ComPtr<IXMLDOMNode> init;
                hr = inits->nextNode(init.Put());
                if (FAILED(hr))
                    return hr;
                if (hr == S_FALSE || !init)
                    return S_FALSE;
                Bstr name;
                hr = GetAttributeText(init.Get(), u"name", name.Put());
                if (FAILED(hr))
                    return hr;
                if (hr == S_OK && name.View() == reference.View()) {
                    // The typed value of the ParameterInit element itself is read, which takes in
                    // the text of its Value child.
                    hr = init->get_nodeTypedValue(typed.Put());
                    if (FAILED(hr))
                        return hr;
                    break;
                }
            }
        }
        std::u16string_view text = VariantText(typed);
        // *value was cleared at the start, so an empty value leaves it null with S_OK. Callers
        // must accept a null string on success.
        if (text.empty())
            return S_OK;
        return CopyOut(text, value);
    });
}

HRESULT TicketDocument::ClassifyPrefix(LPCWSTR value, PrefixClass* result)
{
    if (!result)
        return E_POINTER;
    if (IsEmpty(value))
        return E_INVALIDARG;
    // The tests run in order and the first match decides. Prefixes include their colon, so with
    // "psf:" a value "psf2:X" is not taken for a framework name. An empty keywords prefix matches
    // every value, so the Devmode and Vantage tests are then not reached.
    const std::u16string_view v = ViewOf(value);
    if (StartsWith(v, frameworkPrefix_.View()))
        *result = PrefixFramework;
    else if (StartsWith(v, keywordsPrefix_.View()))
        *result = PrefixKeywords;
    else if (StartsWith(v, devmodePrefix_.View()))
        *result = PrefixDevmode;
    else if (StartsWith(v, vantagePrefix_.View()))
        *result = PrefixVantage;
    else
        *result = PrefixKeywords;
    return S_OK;
}

HRESULT TicketDocument::StripPrefix(BSTR* value)
{
    if (!value)
        return E_POINTER;
    // A null BSTR is viewed as an empty text, because a view must not be built from a null pointer
    // that is later read; it is then rejected like an empty string.
    std::u16string_view v(*value ? *value : u"", SysStringLen(*value));
    if (v.empty())
        return E_INVALIDARG;
    // Only the first colon counts: "a:b:c" becomes "b:c", "psk:" becomes an empty string, and a
    // value without a colon stays as it is with S_OK.
    std::size_t colon = v.find(u':');
    if (colon == std::u16string_view::npos)
        return S_OK;
    // The rest is copied to a separate string first, since v still looks into *value. The old
    // string is freed only once the copy exists, so a failed allocation leaves the value intact.
    BSTR rest = nullptr;
    HRESULT hr = CopyOut(v.substr(colon + 1), &rest);
    if (FAILED(hr))
        return hr;
    SysFreeString(*value);
    *value = rest;
    return S_OK;
}

HRESULT TicketDocument::StripDevmodePrefix(BSTR* value)
{
    if (!value)
        return E_POINTER;
    std::u16string_view v(*value ? *value : u"", SysStringLen(*value));
    if (v.empty())
        return E_INVALIDARG;
    std::u16string_view prefix = devmodePrefix_.View();
    // Searching for an empty prefix would report a match at position 0, so that case is treated as
    // no match. The search covers the whole value, not just its start: with "qxdm:", the text
    // "xqxdm:A" becomes "xA".
    std::size_t at = prefix.empty() ? std::u16string_view::npos : v.find(prefix);
    if (at == std::u16string_view::npos)
        return S_OK;
    std::u16string stripped(v.substr(0, at));
    stripped.append(v.substr(at + prefix.size()));
    BSTR next = nullptr;
    HRESULT hr = CopyOut(stripped, &next);
    if (FAILED(hr))
        return hr;
    SysFreeString(*value);
    *value = next;
    return S_OK;
}
