#include "pipeline/PackageXml.h"

#include "pipeline/JobError.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <exception>
#include <memory>

namespace pipeline {
namespace {

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

std::string Chars(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The element tree is built straight from the parser's events: the package's
// own parts (a fixed document lists every page) never become a whole DOM.
struct TreeBuilder {
    XmlElement root;
    std::vector<XmlElement*> open;
    int depth = 0;   // open elements, also those below the depth bound
    bool rooted = false;
    bool tooDeep = false;
    bool dtd = false;
    bool outOfMemory = false;
    xmlParserCtxt* ctxt = nullptr;

    void Start(const xmlChar* localName, const xmlChar* uri, int attributeCount, const xmlChar** attributes)
    {
        ++depth;
        if (depth > 65) {
            tooDeep = true;
            return;
        }
        XmlElement* e = nullptr;
        if (open.empty()) {
            e = &root;
            rooted = true;
        } else {
            e = &open.back()->children.emplace_back();
        }
        e->ns = Chars(uri);
        e->localName = Chars(localName);
        for (int i = 0; i < attributeCount; ++i) {
            const xmlChar** a = attributes + 5 * i; // local name, prefix, URI, value, value end
            if (a[2])
                continue; // qualified attributes (xml:lang, markup compatibility) are not read
            e->attributes.emplace_back(Chars(a[0]), std::string(reinterpret_cast<const char*>(a[3]),
                                                                 static_cast<std::size_t>(a[4] - a[3])));
        }
        open.push_back(e);
    }
    void End()
    {
        if (depth-- > 65)
            return;
        if (!open.empty())
            open.pop_back();
        if (onChild && open.size() == 1 && !root.children.empty()) {
            if (!failure) {
                try {
                    (*onChild)(root, root.children.back());
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            root.children.pop_back();
        }
    }

    const std::function<void(const XmlElement&, const XmlElement&)>* onChild = nullptr;
    std::exception_ptr failure;
};

void OnStart(void* ctx, const xmlChar* localName, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
             int attributeCount, int, const xmlChar** attributes)
{
    auto* b = static_cast<TreeBuilder*>(ctx);
    try {
        b->Start(localName, uri, attributeCount, attributes);
    } catch (const std::bad_alloc&) {
        b->outOfMemory = true;
        xmlStopParser(b->ctxt);
    }
}

void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { static_cast<TreeBuilder*>(ctx)->End(); }

// Nothing after a document type declaration is read.
void OnSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* b = static_cast<TreeBuilder*>(ctx);
    b->dtd = true;
    xmlStopParser(b->ctxt);
}

// The XML engine passes lone surrogates of UTF-16 input over in silence,
// which would change names read from the part.
bool IsWellFormedUtf16(std::string_view bytes, bool bigEndian)
{
    if (bytes.size() % 2 != 0)
        return false;
    bool wantLow = false;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        unsigned unit = bigEndian ? (a << 8 | b) : (b << 8 | a);
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (wantLow != low)
            return false;
        wantLow = high;
    }
    return !wantLow;
}

} // namespace

const std::string* XmlElement::Attribute(std::string_view name) const
{
    for (const auto& [k, v] : attributes) {
        if (k == name)
            return &v;
    }
    return nullptr;
}

XmlElement ParsePackageXml(std::string_view bytes, const std::string& partName)
{
    return ParsePackageXmlChildren(bytes, partName, nullptr);
}

XmlElement ParsePackageXmlChildren(std::string_view bytes, const std::string& partName,
                                   const std::function<void(const XmlElement& root, const XmlElement& child)>& onChild)
{
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
    if (bytes.size() > 0x7FFFFFFF)
        ThrowBadInput(kHrTooLarge, partName, "XML part too large");
    if (bytes.size() >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff')) &&
        !IsWellFormedUtf16(bytes, bytes[0] == '\xfe'))
        ThrowBadInput(kHrBadData, partName, "malformed XML: invalid UTF-16");
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!ctxt || !ctxt->sax)
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, partName, "out of memory for the XML parser");
    TreeBuilder builder;
    builder.ctxt = ctxt.get();
    if (onChild)
        builder.onChild = &onChild;
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = OnStart;
    sax.endElementNs = OnEnd;
    sax.internalSubset = OnSubset;
    sax.externalSubset = OnSubset;
    *ctxt->sax = sax;
    ctxt->userData = &builder;
    // No DTD loading, no entity substitution, no network; errors are kept in
    // the context instead of being printed.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlParseDocument(ctxt.get());
    if (builder.outOfMemory)
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, partName, "out of memory for the XML parser");
    if (builder.dtd)
        ThrowBadInput(kHrBadData, partName, "XML with a document type declaration");
    if (!ctxt->wellFormed) {
        const xmlError* e = &ctxt->lastError;
        std::string why = e->message ? e->message : "not well-formed";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        ThrowBadInput(kHrBadData, partName, "malformed XML at line " + std::to_string(e->line) + ": " + why);
    }
    if (!builder.rooted)
        ThrowBadInput(kHrBadData, partName, "XML without a root element");
    if (builder.tooDeep)
        ThrowBadInput(kHrBadData, partName, "XML nested too deeply");
    if (builder.failure)
        std::rethrow_exception(builder.failure);
    return std::move(builder.root);
}

std::string XmlEscapeAttribute(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace pipeline
