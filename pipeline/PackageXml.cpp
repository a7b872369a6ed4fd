/*
 * Turns the XML of a package part into an XmlElement tree, or only checks it, by driving libxml2's
 * push parser with SAX callbacks. The in-memory functions wrap their bytes in a source and go on
 * as the streaming one does, and the work ends in Parse. Parse feeds the source piece by piece
 * while the callbacks find the TreeBuilder through the parser context and grow the tree. Only when
 * the input is used up does Parse turn what went wrong into one exception: parser errors first,
 * then a missing root, then an exception kept from onChild.
 */
#include "pipeline/PackageXml.h"

#include "pipeline/JobError.h"

#include "platform/com/Bstr.h"
#include "platform/xml/XmlErrors.h"
#include "platform/xml/XmlParse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

namespace pipeline {
namespace {

using namespace xmlengine;

std::string Chars(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The element tree is built straight from the parser's events: the package's
// own parts (a fixed document lists every page) never become a whole DOM.
struct TreeBuilder {
    XmlElement root;
    // The path from the root to the innermost open element. The pointers stay good because a child
    // is added only to the innermost element: a children vector can reallocate only while none of
    // its own elements is open.
    std::vector<XmlElement*> open;
    bool rooted = false;

    void Start(const xmlChar* localName, const xmlChar* uri, int attributeCount, const xmlChar** attributes)
    {
        // Nothing is pushed in this mode, so open stays empty and End does nothing.
        if (keepNothing) {
            rooted = true;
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
            // libxml2 gives the value as a pointer range, not as a terminated string, so its
            // length is a[4] - a[3].
            e->attributes.emplace_back(
                Chars(a[0]), std::string(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3])));
        }
        open.push_back(e);
    }
    void End()
    {
        if (!open.empty())
            open.pop_back();
        // One element left open after the pop means that a direct child of the root has just
        // closed, with its subtree complete.
        if (onChild && open.size() == 1 && !root.children.empty()) {
            // After the first exception onChild is not called again, but children are still
            // dropped so that the rest of the parse needs no memory for them.
            if (!failure) {
                try {
                    (*onChild)(root, root.children.back());
                } catch (...) {
                    // The exception must not unwind through libxml2's C frames, so it is kept here
                    // for Parse to raise.
                    failure = std::current_exception();
                }
            }
            root.children.pop_back();
        }
    }

    const std::function<void(const XmlElement&, const XmlElement&)>* onChild = nullptr;
    std::exception_ptr failure;
    bool keepNothing = false; // only checking the part
};

TreeBuilder& BuilderOf(void* ctx)
{
    // The cast through void has to match the type that Parse stores in state.owner.
    return *static_cast<TreeBuilder*>(static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)->owner);
}

void OnStart(void* ctx, const xmlChar* localName, const xmlChar*, const xmlChar* uri, int, const xmlChar**,
             int attributeCount, int, const xmlChar** attributes)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (!EnterElement(ctxt))
        return;
    try {
        BuilderOf(ctx).Start(localName, uri, attributeCount, attributes);
    } catch (const std::bad_alloc&) {
        StopParse(ctxt, E_OUTOFMEMORY, "out of memory for the XML parser");
    }
}

void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    BuilderOf(ctx).End();
    LeaveElement(static_cast<xmlParserCtxtPtr>(ctx));
}

} // namespace

// Takes the first match, comparing case as written. The pointer leads into attributes and holds
// only while the element is unchanged.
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
    // The null becomes an empty function, so the builder gets no callback and the root keeps its
    // children.
    return ParsePackageXmlChildren(bytes, partName, nullptr);
}

XmlElement ParsePackageXmlChildren(std::string_view bytes, const std::string& partName,
                                   const std::function<void(const XmlElement& root, const XmlElement& child)>& onChild)
{
    if (bytes.size() > 0x7FFFFFFF)
        ThrowBadInput(kHrTooLarge, partName, "XML part too large");
    // The lambda shortens its view of the bytes from the front, so each call goes on where the
    // last one stopped, and a used-up view gives 0, the end.
    return ParsePackageXmlStream(
        [&](char* buffer, std::size_t n) {
            n = std::min(n, bytes.size());
            std::memcpy(buffer, bytes.data(), n);
            bytes.remove_prefix(n);
            return n;
        },
        partName, onChild);
}

namespace {

void Parse(TreeBuilder& builder, const XmlSource& source, const std::string& partName)
{
    xmlSAXHandler sax{};
    // Without this value libxml2 takes the handler for a SAX1 one and does not call the
    // namespace-aware element callbacks.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = OnStart;
    sax.endElementNs = OnEnd;
    sax.internalSubset = RefuseDoctype;
    sax.serror = SilentStructuredError;
    // Declared before ctxt so that it outlives the parser that uses it.
    ParseState state;
    state.owner = &builder;
    CtxtPtr ctxt = CreatePushParser(sax, state, false);
    if (!ctxt)
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, partName, "out of memory for the XML parser");
    // Pushed in pieces: a memory parser would copy the whole part first (a
    // fixed document of 10,000 pages is a megabyte).
    std::uint64_t total = 0;
    ParseResult result;
    const HRESULT hr = FeedSource(
        ctxt.get(),
        [&](char* buffer, std::size_t n) {
            const std::size_t got = source(buffer, n);
            // A stream's size is not known beforehand, so the limit is applied to the running sum.
            total += got;
            if (total > 0x7FFFFFFF)
                ThrowBadInput(kHrTooLarge, partName, "XML part too large");
            return got;
        },
        result);
    if (result.badUtf16)
        ThrowBadInput(kHrBadData, partName, "malformed XML: invalid UTF-16");
    if (hr == E_OUTOFMEMORY)
        throw PipelineError(E_OUTOFMEMORY, FailureKind::Io, partName, "out of memory for the XML parser");
    if (hr == XML_E_DTD_PROHIBITED)
        ThrowBadInput(kHrBadData, partName, "XML with a document type declaration");
    if (hr == XML_E_NESTING_TOO_DEEP)
        ThrowBadInput(kHrBadData, partName, "XML nested too deeply");
    if (FAILED(hr)) {
        // The reason ends with the position; the line leads here.
        std::string why = Utf16ToUtf8(result.reason);
        const std::size_t at = why.rfind(" (line ");
        if (at != std::string::npos && why.back() == ')')
            why.erase(at);
        // Pushed in pieces, libxml2 calls a part that ends inside its root
        // "extra content at the end": what a producer that died leaves.
        if (state.errCode == XML_ERR_DOCUMENT_END && state.depth > 0)
            why = "the part ends before its elements are closed (cut short)";
        ThrowBadInput(kHrBadData, partName, "malformed XML at line " + std::to_string(result.line) + ": " + why);
    }
    if (!builder.rooted)
        ThrowBadInput(kHrBadData, partName, "XML without a root element");
    if (builder.failure)
        std::rethrow_exception(builder.failure);
}

} // namespace

XmlElement ParsePackageXmlStream(const XmlSource& source, const std::string& partName,
                                 const std::function<void(const XmlElement& root, const XmlElement& child)>& onChild)
{
    TreeBuilder builder;
    if (onChild)
        builder.onChild = &onChild;
    Parse(builder, source, partName);
    // A member of a local is not moved implicitly; without std::move the whole tree would be
    // copied.
    return std::move(builder.root);
}

void CheckXmlStream(const XmlSource& source, const std::string& partName)
{
    TreeBuilder builder;
    builder.keepNothing = true;
    Parse(builder, source, partName);
}

} // namespace pipeline
