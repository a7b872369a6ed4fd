#include "pipeline/PackageXml.h"

#include "pipeline/JobError.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
// which would change names read from the part. Fed in pieces; active only
// for a part that starts with a byte-order mark.
class Utf16Check {
public:
    void Feed(const char* data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i, ++offset_) {
            const auto byte = static_cast<unsigned char>(data[i]);
            if (offset_ < 2) {
                bom_[offset_] = byte;
                if (offset_ == 1) {
                    active_ = (bom_[0] == 0xFF && bom_[1] == 0xFE) || (bom_[0] == 0xFE && bom_[1] == 0xFF);
                    bigEndian_ = bom_[0] == 0xFE;
                }
                continue;
            }
            if (!active_)
                return;
            if (offset_ % 2 == 0) {
                first_ = byte;
                continue;
            }
            const unsigned unit = bigEndian_ ? (first_ << 8 | byte) : (byte << 8 | first_);
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            if (wantLow_ != low)
                broken_ = true;
            wantLow_ = high;
        }
    }
    bool Broken() const { return active_ && (broken_ || wantLow_ || offset_ % 2 != 0); }

private:
    std::uint64_t offset_ = 0;
    unsigned char bom_[2] = {0, 0};
    unsigned first_ = 0;
    bool active_ = false, bigEndian_ = false, wantLow_ = false, broken_ = false;
};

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
    if (bytes.size() > 0x7FFFFFFF)
        ThrowBadInput(kHrTooLarge, partName, "XML part too large");
    return ParsePackageXmlStream(
        [&](char* buffer, std::size_t n) {
            n = std::min(n, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            bytes.remove_prefix(n);
            return n;
        },
        partName, onChild);
}

XmlElement ParsePackageXmlStream(const XmlSource& source, const std::string& partName,
                                 const std::function<void(const XmlElement& root, const XmlElement& child)>& onChild)
{
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
    // Pushed in pieces: a memory parser would copy the whole part first (a
    // fixed document of 10,000 pages is a megabyte).
    constexpr std::size_t kPiece = 64 * 1024;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    // The first bytes tell the parser the encoding.
    std::size_t got = 0;
    for (std::size_t k = 1; got < 4 && k != 0; got += k)
        k = source(piece.get() + got, 4 - got);
    Utf16Check utf16;
    utf16.Feed(piece.get(), got);
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(
        xmlCreatePushParserCtxt(nullptr, nullptr, piece.get(), static_cast<int>(got), nullptr));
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
    // Read to the end even after the parser stopped: bad UTF-16 anywhere is
    // the reason given.
    std::uint64_t total = got;
    while (got != 0) {
        got = source(piece.get(), kPiece);
        total += got;
        if (total > 0x7FFFFFFF)
            ThrowBadInput(kHrTooLarge, partName, "XML part too large");
        utf16.Feed(piece.get(), got);
        if (got != 0 && !ctxt->disableSAX)
            xmlParseChunk(ctxt.get(), piece.get(), static_cast<int>(got), 0);
    }
    if (utf16.Broken())
        ThrowBadInput(kHrBadData, partName, "malformed XML: invalid UTF-16");
    xmlParseChunk(ctxt.get(), nullptr, 0, 1);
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
