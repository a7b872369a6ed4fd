// The XML DOM the filter uses for print tickets and built markup: documents
// created through CoCreateInstance(CLSID_DOMDocument60), with XPath 1.0
// selection over a prefix map set with setProperty("SelectionNamespaces").
//
// Conventions of every interface below:
// - Strings in are BSTRs (a null BSTR counts as empty); strings out are new
//   BSTRs the caller frees. Interface out-pointers carry a reference the
//   caller releases. Every out-pointer is set to null (VARIANTs to VT_EMPTY)
//   before any work; a null out-pointer gives E_POINTER.
// - S_FALSE with a null/VT_NULL out means "nothing there": no matching node,
//   no such attribute, the end of a list, a node type without a value.
// - Nodes keep their document alive. A node removed from its tree (or made
//   by createNode and never inserted) stays valid as long as it is held.
// - Namespace declarations are attributes, as the XML text has them: an
//   element's `attributes` lists its xmlns and xmlns:p declarations first
//   (in document order), then its other attributes (in document order), and
//   setAttribute/removeAttribute of such a name adds or removes a
//   declaration. Element and attribute
//   namespaces are fixed when the node is made; `xml` writes whatever
//   declarations a subtree needs to stand alone.
// - Input is untrusted: a DOCTYPE is refused (no DTD, hence no entity other
//   than the predefined ones and character references), nothing is fetched
//   from a file or the network, nesting deeper than 256 elements and text
//   or attribute values over 10,000,000 bytes are refused, and malformed or
//   mis-encoded input (bytes invalid in the document's encoding, names that
//   are not qualified names, undeclared prefixes, declarations whose value
//   is not a URI reference) fails the load with a parse error (errorCode
//   and a reason naming the cause, line and column).
// - Serialised text escapes &, <, > and " in attribute values and namespace
//   URIs, and tab, line feed and carriage return there as character
//   references, so that it loads again to the same tree.
// Objects are not thread-safe: use each document on one thread.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlErrors.h"

#include <cstdint>

enum DOMNodeType : LONG {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

struct IXMLDOMDocument;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;

struct XPS_INTERFACE IXMLDOMNode : IUnknown {
    static constexpr IID iid{0x7c066901, 0x38d5, 0x42f9, {0xa8, 0x10, 0x61, 0xb1, 0xfc, 0x5e, 0xd9, 0x93}};
    // Qualified name of elements and attributes ("psf:Feature",
    // "xmlns:psf"); "#text", "#cdata-section", "#comment", "#document";
    // the target of a processing instruction.
    virtual HRESULT get_nodeName(BSTR* name) = 0;
    // VT_BSTR for attributes, text, CDATA, comments and processing
    // instructions; VT_NULL and S_FALSE for elements and the document.
    virtual HRESULT get_nodeValue(VARIANT* value) = 0;
    // The value as text (the VARIANT is converted: VT_BSTR, VT_I4, VT_BOOL
    // ...); E_FAIL on elements and the document.
    virtual HRESULT put_nodeValue(VARIANT value) = 0;
    virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
    // S_FALSE and null for the document, attributes and detached nodes.
    virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
    // A live list: item and length follow later changes of the children.
    virtual HRESULT get_childNodes(IXMLDOMNodeList** children) = 0;
    virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
    virtual HRESULT get_lastChild(IXMLDOMNode** child) = 0;
    virtual HRESULT get_previousSibling(IXMLDOMNode** sibling) = 0;
    virtual HRESULT get_nextSibling(IXMLDOMNode** sibling) = 0;
    // Elements only (a live map, declarations included); S_FALSE and null
    // for other node types.
    virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
    // Moves newChild (detaching it first) before refChild, a VARIANT holding
    // a node of this one (VT_UNKNOWN), or to the end when it holds none.
    // E_INVALIDARG for a node of another document, an attribute or the
    // document, or a node that would become its own ancestor; E_FAIL when
    // the document would get a second root element or text. The out
    // (optional) receives newChild.
    virtual HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) = 0;
    // E_INVALIDARG when child is not a child of this node. The out
    // (optional) receives the removed child.
    virtual HRESULT removeChild(IXMLDOMNode* child, IXMLDOMNode** oldChild) = 0;
    // insertBefore at the end.
    virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
    virtual HRESULT hasChildNodes(VARIANT_BOOL* has) = 0;
    virtual HRESULT get_ownerDocument(IXMLDOMDocument** document) = 0;
    // The text content: of an element or the document all its descendant
    // text and CDATA concatenated; of other nodes their value.
    virtual HRESULT get_text(BSTR* text) = 0;
    // Elements: replaces every child with one text node (none for an empty
    // text). Other nodes: as put_nodeValue.
    virtual HRESULT put_text(BSTR text) = 0;
    // Without schema types every value is untyped: an element's text
    // content (as get_text) as VT_BSTR; of other nodes their nodeValue.
    // S_FALSE and VT_NULL for the document.
    virtual HRESULT get_nodeTypedValue(VARIANT* value) = 0;
    // The serialised subtree, never with an XML declaration added. Of a
    // document: its XML declaration when the loaded text had one (version
    // and standalone only: the text is no longer in its original encoding),
    // then its children.
    virtual HRESULT get_xml(BSTR* xml) = 0;
    // XPath 1.0 relative to this node, prefixes from the document's
    // "SelectionNamespaces". selectNodes gives a snapshot in document order;
    // selectSingleNode the first node, or S_FALSE and null when none
    // matches. XML_E_XPATH for a bad expression or one that gives no
    // node-set.
    virtual HRESULT selectNodes(BSTR query, IXMLDOMNodeList** result) = 0;
    virtual HRESULT selectSingleNode(BSTR query, IXMLDOMNode** result) = 0;
    // Empty (S_FALSE) for nodes without one.
    virtual HRESULT get_namespaceURI(BSTR* uri) = 0;
    virtual HRESULT get_prefix(BSTR* prefix) = 0;
    // The local name ("Feature" of "psf:Feature"; "psf" of "xmlns:psf",
    // "xmlns" of "xmlns"); for other nodes as nodeName.
    virtual HRESULT get_baseName(BSTR* name) = 0;

protected:
    ~IXMLDOMNode() = default;
};

struct XPS_INTERFACE IXMLDOMNodeList : IUnknown {
    static constexpr IID iid{0x9136eab1, 0x7c42, 0x426e, {0x8f, 0x99, 0x64, 0x17, 0x8d, 0x74, 0x30, 0x6a}};
    // S_FALSE and null outside 0 .. length - 1.
    virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
    // The node after the last one handed out by nextNode (the first after
    // reset or creation); S_FALSE and null at the end.
    virtual HRESULT nextNode(IXMLDOMNode** next) = 0;
    virtual HRESULT reset() = 0;

protected:
    ~IXMLDOMNodeList() = default;
};

struct XPS_INTERFACE IXMLDOMNamedNodeMap : IUnknown {
    static constexpr IID iid{0xd7605c36, 0xece5, 0x4e79, {0xaf, 0x87, 0xbb, 0x00, 0x8c, 0xf0, 0xb6, 0x95}};
    // By qualified name as written ("name", "xsi:type", "xmlns:psk");
    // S_FALSE and null when absent.
    virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) = 0;
    // By local name and namespace URI (empty: no namespace).
    virtual HRESULT getQualifiedItem(BSTR baseName, BSTR namespaceUri, IXMLDOMNode** item) = 0;
    virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
    virtual HRESULT nextNode(IXMLDOMNode** next) = 0;
    virtual HRESULT reset() = 0;

protected:
    ~IXMLDOMNamedNodeMap() = default;
};

struct XPS_INTERFACE IXMLDOMAttribute : IXMLDOMNode {
    static constexpr IID iid{0x0de8b96c, 0xa085, 0x4722, {0x8d, 0xe7, 0x1a, 0x7f, 0x07, 0x9a, 0x14, 0x96}};
    virtual HRESULT get_name(BSTR* name) = 0;
    virtual HRESULT get_value(VARIANT* value) = 0;
    virtual HRESULT put_value(VARIANT value) = 0;

protected:
    ~IXMLDOMAttribute() = default;
};

struct XPS_INTERFACE IXMLDOMElement : IXMLDOMNode {
    static constexpr IID iid{0x5392233b, 0x24b0, 0x4459, {0x83, 0x07, 0x95, 0x3b, 0x7f, 0xb6, 0x7f, 0xe2}};
    virtual HRESULT get_tagName(BSTR* name) = 0;
    // By qualified name: VT_BSTR and S_OK, or VT_NULL and S_FALSE.
    virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
    // Sets or adds the attribute of that qualified name; the VARIANT is
    // converted to text. A prefix p other than xmlns takes the namespace
    // that p has in scope here, or else the one the root element declares
    // for p; with neither (a detached element being built) the name is kept
    // as written and binds when the text is loaded again. "xmlns" and
    // "xmlns:p" add or change a declaration.
    virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
    // S_FALSE when there is no such attribute.
    virtual HRESULT removeAttribute(BSTR name) = 0;
    virtual HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attribute) = 0;
    // Adds a detached attribute of this document (E_INVALIDARG otherwise),
    // replacing the one of the same qualified name; the replaced one comes
    // back in the optional out (null when none).
    virtual HRESULT setAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** replaced) = 0;
    virtual HRESULT removeAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** removed) = 0;

protected:
    ~IXMLDOMElement() = default;
};

struct XPS_INTERFACE IXMLDOMParseError : IUnknown {
    static constexpr IID iid{0x6192e494, 0x4bfb, 0x476a, {0xbe, 0x25, 0x9d, 0xab, 0x9e, 0xbe, 0xf6, 0xa0}};
    // 0 after a successful load; see the XML_E_ codes above.
    virtual HRESULT get_errorCode(LONG* code) = 0;
    // Always empty: documents are never loaded from a URL.
    virtual HRESULT get_url(BSTR* url) = 0;
    // What went wrong and where ("... (line 3, column 7)"); empty after
    // success.
    virtual HRESULT get_reason(BSTR* reason) = 0;
    virtual HRESULT get_srcText(BSTR* text) = 0;
    virtual HRESULT get_line(LONG* line) = 0;
    virtual HRESULT get_linepos(LONG* column) = 0;
    virtual HRESULT get_filepos(LONG* position) = 0;

protected:
    ~IXMLDOMParseError() = default;
};

struct XPS_INTERFACE IXMLDOMDocument : IXMLDOMNode {
    static constexpr IID iid{0x1a2a3f88, 0x25b8, 0x4524, {0x93, 0x4e, 0x6f, 0xa8, 0x1d, 0x29, 0x22, 0x40}};
    // S_FALSE and null when the document has no root element.
    virtual HRESULT get_documentElement(IXMLDOMElement** root) = 0;
    virtual HRESULT createElement(BSTR tagName, IXMLDOMElement** element) = 0;
    virtual HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) = 0;
    // type: a VARIANT holding NODE_ELEMENT or NODE_ATTRIBUTE (VT_I4 or
    // another integer type; NODE_TEXT, NODE_COMMENT are accepted too). name
    // is the qualified name; namespaceUri the namespace of the new node
    // (empty: none; a prefix with an empty namespace gives E_INVALIDARG,
    // except for "xmlns:p" attributes, which are declarations). The node is
    // detached: insert it with appendChild or setAttributeNode.
    virtual HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceUri, IXMLDOMNode** node) = 0;
    // source: VT_UNKNOWN holding an object that answers ISequentialStream
    // (IStream included); it is read to its end in 64 KiB pieces. Names of
    // files or URLs are refused (E_INVALIDARG). Success: S_OK and
    // VARIANT_TRUE. A parse error: S_FALSE, VARIANT_FALSE, parseError set and
    // the document left empty. A failing stream: its HRESULT, VARIANT_FALSE,
    // parseError set. Encodings: UTF-8, UTF-16 (with a byte-order mark) and
    // whatever the declaration names that the parser supports.
    virtual HRESULT load(VARIANT source, VARIANT_BOOL* success) = 0;
    // The text itself; any encoding its declaration names is ignored.
    virtual HRESULT loadXML(BSTR xml, VARIANT_BOOL* success) = 0;
    virtual HRESULT get_parseError(IXMLDOMParseError** error) = 0;
    // False by default: the next load drops every text node made only of
    // white space (outside xml:space="preserve"). True keeps them.
    virtual HRESULT get_preserveWhiteSpace(VARIANT_BOOL* preserve) = 0;
    virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL preserve) = 0;
    // Loads are always synchronous; the flag is only remembered.
    virtual HRESULT get_async(VARIANT_BOOL* async) = 0;
    virtual HRESULT put_async(VARIANT_BOOL async) = 0;

protected:
    ~IXMLDOMDocument() = default;
};

// QueryInterface of a document for IStream gives a new read-only stream,
// positioned at 0, holding the document's `xml` as UTF-8 (no byte-order
// mark) at the time of the query.
struct XPS_INTERFACE IXMLDOMDocument2 : IXMLDOMDocument {
    static constexpr IID iid{0xf58cf18e, 0x2ec6, 0x472d, {0x95, 0xa0, 0x7b, 0xba, 0x37, 0x9d, 0x4f, 0xba}};
    // "SelectionLanguage": VT_BSTR "XPath" (the only language; anything else
    // gives E_INVALIDARG). "SelectionNamespaces": VT_BSTR of declarations
    // separated by white space, xmlns:p='uri' or xmlns:p="uri" (a default
    // xmlns='uri' is accepted and unused, as XPath 1.0 has no default
    // namespace); it replaces the previous map; malformed text gives E_FAIL
    // and keeps the old map. "ProhibitDTD": only true is accepted. Other
    // names: E_INVALIDARG.
    virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;
    virtual HRESULT getProperty(BSTR name, VARIANT* value) = 0;

protected:
    ~IXMLDOMDocument2() = default;
};

// Answers IUnknown, IXMLDOMNode, IXMLDOMDocument, IXMLDOMDocument2, IStream.
extern const CLSID CLSID_DOMDocument60;

// A number for the content of document, so that a caller can tell "the same
// document, unchanged" without serialising it. Taken from one process-wide
// counter when the document is made and on every call that can change it:
// load, loadXML, and each edit made through the document or through any node
// object of it (children, text, values, attributes, declarations), whether or
// not that call succeeds or changes anything. Serialising may bump it too
// when it has to declare what edits left undeclared. Reads, selections and
// properties leave it alone. Two documents never share a number; 0 when
// document is null or not a document of this engine.
std::uint64_t DocumentVersion(IXMLDOMDocument2* document) noexcept;

// Registers CLSID_DOMDocument60 and CLSID_SAXXMLReader60 for
// CoCreateInstance. Any program that names either class id registers both at
// start-up already; the call is for code that reaches the classes only
// through their GUIDs. Idempotent and thread-safe.
void RegisterXmlClasses();
