#include "pipeline/PackageXml.h"

#include "pipeline/JobError.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

namespace pipeline {
namespace {

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

std::string Chars(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

void Convert(const xmlNode* node, XmlElement& out, int depth, const std::string& partName)
{
    if (depth > 64)
        ThrowBadInput(kHrBadData, partName, "XML nested too deeply");
    out.ns = node->ns ? Chars(node->ns->href) : "";
    out.localName = Chars(node->name);
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        if (a->ns)
            continue; // qualified attributes (xml:lang, markup compatibility) are not read
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
        out.attributes.emplace_back(Chars(a->name), Chars(v));
        xmlFree(v);
    }
    for (const xmlNode* c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        out.children.emplace_back();
        Convert(c, out.children.back(), depth + 1, partName);
    }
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
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt)
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, partName, "out of memory for the XML parser");
    // No DTD loading, no entity substitution, no network; errors are kept in
    // the context instead of being printed.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                                           nullptr, nullptr, options));
    if (!doc || !ctxt->wellFormed) {
        const xmlError* e = &ctxt->lastError;
        std::string why = e->message ? e->message : "not well-formed";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
            why.pop_back();
        ThrowBadInput(kHrBadData, partName, "malformed XML at line " + std::to_string(e->line) + ": " + why);
    }
    if (doc->intSubset || doc->extSubset)
        ThrowBadInput(kHrBadData, partName, "XML with a document type declaration");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root)
        ThrowBadInput(kHrBadData, partName, "XML without a root element");
    XmlElement out;
    Convert(root, out, 0, partName);
    return out;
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
