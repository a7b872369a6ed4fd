// Node objects of the DOM, the node operations they share with the
// document, node lists, attribute maps and the parse error object.
#include "platform/com/ComObject.h"
#include "platform/com/Guard.h"
#include "platform/xml/DomInternal.h"
#include "platform/xml/XmlEscape.h"

#include <new>

namespace xmlengine {

namespace {

// Exposes a libxml2 tree to COM callers as node, list and attribute map objects. A call on a node
// object goes to a function in ops with the document and the raw node; those functions check the
// input, work on the tree and wrap the nodes they return through WrapNode. The document's own node
// methods use the same functions, so both follow one set of rules. Mutating calls move two
// counters on the DomDocument: the version, and the generation by which child lists tell whether
// their cached position still holds. Namespace declarations have no xmlNode, so they travel beside
// this path as DeclarationObject, and the element and map methods branch on the name or object
// before touching real attributes.
constexpr const char* kXmlnsUri = "http://www.w3.org/2000/xmlns/";

// Passes the reference held by p to the caller. A null p becomes S_FALSE with *out null, which is
// how "no such node" is reported; out itself must not be null, so callers check it first.
template <class T>
HRESULT HandOut(ComPtr<T> p, T** out)
{
    *out = p.Detach();
    return *out ? S_OK : S_FALSE;
}

// The rfind from position 0 is a starts-with test. "xmlns" and "xmlns:psf" are declarations, while
// "xmlnsfoo" is an ordinary attribute name.
bool IsDeclarationName(const std::string& name) { return name == "xmlns" || name.rfind("xmlns:", 0) == 0; }
// Call this just for names that IsDeclarationName accepts: "xmlns:psf" gives "psf" and "xmlns"
// gives the empty prefix, but a name shorter than six characters would make substr throw.
std::string DeclarationPrefix(const std::string& name) { return name == "xmlns" ? std::string() : name.substr(6); }

// libxml2 also hangs children on attributes (the text of their value) and on entity references.
// Leaving those types out here keeps such internal nodes from showing up as DOM children. Null is
// accepted and answers false, which the declaration object relies on.
bool CanHaveChildren(xmlNodePtr n)
{
    return n && (n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE || n->type == XML_DOCUMENT_FRAG_NODE);
}

// Returns n itself, or the next sibling that is not a DTD. libxml2 links the internal subset among
// the document's children, so every forward step over siblings has to pass through here, or the
// DTD would appear as a node and shift the list indexes.
xmlNodePtr Visible(xmlNodePtr n)
{
    while (n && n->type == XML_DTD_NODE)
        n = n->next;
    return n;
}

// The same skip in the other direction, used for lastChild and previousSibling.
xmlNodePtr VisibleBack(xmlNodePtr n)
{
    while (n && n->type == XML_DTD_NODE)
        n = n->prev;
    return n;
}

// ---- operations shared by every node object and the document ----

namespace ops {

HRESULT NodeName(xmlNodePtr node, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] { return ToBstr(QualifiedName(node), out); });
}

HRESULT NodeValue(xmlNodePtr node, VARIANT* out)
{
    if (!out)
        return E_POINTER;
    // Initialised before anything can fail, so the caller gets VT_EMPTY and not stray bytes on an
    // error. The old content is overwritten without being released, as for a pure output
    // parameter.
    VariantInit(out);
    return GuardHresult([&] {
        switch (node->type) {
        case XML_ATTRIBUTE_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return ToVariantString(TextContent(node), out);
        default:
            // Elements, documents and other kinds without a value give VT_NULL with S_FALSE; an
            // empty text node still gives a string with the result of ToVariantString.
            out->vt = VT_NULL;
            return S_FALSE;
        }
    });
}

// Changes the node but has no access to the document, so it cannot move the version itself. The
// calling method must do that, as NodeObject does through Changed. The generation stays as it is,
// because the children seen by lists do not change.
HRESULT PutNodeValue(xmlNodePtr node, const VARIANT& value)
{
    return GuardHresult([&] {
        std::string text;
        // Converted before the switch, so a value that cannot become text leaves the node
        // untouched.
        HRESULT hr = VariantToText(value, text);
        if (FAILED(hr))
            return hr;
        switch (node->type) {
        case XML_ATTRIBUTE_NODE:
            SetAttributeValue(reinterpret_cast<xmlAttrPtr>(node), text);
            return S_OK;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            // For these leaf types libxml2 stores the string as plain content. For an element the
            // same call would parse entity references and free the old children, which wrappers
            // may still point to; elements therefore end in E_FAIL here and take their text
            // through PutText.
            xmlNodeSetContent(node, X(text));
            return S_OK;
        default:
            return E_FAIL;
        }
    });
}

HRESULT NodeType(xmlNodePtr node, DOMNodeType* out)
{
    if (!out)
        return E_POINTER;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        *out = NODE_ELEMENT;
        break;
    case XML_ATTRIBUTE_NODE:
        *out = NODE_ATTRIBUTE;
        break;
    case XML_TEXT_NODE:
        *out = NODE_TEXT;
        break;
    case XML_CDATA_SECTION_NODE:
        *out = NODE_CDATA_SECTION;
        break;
    case XML_ENTITY_REF_NODE:
        *out = NODE_ENTITY_REFERENCE;
        break;
    case XML_PI_NODE:
        *out = NODE_PROCESSING_INSTRUCTION;
        break;
    case XML_COMMENT_NODE:
        *out = NODE_COMMENT;
        break;
    case XML_DOCUMENT_NODE:
        *out = NODE_DOCUMENT;
        break;
    case XML_DOCUMENT_FRAG_NODE:
        *out = NODE_DOCUMENT_FRAGMENT;
        break;
    // Types with no DOM counterpart still succeed, with NODE_INVALID as the answer.
    default:
        *out = NODE_INVALID;
        break;
    }
    return S_OK;
}

// Common end of the navigation calls: the caller works out the target, and null means there is
// none. Calls that have no relative to offer pass null on purpose, to get the pointer check, the
// cleared output and S_FALSE from one place.
HRESULT Related(DomDocument* owner, xmlNodePtr target, IXMLDOMNode** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!target)
        return S_FALSE;
    return GuardHresult([&] { return HandOut(WrapNode(owner, target), out); });
}

HRESULT ParentNode(DomDocument* owner, xmlNodePtr node, IXMLDOMNode** out)
{
    // libxml2 sets an attribute's parent to its element, but in the DOM an attribute has no parent
    // node. A top-level node's parent is the xmlDoc, which WrapNode turns into the document
    // object.
    return Related(owner, node->type == XML_ATTRIBUTE_NODE ? nullptr : node->parent, out);
}

HRESULT ChildNodes(DomDocument* owner, xmlNodePtr node, IXMLDOMNodeList** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // A node that cannot have children still gets a list object, built on a null parent and thus
    // empty, so callers need not handle a missing list.
    return GuardHresult([&] { return HandOut(NewChildList(owner, CanHaveChildren(node) ? node : nullptr), out); });
}

HRESULT FirstChild(DomDocument* owner, xmlNodePtr node, IXMLDOMNode** out)
{
    return Related(owner, CanHaveChildren(node) ? Visible(node->children) : nullptr, out);
}

HRESULT LastChild(DomDocument* owner, xmlNodePtr node, IXMLDOMNode** out)
{
    return Related(owner, CanHaveChildren(node) ? VisibleBack(node->last) : nullptr, out);
}

HRESULT Sibling(DomDocument* owner, xmlNodePtr node, bool next, IXMLDOMNode** out)
{
    // The next and prev links of an attribute lead to the other attributes of its element, which
    // the DOM does not treat as siblings. Related is still called so that a null out is reported
    // in the same way.
    if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE)
        return Related(owner, nullptr, out);
    return Related(owner, next ? Visible(node->next) : VisibleBack(node->prev), out);
}

HRESULT Attributes(DomDocument* owner, xmlNodePtr node, IXMLDOMNamedNodeMap** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // This test also protects memory: the map reads nsDef and properties, and those fields exist
    // in xmlNode but not at that place in the smaller xmlAttr or in xmlDoc.
    if (node->type != XML_ELEMENT_NODE)
        return S_FALSE;
    return GuardHresult([&] { return HandOut(NewAttributeMap(owner, node), out); });
}

// Inserts or moves a node under parent. All checks come before the first change, so a refused call
// leaves the tree as it was. The out pointer is optional.
HRESULT InsertBefore(DomDocument* owner, xmlNodePtr parent, IXMLDOMNode* newChild, const VARIANT& refChild,
                     IXMLDOMNode** out)
{
    if (out)
        *out = nullptr;
    if (!newChild)
        return E_POINTER;
    // AccessOf gives null for an object of another implementation. Declarations are turned away as
    // well, since they have no xmlNode to link.
    NodeAccess* access = AccessOf(newChild);
    if (!access || access->IsNamespaceDeclaration() || !access->XmlNode())
        return E_INVALIDARG;
    xmlNodePtr child = access->XmlNode();
    // The owner test alone would not be enough: after a new load, a node from the retired tree has
    // the same owner but another doc. Linking it would mix two trees. Attributes go through
    // setAttributeNode instead.
    if (child->type == XML_ATTRIBUTE_NODE || child->type == XML_DOCUMENT_NODE || child->doc != parent->doc ||
        access->Owner() != owner)
        return E_INVALIDARG;
    if (!CanHaveChildren(parent))
        return E_FAIL;
    xmlNodePtr ref = nullptr;
    // An interface pointer of either variant type is read through punkVal, as IDispatch derives
    // from IUnknown and shares the union's storage. A null pointer falls through both branches and
    // means "at the end", like VT_EMPTY and VT_NULL.
    if ((refChild.vt == VT_UNKNOWN || refChild.vt == VT_DISPATCH) && refChild.punkVal) {
        NodeAccess* r = AccessOf(refChild.punkVal);
        // The reference must be a direct child of parent. An attribute of parent also has parent
        // as its parent pointer, hence the separate type test.
        if (!r || !r->XmlNode() || r->XmlNode()->parent != parent || r->XmlNode()->type == XML_ATTRIBUTE_NODE)
            return E_INVALIDARG;
        ref = r->XmlNode();
    } else if (refChild.vt != VT_EMPTY && refChild.vt != VT_NULL && refChild.vt != VT_UNKNOWN &&
               refChild.vt != VT_DISPATCH) {
        return E_INVALIDARG;
    }
    // Starts at parent itself, so a node can be put neither into itself nor into one of its
    // descendants. Either would close a loop in the parent and child links, and walks over the
    // tree would not end.
    for (xmlNodePtr a = parent; a; a = a->parent) {
        if (a == child)
            return E_INVALIDARG;
    }
    // A document takes no text directly and at most one element. Comparing root with child lets
    // the existing root be moved, for example behind a comment, without counting as a second one.
    if (parent->type == XML_DOCUMENT_NODE) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
            return E_FAIL;
        xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent));
        if (child->type == XML_ELEMENT_NODE && root && root != child)
            return E_FAIL;
    }
    // Inserting a node before itself changes nothing. Without this test the node would be unlinked
    // first and then serve as a reference that is no longer under parent.
    if (ref != child) {
        // LinkChild expects an unlinked node, so a move takes it out of its old place first. The
        // reference keeps its position, since it is known to be a different node.
        if (child->parent)
            xmlUnlinkNode(child);
        LinkChild(parent, child, ref);
        owner->ChildrenChanged();
    }
    // The caller gets back the object it passed in, with one more reference, and not a new wrapper
    // for the same node.
    if (out) {
        *out = newChild;
        newChild->AddRef();
    }
    return S_OK;
}

// Takes a direct child out of parent and keeps it with the document. Foreign objects and
// declarations both end up as a null node and are refused together with nodes that sit elsewhere.
HRESULT RemoveChild(DomDocument* owner, xmlNodePtr parent, IXMLDOMNode* child, IXMLDOMNode** out)
{
    if (out)
        *out = nullptr;
    if (!child)
        return E_POINTER;
    NodeAccess* access = AccessOf(child);
    xmlNodePtr node = access ? access->XmlNode() : nullptr;
    if (!node || node->parent != parent || node->type == XML_ATTRIBUTE_NODE)
        return E_INVALIDARG;
    return GuardHresult([&] {
        xmlUnlinkNode(node);
        // Comes right after the unlink and before Adopt, so cached list positions are already
        // dropped should Adopt throw.
        owner->ChildrenChanged();
        // The unlinked node is no longer reached from the tree, while wrappers may still point to
        // it; the orphan list is what keeps it until the document goes.
        owner->Adopt(node);
        if (out) {
            *out = child;
            child->AddRef();
        }
        return S_OK;
    });
}

HRESULT HasChildNodes(xmlNodePtr node, VARIANT_BOOL* out)
{
    if (!out)
        return E_POINTER;
    // Goes through Visible, so a document that holds nothing but a DTD reports no children, in
    // line with firstChild and the child list.
    bool has = CanHaveChildren(node) && Visible(node->children) != nullptr;
    *out = has ? VARIANT_TRUE : VARIANT_FALSE;
    return has ? S_OK : S_FALSE;
}

HRESULT OwnerDocument(DomDocument* owner, IXMLDOMDocument** out)
{
    if (!out)
        return E_POINTER;
    *out = owner;
    owner->AddRef();
    return S_OK;
}

HRESULT Text(xmlNodePtr node, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] { return ToBstr(TextContent(node), out); });
}

// Replaces the whole content of an element by one text node; other node types just take a new
// value. Setting "z" on an element holding text, a child element and more text moves those three
// nodes to the orphan list and leaves one text node. Empty text leaves the element without
// children.
HRESULT PutText(DomDocument* owner, xmlNodePtr node, BSTR text)
{
    if (node->type == XML_DOCUMENT_NODE)
        return E_FAIL;
    if (node->type != XML_ELEMENT_NODE) {
        // The variant merely borrows the caller's string. It must not be cleared here, or the
        // string would be freed under its owner.
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = text;
        return PutNodeValue(node, v);
    }
    return GuardHresult([&] {
        std::string value = ToUtf8(text);
        // The new text node is made and adopted before the old children are touched, so running
        // out of memory at this point leaves the element as it was.
        xmlNodePtr fresh = nullptr;
        if (!value.empty()) {
            fresh = xmlNewDocText(node->doc, X(value));
            if (!fresh)
                throw std::bad_alloc();
            owner->Adopt(fresh);
        }
        // Announced before the loop, so that cached list positions are void even if adopting one
        // of the children throws halfway.
        owner->ChildrenChanged();
        // Reads the first child anew each time round, because unlinking moves node->children on to
        // the next one. The children are kept and not freed, as wrappers may hold them.
        while (xmlNodePtr c = node->children) {
            xmlUnlinkNode(c);
            owner->Adopt(c);
        }
        if (fresh)
            LinkChild(node, fresh, nullptr);
        return S_OK;
    });
}

// Differs from NodeValue for elements, which give their text here and VT_NULL there. The document
// gives VT_NULL in both.
HRESULT TypedValue(xmlNodePtr node, VARIANT* out)
{
    if (!out)
        return E_POINTER;
    VariantInit(out);
    if (node->type == XML_DOCUMENT_NODE) {
        out->vt = VT_NULL;
        return S_FALSE;
    }
    if (node->type == XML_ELEMENT_NODE)
        return GuardHresult([&] { return ToVariantString(TextContent(node), out); });
    return NodeValue(node, out);
}

HRESULT Xml(DomDocument* owner, xmlNodePtr node, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] { return ToBstr(Serialize(*owner, node), out); });
}

// The result is a snapshot: the nodes are wrapped at once and later changes to the tree do not
// alter the list. A query that matches nothing succeeds with an empty list, unlike
// SelectSingleNode, which then returns S_FALSE.
HRESULT SelectNodes(DomDocument* owner, xmlNodePtr node, BSTR query, IXMLDOMNodeList** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] {
        std::vector<xmlNodePtr> found;
        HRESULT hr = owner->Select(node, query, found);
        if (FAILED(hr))
            return hr;
        std::vector<ComPtr<IXMLDOMNode>> nodes;
        nodes.reserve(found.size());
        for (xmlNodePtr n : found)
            nodes.push_back(WrapNode(owner, n));
        *out = NewNodeList(std::move(nodes)).Detach();
        return S_OK;
    });
}

HRESULT SelectSingleNode(DomDocument* owner, xmlNodePtr node, BSTR query, IXMLDOMNode** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] {
        // The full query runs and just the first match in document order is wrapped, so this saves
        // the wrappers but not the search.
        std::vector<xmlNodePtr> found;
        HRESULT hr = owner->Select(node, query, found);
        if (FAILED(hr))
            return hr;
        if (found.empty())
            return S_FALSE;
        *out = WrapNode(owner, found.front()).Detach();
        return S_OK;
    });
}

HRESULT NamespaceUri(xmlNodePtr node, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] {
        std::string uri;
        // The type is tested before ns is read, because an xmlDoc cast to xmlNode has other data
        // at that offset. For attributes the read is valid: xmlAttr and xmlNode share their layout
        // up to and including ns.
        if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns)
            uri = Str(node->ns->href);
        HRESULT hr = ToBstr(uri, out);
        // Having no namespace is a success that is told apart by S_FALSE; the output is filled
        // through ToBstr in that case too.
        return FAILED(hr) ? hr : (uri.empty() ? S_FALSE : S_OK);
    });
}

HRESULT Prefix(xmlNodePtr node, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] {
        std::string prefix;
        // A node with a namespace record has its prefix there. One without a record may still
        // carry the prefix inside its name, as setAttribute can store "xml:space" whole, and then
        // it is cut from the name.
        if (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE)
            prefix = node->ns ? Str(node->ns->prefix) : PrefixPart(Str(node->name));
        HRESULT hr = ToBstr(prefix, out);
        return FAILED(hr) ? hr : (prefix.empty() ? S_FALSE : S_OK);
    });
}

HRESULT BaseName(xmlNodePtr node, BSTR* out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    return GuardHresult([&] {
        if (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE)
            return ToBstr(LocalPart(Str(node->name)), out);
        // For the other node types the base name is the same as nodeName.
        return ToBstr(QualifiedName(node), out);
    });
}

} // namespace ops

// ---- node objects ----

template <class I>
class NodeObject : public ComObject<I, IXMLDOMNode>, public NodeAccess {
public:
    // The owner is held by a counted reference and the node by a plain pointer. That is enough
    // because the document frees no node while it lives. The node is null when the object stands
    // for a namespace declaration.
    NodeObject(DomDocument* owner, xmlNodePtr node) : owner_(owner), node_(node) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The internal view, which takes no reference.
        if (ppv && riid == kIidNodeAccess) {
            *ppv = static_cast<NodeAccess*>(this);
            return S_OK;
        }
        return ComObject<I, IXMLDOMNode>::QueryInterface(riid, ppv);
    }

    xmlNodePtr XmlNode() override { return node_; }
    DomDocument* Owner() override { return owner_.Get(); }
    IXMLDOMNode* AsNode() override { return this; }

    HRESULT get_nodeName(BSTR* name) override { return ops::NodeName(node_, name); }
    HRESULT get_nodeValue(VARIANT* value) override { return ops::NodeValue(node_, value); }
    // The operation runs first, as the argument of Changed, and the version moves after it. A new
    // mutating method has to be wrapped in the same way.
    HRESULT put_nodeValue(VARIANT value) override { return Changed(ops::PutNodeValue(node_, value)); }
    HRESULT get_nodeType(DOMNodeType* type) override { return ops::NodeType(node_, type); }
    HRESULT get_parentNode(IXMLDOMNode** parent) override { return ops::ParentNode(Owner(), node_, parent); }
    HRESULT get_childNodes(IXMLDOMNodeList** children) override { return ops::ChildNodes(Owner(), node_, children); }
    HRESULT get_firstChild(IXMLDOMNode** child) override { return ops::FirstChild(Owner(), node_, child); }
    HRESULT get_lastChild(IXMLDOMNode** child) override { return ops::LastChild(Owner(), node_, child); }
    HRESULT get_previousSibling(IXMLDOMNode** sibling) override { return ops::Sibling(Owner(), node_, false, sibling); }
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override { return ops::Sibling(Owner(), node_, true, sibling); }
    HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override
    {
        return ops::Attributes(Owner(), node_, attributes);
    }
    HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) override
    {
        return Changed(ops::InsertBefore(Owner(), node_, newChild, refChild, outNewChild));
    }
    HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** oldChild) override
    {
        return Changed(ops::RemoveChild(Owner(), node_, child, oldChild));
    }
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override
    {
        // An empty variant is the "no reference node" case of InsertBefore, so appending is an
        // insert at the end with all the same checks.
        VARIANT none;
        VariantInit(&none);
        return Changed(ops::InsertBefore(Owner(), node_, newChild, none, outNewChild));
    }
    HRESULT hasChildNodes(VARIANT_BOOL* has) override { return ops::HasChildNodes(node_, has); }
    HRESULT get_ownerDocument(IXMLDOMDocument** document) override { return ops::OwnerDocument(Owner(), document); }
    HRESULT get_text(BSTR* text) override { return ops::Text(node_, text); }
    HRESULT put_text(BSTR text) override { return Changed(ops::PutText(Owner(), node_, text)); }
    HRESULT get_nodeTypedValue(VARIANT* value) override { return ops::TypedValue(node_, value); }
    HRESULT get_xml(BSTR* xml) override { return ops::Xml(Owner(), node_, xml); }
    HRESULT selectNodes(BSTR query, IXMLDOMNodeList** result) override
    {
        return ops::SelectNodes(Owner(), node_, query, result);
    }
    HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) override
    {
        return ops::SelectSingleNode(Owner(), node_, query, result);
    }
    HRESULT get_namespaceURI(BSTR* uri) override { return ops::NamespaceUri(node_, uri); }
    HRESULT get_prefix(BSTR* prefix) override { return ops::Prefix(node_, prefix); }
    HRESULT get_baseName(BSTR* name) override { return ops::BaseName(node_, name); }

protected:
    ~NodeObject() override = default;
    // Every mutating call ends here, whatever its result: see DocumentVersion.
    HRESULT Changed(HRESULT hr) noexcept
    {
        owner_->ContentChanged();
        return hr;
    }

    ComPtr<DomDocument> owner_;
    xmlNodePtr node_;
};

class AttributeObject final : public NodeObject<IXMLDOMAttribute> {
public:
    using NodeObject::NodeObject;
    HRESULT get_name(BSTR* name) override { return get_nodeName(name); }
    HRESULT get_value(VARIANT* value) override { return get_nodeValue(value); }
    HRESULT put_value(VARIANT value) override { return put_nodeValue(value); }
};

// A namespace declaration shown as an attribute.
class DeclarationObject final : public NodeObject<IXMLDOMAttribute> {
public:
    // With a null element the declaration is detached and lives on value_ alone. The base gets a
    // null node, so each inherited method that would read node_ is overridden below; a new one
    // added to NodeObject needs an override here as well.
    DeclarationObject(DomDocument* owner, xmlNodePtr element, std::string prefix, std::string value)
        : NodeObject(owner, nullptr), element_(element), prefix_(std::move(prefix)), value_(std::move(value))
    {
    }

    bool IsNamespaceDeclaration() override { return true; }
    xmlNodePtr Element() const { return element_; }
    const std::string& DeclaredPrefix() const { return prefix_; }
    // While attached, the value is read from the element on each call, so a change made through
    // setAttribute or another wrapper is seen here. If the element no longer declares the prefix,
    // the stored value is the fallback.
    std::string Value() const
    {
        if (element_) {
            if (xmlNsPtr ns = FindOnElement(element_, prefix_))
                return Str(ns->href);
        }
        return value_;
    }
    // Sets the pointer and nothing else; adding the declaration to the element or removing it is
    // up to the caller.
    void AttachTo(xmlNodePtr element) { element_ = element; }
    std::string Name() const { return prefix_.empty() ? "xmlns" : "xmlns:" + prefix_; }

    HRESULT get_name(BSTR* name) override { return get_nodeName(name); }
    HRESULT get_value(VARIANT* value) override { return get_nodeValue(value); }
    HRESULT put_value(VARIANT value) override { return put_nodeValue(value); }

    HRESULT get_nodeName(BSTR* name) override
    {
        if (!name)
            return E_POINTER;
        *name = nullptr;
        return GuardHresult([&] { return ToBstr(Name(), name); });
    }
    HRESULT get_nodeValue(VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        return GuardHresult([&] { return ToVariantString(Value(), value); });
    }
    HRESULT put_nodeValue(VARIANT value) override
    {
        return Changed(GuardHresult([&] {
            std::string text;
            HRESULT hr = VariantToText(value, text);
            if (FAILED(hr))
                return hr;
            // A detached declaration just stores the text. When attached, the element is updated
            // first, so a refused change leaves the stored value alone.
            if (element_) {
                hr = SetDeclaration(*Owner(), element_, prefix_, text);
                if (FAILED(hr))
                    return hr;
            }
            value_ = text;
            return S_OK;
        }));
    }
    HRESULT get_nodeType(DOMNodeType* type) override
    {
        if (!type)
            return E_POINTER;
        *type = NODE_ATTRIBUTE;
        return S_OK;
    }
    HRESULT get_parentNode(IXMLDOMNode** parent) override { return ops::Related(Owner(), nullptr, parent); }
    // ChildNodes accepts the null node and returns an empty list, so callers can loop over it as
    // for other attributes.
    HRESULT get_childNodes(IXMLDOMNodeList** children) override { return ops::ChildNodes(Owner(), nullptr, children); }
    HRESULT get_firstChild(IXMLDOMNode** child) override { return ops::Related(Owner(), nullptr, child); }
    HRESULT get_lastChild(IXMLDOMNode** child) override { return ops::Related(Owner(), nullptr, child); }
    HRESULT get_previousSibling(IXMLDOMNode** sibling) override { return ops::Related(Owner(), nullptr, sibling); }
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override { return ops::Related(Owner(), nullptr, sibling); }
    HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override
    {
        if (!attributes)
            return E_POINTER;
        *attributes = nullptr;
        return S_FALSE;
    }
    HRESULT insertBefore(IXMLDOMNode*, VARIANT, IXMLDOMNode** out) override
    {
        if (out)
            *out = nullptr;
        // The error codes match the shared functions: inserting under something that takes no
        // children is E_FAIL, and removing what is not a child is E_INVALIDARG.
        return E_FAIL;
    }
    HRESULT removeChild(IXMLDOMNode*, IXMLDOMNode** out) override
    {
        if (out)
            *out = nullptr;
        return E_INVALIDARG;
    }
    HRESULT appendChild(IXMLDOMNode*, IXMLDOMNode** out) override
    {
        if (out)
            *out = nullptr;
        return E_FAIL;
    }
    HRESULT hasChildNodes(VARIANT_BOOL* has) override
    {
        if (!has)
            return E_POINTER;
        *has = VARIANT_FALSE;
        return S_FALSE;
    }
    HRESULT get_text(BSTR* text) override
    {
        if (!text)
            return E_POINTER;
        *text = nullptr;
        return GuardHresult([&] { return ToBstr(Value(), text); });
    }
    HRESULT put_text(BSTR text) override
    {
        // Borrows the string, as in PutText; put_nodeValue takes the variant by value and it is
        // not cleared here.
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = text;
        return put_nodeValue(v);
    }
    HRESULT get_nodeTypedValue(VARIANT* value) override { return get_nodeValue(value); }
    HRESULT get_xml(BSTR* xml) override
    {
        if (!xml)
            return E_POINTER;
        *xml = nullptr;
        // Written by hand because there is no xmlNode to serialise. Prefix "p" with value "urn:x"
        // gives xmlns:p="urn:x", and the value is escaped so that it stays within the quotes.
        return GuardHresult([&] {
            std::string s = Name() + "=\"" + XmlEscaped(Value(), XmlEscape::Attribute);
            s += '"';
            return ToBstr(s, xml);
        });
    }
    HRESULT selectNodes(BSTR, IXMLDOMNodeList** result) override
    {
        if (!result)
            return E_POINTER;
        *result = nullptr;
        return GuardHresult([&] { return HandOut(NewNodeList({}), result); });
    }
    HRESULT selectSingleNode(BSTR, IXMLDOMNode** result) override { return ops::Related(Owner(), nullptr, result); }
    HRESULT get_namespaceURI(BSTR* uri) override
    {
        if (!uri)
            return E_POINTER;
        *uri = nullptr;
        // The same URI that getQualifiedItem tests for, so the namespace and base name reported
        // here find the same declaration again in the map.
        return GuardHresult([&] { return ToBstr(kXmlnsUri, uri); });
    }
    HRESULT get_prefix(BSTR* prefix) override
    {
        if (!prefix)
            return E_POINTER;
        *prefix = nullptr;
        return GuardHresult([&] {
            // For "xmlns:p" the prefix is "xmlns" and the base name "p". The default declaration
            // has no prefix and its base name is "xmlns", hence the swapped choice in
            // get_baseName.
            HRESULT hr = ToBstr(prefix_.empty() ? "" : "xmlns", prefix);
            return FAILED(hr) ? hr : (prefix_.empty() ? S_FALSE : S_OK);
        });
    }
    HRESULT get_baseName(BSTR* name) override
    {
        if (!name)
            return E_POINTER;
        *name = nullptr;
        return GuardHresult([&] { return ToBstr(prefix_.empty() ? "xmlns" : prefix_, name); });
    }

private:
    xmlNodePtr element_;
    std::string prefix_;
    std::string value_;
};

// The cast rests on DeclarationObject being the class that answers true to IsNamespaceDeclaration.
// Another class doing so would be cast to the wrong type.
DeclarationObject* AsDeclaration(NodeAccess* access)
{
    if (!access || !access->IsNamespaceDeclaration())
        return nullptr;
    return static_cast<DeclarationObject*>(access);
}

// Presents attributes and namespace declarations under one set of methods, though libxml2 keeps
// them in two lists. Each method first decides by name or by object which kind it has; a
// declaration name is not looked up among the real attributes.
class ElementObject final : public NodeObject<IXMLDOMElement> {
public:
    using NodeObject::NodeObject;

    HRESULT get_tagName(BSTR* name) override { return get_nodeName(name); }

    HRESULT getAttribute(BSTR name, VARIANT* value) override
    {
        if (!value)
            return E_POINTER;
        VariantInit(value);
        return GuardHresult([&] {
            std::string n = ToUtf8(name);
            if (IsDeclarationName(n)) {
                // Looks at this element alone. A declaration inherited from an ancestor is in
                // scope but is not an attribute here, so it reads as VT_NULL.
                if (xmlNsPtr ns = FindOnElement(node_, DeclarationPrefix(n)))
                    return ToVariantString(Str(ns->href), value);
            } else if (xmlAttrPtr a = FindAttribute(node_, n)) {
                return ToVariantString(TextContent(reinterpret_cast<xmlNodePtr>(a)), value);
            }
            value->vt = VT_NULL;
            return S_FALSE;
        });
    }

    HRESULT setAttribute(BSTR name, VARIANT value) override
    {
        return Changed(GuardHresult([&] {
            std::string n = ToUtf8(name);
            if (n.empty())
                return E_INVALIDARG;
            std::string text;
            HRESULT hr = VariantToText(value, text);
            if (FAILED(hr))
                return hr;
            if (IsDeclarationName(n))
                return SetDeclaration(*Owner(), node_, DeclarationPrefix(n), text);
            // An existing attribute gets its new value in place, so wrappers already handed out
            // for it stay attached and show the change.
            if (xmlAttrPtr a = FindAttribute(node_, n)) {
                SetAttributeValue(a, text);
                return S_OK;
            }
            std::string prefix = PrefixPart(n);
            xmlNsPtr ns = nullptr;
            if (!prefix.empty()) {
                // An unprefixed name stays without a namespace, since a default declaration does
                // not apply to attributes. For a prefix, the root is asked when the scope has no
                // answer: an element not yet inserted has no ancestors to inherit from, though the
                // document it is meant for may declare the prefix.
                ns = FindInScope(node_, prefix);
                if (!ns)
                    ns = FindOnElement(xmlDocGetRootElement(node_->doc), prefix);
                // A prefix declared nowhere would make a name that no parser
                // reads back; a node made in the namespace can be set instead.
                if (!ns && prefix != "xml")
                    return E_INVALIDARG;
            }
            // With a record the name is split: "p:x" is stored as local name "x" pointing to p.
            // Without one the name is stored as written, which after the check above means an
            // unprefixed name or one with the prefix "xml".
            xmlAttrPtr made = ns ? xmlNewNsProp(node_, ns, X(LocalPart(n)), X(text)) : xmlNewProp(node_, X(n), X(text));
            return made ? S_OK : E_OUTOFMEMORY;
        }));
    }

    HRESULT removeAttribute(BSTR name) override
    {
        return Changed(GuardHresult([&] {
            std::string n = ToUtf8(name);
            if (IsDeclarationName(n))
                return RemoveDeclaration(*Owner(), node_, DeclarationPrefix(n)) ? S_OK : S_FALSE;
            xmlAttrPtr a = FindAttribute(node_, n);
            if (!a)
                return S_FALSE;
            // Unlinked and adopted instead of calling xmlRemoveProp, which would free the
            // attribute under any wrapper still held for it.
            xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(a));
            Owner()->Adopt(reinterpret_cast<xmlNodePtr>(a));
            return S_OK;
        }));
    }

    HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attribute) override
    {
        if (!attribute)
            return E_POINTER;
        *attribute = nullptr;
        return GuardHresult([&] {
            std::string n = ToUtf8(name);
            if (IsDeclarationName(n)) {
                xmlNsPtr ns = FindOnElement(node_, DeclarationPrefix(n));
                if (!ns)
                    return S_FALSE;
                return HandOut(WrapDeclaration(Owner(), node_, DeclarationPrefix(n), Str(ns->href)), attribute);
            }
            xmlAttrPtr a = FindAttribute(node_, n);
            if (!a)
                return S_FALSE;
            ComPtr<IXMLDOMAttribute> at;
            // WrapNode returns the general node interface, while the caller needs the attribute
            // one, so As asks the new object for it.
            WrapNode(Owner(), reinterpret_cast<xmlNodePtr>(a)).As(at);
            return HandOut(at, attribute);
        });
    }

    // Attaches a free attribute, or declares what a declaration object stands for. What it
    // displaces goes to replaced, if given. An attribute in use on another element is refused and
    // has to be removed there first.
    HRESULT setAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** replaced) override
    {
        if (replaced)
            *replaced = nullptr;
        if (!attribute)
            return E_POINTER;
        return Changed(GuardHresult([&] {
            NodeAccess* access = AccessOf(attribute);
            if (!access || access->Owner() != Owner())
                return E_INVALIDARG;
            if (DeclarationObject* decl = AsDeclaration(access)) {
                if (decl->Element() && decl->Element() != node_)
                    return E_INVALIDARG;
                xmlNsPtr old = FindOnElement(node_, decl->DeclaredPrefix());
                // Copied before SetDeclaration, which may alter the record; afterwards old serves
                // merely to tell that there was a declaration.
                std::string oldValue = old ? Str(old->href) : std::string();
                HRESULT hr = SetDeclaration(*Owner(), node_, decl->DeclaredPrefix(), decl->Value());
                if (FAILED(hr))
                    return hr;
                decl->AttachTo(node_);
                // The displaced declaration is handed back as a new detached object holding the
                // old value. It cannot be attached, or it would read the new value from the
                // element.
                if (old && replaced)
                    *replaced = WrapDeclaration(Owner(), nullptr, decl->DeclaredPrefix(), oldValue).Detach();
                return S_OK;
            }
            xmlNodePtr a = access->XmlNode();
            // The doc test catches an attribute from a tree retired by a later load, which passes
            // the owner test above.
            if (!a || a->type != XML_ATTRIBUTE_NODE || a->doc != node_->doc)
                return E_INVALIDARG;
            // Already in place: success without a change, and replaced stays null.
            if (a->parent == node_)
                return S_OK;
            if (a->parent)
                return E_INVALIDARG;
            // Matches by the name as written, prefix included. The old attribute is taken out
            // before the new one is linked and then kept, as wrappers may hold it.
            if (xmlAttrPtr same = FindAttribute(node_, QualifiedName(a))) {
                xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(same));
                Owner()->Adopt(reinterpret_cast<xmlNodePtr>(same));
                if (replaced)
                    WrapNode(Owner(), reinterpret_cast<xmlNodePtr>(same)).As(replaced);
            }
            auto* attr = reinterpret_cast<xmlAttrPtr>(a);
            // Linked by hand at the end of the list, because xmlAddChild would free an attribute
            // it considers a duplicate. A replacement therefore changes the order: with a, b, c
            // present, setting a new b gives a, c, b.
            attr->parent = node_;
            attr->next = nullptr;
            attr->prev = nullptr;
            if (!node_->properties) {
                node_->properties = attr;
            } else {
                xmlAttrPtr last = node_->properties;
                while (last->next)
                    last = last->next;
                last->next = attr;
                attr->prev = last;
            }
            return S_OK;
        }));
    }

    HRESULT removeAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** removed) override
    {
        if (removed)
            *removed = nullptr;
        if (!attribute)
            return E_POINTER;
        return Changed(GuardHresult([&] {
            NodeAccess* access = AccessOf(attribute);
            if (DeclarationObject* decl = AsDeclaration(access)) {
                // The object must say it sits on this element, and the element must still declare
                // the prefix; it may have been removed by name in the meantime.
                if (decl->Element() != node_ || !FindOnElement(node_, decl->DeclaredPrefix()))
                    return E_INVALIDARG;
                // Read before the removal, since Value takes the text from the element while the
                // declaration is there.
                std::string value = decl->Value();
                RemoveDeclaration(*Owner(), node_, decl->DeclaredPrefix());
                decl->AttachTo(nullptr);
                if (removed)
                    *removed = WrapDeclaration(Owner(), nullptr, decl->DeclaredPrefix(), value).Detach();
                return S_OK;
            }
            xmlNodePtr a = access ? access->XmlNode() : nullptr;
            if (!a || a->type != XML_ATTRIBUTE_NODE || a->parent != node_)
                return E_INVALIDARG;
            xmlUnlinkNode(a);
            Owner()->Adopt(a);
            // For a real attribute the caller's own object comes back with an added reference,
            // whereas a declaration is returned as a new detached object.
            if (removed) {
                *removed = attribute;
                attribute->AddRef();
            }
            return S_OK;
        }));
    }
};

// ---- lists and maps ----

class ChildList final : public ComObject<IXMLDOMNodeList> {
public:
    // A null parent makes a list that is always empty. The counted owner keeps parent_ and the
    // cached node pointer valid.
    ChildList(DomDocument* owner, xmlNodePtr parent) : owner_(owner), parent_(parent) {}
    HRESULT get_item(LONG index, IXMLDOMNode** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        xmlNodePtr n = At(index);
        return n ? GuardHresult([&] { return HandOut(WrapNode(owner_.Get(), n), item); }) : S_FALSE;
    }
    HRESULT get_length(LONG* length) override
    {
        if (!length)
            return E_POINTER;
        // Counted once per generation. The length_ < 0 test covers the first call, when both
        // generations may be 0 and would look like a match.
        if (lengthGeneration_ != owner_->Generation() || length_ < 0) {
            LONG count = 0;
            for (xmlNodePtr n = First(); n; n = Visible(n->next))
                ++count;
            length_ = count;
            lengthGeneration_ = owner_->Generation();
        }
        *length = length_;
        return S_OK;
    }
    HRESULT nextNode(IXMLDOMNode** next) override
    {
        if (!next)
            return E_POINTER;
        *next = nullptr;
        // The cursor is a position, not a node, and the list is live. With children A, B, C,
        // removing A after it was returned makes the next call read position 1 of B, C, which is
        // C.
        xmlNodePtr n = At(cursor_);
        if (!n)
            return S_FALSE;
        ++cursor_;
        return GuardHresult([&] { return HandOut(WrapNode(owner_.Get(), n), next); });
    }
    HRESULT reset() override
    {
        cursor_ = 0;
        return S_OK;
    }

private:
    ~ChildList() = default;
    xmlNodePtr First() const { return parent_ ? Visible(parent_->children) : nullptr; }
    // Walks from the last position asked for while no child has been
    // added or removed since, so that a walk by index stays linear.
    xmlNodePtr At(LONG index)
    {
        if (index < 0)
            return nullptr;
        LONG i = 0;
        xmlNodePtr n = First();
        // The cache helps when the wanted index is at or after the cached one: after index 3,
        // index 5 takes two steps, while index 1 starts from the first child. A changed generation
        // also forces a fresh start, as the cached node may have moved or left the tree.
        if (cachedNode_ && cachedGeneration_ == owner_->Generation() && cachedIndex_ <= index) {
            i = cachedIndex_;
            n = cachedNode_;
        }
        for (; n && i < index; ++i)
            n = Visible(n->next);
        // An index past the end leaves the cache as it was, so the last good position remains
        // usable.
        if (n) {
            cachedNode_ = n;
            cachedIndex_ = index;
            cachedGeneration_ = owner_->Generation();
        }
        return n;
    }

    ComPtr<DomDocument> owner_;
    xmlNodePtr parent_;
    LONG cursor_ = 0;
    xmlNodePtr cachedNode_ = nullptr;
    LONG cachedIndex_ = 0;
    std::uint64_t cachedGeneration_ = 0;
    LONG length_ = -1;
    std::uint64_t lengthGeneration_ = 0;
};

class NodeList final : public ComObject<IXMLDOMNodeList> {
public:
    // Holds a counted reference to each node object, so the list is fixed when made and its items
    // stay alive with it.
    explicit NodeList(std::vector<ComPtr<IXMLDOMNode>> nodes) : nodes_(std::move(nodes)) {}
    HRESULT get_item(LONG index, IXMLDOMNode** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= nodes_.size())
            return S_FALSE;
        return nodes_[static_cast<size_t>(index)].CopyTo(item);
    }
    HRESULT get_length(LONG* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<LONG>(nodes_.size());
        return S_OK;
    }
    HRESULT nextNode(IXMLDOMNode** next) override
    {
        if (!next)
            return E_POINTER;
        *next = nullptr;
        if (cursor_ >= nodes_.size())
            return S_FALSE;
        return nodes_[cursor_++].CopyTo(next);
    }
    HRESULT reset() override
    {
        cursor_ = 0;
        return S_OK;
    }

private:
    ~NodeList() = default;
    std::vector<ComPtr<IXMLDOMNode>> nodes_;
    size_t cursor_ = 0;
};

class AttributeMap final : public ComObject<IXMLDOMNamedNodeMap> {
public:
    // Expects an element node, because the methods read nsDef and properties directly;
    // ops::Attributes checks the type before making a map. Nothing is cached, so changes to the
    // element show at the next call.
    AttributeMap(DomDocument* owner, xmlNodePtr element) : owner_(owner), element_(element) {}
    HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        return GuardHresult([&] {
            std::string n = ToUtf8(name);
            if (IsDeclarationName(n)) {
                xmlNsPtr ns = FindOnElement(element_, DeclarationPrefix(n));
                if (!ns)
                    return S_FALSE;
                ComPtr<IXMLDOMNode> node;
                WrapDeclaration(owner_.Get(), element_, DeclarationPrefix(n), Str(ns->href)).As(node);
                return HandOut(node, item);
            }
            xmlAttrPtr a = FindAttribute(element_, n);
            return a ? HandOut(WrapNode(owner_.Get(), reinterpret_cast<xmlNodePtr>(a)), item) : S_FALSE;
        });
    }
    HRESULT getQualifiedItem(BSTR baseName, BSTR namespaceUri, IXMLDOMNode** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        return GuardHresult([&] {
            std::string local = ToUtf8(baseName);
            std::string uri = ToUtf8(namespaceUri);
            // Declarations are not in the properties list, so their namespace gets its own lookup.
            // The base name "xmlns" stands for the default declaration, as DeclarationObject
            // reports it.
            if (uri == kXmlnsUri) {
                std::string prefix = local == "xmlns" ? std::string() : local;
                xmlNsPtr ns = FindOnElement(element_, prefix);
                if (!ns)
                    return S_FALSE;
                ComPtr<IXMLDOMNode> node;
                WrapDeclaration(owner_.Get(), element_, prefix, Str(ns->href)).As(node);
                return HandOut(node, item);
            }
            for (xmlAttrPtr a = element_->properties; a; a = a->next) {
                // Compares the namespace URI and the local name, not the prefix, so the result
                // does not depend on how the document abbreviates the namespace. An attribute
                // without a record counts as having an empty URI.
                std::string href = a->ns ? Str(a->ns->href) : std::string();
                if (href == uri && LocalPart(Str(a->name)) == local)
                    return HandOut(WrapNode(owner_.Get(), reinterpret_cast<xmlNodePtr>(a)), item);
            }
            return S_FALSE;
        });
    }
    HRESULT get_item(LONG index, IXMLDOMNode** item) override
    {
        if (!item)
            return E_POINTER;
        *item = nullptr;
        return GuardHresult([&] { return HandOut(At(index), item); });
    }
    HRESULT get_length(LONG* length) override
    {
        if (!length)
            return E_POINTER;
        // Has to count the same two lists that At walks, or indexes and length would disagree.
        LONG count = 0;
        for (xmlNsPtr ns = element_->nsDef; ns; ns = ns->next)
            ++count;
        for (xmlAttrPtr a = element_->properties; a; a = a->next)
            ++count;
        *length = count;
        return S_OK;
    }
    HRESULT nextNode(IXMLDOMNode** next) override
    {
        if (!next)
            return E_POINTER;
        *next = nullptr;
        return GuardHresult([&] {
            // The cursor moves on only after At has produced an object, so a failure while
            // wrapping does not skip an item.
            ComPtr<IXMLDOMNode> n = At(cursor_);
            if (!n)
                return S_FALSE;
            ++cursor_;
            return HandOut(n, next);
        });
    }
    HRESULT reset() override
    {
        cursor_ = 0;
        return S_OK;
    }

private:
    ~AttributeMap() = default;
    // Declarations first, then the other attributes.
    ComPtr<IXMLDOMNode> At(LONG index)
    {
        if (index < 0)
            return nullptr;
        // One counter runs on through both loops. With two declarations and two attributes,
        // indexes 0 and 1 are the declarations, 2 and 3 the attributes, and 4 gives null.
        LONG i = 0;
        for (xmlNsPtr ns = element_->nsDef; ns; ns = ns->next, ++i) {
            if (i == index) {
                ComPtr<IXMLDOMNode> node;
                WrapDeclaration(owner_.Get(), element_, Str(ns->prefix), Str(ns->href)).As(node);
                return node;
            }
        }
        for (xmlAttrPtr a = element_->properties; a; a = a->next, ++i) {
            if (i == index)
                return WrapNode(owner_.Get(), reinterpret_cast<xmlNodePtr>(a));
        }
        return nullptr;
    }

    ComPtr<DomDocument> owner_;
    xmlNodePtr element_;
    LONG cursor_ = 0;
};

class ParseErrorObject final : public ComObject<IXMLDOMParseError> {
public:
    // Keeps its own copy of the result, so the object does not refer back to the document.
    explicit ParseErrorObject(const ParseResult& r) : r_(r) {}
    HRESULT get_errorCode(LONG* code) override { return Number(r_.code, code); }
    HRESULT get_url(BSTR* url) override { return Text(u"", url); }
    HRESULT get_reason(BSTR* reason) override { return Text(r_.reason, reason); }
    HRESULT get_srcText(BSTR* text) override { return Text(r_.srcText, text); }
    HRESULT get_line(LONG* line) override { return Number(r_.line, line); }
    HRESULT get_linepos(LONG* column) override { return Number(r_.column, column); }
    HRESULT get_filepos(LONG* position) override { return Number(r_.filePos, position); }

private:
    ~ParseErrorObject() = default;
    static HRESULT Number(long v, LONG* out)
    {
        if (!out)
            return E_POINTER;
        *out = static_cast<LONG>(v);
        return S_OK;
    }
    static HRESULT Text(std::u16string_view s, BSTR* out)
    {
        if (!out)
            return E_POINTER;
        *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    ParseResult r_;
};

} // namespace

// The pointer returned carries no reference: do not release it, and use it only while the object
// passed in is held. Null input and objects that do not know the private interface both give null.
NodeAccess* AccessOf(IUnknown* unknown)
{
    if (!unknown)
        return nullptr;
    void* p = nullptr;
    if (FAILED(unknown->QueryInterface(kIidNodeAccess, &p)))
        return nullptr;
    return static_cast<NodeAccess*>(p);
}

ComPtr<IXMLDOMNode> WrapNode(DomDocument* owner, xmlNodePtr node)
{
    if (!node)
        return nullptr;
    IXMLDOMNode* made = nullptr;
    switch (node->type) {
    case XML_DOCUMENT_NODE:
        // The document is its own node object, so owner is returned and no wrapper is made.
        return ComPtr<IXMLDOMNode>(owner);
    case XML_ELEMENT_NODE:
        made = new ElementObject(owner, node);
        break;
    case XML_ATTRIBUTE_NODE:
        made = new AttributeObject(owner, node);
        break;
    default:
        // Text, CDATA, comments, processing instructions and the rest share the general object;
        // what sets them apart is the node type tested inside ops.
        made = new NodeObject<IXMLDOMNode>(owner, node);
        break;
    }
    return AdoptRef(made);
}

ComPtr<IXMLDOMAttribute> WrapDeclaration(DomDocument* owner, xmlNodePtr element, const std::string& prefix,
                                         const std::string& value)
{
    return AdoptRef<IXMLDOMAttribute>(new DeclarationObject(owner, element, prefix, value));
}

ComPtr<IXMLDOMNodeList> NewChildList(DomDocument* owner, xmlNodePtr parent)
{
    return AdoptRef<IXMLDOMNodeList>(new ChildList(owner, parent));
}

ComPtr<IXMLDOMNodeList> NewNodeList(std::vector<ComPtr<IXMLDOMNode>> nodes)
{
    return AdoptRef<IXMLDOMNodeList>(new NodeList(std::move(nodes)));
}

ComPtr<IXMLDOMNamedNodeMap> NewAttributeMap(DomDocument* owner, xmlNodePtr element)
{
    return AdoptRef<IXMLDOMNamedNodeMap>(new AttributeMap(owner, element));
}

ComPtr<IXMLDOMParseError> NewParseError(const ParseResult& result)
{
    return AdoptRef<IXMLDOMParseError>(new ParseErrorObject(result));
}

// ---- the document's own node operations ----

#define DOC_NODE reinterpret_cast<xmlNodePtr>(Doc())

// DOC_NODE is worked out on each call, so after a load these methods act on the new tree. The cast
// holds because xmlDoc starts with the same fields as xmlNode, up to doc; code in ops must test
// the type before reading anything beyond them.
HRESULT DomDocument::get_nodeName(BSTR* name) { return ops::NodeName(DOC_NODE, name); }
HRESULT DomDocument::get_nodeValue(VARIANT* value) { return ops::NodeValue(DOC_NODE, value); }
HRESULT DomDocument::put_nodeValue(VARIANT)
{
    // Refused calls move the version too, as Changed does for node objects.
    ContentChanged();
    return E_FAIL;
}
HRESULT DomDocument::get_nodeType(DOMNodeType* type) { return ops::NodeType(DOC_NODE, type); }
// The document has no parent, siblings or owner document, so these calls answer S_FALSE without
// looking at the tree.
HRESULT DomDocument::get_parentNode(IXMLDOMNode** parent) { return ops::Related(this, nullptr, parent); }
HRESULT DomDocument::get_childNodes(IXMLDOMNodeList** children) { return ops::ChildNodes(this, DOC_NODE, children); }
HRESULT DomDocument::get_firstChild(IXMLDOMNode** child) { return ops::FirstChild(this, DOC_NODE, child); }
HRESULT DomDocument::get_lastChild(IXMLDOMNode** child) { return ops::LastChild(this, DOC_NODE, child); }
HRESULT DomDocument::get_previousSibling(IXMLDOMNode** sibling) { return ops::Related(this, nullptr, sibling); }
HRESULT DomDocument::get_nextSibling(IXMLDOMNode** sibling) { return ops::Related(this, nullptr, sibling); }
HRESULT DomDocument::get_attributes(IXMLDOMNamedNodeMap** attributes)
{
    return ops::Attributes(this, DOC_NODE, attributes);
}
HRESULT DomDocument::insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild)
{
    // Moved up front, whatever the outcome. When the insert does change the tree, ChildrenChanged
    // moves the version again and the generation with it.
    ContentChanged();
    return ops::InsertBefore(this, DOC_NODE, newChild, refChild, outNewChild);
}
HRESULT DomDocument::removeChild(IXMLDOMNode* child, IXMLDOMNode** oldChild)
{
    ContentChanged();
    return ops::RemoveChild(this, DOC_NODE, child, oldChild);
}
HRESULT DomDocument::appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild)
{
    ContentChanged();
    VARIANT none;
    VariantInit(&none);
    return ops::InsertBefore(this, DOC_NODE, newChild, none, outNewChild);
}
HRESULT DomDocument::hasChildNodes(VARIANT_BOOL* has) { return ops::HasChildNodes(DOC_NODE, has); }
HRESULT DomDocument::get_ownerDocument(IXMLDOMDocument** document)
{
    if (!document)
        return E_POINTER;
    *document = nullptr;
    return S_FALSE;
}
HRESULT DomDocument::get_text(BSTR* text) { return ops::Text(DOC_NODE, text); }
HRESULT DomDocument::put_text(BSTR)
{
    ContentChanged();
    return E_FAIL;
}
HRESULT DomDocument::get_nodeTypedValue(VARIANT* value) { return ops::TypedValue(DOC_NODE, value); }
HRESULT DomDocument::get_xml(BSTR* xml) { return ops::Xml(this, DOC_NODE, xml); }
HRESULT DomDocument::selectNodes(BSTR query, IXMLDOMNodeList** result)
{
    return ops::SelectNodes(this, DOC_NODE, query, result);
}
HRESULT DomDocument::selectSingleNode(BSTR query, IXMLDOMNode** result)
{
    return ops::SelectSingleNode(this, DOC_NODE, query, result);
}
HRESULT DomDocument::get_namespaceURI(BSTR* uri) { return ops::NamespaceUri(DOC_NODE, uri); }
HRESULT DomDocument::get_prefix(BSTR* prefix) { return ops::Prefix(DOC_NODE, prefix); }
HRESULT DomDocument::get_baseName(BSTR* name) { return ops::BaseName(DOC_NODE, name); }

#undef DOC_NODE

} // namespace xmlengine
