// Tree helpers of the DOM: names, text, namespaces in scope, linking, white
// space, serialisation.
#include "platform/xml/DomInternal.h"
#include "platform/xml/XmlEscape.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

namespace xmlengine {

// Takes ownership of d, which the destructor frees; a null d starts an empty document instead.
Tree::Tree(xmlDocPtr d) : doc(d)
{
    EnsureLibxml();
    if (!doc) {
        doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        if (!doc)
            throw std::bad_alloc();
    }
    // Serialisation writes UTF-8 as it is (not as character references)
    // only for a document that names an encoding.
    if (doc->encoding)
        xmlFree(const_cast<xmlChar*>(doc->encoding));
    // The string has to come from libxml's allocator, because the document releases its encoding
    // with xmlFree.
    doc->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
}

Tree::~Tree()
{
    // Orphans may have been put back into the tree or into another orphan;
    // only those still without a parent are roots of their own. Their names
    // may sit in the document's dictionary, so they go before it.
    std::set<xmlNodePtr> roots;
    // The set also folds duplicates, so a node entered twice is freed once.
    for (xmlNodePtr n : orphans) {
        if (n && !n->parent)
            roots.insert(n);
    }
    // Freeing waits until each orphan's parent has been read. Freeing a root frees its descendants
    // too, and some of those may be in orphans, so doing both in one loop could read a freed node.
    for (xmlNodePtr n : roots) {
        if (n->type == XML_ATTRIBUTE_NODE)
            xmlFreeProp(reinterpret_cast<xmlAttrPtr>(n));
        else
            xmlFreeNode(n);
    }
    xmlFreeDoc(doc);
    for (xmlNsPtr ns : looseNs)
        xmlFreeNs(ns);
}

// A null BSTR is a valid empty string, for which SysStringLen gives 0. The length comes from the
// BSTR and not from a terminator, so embedded NUL characters are passed on.
std::string ToUtf8(BSTR s) { return Utf16ToUtf8(std::u16string_view(s ? s : u"", SysStringLen(s))); }

// On success the caller owns *out and must release it with SysFreeString. An allocation failure
// leaves *out null.
HRESULT ToBstr(std::string_view utf8, BSTR* out)
{
    std::u16string w = Utf8ToUtf16(utf8);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBstr(const xmlChar* utf8, BSTR* out) { return ToBstr(Str(utf8), out); }

// Writes over out without clearing it, so it must not hold a value that still needs releasing. On
// failure out is left untouched.
HRESULT ToVariantString(std::string_view utf8, VARIANT* out)
{
    BSTR b = nullptr;
    HRESULT hr = ToBstr(utf8, &b);
    if (FAILED(hr))
        return hr;
    out->vt = VT_BSTR;
    out->bstrVal = b;
    return S_OK;
}

// Null becomes the empty string, so a missing prefix and an empty one look the same to callers
// that compare the results.
std::string Str(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

HRESULT VariantToText(const VARIANT& v, std::string& out)
{
    // Enough for every format below: the longest 64-bit integer takes 20 characters, and nothing
    // here is printed with more than 17 significant digits.
    char buf[64];
    // std::to_chars ignores the locale, so integers never get grouping marks. It writes no
    // terminator, hence the assign up to r.ptr.
    auto fmt = [&](auto value) {
        auto r = std::to_chars(buf, buf + sizeof buf, value);
        out.assign(buf, r.ptr);
    };
    switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
        out.clear();
        return S_OK;
    case VT_BSTR:
        out = ToUtf8(v.bstrVal);
        return S_OK;
    case VT_BOOL:
        out = v.boolVal ? "true" : "false";
        return S_OK;
    case VT_I1:
    case VT_I2:
        fmt(static_cast<int>(v.iVal));
        return S_OK;
    case VT_UI1:
        fmt(static_cast<unsigned>(v.bVal));
        return S_OK;
    case VT_UI2:
        fmt(static_cast<unsigned>(v.uiVal));
        return S_OK;
    case VT_I4:
    case VT_INT:
        fmt(v.lVal);
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        fmt(v.ulVal);
        return S_OK;
    case VT_I8:
        fmt(v.llVal);
        return S_OK;
    case VT_UI8:
        fmt(v.ullVal);
        return S_OK;
    // Nine significant digits bring any float back unchanged when parsed, and 17 do so for a
    // double. The price is visible rounding: 0.1f becomes 0.100000001, and the double 0.1 becomes
    // 0.10000000000000001.
    case VT_R4:
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v.fltVal));
        out = buf;
        return S_OK;
    case VT_R8:
        std::snprintf(buf, sizeof buf, "%.17g", v.dblVal);
        out = buf;
        return S_OK;
    // Other types, by-reference variants among them, are refused and out keeps its old value.
    default:
        return E_INVALIDARG;
    }
}

std::string QualifiedName(xmlNodePtr node)
{
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
        std::string name = Str(node->name);
        if (node->ns && node->ns->prefix)
            return Str(node->ns->prefix) + ":" + name;
        return name;
    }
    // libxml2 stores names of its own for these nodes, such as "text", so the DOM names are given
    // here instead of node->name.
    case XML_TEXT_NODE:
        return "#text";
    case XML_CDATA_SECTION_NODE:
        return "#cdata-section";
    case XML_COMMENT_NODE:
        return "#comment";
    case XML_DOCUMENT_NODE:
        return "#document";
    case XML_DOCUMENT_FRAG_NODE:
        return "#document-fragment";
    // Among others a processing instruction, whose name is its target, and an entity reference.
    default:
        return Str(node->name);
    }
}

// Splits at the first colon, as PrefixPart does, so the two always agree: "a:b:c" gives "b:c" here
// and "a" there. A name without a colon is returned whole.
std::string LocalPart(const std::string& qname)
{
    auto colon = qname.find(':');
    return colon == std::string::npos ? qname : qname.substr(colon + 1);
}

std::string PrefixPart(const std::string& qname)
{
    auto colon = qname.find(':');
    return colon == std::string::npos ? std::string() : qname.substr(0, colon);
}

std::string TextContent(xmlNodePtr node)
{
    // Returns a fresh copy that must be released with xmlFree. For an element it joins the text of
    // all descendants.
    xmlChar* content = xmlNodeGetContent(node);
    std::string s = Str(content);
    if (content)
        xmlFree(content);
    return s;
}

namespace {

// libxml2 marks the default namespace by a null prefix, while this code passes an empty string for
// it; the two are matched here.
bool PrefixIs(const xmlNs* ns, const std::string& prefix)
{
    if (!ns->prefix)
        return prefix.empty();
    return prefix == reinterpret_cast<const char*>(ns->prefix);
}

bool SameHref(const xmlNs* a, const xmlNs* b) { return xmlStrEqual(a->href, b->href) != 0; }

// A prefix free at element, for a namespace that cannot keep its own.
std::string FreshPrefix(xmlNodePtr element)
{
    // Ancestors are searched too, so the new prefix hides no outer one: with ns0 declared on the
    // parent and ns1 free, the result is "ns1".
    for (int k = 0;; ++k) {
        std::string p = "ns" + std::to_string(k);
        if (!FindInScope(element, p))
            return p;
    }
}

// xmlNewNs refuses a prefix that the element already declares and returns null, which would
// surface here as bad_alloc. Callers therefore check with FindOnElement or take a FreshPrefix
// first.
xmlNsPtr Declare(xmlNodePtr element, const xmlChar* href, const std::string& prefix)
{
    xmlNsPtr ns =
        xmlNewNs(element, href ? href : reinterpret_cast<const xmlChar*>(""), prefix.empty() ? nullptr : X(prefix));
    if (!ns)
        throw std::bad_alloc();
    return ns;
}

// Points *slot (an element's or attribute's namespace) at a declaration in
// scope at element, declaring one when needed. False when nothing changed.
bool Settle(xmlNodePtr element, xmlNsPtr* slot, bool forAttribute)
{
    xmlNsPtr ns = *slot;
    if (!ns) {
        if (forAttribute)
            return false;
        // An element without a namespace under a default one needs xmlns="".
        xmlNsPtr def = FindInScope(element, "");
        if (def && def->href && *def->href && !FindOnElement(element, "")) {
            Declare(element, reinterpret_cast<const xmlChar*>(""), "");
            return true;
        }
        return false;
    }
    std::string prefix = Str(ns->prefix);
    // The xml prefix is bound by definition and needs no declaration.
    if (prefix == "xml")
        return false;
    if (forAttribute && prefix.empty()) {
        // An attribute in a namespace needs a prefix.
        *slot = Declare(element, ns->href, FreshPrefix(element));
        return true;
    }
    // The comparison is by pointer: only the record that a lookup of the prefix really reaches
    // counts as in scope. A record left on a former parent, or taken off its element, does not.
    xmlNsPtr found = FindInScope(element, prefix);
    if (found == ns)
        return false;
    // Same prefix and URI but another record, as after a move between parents. Rebinding avoids a
    // redundant declaration and lets InheritedDeclarations, which compares pointers, find the one
    // in use.
    if (found && SameHref(found, ns)) {
        *slot = found;
        return true;
    }
    // The prefix is undeclared or means something else here. Say the node needs p for u1: if p
    // stands for u2 on an ancestor, p is declared again on this element; if it stands for u2 on
    // this very element, the node gets a prefix such as ns0.
    if (!FindOnElement(element, prefix))
        *slot = Declare(element, ns->href, prefix);
    else
        *slot = Declare(element, ns->href, FreshPrefix(element));
    return true;
}

// Next node of a pre-order walk that stays inside root.
xmlNodePtr NextInSubtree(xmlNodePtr node, xmlNodePtr root, bool descend)
{
    // Attributes are not part of the child chain, so the walk never visits them; callers loop over
    // properties themselves.
    if (descend && node->children && node->type != XML_ATTRIBUTE_NODE)
        return node->children;
    // Climbs until some ancestor has a next sibling. The test against root comes before root's own
    // next is read, which keeps the walk from running on into root's siblings.
    while (node && node != root) {
        if (node->next)
            return node->next;
        node = node->parent;
    }
    return nullptr;
}

void AppendAttributeText(std::string& out, std::string_view text) { AppendXmlEscaped(out, text, XmlEscape::Attribute); }

void AppendText(std::string& out, std::string_view text) { AppendXmlEscaped(out, text, XmlEscape::Text); }

void AppendDeclaration(std::string& out, const xmlNs* ns)
{
    out += ns->prefix ? " xmlns:" + Str(ns->prefix) + "=\"" : std::string(" xmlns=\"");
    AppendAttributeText(out, Str(ns->href));
    out += '"';
}

std::string_view Content(xmlNodePtr node)
{
    const xmlChar* c = node->content;
    return c ? std::string_view(reinterpret_cast<const char*>(c)) : std::string_view();
}

void Write(std::string& out, xmlNodePtr node, const std::vector<const xmlNs*>* inherited);

void WriteChildren(std::string& out, xmlNodePtr parent)
{
    // Children get no inherited list: those declarations belong on the top element only.
    for (xmlNodePtr c = parent->children; c; c = c->next)
        Write(out, c, nullptr);
}

// inherited: declarations of ancestors that a subtree written on its own
// must repeat on its top element.
void Write(std::string& out, xmlNodePtr node, const std::vector<const xmlNs*>* inherited)
{
    switch (node->type) {
    case XML_ELEMENT_NODE: {
        std::string name = QualifiedName(node);
        out += '<';
        out += name;
        if (inherited) {
            for (const xmlNs* ns : *inherited)
                AppendDeclaration(out, ns);
        }
        for (const xmlNs* ns = node->nsDef; ns; ns = ns->next)
            AppendDeclaration(out, ns);
        for (xmlAttrPtr a = node->properties; a; a = a->next) {
            out += ' ';
            out += QualifiedName(reinterpret_cast<xmlNodePtr>(a));
            out += "=\"";
            AppendAttributeText(out, TextContent(reinterpret_cast<xmlNodePtr>(a)));
            out += '"';
        }
        // Only an element with no child nodes is written in the short form. One that holds an
        // empty text node comes out as <a></a>.
        if (!node->children) {
            out += "/>";
            return;
        }
        out += '>';
        WriteChildren(out, node);
        out += "</";
        out += name;
        out += '>';
        return;
    }
    case XML_TEXT_NODE:
        AppendText(out, Content(node));
        return;
    case XML_CDATA_SECTION_NODE: {
        // A "]]>" inside (possible only through put_nodeValue) splits the
        // section in two.
        std::string_view c = Content(node);
        out += "<![CDATA[";
        // The cut falls between "]]" and ">", so neither half contains the end mark. For "a]]>b",
        // at is 1: "a]]" is written, the section is closed and reopened, and ">b" remains, giving
        // <![CDATA[a]]]]><![CDATA[>b]]>.
        for (size_t at; (at = c.find("]]>")) != std::string_view::npos; c.remove_prefix(at + 2)) {
            out.append(c.substr(0, at + 2));
            out += "]]><![CDATA[";
        }
        out.append(c);
        out += "]]>";
        return;
    }
    case XML_COMMENT_NODE:
        out += "<!--";
        out.append(Content(node));
        out += "-->";
        return;
    case XML_PI_NODE:
        out += "<?";
        out += Str(node->name);
        if (!Content(node).empty()) {
            out += ' ';
            out.append(Content(node));
        }
        out += "?>";
        return;
    case XML_ENTITY_REF_NODE:
        out += '&';
        out += Str(node->name);
        out += ';';
        return;
    case XML_ATTRIBUTE_NODE:
        out += QualifiedName(node);
        out += "=\"";
        AppendAttributeText(out, TextContent(node));
        out += '"';
        return;
    case XML_DOCUMENT_FRAG_NODE:
        WriteChildren(out, node);
        return;
    // Other node types, a DTD for instance, add nothing to the output.
    default:
        return;
    }
}

// The declarations of element's ancestors that its subtree uses (after
// ReconcileNamespaces every namespace in use is declared in scope).
std::vector<const xmlNs*> InheritedDeclarations(xmlNodePtr element)
{
    std::vector<const xmlNs*> used;
    // Collects the namespace records that elements and attributes of the subtree point at, each
    // once.
    for (xmlNodePtr n = element; n; n = NextInSubtree(n, element, true)) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        auto note = [&](const xmlNs* ns) {
            if (ns && std::find(used.begin(), used.end(), ns) == used.end())
                used.push_back(ns);
        };
        note(n->ns);
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            note(a->ns);
    }
    std::vector<const xmlNs*> inherited;
    std::vector<std::string> prefixes;
    // Goes from the nearest ancestor outwards, which is what lets the first declaration seen for a
    // prefix win.
    for (xmlNodePtr up = element->parent; up && up->type == XML_ELEMENT_NODE; up = up->parent) {
        for (const xmlNs* ns = up->nsDef; ns; ns = ns->next) {
            std::string prefix = Str(ns->prefix);
            // A nearer declaration of the prefix hides this one.
            if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end())
                continue;
            // Recorded even when the declaration is not used, since it still hides outer ones with
            // the same prefix.
            prefixes.push_back(prefix);
            // A prefix that element declares itself is left out; repeating it would put the same
            // xmlns attribute on the tag twice.
            if (std::find(used.begin(), used.end(), ns) != used.end() && !FindOnElement(element, prefix))
                inherited.push_back(ns);
        }
    }
    return inherited;
}

} // namespace

xmlNsPtr FindOnElement(xmlNodePtr element, const std::string& prefix)
{
    if (!element || element->type != XML_ELEMENT_NODE)
        return nullptr;
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
        if (PrefixIs(ns, prefix))
            return ns;
    }
    return nullptr;
}

// Returns the nearest declaration, which may be xmlns="" with an empty href, so a non-null result
// does not prove that a namespace applies. The climb ends at the first node that is not an
// element.
xmlNsPtr FindInScope(xmlNodePtr node, const std::string& prefix)
{
    // The xml namespace is not on any nsDef list searched here; libxml2 keeps it with the
    // document, so its own search is used.
    if (prefix == "xml")
        return node && node->doc ? xmlSearchNs(node->doc, node, reinterpret_cast<const xmlChar*>("xml")) : nullptr;
    for (xmlNodePtr n = node; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
        if (xmlNsPtr ns = FindOnElement(n, prefix))
            return ns;
    }
    return nullptr;
}

void ReconcileNamespaces(DomDocument& owner, xmlNodePtr subtree)
{
    // The declarations made here show in the attribute maps from now on.
    bool changed = false;
    try {
        // Parents come before children, so a declaration made on a parent is already in scope when
        // its descendants are settled and they can share it.
        for (xmlNodePtr n = subtree; n; n = NextInSubtree(n, subtree, true)) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            // With |= Settle runs every time; a short-circuiting || would stop settling nodes
            // after the first change.
            changed |= Settle(n, &n->ns, false);
            for (xmlAttrPtr a = n->properties; a; a = a->next)
                changed |= Settle(n, &a->ns, true);
        }
    } catch (...) {
        // Declarations added before the failure stay in the tree, so the owner must hear of them
        // in this case too.
        owner.ContentChanged();
        throw;
    }
    if (changed)
        owner.ContentChanged();
}

// Not a pure read: for a document or an element it first settles namespaces, which can add
// declarations to the tree.
std::string Serialize(DomDocument& owner, xmlNodePtr node)
{
    std::string s;
    switch (node->type) {
    case XML_DOCUMENT_NODE: {
        auto* doc = reinterpret_cast<xmlDocPtr>(node);
        if (xmlNodePtr root = xmlDocGetRootElement(doc))
            ReconcileNamespaces(owner, root);
        bool first = true;
        // Puts a line break between top-level items but none before the first or after the last.
        auto separate = [&] {
            if (!first)
                s += "\r\n";
            first = false;
        };
        if (owner.HadDeclaration()) {
            separate();
            s += "<?xml version=\"1.0\"";
            // Any value other than 1 or 0 means that standalone was not given, and nothing is
            // written for it.
            if (doc->standalone == 1)
                s += " standalone=\"yes\"";
            else if (doc->standalone == 0)
                s += " standalone=\"no\"";
            s += "?>";
        }
        for (xmlNodePtr c = doc->children; c; c = c->next) {
            if (c->type == XML_DTD_NODE)
                continue;
            separate();
            Write(s, c, nullptr);
        }
        return s;
    }
    case XML_ELEMENT_NODE: {
        // Must come before InheritedDeclarations, which can only find records that are declared on
        // an ancestor.
        ReconcileNamespaces(owner, node);
        std::vector<const xmlNs*> inherited = InheritedDeclarations(node);
        Write(s, node, &inherited);
        return s;
    }
    default:
        Write(s, node, nullptr);
        return s;
    }
}

// Puts node before ref, or at the end when ref is null. The node must already be unlinked from its
// old place, and ref must be a child of parent. Unlike xmlAddChild it never merges adjacent text
// nodes, so node stays valid after the call.
void LinkChild(xmlNodePtr parent, xmlNodePtr node, xmlNodePtr ref)
{
    node->parent = parent;
    if (ref) {
        node->next = ref;
        node->prev = ref->prev;
        if (ref->prev)
            ref->prev->next = node;
        else
            parent->children = node;
        ref->prev = node;
    } else {
        node->next = nullptr;
        node->prev = parent->last;
        if (parent->last)
            parent->last->next = node;
        else
            parent->children = node;
        parent->last = node;
    }
}

void StripWhiteSpace(xmlNodePtr root)
{
    // Blank nodes are gathered first and freed after the walk, because the walk still needs the
    // links of the node it stands on.
    std::vector<xmlNodePtr> blanks;
    for (xmlNodePtr n = root; n; n = NextInSubtree(n, root, true)) {
        // CDATA sections have a type of their own and are kept even when blank. A text node with
        // empty content counts as blank.
        if (n->type != XML_TEXT_NODE || !n->content)
            continue;
        bool blank = true;
        for (const xmlChar* p = n->content; *p; ++p) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
                blank = false;
                break;
            }
        }
        // A result of 1 means that xml:space="preserve" is in force at the parent, set there or
        // inherited from an ancestor.
        if (blank && xmlNodeGetSpacePreserve(n->parent) != 1)
            blanks.push_back(n);
    }
    for (xmlNodePtr n : blanks) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
}

// Matches the name as written, prefix included, and not the namespace URI. Namespace declarations
// sit on nsDef and not among the properties, so "xmlns:p" is not found here.
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& qname)
{
    if (!element || element->type != XML_ELEMENT_NODE)
        return nullptr;
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == qname)
            return a;
    }
    return nullptr;
}

void SetAttributeValue(xmlAttrPtr attr, const std::string& value)
{
    // The new text is made before the old children are freed, so a failed allocation leaves the
    // attribute as it was. The value is taken literally: an "&" in it starts no entity reference.
    xmlNodePtr text = xmlNewDocText(attr->doc, X(value));
    if (!text)
        throw std::bad_alloc();
    xmlFreeNodeList(attr->children);
    attr->children = attr->last = text;
    text->parent = reinterpret_cast<xmlNodePtr>(attr);
}

HRESULT SetDeclaration(DomDocument& owner, xmlNodePtr element, const std::string& prefix, const std::string& uri)
{
    // Only the default namespace may be undeclared with an empty URI; for a named prefix that is
    // an error.
    if (prefix == "xmlns" || (!prefix.empty() && uri.empty()))
        return E_INVALIDARG;
    // Declaring xml with its fixed URI succeeds without adding anything.
    if (prefix == "xml")
        return uri == reinterpret_cast<const char*>(XML_XML_NAMESPACE) ? S_OK : E_INVALIDARG;
    xmlNsPtr existing = FindOnElement(element, prefix);
    if (existing && Str(existing->href) == uri)
        return S_OK;
    // Created without an element, since xmlNewNs would refuse a prefix that the element already
    // has.
    xmlNsPtr fresh = xmlNewNs(nullptr, X(uri), prefix.empty() ? nullptr : X(prefix));
    if (!fresh)
        return E_OUTOFMEMORY;
    if (!existing) {
        xmlNsPtr* tail = &element->nsDef;
        while (*tail)
            tail = &(*tail)->next;
        *tail = fresh;
        return S_OK;
    }
    // The record is replaced, not changed: nodes bound to the old
    // namespace keep it, as they do in the text they were parsed from.
    for (xmlNsPtr* link = &element->nsDef; *link; link = &(*link)->next) {
        if (*link == existing) {
            // The new record takes the old one's place, so the order of declarations is kept. When
            // p changes from u1 to u2 on <p:a>, the element still points at u1, and the next
            // ReconcileNamespaces gives it a fresh prefix such as ns0.
            fresh->next = existing->next;
            *link = fresh;
            existing->next = nullptr;
            owner.AdoptNs(existing);
            break;
        }
    }
    return S_OK;
}

// Nodes may still point at the removed record, so it goes to the owner and is not freed. If the
// subtree still uses that namespace, ReconcileNamespaces declares it again where it is needed.
bool RemoveDeclaration(DomDocument& owner, xmlNodePtr element, const std::string& prefix)
{
    for (xmlNsPtr* link = &element->nsDef; *link; link = &(*link)->next) {
        if (PrefixIs(*link, prefix)) {
            xmlNsPtr gone = *link;
            *link = gone->next;
            // Cut off from the list, so that the owner receives this record alone and not the
            // declarations after it.
            gone->next = nullptr;
            owner.AdoptNs(gone);
            return true;
        }
    }
    return false;
}

} // namespace xmlengine
