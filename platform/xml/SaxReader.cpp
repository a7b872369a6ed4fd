// The SAX reader over libxml2's SAX1 interface. SAX1 hands over each start
// tag as written: qualified names and the attributes in document order,
// namespace declarations among them. Namespaces are therefore resolved here,
// with the checks a namespace-aware parser makes.
#include "platform/com/ComObject.h"
#include "platform/com/Guard.h"
#include "platform/xml/DomInternal.h"
#include "platform/xml/Sax.h"

#include <libxml/uri.h>

#include <new>
#include <string>
#include <vector>

namespace xmlengine {

namespace {

// Turns libxml2's push-parser callbacks into COM SAX events, resolving namespaces on the way. A
// parse takes a stream or a string, creates a parser context that points back to the reader, and
// feeds it; the static callbacks find the reader again through that context. Start and end tags
// work on three stacks (open elements, their names, namespace bindings), which grow at a start tag
// and shrink at the matching end tag. Strings stay borrowed UTF-8 until a handler needs UTF-16. A
// failure in a callback is recorded by stopping the parser, and its code and reason come back
// through the feeding call.
constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";

// Names and values are kept as the parser's UTF-8, borrowed from it for the
// event; UTF-16 is made only for a handler that wants it.
struct Attribute {
    // uri and local are filled in after the tag's declarations are read. They may point into the
    // parser's text, the constants above or the binding stack, so an entry is good for one start
    // tag only.
    std::string_view qname, value, uri, local;
};

// Owned copies, because a binding is used until its element ends, while the parser's strings last
// only for the start tag event.
struct Binding {
    std::string prefix, uri;
};

// Both markers are negative, so a value of 0 or more is an index into the binding stack.
constexpr std::ptrdiff_t kNoNamespace = -1;
constexpr std::ptrdiff_t kXmlNamespace = -2;

// An open element: its name sits in the reader's name stack, its namespace
// is one of the bindings (which stay while it is open).
struct OpenElement {
    // Offsets rather than views, because the name stack may reallocate as it grows. With "doc"
    // open, "p:a" gets nameOffset 3, nameLength 3 and localOffset 5.
    size_t nameOffset = 0, nameLength = 0, localOffset = 0;
    std::ptrdiff_t uriBinding = kNoNamespace;
    size_t bindings = 0; // declared on this element
};

// The null test is needed: a string_view must not be built from a null pointer.
std::string_view Xml(const xmlChar* s)
{
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Passes the length along, since the views are not zero-terminated in general.
std::u16string Wide(std::string_view utf8)
{
    return FromXml(reinterpret_cast<const xmlChar*>(utf8.data()), utf8.size());
}

// Cuts at the first colon: "p:a" gives "a", and "a" gives "a". It does not check the name; "p:"
// gives an empty part.
std::string_view LocalPart(std::string_view q)
{
    auto colon = q.find(':');
    return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// "p:a" gives "p". A name without a colon gives the empty prefix, which is also the key under
// which a default namespace is stored.
std::string_view PrefixPart(std::string_view q)
{
    auto colon = q.find(':');
    return colon == std::string_view::npos ? std::string_view() : q.substr(0, colon);
}

// The parser has checked that q is an XML Name; a qualified name also needs
// at most one colon, with a part on each side that could start a name (a
// Name may go on with digits, '-', '.' and combining marks, but not begin).
bool ValidQName(std::string_view q)
{
    auto colon = q.find(':');
    if (colon == std::string_view::npos)
        return true;
    // Refuses ":a", "a:" and "a:b:c".
    if (colon == 0 || colon + 1 >= q.size() || q.find(':', colon + 1) != std::string_view::npos)
        return false;
    const std::string_view rest = q.substr(colon + 1);
    // Reads past the end as 0, so the multi-byte tests below need no length checks of their own.
    const auto byte = [&](size_t i) { return i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u; };
    const unsigned c = byte(0);
    if ((c >= '0' && c <= '9') || c == '-' || c == '.')
        return false;
    // U+00B7, U+0300..U+036F, U+203F..U+2040 in UTF-8.
    if (c == 0xC2 && byte(1) == 0xB7)
        return false;
    // CC 80 to CC BF is U+0300 to U+033F, and CD 80 to CD AF is U+0340 to U+036F. CD B0 and above
    // are not combining marks and may start a name.
    if ((c == 0xCC && byte(1) >= 0x80) || (c == 0xCD && byte(1) <= 0xAF))
        return false;
    if (c == 0xE2 && ((byte(1) == 0x80 && byte(2) == 0xBF) || (byte(1) == 0x81 && byte(2) == 0x80)))
        return false;
    return true;
}

INT Len(const std::u16string& s) { return static_cast<INT>(s.size()); }

// The same test the DOM's parser applies to a declared namespace.
bool IsUriReference(std::string_view value)
{
    xmlURIPtr uri = xmlParseURI(std::string(value).c_str());
    if (!uri)
        return false;
    xmlFreeURI(uri);
    return true;
}

// The UTF-16 form of an attribute. It owns its strings, so pointers given to a handler stay good
// until the next start tag overwrites them.
struct WideAttribute {
    std::u16string qname, uri, local, value;
};

class SaxReader;

// Lives inside the reader; handlers only borrow it.
class Attributes final : public ScopedComObject<ISAXAttributes> {
public:
    // Refilled by the reader for each start tag it reports in UTF-16; the index is the attribute's
    // position in the tag, declarations included.
    std::vector<WideAttribute> items;

    HRESULT getLength(INT* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<INT>(items.size());
        return S_OK;
    }
    HRESULT getURI(INT index, const char16_t** uri, INT* uriLength) override
    {
        const WideAttribute* a = At(index);
        return a ? Give(a->uri, uri, uriLength) : E_INVALIDARG;
    }
    HRESULT getLocalName(INT index, const char16_t** localName, INT* localNameLength) override
    {
        const WideAttribute* a = At(index);
        return a ? Give(a->local, localName, localNameLength) : E_INVALIDARG;
    }
    HRESULT getQName(INT index, const char16_t** qName, INT* qNameLength) override
    {
        const WideAttribute* a = At(index);
        return a ? Give(a->qname, qName, qNameLength) : E_INVALIDARG;
    }
    HRESULT getName(INT index, const char16_t** uri, INT* uriLength, const char16_t** localName, INT* localNameLength,
                    const char16_t** qName, INT* qNameLength) override
    {
        const WideAttribute* a = At(index);
        if (!a)
            return E_INVALIDARG;
        // Stops at the first missing out pointer; pairs handled before it have already been
        // written.
        HRESULT hr = Give(a->uri, uri, uriLength);
        if (SUCCEEDED(hr))
            hr = Give(a->local, localName, localNameLength);
        if (SUCCEEDED(hr))
            hr = Give(a->qname, qName, qNameLength);
        return hr;
    }
    // A linear search by namespace and local name. A null or empty uri finds unprefixed
    // attributes, since those are stored with an empty one. A declaration xmlns:p is found under
    // the xmlns URI and "p".
    HRESULT getIndexFromName(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                             INT* index) override
    {
        if (!index)
            return E_POINTER;
        std::u16string_view u = View(uri, uriLength), l = View(localName, localNameLength);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].uri == u && items[i].local == l) {
                *index = static_cast<INT>(i);
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    // Compares the name as written, prefix included, so "a:x" does not find "b:x" even where both
    // prefixes mean the same namespace.
    HRESULT getIndexFromQName(const char16_t* qName, INT qNameLength, INT* index) override
    {
        if (!index)
            return E_POINTER;
        std::u16string_view q = View(qName, qNameLength);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].qname == q) {
                *index = static_cast<INT>(i);
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    HRESULT getValue(INT index, const char16_t** value, INT* valueLength) override
    {
        const WideAttribute* a = At(index);
        return a ? Give(a->value, value, valueLength) : E_INVALIDARG;
    }
    // The index from the search is valid by construction, so getValue can then fail only for a
    // missing out pointer.
    HRESULT getValueFromName(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                             const char16_t** value, INT* valueLength) override
    {
        INT i = -1;
        HRESULT hr = getIndexFromName(uri, uriLength, localName, localNameLength, &i);
        return FAILED(hr) ? hr : getValue(i, value, valueLength);
    }
    HRESULT getValueFromQName(const char16_t* qName, INT qNameLength, const char16_t** value, INT* valueLength) override
    {
        INT i = -1;
        HRESULT hr = getIndexFromQName(qName, qNameLength, &i);
        return FAILED(hr) ? hr : getValue(i, value, valueLength);
    }

private:
    // The sign is tested before the cast to size_t. With two attributes, 0 and 1 give an entry; -1
    // and 2 give null, which the callers turn into E_INVALIDARG.
    const WideAttribute* At(INT index) const
    {
        return index >= 0 && static_cast<size_t>(index) < items.size() ? &items[static_cast<size_t>(index)] : nullptr;
    }
    // Null, zero and negative lengths all count as the empty string.
    static std::u16string_view View(const char16_t* s, INT n)
    {
        return s && n > 0 ? std::u16string_view(s, static_cast<size_t>(n)) : std::u16string_view();
    }
    // Hands out a pointer into the stored string without copying; the caller must not free it.
    static HRESULT Give(const std::u16string& s, const char16_t** text, INT* length)
    {
        if (!text || !length)
            return E_POINTER;
        *text = s.c_str();
        *length = Len(s);
        return S_OK;
    }
};

// Lives inside the reader, as the attributes do.
class Locator final : public ScopedComObject<ISAXLocator> {
public:
    // Set by Run once the parser exists and cleared before that parser is destroyed, so it never
    // outlives the context.
    xmlParserCtxtPtr ctxt = nullptr;

    HRESULT getColumnNumber(INT* column) override
    {
        if (!column)
            return E_POINTER;
        *column = static_cast<INT>(CurrentColumn(ctxt));
        return S_OK;
    }
    HRESULT getLineNumber(INT* line) override
    {
        if (!line)
            return E_POINTER;
        *line = static_cast<INT>(CurrentLine(ctxt));
        return S_OK;
    }
    HRESULT getPublicId(const char16_t** id) override
    {
        if (!id)
            return E_POINTER;
        *id = u"";
        return S_OK;
    }
    HRESULT getSystemId(const char16_t** id) override { return getPublicId(id); }
};

class SaxReader final : public ComObject<ISAXXMLReader> {
public:
    // May be called during a parse: the running parse keeps its own reference to the old handler,
    // and the new one takes effect at the next parse.
    HRESULT putContentHandler(ISAXContentHandler* handler) override
    {
        content_.Assign(handler);
        return S_OK;
    }
    HRESULT getContentHandler(ISAXContentHandler** handler) override
    {
        if (!handler)
            return E_POINTER;
        return content_.CopyTo(handler);
    }
    HRESULT putErrorHandler(ISAXErrorHandler* handler) override
    {
        errors_.Assign(handler);
        return S_OK;
    }
    HRESULT getErrorHandler(ISAXErrorHandler** handler) override
    {
        if (!handler)
            return E_POINTER;
        return errors_.CopyTo(handler);
    }
    HRESULT getErrorReason(BSTR* reason) override
    {
        if (!reason)
            return E_POINTER;
        *reason = SysAllocStringLen(reason_.data(), static_cast<UINT>(reason_.size()));
        return *reason ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT parse(VARIANT input) override
    {
        // The stacks, attribute lists and locator are members shared by the whole parse, so a
        // nested call from a handler would overwrite them.
        if (parsing_)
            return E_UNEXPECTED;
        if (!content_)
            return E_FAIL;
        ComPtr<ISequentialStream> stream;
        std::string text;
        // IDispatch derives from IUnknown, so punkVal is usable for both types. A null pointer
        // falls through to E_INVALIDARG.
        if ((input.vt == VT_UNKNOWN || input.vt == VT_DISPATCH) && input.punkVal) {
            stream = SequentialStreamOf(input.punkVal);
            if (!stream)
                return E_INVALIDARG;
        } else if (input.vt == VT_BSTR) {
            try {
                // A null BSTR is taken as empty text; SysStringLen gives 0 for it.
                std::u16string_view t(input.bstrVal ? input.bstrVal : u"", SysStringLen(input.bstrVal));
                // A leading byte order mark is not part of the XML text, so it is dropped before
                // the conversion.
                if (!t.empty() && t.front() == u'\xFEFF')
                    t.remove_prefix(1);
                text = Utf16ToUtf8(t);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        } else {
            return E_INVALIDARG;
        }
        // The handlers stay alive for the parse even if one of them
        // replaces itself.
        ComPtr<ISAXContentHandler> content = content_;
        // Held here because Run and the callbacks work with plain pointers.
        ComPtr<ISAXErrorHandler> errors = errors_;
        // Set after the checks above, so that a refused input leaves the reader ready for another
        // call.
        parsing_ = true;
        HRESULT hr = Run(content.Get(), errors.Get(), stream.Get(), text);
        parsing_ = false;
        return hr;
    }

private:
    // Private, so outside code cannot delete a reader or create one on the stack; its lifetime is
    // its reference count.
    ~SaxReader() = default;

    // libxml2 passes the parser context to the callbacks; its _private field leads to the parse
    // state, and that to the reader. The owner must therefore be set before any input is fed.
    static SaxReader& Of(void* ctx)
    {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        return *static_cast<SaxReader*>(static_cast<ParseState*>(ctxt->_private)->owner);
    }

    HRESULT Run(ISAXContentHandler* content, ISAXErrorHandler* errors, ISequentialStream* stream,
                const std::string& text)
    {
        try {
            reason_.clear();
            // A parse that was stopped midway leaves entries on the stacks, so they are emptied at
            // the start rather than at the end.
            bindings_.clear();
            open_.clear();
            names_.clear();
            handler_ = content;
            utf8_.Reset();
            // The result is not checked: a handler without this interface leaves utf8_ null, and
            // that selects the UTF-16 path in the callbacks.
            content->QueryInterface(ISAXContentHandlerUtf8::iid, utf8_.PutVoid());
            // Callbacks not set below stay null, so the events they stand for, comments among
            // them, are dropped.
            xmlSAXHandler h{};
            h.initialized = 1; // SAX1: start tags as written
            h.internalSubset = RefuseDoctype;
            h.setDocumentLocator = OnLocator;
            h.startDocument = OnStartDocument;
            h.startElement = OnStartElement;
            h.endElement = OnEndElement;
            // CDATA sections and ignorable white space go to the same callback, so a handler sees
            // them all as character data.
            h.characters = OnCharacters;
            h.cdataBlock = OnCharacters;
            h.ignorableWhitespace = OnCharacters;
            h.processingInstruction = OnProcessingInstruction;
            h.warning = nullptr;
            h.error = SilentError;
            h.fatalError = SilentError;

            // Declared before the context, so it is destroyed after it; the context points to this
            // state.
            ParseState state;
            state.owner = this;
            // The last argument is true for string input, whose bytes are already UTF-8 whatever
            // encoding its XML declaration names.
            CtxtPtr ctxt = CreatePushParser(h, state, stream == nullptr);
            if (!ctxt)
                return E_OUTOFMEMORY;
            // Must come before feeding, since handlers may ask for the position from within an
            // event.
            locator_.ctxt = ctxt.get();
            ParseResult result;
            HRESULT hr = stream ? FeedStream(ctxt.get(), stream, result)
                                : FeedBytes(ctxt.get(), text.data(), text.size(), result);
            // Catches input that ends with elements still open: after "<a><b/>" the entry for "a"
            // is left on the stack. Without this, endDocument would be reported for an incomplete
            // document.
            if (SUCCEEDED(hr) && !open_.empty()) {
                hr = XML_E_PARSE_BASE;
                result.reason = u"The document ended inside an element";
            }
            if (SUCCEEDED(hr)) {
                hr = content->endDocument();
                if (FAILED(hr))
                    result.reason =
                        Utf8ToUtf16("The content handler failed at the end of the document: " + HresultName(hr));
            }
            locator_.ctxt = nullptr;
            handler_ = nullptr;
            utf8_.Reset();
            reason_ = result.reason;
            // Stream failures and failures recorded by Check are not passed to the error handler;
            // they reach the caller as the result of parse.
            if (FAILED(hr) && errors && !result.streamFailed && !state.handlerFailed) {
                std::u16string message = result.reason;
                locator_.ctxt = nullptr;
                errors->fatalError(&locator_, message.c_str(), hr);
            }
            return hr;
        } catch (const std::bad_alloc&) {
            locator_.ctxt = nullptr;
            handler_ = nullptr;
            utf8_.Reset();
            return E_OUTOFMEMORY;
        }
    }

    // A failing event stops the parse with its HRESULT.
    static void Check(void* ctx, HRESULT hr, const char* event)
    {
        if (FAILED(hr)) {
            auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
            static_cast<ParseState*>(ctxt->_private)->handlerFailed = true;
            StopParse(ctxt, hr, std::string("The content handler failed in ") + event + ": " + HresultName(hr));
        }
    }

    // Wraps the work of one callback. The callers are C code in libxml2, through which no C++
    // exception may pass, so exceptions become a stopped parse here. f returns the handler's
    // result, or S_OK if it has already stopped the parse itself.
    template <class F>
    static void Event(void* ctx, const char* event, F&& f) noexcept
    {
        try {
            Check(ctx, f(), event);
        } catch (const std::bad_alloc&) {
            StopParse(static_cast<xmlParserCtxtPtr>(ctx), E_OUTOFMEMORY, "Out of memory");
        } catch (...) {
            StopParse(static_cast<xmlParserCtxtPtr>(ctx), E_FAIL, "Unexpected failure");
        }
    }

    // The locator handed out is a member of the reader; the one libxml2 offers is ignored.
    static void OnLocator(void* ctx, xmlSAXLocatorPtr)
    {
        SaxReader& r = Of(ctx);
        Event(ctx, "putDocumentLocator", [&] { return r.handler_->putDocumentLocator(&r.locator_); });
    }

    static void OnStartDocument(void* ctx)
    {
        // SAX1 handlers still get the document object built unless
        // startDocument says otherwise; nothing here wants one.
        SaxReader& r = Of(ctx);
        Event(ctx, "startDocument", [&] { return r.handler_->startDocument(); });
    }

    // The binding a prefix resolves to: its index, kXmlNamespace, or
    // kNoNamespace when none is in scope.
    std::ptrdiff_t Resolve(std::string_view prefix) const
    {
        if (prefix == "xml")
            return kXmlNamespace;
        for (size_t i = bindings_.size(); i-- > 0;) {
            if (bindings_[i].prefix == prefix)
                return static_cast<std::ptrdiff_t>(i);
        }
        return kNoNamespace;
    }

    // The view points into the binding stack and holds until that stack next changes.
    // kXmlNamespace is tested first because it is negative too.
    std::string_view UriOf(std::ptrdiff_t binding) const
    {
        if (binding == kXmlNamespace)
            return kXmlUri;
        if (binding < 0)
            return {};
        return bindings_[static_cast<size_t>(binding)].uri;
    }

    // For errors found by the reader's own checks. The callback then returns S_OK, so Check does
    // not mark the stop as a handler failure and Run can tell the error handler.
    static void Fail(void* ctx, HRESULT code, std::string reason)
    {
        StopParse(static_cast<xmlParserCtxtPtr>(ctx), code, std::move(reason));
    }

    // Valid until the name stack next changes.
    std::string_view NameOf(const OpenElement& e) const
    {
        return std::string_view(names_).substr(e.nameOffset, e.nameLength);
    }

    static void OnStartElement(void* ctx, const xmlChar* name, const xmlChar** atts)
    {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        // Outside Event, and first: a refused element puts nothing on the stacks and raises no
        // event.
        if (!EnterElement(ctxt))
            return;
        SaxReader& r = Of(ctx);
        Event(ctx, "startElement", [&]() -> HRESULT {
            const std::string_view qname = Xml(name);
            auto& items = r.items_;
            items.clear();
            // atts is null for a tag without attributes; otherwise it holds name and value pairs,
            // ended by a null name.
            for (const xmlChar** a = atts; a && a[0]; a += 2)
                items.push_back({Xml(a[0]), Xml(a[1]), {}, {}});
            // Declarations first, so that the element's own names see them.
            const size_t firstBinding = r.bindings_.size();
            // A declaration may stand after the names that use it, as in <p:a p:x="1"
            // xmlns:p="u">, so this pass runs over all attributes before any prefix is resolved.
            for (Attribute& at : items) {
                const bool plain = at.qname == "xmlns";
                if (!plain && at.qname.substr(0, 6) != "xmlns:")
                    continue;
                const std::string_view prefix = plain ? std::string_view() : at.qname.substr(6);
                // Refuses an empty prefix after "xmlns:", a prefix bound to nothing, and any
                // binding of "xmlns" or its URI. The prefix xml and its URI may appear only
                // together, which is what comparing the two tests with != checks. A plain xmlns=""
                // passes; it switches the default namespace off.
                if ((!plain && prefix.empty()) || !ValidQName(at.qname) || (!prefix.empty() && at.value.empty()) ||
                    prefix == "xmlns" || (prefix == "xml") != (at.value == kXmlUri) || at.value == kXmlnsUri ||
                    prefix.find(':') != std::string_view::npos) {
                    Fail(ctx, XML_E_BAD_NAMESPACE_DECL,
                         "Namespace declaration " + std::string(at.qname) + " is not allowed");
                    return S_OK;
                }
                if (!at.value.empty() && !IsUriReference(at.value)) {
                    Fail(ctx, XML_E_BAD_NAMESPACE_DECL,
                         "Namespace declaration " + std::string(at.qname) + " holds no valid URI");
                    return S_OK;
                }
                r.bindings_.push_back({std::string(prefix), std::string(at.value)});
            }
            // The URIs of declarations point into the bindings, which have
            // stopped growing.
            for (size_t i = 0, b = firstBinding; i < items.size(); ++i) {
                Attribute& at = items[i];
                if (at.qname != "xmlns" && at.qname.substr(0, 6) != "xmlns:")
                    continue;
                at.uri = kXmlnsUri;
                at.local = at.qname == "xmlns" ? std::string_view("xmlns") : std::string_view(r.bindings_[b].prefix);
                ++b;
            }

            OpenElement element;
            element.bindings = r.bindings_.size() - firstBinding;
            element.nameOffset = r.names_.size();
            element.nameLength = qname.size();
            // The length before the local part: for "p:a" that is 3 - 1 = 2, added to the offset
            // of the whole name.
            element.localOffset = element.nameOffset + (qname.size() - LocalPart(qname).size());
            r.names_.append(qname);
            // Pushed before anything can fail, so that endElement-less
            // stops still leave the stacks consistent.
            r.open_.push_back(element);
            OpenElement& e = r.open_.back();

            if (!ValidQName(qname)) {
                Fail(ctx, XML_E_BAD_QNAME, "Element name " + std::string(qname) + " is not a qualified name");
                return S_OK;
            }
            const std::string_view prefix = PrefixPart(qname);
            e.uriBinding = r.Resolve(prefix);
            // An unprefixed element without a default namespace is fine and has no URI; only a
            // prefix must have been declared.
            if (e.uriBinding == kNoNamespace && !prefix.empty()) {
                Fail(ctx, XML_E_UNDECLARED_PREFIX,
                     "Namespace prefix " + std::string(prefix) + " of element " + std::string(qname) +
                         " is not declared");
                return S_OK;
            }
            for (size_t i = 0; i < items.size(); ++i) {
                Attribute& at = items[i];
                // Marks declarations unambiguously: no prefix can resolve to this URI, because the
                // first pass refuses to bind it.
                if (at.uri == kXmlnsUri)
                    continue;
                if (!ValidQName(at.qname)) {
                    Fail(ctx, XML_E_BAD_QNAME, "Attribute name " + std::string(at.qname) + " is not a qualified name");
                    return S_OK;
                }
                at.local = LocalPart(at.qname);
                const std::string_view p = PrefixPart(at.qname);
                // Unprefixed attributes keep an empty URI; the default namespace applies to
                // elements, not to attributes.
                if (!p.empty()) {
                    const std::ptrdiff_t binding = r.Resolve(p);
                    if (binding == kNoNamespace) {
                        Fail(ctx, XML_E_UNDECLARED_PREFIX,
                             "Namespace prefix " + std::string(p) + " of attribute " + std::string(at.qname) +
                                 " is not declared");
                        return S_OK;
                    }
                    at.uri = r.UriOf(binding);
                    // Finds duplicates that differ in prefix only: with a and b both bound to "u",
                    // a:x and b:x are the same attribute. Comparing with earlier entries is
                    // enough, as their names are already resolved.
                    for (size_t j = 0; j < i; ++j) {
                        if (items[j].uri == at.uri && items[j].local == at.local) {
                            Fail(ctx, XML_E_DUPLICATE_ATTRIBUTE,
                                 "Attribute " + std::string(at.qname) + " is given twice");
                            return S_OK;
                        }
                    }
                }
            }
            // Comes after all checks, so an element that is refused reports no mappings. A handler
            // failure here also keeps startElement from being called.
            for (size_t b = firstBinding; b < r.bindings_.size(); ++b) {
                const std::u16string prefix16 = Wide(r.bindings_[b].prefix), uri16 = Wide(r.bindings_[b].uri);
                HRESULT hr = r.handler_->startPrefixMapping(prefix16.c_str(), Len(prefix16), uri16.c_str(), Len(uri16));
                if (FAILED(hr))
                    return hr;
            }
            const std::string_view uri = r.UriOf(e.uriBinding);
            const std::string_view local = LocalPart(qname);
            if (r.utf8_) {
                r.utf8Items_.clear();
                // The braces follow the member order of SaxAttributeUtf8: qName, value, uri,
                // localName.
                for (const Attribute& at : items)
                    r.utf8Items_.push_back({at.qname, at.value, at.uri, at.local});
                return r.utf8_->startElementUtf8(uri, local, qname, r.utf8Items_.data(), r.utf8Items_.size());
            }
            auto& wide = r.attributes_.items;
            // resize keeps the entries already there, so their string buffers can be reused from
            // tag to tag.
            wide.resize(items.size());
            for (size_t i = 0; i < items.size(); ++i) {
                wide[i].qname = Wide(items[i].qname);
                wide[i].value = Wide(items[i].value);
                wide[i].uri = Wide(items[i].uri);
                wide[i].local = Wide(items[i].local);
            }
            const std::u16string uri16 = Wide(uri), local16 = Wide(local), qname16 = Wide(qname);
            return r.handler_->startElement(uri16.c_str(), Len(uri16), local16.c_str(), Len(local16), qname16.c_str(),
                                            Len(qname16), &r.attributes_);
        });
    }

    static void OnEndElement(void* ctx, const xmlChar*)
    {
        SaxReader& r = Of(ctx);
        // Runs even if nothing is open here, to pair with EnterElement in the start callback.
        LeaveElement(static_cast<xmlParserCtxtPtr>(ctx));
        if (r.open_.empty())
            return;
        Event(ctx, "endElement", [&]() -> HRESULT {
            // A copy, since the entry is popped on the next line. The name and bindings it refers
            // to stay until the handler has been called.
            const OpenElement e = r.open_.back();
            r.open_.pop_back();
            const std::string_view qname = r.NameOf(e);
            const std::string_view local =
                std::string_view(r.names_).substr(e.localOffset, e.nameOffset + e.nameLength - e.localOffset);
            const std::string_view uri = r.UriOf(e.uriBinding);
            HRESULT hr;
            if (r.utf8_) {
                hr = r.utf8_->endElementUtf8(uri, local, qname);
            } else {
                const std::u16string uri16 = Wide(uri), local16 = Wide(local), qname16 = Wide(qname);
                hr = r.handler_->endElement(uri16.c_str(), Len(uri16), local16.c_str(), Len(local16), qname16.c_str(),
                                            Len(qname16));
            }
            // Only now, because qname and local point into this buffer.
            r.names_.resize(e.nameOffset);
            // Ended in the order they were started.
            size_t first = r.bindings_.size() - e.bindings;
            for (size_t i = first; i < r.bindings_.size() && SUCCEEDED(hr); ++i) {
                const std::u16string prefix16 = Wide(r.bindings_[i].prefix);
                hr = r.handler_->endPrefixMapping(prefix16.c_str(), Len(prefix16));
            }
            r.bindings_.resize(first);
            return hr;
        });
    }

    static void OnCharacters(void* ctx, const xmlChar* chars, int len)
    {
        SaxReader& r = Of(ctx);
        Event(ctx, "characters", [&] {
            // chars is not zero-terminated, so the length must travel with it; a negative one
            // counts as 0.
            const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
            if (r.utf8_)
                return r.utf8_->charactersUtf8(std::string_view(reinterpret_cast<const char*>(chars), n));
            std::u16string text = FromXml(chars, n);
            return r.handler_->characters(text.c_str(), Len(text));
        });
    }

    static void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data)
    {
        SaxReader& r = Of(ctx);
        Event(ctx, "processingInstruction", [&] {
            std::u16string t = FromXml(target), d = FromXml(data);
            return r.handler_->processingInstruction(t.c_str(), Len(t), d.c_str(), Len(d));
        });
    }

    ComPtr<ISAXContentHandler> content_;
    ComPtr<ISAXErrorHandler> errors_;
    bool parsing_ = false;
    std::u16string reason_;

    // During a parse.
    ISAXContentHandler* handler_ = nullptr;
    // Null when the content handler takes UTF-16 only.
    ComPtr<ISAXContentHandlerUtf8> utf8_;
    // Kept between elements to reuse their memory; the views inside are stale once the start tag
    // has been handled.
    std::vector<Attribute> items_;
    std::vector<SaxAttributeUtf8> utf8Items_;
    Attributes attributes_;
    Locator locator_;
    std::vector<Binding> bindings_;
    std::vector<OpenElement> open_;
    // The qualified names of the open elements, one after another without separators; OpenElement
    // holds the offsets.
    std::string names_;
};

} // namespace

HRESULT CreateSaxReader(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    return GuardHresult([&] {
        // The new object's first reference belongs to reader, and QueryInterface adds one for the
        // caller. If riid is not supported, releasing reader destroys the object and *ppv stays
        // null.
        ComPtr<ISAXXMLReader> reader = AdoptRef<ISAXXMLReader>(new SaxReader());
        return reader->QueryInterface(riid, ppv);
    });
}

} // namespace xmlengine
