// The DOM document: loading, node creation, properties, XPath selection.
#include "platform/com/Guard.h"
#include "platform/xml/DomInternal.h"

#include "platform/com/Stream.h"

#include <libxml/SAX2.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <atomic>
#include <new>

namespace xmlengine {

namespace {

// EnterElement decides first; libxml2's own tree builder runs only if it agrees, so a refused
// element gets no node.
void DomStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                     const xmlChar** namespaces, int nbAttributes, int nbDefaulted, const xmlChar** attributes)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (EnterElement(ctxt))
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                              attributes);
}

// Mirrors the start handler in reverse: the tree builder closes the element before LeaveElement is
// told.
void DomEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri)
{
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    LeaveElement(static_cast<xmlParserCtxtPtr>(ctx));
}

// Replaces libxml2's default reporting to stderr. Select learns of failures from null results
// instead.
void QuietXPathError(void*, xmlErrorPtr) {}

// Lets a unique_ptr free the evaluation result on each way out of Select.
struct XPathObjectDeleter {
    void operator()(xmlXPathObjectPtr o) const noexcept { xmlXPathFreeObject(o); }
};

// Queries are mostly built from ticket names, so a hostile ticket could make
// any number of distinct ones: the cache is emptied when it reaches this.
constexpr size_t kMaxCompiledQueries = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads a node type from an integer VARIANT. Other types, strings included, are refused and type
// is left as it was.
bool ToNodeType(const VARIANT& v, LONG& type)
{
    switch (v.vt) {
    case VT_I1:
    case VT_I2:
        type = v.iVal;
        return true;
    case VT_UI1:
        type = v.bVal;
        return true;
    case VT_UI2:
        type = v.uiVal;
        return true;
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_UINT:
        type = v.lVal;
        return true;
    case VT_I8:
    case VT_UI8:
        // The range test uses the full 64-bit value because the narrowed one can mislead:
        // 4294967297 narrows to 1 but is refused here.
        type = static_cast<LONG>(v.llVal);
        return v.llVal >= 0 && v.llVal < 64;
    default:
        return false;
    }
}

// Matches "xmlns" itself and names starting with "xmlns:"; a name such as "xmlnsfoo" is an
// ordinary one.
bool IsDeclarationName(const std::string& name) { return name == "xmlns" || name.rfind("xmlns:", 0) == 0; }

} // namespace

// Scans a list of namespace declarations, so xmlns:a='u1' xmlns:b='u2' yields the pairs (a, u1)
// and (b, u2) in that order. Blank text is valid and yields an empty map. Pairs collect in a local
// vector and replace out only at the end, so malformed text leaves the caller's map untouched.
// URIs are taken literally, without decoding entities.
bool ParseSelectionNamespaces(std::string_view text, std::vector<std::pair<std::string, std::string>>& out)
{
    std::vector<std::pair<std::string, std::string>> map;
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && IsSpace(text[i]))
            ++i;
    };
    for (;;) {
        skip();
        if (i == text.size())
            break;
        if (text.substr(i, 5) != "xmlns")
            return false;
        i += 5;
        std::string prefix;
        // Without a colon the prefix stays empty, which marks a default declaration. Text like
        // xmlnsfoo='u' gets past this point but fails at the test for the equals sign.
        if (i < text.size() && text[i] == ':') {
            ++i;
            while (i < text.size() && text[i] != '=' && !IsSpace(text[i]))
                prefix += text[i++];
            if (prefix.empty() || prefix.find(':') != std::string::npos)
                return false;
        }
        skip();
        if (i == text.size() || text[i] != '=')
            return false;
        ++i;
        skip();
        if (i == text.size() || (text[i] != '\'' && text[i] != '"'))
            return false;
        char quote = text[i++];
        // Only the quote character that opened the value closes it, so the other kind may appear
        // inside the URI.
        size_t end = text.find(quote, i);
        if (end == std::string_view::npos)
            return false;
        std::string uri(text.substr(i, end - i));
        i = end + 1;
        // Declarations need white space between them: xmlns:a='u'xmlns:b='v' is refused.
        if (i < text.size() && !IsSpace(text[i]))
            return false;
        if (prefix.empty())
            continue; // XPath 1.0 has no default namespace
        // Tested after default declarations are skipped, so xmlns='' is accepted and ignored while
        // xmlns:a='' is an error.
        if (uri.empty())
            return false;
        map.emplace_back(std::move(prefix), std::move(uri));
    }
    out = std::move(map);
    return true;
}

namespace {

// Shared by all documents, so two documents do not carry the same number. The first number given
// out is 1, which leaves 0 for DocumentVersion to mean "none".
std::atomic<std::uint64_t> lastDocumentVersion{0};

} // namespace

// fetch_add returns the old value, hence the + 1. Relaxed order is enough because only the
// uniqueness of the number matters; no other data is published through it.
std::uint64_t NextDocumentVersion() noexcept { return lastDocumentVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

DomDocument::DomDocument() : version_(NextDocumentVersion()), tree_(std::make_unique<Tree>()) {}

DomDocument::~DomDocument() = default;

HRESULT DomDocument::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Hands out the bare object without adding a reference, so whoever asks with this id must not
    // release it. DocumentVersion relies on this.
    if (riid == kIidDomDocument) {
        *ppv = this;
        return S_OK;
    }
    // Each request serializes the tree afresh into a separate stream object, which shows the
    // document as it stands at this call. Detach passes the stream's reference to the caller, and
    // the cast comes before the conversion to void* so that the pointer has exactly the interface
    // type asked for.
    if (riid == IStream::iid || riid == ISequentialStream::iid) {
        return GuardHresult([&] {
            std::string bytes = Serialize(*this, reinterpret_cast<xmlNodePtr>(Doc()));
            ComPtr<IStream> stream;
            const HRESULT hr = CreateStreamOnBytes(bytes.data(), bytes.size(), stream.Put());
            if (FAILED(hr))
                return hr;
            *ppv = riid == IStream::iid ? static_cast<void*>(stream.Detach())
                                        : static_cast<void*>(static_cast<ISequentialStream*>(stream.Detach()));
            return S_OK;
        });
    }
    return ComObject::QueryInterface(riid, ppv);
}

// Finds the tree that owns a libxml2 document. Nodes handed out before a reload belong to a
// retired tree, so the current one is not always the answer; it is the fallback when nothing
// matches.
Tree* DomDocument::TreeOf(xmlDocPtr doc) noexcept
{
    if (tree_->doc == doc)
        return tree_.get();
    for (auto& t : retired_) {
        if (t->doc == doc)
            return t.get();
    }
    return tree_.get();
}

// Records a node that has no parent yet with the tree of its own document, which may be a retired
// one.
void DomDocument::Adopt(xmlNodePtr node) { TreeOf(node->doc)->orphans.push_back(node); }

void DomDocument::AdoptNs(xmlNsPtr ns) { tree_->looseNs.push_back(ns); }

xmlNsPtr DomDocument::LooseNs(const std::string& prefix, const std::string& uri)
{
    // Room is made first so that the push_back below cannot throw and lose the namespace just
    // allocated. Created without an element, it is linked to no node, and this list is what keeps
    // track of it.
    tree_->looseNs.reserve(tree_->looseNs.size() + 1);
    xmlNsPtr ns = xmlNewNs(nullptr, X(uri), prefix.empty() ? nullptr : X(prefix));
    if (!ns)
        throw std::bad_alloc();
    tree_->looseNs.push_back(ns);
    return ns;
}

// Builds the XPath context on first use and keeps it for later queries. It is stored only once
// every prefix is registered, so a failure leaves no half-prepared context and the next call
// starts again. Select reports null as out of memory.
xmlXPathContextPtr DomDocument::SelectionContext()
{
    if (!xpath_) {
        std::unique_ptr<xmlXPathContext, XPathContextDeleter> ctx(xmlXPathNewContext(Doc()));
        if (!ctx)
            return nullptr;
        ctx->error = QuietXPathError;
        for (const auto& [prefix, uri] : selectionNamespaces_) {
            if (xmlXPathRegisterNs(ctx.get(), X(prefix), X(uri)) != 0)
                return nullptr;
        }
        xpath_ = std::move(ctx);
    }
    return xpath_.get();
}

// Appends the nodes the query selects from context. Queries that ParseSimpleQuery understands are
// tried by plan first; the rest, and those the plan declines, go through libxml2. A null or empty
// query is an error, while a query that matches nothing succeeds. The cached context was made for
// the current tree, so its document is set from the node, which may belong to a retired one.
HRESULT DomDocument::Select(xmlNodePtr context, BSTR query, std::vector<xmlNodePtr>& nodes)
{
    const std::u16string_view key(query ? query : u"", query ? SysStringLen(query) : 0);
    if (key.empty())
        return XML_E_XPATH;
    xmlXPathContextPtr ctx = SelectionContext();
    if (!ctx)
        return E_OUTOFMEMORY;
    // Every evaluation starts from the state a fresh context has.
    ctx->doc = context->doc;
    ctx->node = context;
    ctx->contextSize = -1;
    ctx->proximityPosition = -1;
    // The cache is keyed by the UTF-16 text, so a repeated query needs neither conversion nor
    // parsing to find its entry.
    auto it = compiled_.find(std::u16string(key));
    if (it == compiled_.end()) {
        CompiledQuery made;
        const std::string expr = ToUtf8(query);
        if (expr.empty())
            return XML_E_XPATH;
        made.simple = ParseSimpleQuery(expr, made.plan);
        // Cleared before the insertion, so the new entry and the reference taken to it stay valid.
        // With 256 entries held, the next new query leaves just itself in the cache.
        if (compiled_.size() >= kMaxCompiledQueries)
            compiled_.clear();
        it = compiled_.emplace(std::u16string(key), std::move(made)).first;
    }
    CompiledQuery& entry = it->second;
    // The evaluator can still decline a simple query for this context; the libxml2 route below
    // then answers it.
    if (entry.simple && EvaluateSimpleQuery(entry.plan, context, selectionNamespaces_, nodes))
        return S_OK;
    // Compiled only when first needed. Text that does not compile leaves expr null, so the same
    // query is compiled, and fails, again next time.
    if (!entry.expr) {
        const std::string expr = ToUtf8(query);
        entry.expr.reset(xmlXPathCtxtCompile(ctx, X(expr)));
        if (!entry.expr)
            return XML_E_XPATH;
    }
    xmlXPathCompExprPtr comp = entry.expr.get();
    std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(xmlXPathCompiledEval(comp, ctx));
    // Expressions that give a number, string or boolean, such as count(//a), are refused because
    // the caller expects nodes.
    if (!result || result->type != XPATH_NODESET)
        return XML_E_XPATH;
    // An empty result may come with a null set, which counts as success. Sorting puts the nodes in
    // document order, which XPath evaluation alone does not promise.
    if (xmlNodeSetPtr set = result->nodesetval) {
        xmlXPathNodeSetSort(set);
        nodes.reserve(static_cast<size_t>(set->nodeNr));
        for (int i = 0; i < set->nodeNr; ++i) {
            xmlNodePtr n = set->nodeTab[i];
            // XPath namespace nodes are xmlNs records rather than real tree nodes and are freed
            // with the result, so they must not be handed out.
            if (n && n->type != XML_NAMESPACE_DECL)
                nodes.push_back(n);
        }
    }
    return S_OK;
}

HRESULT DomDocument::get_documentElement(IXMLDOMElement** root)
{
    if (!root)
        return E_POINTER;
    *root = nullptr;
    return GuardHresult([&] {
        xmlNodePtr r = xmlDocGetRootElement(Doc());
        // S_FALSE passes SUCCEEDED, so callers have to look at the pointer too when the document
        // is empty.
        if (!r)
            return S_FALSE;
        return WrapNode(this, r).As(root);
    });
}

// The name is used whole and without a namespace; splitting prefix:local and binding a URI is done
// by createNode.
HRESULT DomDocument::createElement(BSTR tagName, IXMLDOMElement** element)
{
    if (!element)
        return E_POINTER;
    *element = nullptr;
    return GuardHresult([&] {
        std::string name = ToUtf8(tagName);
        if (name.empty())
            return E_INVALIDARG;
        xmlNodePtr n = xmlNewDocNode(Doc(), nullptr, X(name), nullptr);
        if (!n)
            return E_OUTOFMEMORY;
        // Registered before it is wrapped, so the tree already knows the node if wrapping fails.
        Adopt(n);
        return WrapNode(this, n).As(element);
    });
}

HRESULT DomDocument::createAttribute(BSTR name, IXMLDOMAttribute** attribute)
{
    if (!attribute)
        return E_POINTER;
    *attribute = nullptr;
    return GuardHresult([&] {
        std::string n = ToUtf8(name);
        if (n.empty())
            return E_INVALIDARG;
        // libxml2 keeps namespace declarations apart from attributes, so such names get a
        // declaration wrapper instead of an xmlAttr. For "xmlns:p" the substr(6) below leaves the
        // prefix "p".
        if (IsDeclarationName(n)) {
            *attribute = WrapDeclaration(this, nullptr, n == "xmlns" ? "" : n.substr(6), "").Detach();
            return S_OK;
        }
        xmlAttrPtr a = xmlNewDocProp(Doc(), X(n), nullptr);
        if (!a)
            return E_OUTOFMEMORY;
        Adopt(reinterpret_cast<xmlNodePtr>(a));
        return WrapNode(this, reinterpret_cast<xmlNodePtr>(a)).As(attribute);
    });
}

// Makes a parentless node of the given kind. Name and URI matter for elements and attributes, a
// processing instruction uses the name alone as its target, and text, CDATA and comments ignore
// both. Kinds without a case give E_INVALIDARG.
HRESULT DomDocument::createNode(VARIANT type, BSTR name, BSTR namespaceUri, IXMLDOMNode** node)
{
    if (!node)
        return E_POINTER;
    *node = nullptr;
    LONG kind = 0;
    if (!ToNodeType(type, kind))
        return E_INVALIDARG;
    return GuardHresult([&] {
        std::string qname = ToUtf8(name);
        std::string uri = ToUtf8(namespaceUri);
        std::string prefix = PrefixPart(qname);
        std::string local = LocalPart(qname);
        xmlNodePtr made = nullptr;
        switch (kind) {
        case NODE_ELEMENT:
        case NODE_ATTRIBUTE: {
            // Refuses a missing local name, and a colon with no prefix in front of it.
            if (local.empty() || (qname.find(':') != std::string::npos && prefix.empty()))
                return E_INVALIDARG;
            // A declaration may come with no URI or with the namespace reserved for xmlns, nothing
            // else. It returns directly, as there is no libxml2 node to adopt.
            if (kind == NODE_ATTRIBUTE && IsDeclarationName(qname)) {
                if (!uri.empty() && uri != "http://www.w3.org/2000/xmlns/")
                    return E_INVALIDARG;
                return WrapDeclaration(this, nullptr, qname == "xmlns" ? "" : local, "").As(node);
            }
            // A prefix needs a URI, since a node without a parent has no ancestor from which to
            // resolve it.
            if (uri.empty() && !prefix.empty())
                return E_INVALIDARG;
            // No element exists yet to declare the namespace on, so the tree holds it as a loose
            // one.
            xmlNsPtr ns = uri.empty() ? nullptr : LooseNs(prefix, uri);
            if (kind == NODE_ELEMENT) {
                made = xmlNewDocNode(Doc(), ns, X(local), nullptr);
            } else {
                // xmlNewDocProp takes no namespace, so it is set by hand afterwards.
                xmlAttrPtr a = xmlNewDocProp(Doc(), X(local), nullptr);
                if (a)
                    a->ns = ns;
                made = reinterpret_cast<xmlNodePtr>(a);
            }
            break;
        }
        case NODE_TEXT:
            made = xmlNewDocText(Doc(), reinterpret_cast<const xmlChar*>(""));
            break;
        case NODE_CDATA_SECTION:
            made = xmlNewCDataBlock(Doc(), reinterpret_cast<const xmlChar*>(""), 0);
            break;
        case NODE_COMMENT:
            made = xmlNewDocComment(Doc(), reinterpret_cast<const xmlChar*>(""));
            break;
        case NODE_PROCESSING_INSTRUCTION:
            if (qname.empty())
                return E_INVALIDARG;
            made = xmlNewDocPI(Doc(), X(qname), nullptr);
            break;
        default:
            return E_INVALIDARG;
        }
        // One test covers the creation calls of all the cases above.
        if (!made)
            return E_OUTOFMEMORY;
        Adopt(made);
        *node = WrapNode(this, made).Detach();
        return S_OK;
    });
}

// Parses what feed pushes in and installs the result as the current tree. Once the parser exists,
// the old tree is replaced even if parsing fails, so a bad load does not keep the earlier content.
// Returns S_OK, S_FALSE for a parse failure, or the error itself when the stream failed.
HRESULT DomDocument::Load(const std::function<HRESULT(xmlParserCtxtPtr, ParseResult&)>& feed, bool forceUtf8,
                          const std::string& head, VARIANT_BOOL* success)
{
    xmlSAXHandler handler{};
    // Fills in libxml2's standard SAX2 handlers, so it must run before the overrides below or it
    // would overwrite them.
    xmlSAXVersion(&handler, 2);
    handler.internalSubset = RefuseDoctype;
    handler.startElementNs = DomStartElement;
    handler.endElementNs = DomEndElement;
    handler.serror = SilentStructuredError;
    handler.warning = nullptr;

    // Declared before the parser and so destroyed after it, because the parser is given this state
    // to work with.
    ParseState state;
    CtxtPtr ctxt = CreatePushParser(handler, state, forceUtf8);
    if (!ctxt)
        return E_OUTOFMEMORY;
    ParseResult result;
    HRESULT hr = feed(ctxt.get(), result);
    // Input that was fed without error but left no root element becomes a failure here; hr and
    // result get the same code, so the return path and get_parseError agree.
    if (SUCCEEDED(hr) && (!ctxt->myDoc || !xmlDocGetRootElement(ctxt->myDoc))) {
        result.code = hr = XML_E_NO_ROOT;
        result.reason = u"The document has no root element";
    }

    // The new tree takes over the parsed document, and clearing myDoc leaves it as the only owner.
    // After a failure the document stays with the parser.
    auto fresh = std::make_unique<Tree>(SUCCEEDED(hr) ? ctxt->myDoc : nullptr);
    if (SUCCEEDED(hr))
        ctxt->myDoc = nullptr;
    // Interfaces given out earlier can still refer to nodes, orphans or loose namespaces of the
    // old tree, so it is kept if it has any of these. TreeOf searches the retired trees for such
    // nodes.
    if (tree_->doc->children || !tree_->orphans.empty() || !tree_->looseNs.empty())
        retired_.push_back(std::move(tree_));
    tree_ = std::move(fresh);
    ChildrenChanged();

    // The result is stored for get_parseError before returning. Malformed input is S_FALSE with
    // success set to false, so a caller testing only FAILED would miss it.
    if (FAILED(hr)) {
        parseResult_ = result;
        if (success)
            *success = VARIANT_FALSE;
        return result.streamFailed ? hr : S_FALSE;
    }
    tree_->hadDeclaration = StartsWithXmlDeclaration(head);
    if (!preserveWhiteSpace_)
        StripWhiteSpace(reinterpret_cast<xmlNodePtr>(tree_->doc));
    // Clears the error left by an earlier failed load.
    parseResult_ = ParseResult{};
    if (success)
        *success = VARIANT_TRUE;
    return S_OK;
}

HRESULT DomDocument::load(VARIANT source, VARIANT_BOOL* success)
{
    // Runs before the arguments are checked, so even a refused call counts as a content change.
    // Setting success to false first means the early returns need not do it.
    ContentChanged();
    if (success)
        *success = VARIANT_FALSE;
    if ((source.vt != VT_UNKNOWN && source.vt != VT_DISPATCH) || !source.punkVal)
        return E_INVALIDARG;
    ComPtr<ISequentialStream> stream = SequentialStreamOf(source.punkVal);
    if (!stream)
        return E_INVALIDARG;
    return GuardHresult([&] {
        std::string head;
        // Feeding the stream fills head, which Load holds by reference and reads only after feed
        // has returned.
        return Load([&](xmlParserCtxtPtr ctxt, ParseResult& r) { return FeedStream(ctxt, stream.Get(), r, &head); },
                    false, head, success);
    });
}

HRESULT DomDocument::loadXML(BSTR xml, VARIANT_BOOL* success)
{
    ContentChanged();
    if (success)
        *success = VARIANT_FALSE;
    return GuardHresult([&] {
        // SysStringLen gives 0 for a null BSTR, so null is handled as empty text.
        std::u16string_view text(xml ? xml : u"", SysStringLen(xml));
        if (!text.empty() && text.front() == u'\xFEFF')
            text.remove_prefix(1);
        std::string bytes = Utf16ToUtf8(text);
        // Passes true for forceUtf8 because the bytes are UTF-8 by now, whatever encoding the
        // text's own declaration names.
        return Load(
            [&](xmlParserCtxtPtr ctxt, ParseResult& r) { return FeedBytes(ctxt, bytes.data(), bytes.size(), r); }, true,
            bytes, success);
    });
}

// Makes a new error object from the stored result of the last completed load; after a successful
// one that is a default ParseResult.
HRESULT DomDocument::get_parseError(IXMLDOMParseError** error)
{
    if (!error)
        return E_POINTER;
    *error = nullptr;
    return GuardHresult([&] {
        *error = NewParseError(parseResult_).Detach();
        return S_OK;
    });
}

HRESULT DomDocument::get_preserveWhiteSpace(VARIANT_BOOL* preserve)
{
    if (!preserve)
        return E_POINTER;
    *preserve = preserveWhiteSpace_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Read when a document is loaded, so set it beforehand; changing it leaves the present tree as it
// is.
HRESULT DomDocument::put_preserveWhiteSpace(VARIANT_BOOL preserve)
{
    preserveWhiteSpace_ = preserve != VARIANT_FALSE;
    return S_OK;
}

HRESULT DomDocument::get_async(VARIANT_BOOL* async)
{
    if (!async)
        return E_POINTER;
    *async = async_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Stored for get_async to return. load and loadXML finish their work before returning whatever its
// value.
HRESULT DomDocument::put_async(VARIANT_BOOL async)
{
    async_ = async != VARIANT_FALSE;
    return S_OK;
}

// Property names are matched exactly, including case, and unknown ones give E_INVALIDARG. XPath is
// the only selection language accepted.
HRESULT DomDocument::setProperty(BSTR name, VARIANT value)
{
    return GuardHresult([&] {
        std::string n = ToUtf8(name);
        if (n == "SelectionLanguage") {
            if (value.vt != VT_BSTR || ToUtf8(value.bstrVal) != "XPath")
                return E_INVALIDARG;
            return S_OK;
        }
        if (n == "SelectionNamespaces") {
            if (value.vt != VT_BSTR)
                return E_INVALIDARG;
            std::string text = ToUtf8(value.bstrVal);
            if (text == selectionNamespacesText_)
                return S_OK; // the same map again: the registered prefixes stand
            std::vector<std::pair<std::string, std::string>> map;
            // Parsed into a local map first, so malformed text leaves the previous namespaces in
            // force.
            if (!ParseSelectionNamespaces(text, map))
                return E_FAIL;
            selectionNamespaces_ = std::move(map);
            selectionNamespacesText_ = std::move(text);
            // Compiled expressions keep prefixes as names and resolve them
            // when evaluated, so only the context has to go.
            xpath_.reset();
            return S_OK;
        }
        // Can only be confirmed as true, in line with Load, which installs RefuseDoctype on every
        // parser.
        if (n == "ProhibitDTD")
            return value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE ? S_OK : E_INVALIDARG;
        return E_INVALIDARG;
    });
}

HRESULT DomDocument::getProperty(BSTR name, VARIANT* value)
{
    if (!value)
        return E_POINTER;
    // Makes the result VT_EMPTY for the failing paths. VariantInit does not free an earlier value,
    // so the caller must not pass a VARIANT that still owns one.
    VariantInit(value);
    return GuardHresult([&] {
        std::string n = ToUtf8(name);
        if (n == "SelectionLanguage")
            return ToVariantString("XPath", value);
        if (n == "SelectionNamespaces")
            return ToVariantString(selectionNamespacesText_, value);
        if (n == "ProhibitDTD") {
            value->vt = VT_BOOL;
            value->boolVal = VARIANT_TRUE;
            return S_OK;
        }
        return E_INVALIDARG;
    });
}

HRESULT CreateDomDocument(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    return GuardHresult([&] {
        // The local pointer holds the first reference, so the document is freed on return if
        // QueryInterface fails.
        ComPtr<DomDocument> doc = AdoptRef(new DomDocument());
        return doc->QueryInterface(riid, ppv);
    });
}

} // namespace xmlengine

// Returns 0 for a null document or one of another implementation, which does not know the private
// id.
std::uint64_t DocumentVersion(IXMLDOMDocument2* document) noexcept
{
    if (!document)
        return 0;
    void* self = nullptr;
    try {
        // Caught here because an exception leaving a noexcept function would end the process.
        if (FAILED(document->QueryInterface(xmlengine::kIidDomDocument, &self)) || !self)
            return 0;
    } catch (...) {
        return 0;
    }
    // The cast is exact because QueryInterface stored a DomDocument pointer for this id. No
    // Release follows, as no reference was added.
    return static_cast<xmlengine::DomDocument*>(self)->Version();
}
