// The SAX reader over libxml2's SAX1 interface. SAX1 hands over each start
// tag as written: qualified names and the attributes in document order,
// namespace declarations among them. Namespaces are therefore resolved here,
// with the checks a namespace-aware parser makes.
#include "platform/com/ComObject.h"
#include "platform/xml/DomInternal.h"
#include "platform/xml/Sax.h"

#include <libxml/uri.h>

#include <new>
#include <string>
#include <vector>

namespace xmlengine {

namespace {

constexpr std::u16string_view kXmlnsUri = u"http://www.w3.org/2000/xmlns/";
constexpr std::u16string_view kXmlUri = u"http://www.w3.org/XML/1998/namespace";

struct Attribute {
    std::u16string qname, uri, local, value;
};

struct Binding {
    std::u16string prefix, uri;
};

struct OpenElement {
    std::u16string qname, uri, local;
    size_t bindings = 0; // declared on this element
};

void SplitQName(std::u16string_view q, std::u16string& prefix, std::u16string& local)
{
    auto colon = q.find(u':');
    if (colon == std::u16string_view::npos) {
        prefix.clear();
        local.assign(q);
    } else {
        prefix.assign(q.substr(0, colon));
        local.assign(q.substr(colon + 1));
    }
}

// The parser has checked that q is an XML Name; a qualified name also needs
// at most one colon, with a part on each side that could start a name (a
// Name may go on with digits, '-', '.' and combining marks, but not begin).
bool ValidQName(std::u16string_view q)
{
    auto colon = q.find(u':');
    if (colon == std::u16string_view::npos)
        return true;
    if (colon == 0 || colon + 1 >= q.size() || q.find(u':', colon + 1) != std::u16string_view::npos)
        return false;
    char16_t c = q[colon + 1];
    return !(c >= u'0' && c <= u'9') && c != u'-' && c != u'.' && c != u'\u00B7' && !(c >= u'\u0300' && c <= u'\u036F') &&
           !(c >= u'\u203F' && c <= u'\u2040');
}

INT Len(const std::u16string& s) { return static_cast<INT>(s.size()); }

// The same test the DOM's parser applies to a declared namespace.
bool IsUriReference(const std::u16string& value)
{
    xmlURIPtr uri = xmlParseURI(Utf16ToUtf8(value).c_str());
    if (!uri)
        return false;
    xmlFreeURI(uri);
    return true;
}

class SaxReader;

class Attributes final : public ISAXAttributes {
public:
    std::vector<Attribute> items;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IUnknown::iid || riid == ISAXAttributes::iid) {
            *ppv = static_cast<ISAXAttributes*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives inside the reader; handlers only borrow it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT getLength(INT* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<INT>(items.size());
        return S_OK;
    }
    HRESULT getURI(INT index, const char16_t** uri, INT* uriLength) override
    {
        const Attribute* a = At(index);
        return a ? Give(a->uri, uri, uriLength) : E_INVALIDARG;
    }
    HRESULT getLocalName(INT index, const char16_t** localName, INT* localNameLength) override
    {
        const Attribute* a = At(index);
        return a ? Give(a->local, localName, localNameLength) : E_INVALIDARG;
    }
    HRESULT getQName(INT index, const char16_t** qName, INT* qNameLength) override
    {
        const Attribute* a = At(index);
        return a ? Give(a->qname, qName, qNameLength) : E_INVALIDARG;
    }
    HRESULT getName(INT index, const char16_t** uri, INT* uriLength, const char16_t** localName,
                    INT* localNameLength, const char16_t** qName, INT* qNameLength) override
    {
        const Attribute* a = At(index);
        if (!a)
            return E_INVALIDARG;
        HRESULT hr = Give(a->uri, uri, uriLength);
        if (SUCCEEDED(hr))
            hr = Give(a->local, localName, localNameLength);
        if (SUCCEEDED(hr))
            hr = Give(a->qname, qName, qNameLength);
        return hr;
    }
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
        const Attribute* a = At(index);
        return a ? Give(a->value, value, valueLength) : E_INVALIDARG;
    }
    HRESULT getValueFromName(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                             const char16_t** value, INT* valueLength) override
    {
        INT i = -1;
        HRESULT hr = getIndexFromName(uri, uriLength, localName, localNameLength, &i);
        return FAILED(hr) ? hr : getValue(i, value, valueLength);
    }
    HRESULT getValueFromQName(const char16_t* qName, INT qNameLength, const char16_t** value,
                              INT* valueLength) override
    {
        INT i = -1;
        HRESULT hr = getIndexFromQName(qName, qNameLength, &i);
        return FAILED(hr) ? hr : getValue(i, value, valueLength);
    }

private:
    const Attribute* At(INT index) const
    {
        return index >= 0 && static_cast<size_t>(index) < items.size() ? &items[static_cast<size_t>(index)]
                                                                       : nullptr;
    }
    static std::u16string_view View(const char16_t* s, INT n)
    {
        return s && n > 0 ? std::u16string_view(s, static_cast<size_t>(n)) : std::u16string_view();
    }
    static HRESULT Give(const std::u16string& s, const char16_t** text, INT* length)
    {
        if (!text || !length)
            return E_POINTER;
        *text = s.c_str();
        *length = Len(s);
        return S_OK;
    }
};

class Locator final : public ISAXLocator {
public:
    xmlParserCtxtPtr ctxt = nullptr;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IUnknown::iid || riid == ISAXLocator::iid) {
            *ppv = static_cast<ISAXLocator*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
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
        if (parsing_)
            return E_UNEXPECTED;
        if (!content_)
            return E_FAIL;
        ComPtr<ISequentialStream> stream;
        std::string text;
        if ((input.vt == VT_UNKNOWN || input.vt == VT_DISPATCH) && input.punkVal) {
            stream = SequentialStreamOf(input.punkVal);
            if (!stream)
                return E_INVALIDARG;
        } else if (input.vt == VT_BSTR) {
            try {
                std::u16string_view t(input.bstrVal ? input.bstrVal : u"", SysStringLen(input.bstrVal));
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
        ComPtr<ISAXErrorHandler> errors = errors_;
        parsing_ = true;
        HRESULT hr = Run(content.Get(), errors.Get(), stream.Get(), text);
        parsing_ = false;
        return hr;
    }

private:
    ~SaxReader() = default;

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
            bindings_.clear();
            open_.clear();
            handler_ = content;
            xmlSAXHandler h{};
            h.initialized = 1; // SAX1: start tags as written
            h.internalSubset = RefuseDoctype;
            h.setDocumentLocator = OnLocator;
            h.startDocument = OnStartDocument;
            h.startElement = OnStartElement;
            h.endElement = OnEndElement;
            h.characters = OnCharacters;
            h.cdataBlock = OnCharacters;
            h.ignorableWhitespace = OnCharacters;
            h.processingInstruction = OnProcessingInstruction;
            h.warning = nullptr;
            h.error = SilentError;
            h.fatalError = SilentError;

            ParseState state;
            state.owner = this;
            CtxtPtr ctxt = CreatePushParser(h, state, stream == nullptr);
            if (!ctxt)
                return E_OUTOFMEMORY;
            locator_.ctxt = ctxt.get();
            ParseResult result;
            HRESULT hr = stream ? FeedStream(ctxt.get(), stream, result)
                                : FeedBytes(ctxt.get(), text.data(), text.size(), result);
            if (SUCCEEDED(hr) && !open_.empty()) {
                hr = XML_E_PARSE_BASE;
                result.reason = u"The document ended inside an element";
            }
            if (SUCCEEDED(hr)) {
                hr = content->endDocument();
                if (FAILED(hr))
                    result.reason = Utf8ToUtf16("The content handler failed at the end of the document: " +
                                                HresultName(hr));
            }
            locator_.ctxt = nullptr;
            handler_ = nullptr;
            reason_ = result.reason;
            if (FAILED(hr) && errors && !result.streamFailed && !state.handlerFailed) {
                std::u16string message = result.reason;
                locator_.ctxt = nullptr;
                errors->fatalError(&locator_, message.c_str(), hr);
            }
            return hr;
        } catch (const std::bad_alloc&) {
            locator_.ctxt = nullptr;
            handler_ = nullptr;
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

    const std::u16string* Resolve(const std::u16string& prefix) const
    {
        if (prefix == u"xml") {
            static const std::u16string xml(kXmlUri);
            return &xml;
        }
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
            if (it->prefix == prefix)
                return &it->uri;
        }
        return nullptr;
    }

    static void Fail(void* ctx, HRESULT code, std::string reason)
    {
        StopParse(static_cast<xmlParserCtxtPtr>(ctx), code, std::move(reason));
    }

    static void OnStartElement(void* ctx, const xmlChar* name, const xmlChar** atts)
    {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        if (!EnterElement(ctxt))
            return;
        SaxReader& r = Of(ctx);
        Event(ctx, "startElement", [&]() -> HRESULT {
            OpenElement element;
            element.qname = FromXml(name);
            auto& items = r.attributes_.items;
            items.clear();
            for (const xmlChar** a = atts; a && a[0]; a += 2) {
                Attribute at;
                at.qname = FromXml(a[0]);
                at.value = FromXml(a[1]);
                items.push_back(std::move(at));
            }
            // Declarations first, so that the element's own names see them.
            size_t firstBinding = r.bindings_.size();
            for (Attribute& at : items) {
                if (at.qname != u"xmlns" && at.qname.rfind(u"xmlns:", 0) != 0)
                    continue;
                std::u16string prefix = at.qname == u"xmlns" ? std::u16string() : at.qname.substr(6);
                if ((at.qname != u"xmlns" && prefix.empty()) || !ValidQName(at.qname) ||
                    (!prefix.empty() && at.value.empty()) ||
                    prefix == u"xmlns" ||
                    (prefix == u"xml") != (at.value == kXmlUri) || at.value == kXmlnsUri ||
                    prefix.find(u':') != std::u16string::npos) {
                    Fail(ctx, XML_E_BAD_NAMESPACE_DECL,
                         "Namespace declaration " + Utf16ToUtf8(at.qname) + " is not allowed");
                    return S_OK;
                }
                if (!at.value.empty() && !IsUriReference(at.value)) {
                    Fail(ctx, XML_E_BAD_NAMESPACE_DECL,
                         "Namespace declaration " + Utf16ToUtf8(at.qname) + " holds no valid URI");
                    return S_OK;
                }
                at.uri = kXmlnsUri;
                at.local = prefix.empty() ? u"xmlns" : prefix;
                r.bindings_.push_back({prefix, at.value});
            }
            element.bindings = r.bindings_.size() - firstBinding;
            // Pushed before anything can fail, so that endElement-less
            // stops still leave the stacks consistent.
            r.open_.push_back(std::move(element));
            OpenElement& e = r.open_.back();

            std::u16string prefix;
            if (!ValidQName(e.qname)) {
                Fail(ctx, XML_E_BAD_QNAME, "Element name " + Utf16ToUtf8(e.qname) + " is not a qualified name");
                return S_OK;
            }
            SplitQName(e.qname, prefix, e.local);
            if (const std::u16string* uri = r.Resolve(prefix))
                e.uri = *uri;
            else if (!prefix.empty()) {
                Fail(ctx, XML_E_UNDECLARED_PREFIX,
                     "Namespace prefix " + Utf16ToUtf8(prefix) + " of element " + Utf16ToUtf8(e.qname) +
                         " is not declared");
                return S_OK;
            }
            for (size_t i = 0; i < items.size(); ++i) {
                Attribute& at = items[i];
                if (at.uri == kXmlnsUri)
                    continue;
                if (!ValidQName(at.qname)) {
                    Fail(ctx, XML_E_BAD_QNAME,
                         "Attribute name " + Utf16ToUtf8(at.qname) + " is not a qualified name");
                    return S_OK;
                }
                std::u16string p;
                SplitQName(at.qname, p, at.local);
                if (!p.empty()) {
                    const std::u16string* uri = r.Resolve(p);
                    if (!uri) {
                        Fail(ctx, XML_E_UNDECLARED_PREFIX,
                             "Namespace prefix " + Utf16ToUtf8(p) + " of attribute " + Utf16ToUtf8(at.qname) +
                                 " is not declared");
                        return S_OK;
                    }
                    at.uri = *uri;
                    for (size_t j = 0; j < i; ++j) {
                        if (items[j].uri == at.uri && items[j].local == at.local) {
                            Fail(ctx, XML_E_DUPLICATE_ATTRIBUTE,
                                 "Attribute " + Utf16ToUtf8(at.qname) + " is given twice");
                            return S_OK;
                        }
                    }
                }
            }
            for (size_t b = firstBinding; b < r.bindings_.size(); ++b) {
                const Binding& bd = r.bindings_[b];
                HRESULT hr = r.handler_->startPrefixMapping(bd.prefix.c_str(), Len(bd.prefix), bd.uri.c_str(),
                                                            Len(bd.uri));
                if (FAILED(hr))
                    return hr;
            }
            return r.handler_->startElement(e.uri.c_str(), Len(e.uri), e.local.c_str(), Len(e.local),
                                            e.qname.c_str(), Len(e.qname), &r.attributes_);
        });
    }

    static void OnEndElement(void* ctx, const xmlChar*)
    {
        SaxReader& r = Of(ctx);
        LeaveElement(static_cast<xmlParserCtxtPtr>(ctx));
        if (r.open_.empty())
            return;
        Event(ctx, "endElement", [&]() -> HRESULT {
            OpenElement e = std::move(r.open_.back());
            r.open_.pop_back();
            HRESULT hr = r.handler_->endElement(e.uri.c_str(), Len(e.uri), e.local.c_str(), Len(e.local),
                                                e.qname.c_str(), Len(e.qname));
            // Ended in the order they were started.
            size_t first = r.bindings_.size() - e.bindings;
            for (size_t i = first; i < r.bindings_.size() && SUCCEEDED(hr); ++i)
                hr = r.handler_->endPrefixMapping(r.bindings_[i].prefix.c_str(), Len(r.bindings_[i].prefix));
            r.bindings_.resize(first);
            return hr;
        });
    }

    static void OnCharacters(void* ctx, const xmlChar* chars, int len)
    {
        SaxReader& r = Of(ctx);
        Event(ctx, "characters", [&] {
            std::u16string text = FromXml(chars, len > 0 ? static_cast<size_t>(len) : 0);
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
    Attributes attributes_;
    Locator locator_;
    std::vector<Binding> bindings_;
    std::vector<OpenElement> open_;
};

} // namespace

HRESULT CreateSaxReader(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    try {
        ComPtr<ISAXXMLReader> reader = AdoptRef<ISAXXMLReader>(new SaxReader());
        return reader->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace xmlengine
