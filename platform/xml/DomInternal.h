// Private to platform/xml: the DOM's objects over a libxml2 tree.
//
// Design: a DomDocument owns its libxml2 trees; node objects are light
// wrappers (a counted reference to the document plus an xmlNodePtr) made
// afresh whenever a node is handed out, so two wrappers may stand for one
// node. Nothing in a tree is freed while the document lives: a node taken
// out of its tree (removeChild, replaced text, a node made by createNode)
// is kept in the tree's orphan list, a namespace declaration taken away is
// kept in its loose list, and a tree replaced by a new load is retired, not
// freed. So every wrapper stays valid for as long as it is held, and all of
// it goes when the document's last reference does.
//
// Namespace declarations live in libxml2's nsDef lists, not as attributes;
// DomNamespaceAttribute presents one as an attribute. Element and attribute
// namespaces are pointers to xmlNs records that may be loose (declared
// nowhere in scope, after a rename or for a node built by createNode);
// ReconcileNamespaces declares what a subtree needs before it is written.
#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/xml/SimplePath.h"
#include "platform/xml/XmlDom.h"
#include "platform/xml/XmlParse.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xmlengine {

class DomDocument;

// What every node object of this engine answers to kIidNodeAccess, without
// adding a reference: lets one call take apart a node handed to it.
struct NodeAccess {
    // The libxml2 node; null for a namespace declaration.
    virtual xmlNodePtr XmlNode() = 0;
    virtual DomDocument* Owner() = 0;
    virtual IXMLDOMNode* AsNode() = 0;
    // For a namespace declaration: the element it sits on (null when
    // detached), its prefix ("" for the default one) and its value.
    virtual bool IsNamespaceDeclaration() { return false; }

protected:
    ~NodeAccess() = default;
};

constexpr IID kIidNodeAccess{0x80b1beff, 0xfdc3, 0x4bfd, {0x86, 0x3a, 0x04, 0x57, 0xa7, 0xb7, 0x31, 0x7b}};

// What a DomDocument answers with itself, without adding a reference.
constexpr IID kIidDomDocument{0x3c1d5e07, 0x92a4, 0x4f6b, {0xb0, 0x5e, 0x6d, 0x21, 0xc8, 0x4a, 0x17, 0xe3}};

// The next number of the process-wide counter behind DocumentVersion.
std::uint64_t NextDocumentVersion() noexcept;

// The node object behind a pointer handed in, or null when it is not ours.
NodeAccess* AccessOf(IUnknown* unknown);

// One libxml2 document with everything taken out of it (see above).
struct Tree {
    xmlDocPtr doc = nullptr;
    std::vector<xmlNodePtr> orphans;
    std::vector<xmlNsPtr> looseNs;
    bool hadDeclaration = false;

    // Takes over doc; a new empty document when null.
    explicit Tree(xmlDocPtr doc = nullptr);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
};

// UTF-8 <-> BSTR helpers.
std::string ToUtf8(BSTR s);
HRESULT ToBstr(std::string_view utf8, BSTR* out);
HRESULT ToBstr(const xmlChar* utf8, BSTR* out);
HRESULT ToVariantString(std::string_view utf8, VARIANT* out);
std::string Str(const xmlChar* s);
inline const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
// A VARIANT as the text a DOM value takes.
HRESULT VariantToText(const VARIANT& v, std::string& out);

// Qualified name of an element or attribute as written ("psf:Feature").
std::string QualifiedName(xmlNodePtr node);
std::string LocalPart(const std::string& qname);
std::string PrefixPart(const std::string& qname);

// The text content of a node (descendant text and CDATA for elements and
// the document, the value for others).
std::string TextContent(xmlNodePtr node);

// The declaration of prefix ("" = default) in scope at node, or null.
xmlNsPtr FindInScope(xmlNodePtr node, const std::string& prefix);
// The declaration of prefix on element itself, or null.
xmlNsPtr FindOnElement(xmlNodePtr element, const std::string& prefix);

// Declares what the namespaces of the subtree need to be written, and
// points nodes at declarations in scope; nodes already in order are left as
// they are.
void ReconcileNamespaces(DomDocument& owner, xmlNodePtr subtree);
// The serialised form of node (UTF-8, no declaration added).
std::string Serialize(DomDocument& owner, xmlNodePtr node);

// Links node (unlinked, same document) under parent before ref (null: at
// the end). Text nodes are never merged, unlike xmlAddChild.
void LinkChild(xmlNodePtr parent, xmlNodePtr node, xmlNodePtr ref);

// Drops text nodes made only of white space outside xml:space="preserve".
void StripWhiteSpace(xmlNodePtr node);

// The node object for a node of owner's document.
ComPtr<IXMLDOMNode> WrapNode(DomDocument* owner, xmlNodePtr node);
// A namespace declaration as an attribute object.
ComPtr<IXMLDOMAttribute> WrapDeclaration(DomDocument* owner, xmlNodePtr element, const std::string& prefix,
                                         const std::string& value);

// A live list of the children of parent.
ComPtr<IXMLDOMNodeList> NewChildList(DomDocument* owner, xmlNodePtr parent);
// A snapshot list.
ComPtr<IXMLDOMNodeList> NewNodeList(std::vector<ComPtr<IXMLDOMNode>> nodes);
// The live attribute map of element.
ComPtr<IXMLDOMNamedNodeMap> NewAttributeMap(DomDocument* owner, xmlNodePtr element);
ComPtr<IXMLDOMParseError> NewParseError(const ParseResult& result);

// Class factories for CoCreateInstance.
HRESULT CreateDomDocument(REFIID riid, void** ppv);
HRESULT CreateSaxReader(REFIID riid, void** ppv);

// Element operations shared by setAttribute, the attribute map and the
// declaration object.
HRESULT SetDeclaration(DomDocument& owner, xmlNodePtr element, const std::string& prefix, const std::string& uri);
bool RemoveDeclaration(DomDocument& owner, xmlNodePtr element, const std::string& prefix);
// The attribute of that qualified name ("p:x" as written), or null.
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& qname);
// Replaces the value of an attribute, attached or not.
void SetAttributeValue(xmlAttrPtr attr, const std::string& value);

class DomDocument final : public ComObject<IXMLDOMDocument2, IXMLDOMDocument, IXMLDOMNode> {
public:
    DomDocument();

    // Besides the document's interfaces: kIidDomDocument, and IStream or
    // ISequentialStream as a new memory stream of the serialised document.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;

    // IXMLDOMNode
    HRESULT get_nodeName(BSTR* name) override;
    HRESULT get_nodeValue(VARIANT* value) override;
    HRESULT put_nodeValue(VARIANT value) override;
    HRESULT get_nodeType(DOMNodeType* type) override;
    HRESULT get_parentNode(IXMLDOMNode** parent) override;
    HRESULT get_childNodes(IXMLDOMNodeList** children) override;
    HRESULT get_firstChild(IXMLDOMNode** child) override;
    HRESULT get_lastChild(IXMLDOMNode** child) override;
    HRESULT get_previousSibling(IXMLDOMNode** sibling) override;
    HRESULT get_nextSibling(IXMLDOMNode** sibling) override;
    HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override;
    HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) override;
    HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** oldChild) override;
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) override;
    HRESULT hasChildNodes(VARIANT_BOOL* has) override;
    HRESULT get_ownerDocument(IXMLDOMDocument** document) override;
    HRESULT get_text(BSTR* text) override;
    HRESULT put_text(BSTR text) override;
    HRESULT get_nodeTypedValue(VARIANT* value) override;
    HRESULT get_xml(BSTR* xml) override;
    HRESULT selectNodes(BSTR query, IXMLDOMNodeList** result) override;
    HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) override;
    HRESULT get_namespaceURI(BSTR* uri) override;
    HRESULT get_prefix(BSTR* prefix) override;
    HRESULT get_baseName(BSTR* name) override;

    // IXMLDOMDocument
    HRESULT get_documentElement(IXMLDOMElement** root) override;
    HRESULT createElement(BSTR tagName, IXMLDOMElement** element) override;
    HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) override;
    HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceUri, IXMLDOMNode** node) override;
    HRESULT load(VARIANT source, VARIANT_BOOL* success) override;
    HRESULT loadXML(BSTR xml, VARIANT_BOOL* success) override;
    HRESULT get_parseError(IXMLDOMParseError** error) override;
    HRESULT get_preserveWhiteSpace(VARIANT_BOOL* preserve) override;
    HRESULT put_preserveWhiteSpace(VARIANT_BOOL preserve) override;
    HRESULT get_async(VARIANT_BOOL* async) override;
    HRESULT put_async(VARIANT_BOOL async) override;

    // IXMLDOMDocument2
    HRESULT setProperty(BSTR name, VARIANT value) override;
    HRESULT getProperty(BSTR name, VARIANT* value) override;

    // For the node objects.
    xmlDocPtr Doc() const noexcept { return tree_->doc; }
    // Keeps node (just taken out of its tree, or never in one) until the
    // document goes.
    void Adopt(xmlNodePtr node);
    // Keeps a namespace record that no nsDef list holds any more.
    void AdoptNs(xmlNsPtr ns);
    // A loose namespace record (prefix "" = none) owned by the document.
    xmlNsPtr LooseNs(const std::string& prefix, const std::string& uri);
    // XPath 1.0 from context with the selection namespaces; the nodes in
    // document order (namespace nodes left out).
    HRESULT Select(xmlNodePtr context, BSTR query, std::vector<xmlNodePtr>& nodes);
    bool HadDeclaration() const noexcept { return tree_->hadDeclaration; }
    // Changes whenever children are added or removed anywhere, so that live
    // lists can keep a cursor between calls.
    std::uint64_t Generation() const noexcept { return generation_; }
    void ChildrenChanged() noexcept
    {
        ++generation_;
        ContentChanged();
    }
    // See DocumentVersion: every mutating entry point calls this.
    std::uint64_t Version() const noexcept { return version_; }
    void ContentChanged() noexcept { version_ = NextDocumentVersion(); }

private:
    ~DomDocument() override;
    // head: the first bytes of the input, read once feed has run.
    HRESULT Load(const std::function<HRESULT(xmlParserCtxtPtr, ParseResult&)>& feed, bool forceUtf8,
                 const std::string& head, VARIANT_BOOL* success);
    Tree* TreeOf(xmlDocPtr doc) noexcept;

    std::uint64_t generation_ = 0;
    std::uint64_t version_;
    std::unique_ptr<Tree> tree_;
    std::vector<std::unique_ptr<Tree>> retired_;
    ParseResult parseResult_;
    bool preserveWhiteSpace_ = false;
    bool async_ = true;
    std::string selectionNamespacesText_;
    std::vector<std::pair<std::string, std::string>> selectionNamespaces_;

    // Tickets run dozens of queries per page over one document: the XPath
    // context and the compiled expressions are kept between them. Declared
    // last so that they go before the trees.
    struct XPathContextDeleter {
        void operator()(xmlXPathContextPtr c) const noexcept { xmlXPathFreeContext(c); }
    };
    struct XPathCompDeleter {
        void operator()(xmlXPathCompExprPtr c) const noexcept { xmlXPathFreeCompExpr(c); }
    };
    xmlXPathContextPtr SelectionContext();
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> xpath_;
    struct CompiledQuery {
        bool simple = false;
        SimpleQuery plan;
        std::unique_ptr<xmlXPathCompExpr, XPathCompDeleter> expr;
    };
    std::unordered_map<std::u16string, CompiledQuery> compiled_;
};

// Parses the "SelectionNamespaces" text; false when it is malformed.
bool ParseSelectionNamespaces(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

} // namespace xmlengine
