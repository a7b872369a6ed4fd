/*
 * Turns watermark options into print ticket deltas, and checks, merges and strips ticket text.
 * BuildDelta walks a request and drives DeltaBuilder, which grows one DOM tree under a single root
 * and serialises it at the end; the switch-off delta uses the same builder. Merging is handed to
 * tools::MergeTicketBytes, whose error text becomes the reason of the exception thrown. Functions
 * that use the XML engine open an ApartmentScope before creating COM objects, and lambdas run
 * under ComBoundary hand their text back through captured variables, because only an HRESULT is
 * returned.
 */
#include "tools/xps-watermark/JobTicket.h"

#include "pipeline/JobError.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlDom.h"
#include "tools/common/TicketMerge.h"
#include "tools/common/ToolError.h"
#include "tools/xps-watermark/DeviceDefaultTicket.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/TicketMerger.h"
#include "xps/filter/ticket/TicketNamespaces.h"

#include <vector>

namespace xpswm::cli {

namespace {

constexpr const char16_t* kPsf = kFrameworkNamespace;

// Builds the delta element by element; every DOM failure throws.
class DeltaBuilder {
public:
    // The root has to exist before the Declare calls, which set attributes on it, and it has to be
    // appended to the document, since Xml() serialises the document and not the root.
    DeltaBuilder()
    {
        ThrowIfFailed(CoCreateInstanceAs(CLSID_DOMDocument60, doc_.Put()));
        root_ = Element(u"psf:PrintTicket");
        Declare(u"xmlns:psf", kFrameworkNamespace);
        Declare(u"xmlns:psk", kKeywordsNamespace);
        Declare(u"xmlns:xsi", kSchemaInstanceNamespace);
        Declare(u"xmlns:xsd", kSchemaNamespace);
        Declare(u"xmlns:qxdm", kDevmodeNamespace);
        Declare(u"xmlns:qx", kVantageNamespace);
        SetAttribute(root_.Get(), u"version", u"1");
        Append(doc_.Get(), root_.Get());
    }

    IXMLDOMElement* Root() const { return root_.Get(); }

    // <psf:Feature name="qxdm:NAME"><psf:Option name="qxdm:OPTION"/>...
    // Returns the feature, so that sub-features and properties can follow
    // the option; the option is handed out through *option when wanted.
    ComPtr<IXMLDOMElement> Feature(IXMLDOMElement* parent, std::u16string_view name, std::u16string_view option,
                                   ComPtr<IXMLDOMElement>* optionOut = nullptr)
    {
        ComPtr<IXMLDOMElement> feature = Element(u"psf:Feature");
        SetAttribute(feature.Get(), u"name", Qualified(name).c_str());
        ComPtr<IXMLDOMElement> opt = Element(u"psf:Option");
        SetAttribute(opt.Get(), u"name", Qualified(option).c_str());
        // The option goes in before the feature is returned, so sub-features added later by the
        // caller come after it.
        Append(feature.Get(), opt.Get());
        Append(parent, feature.Get());
        if (optionOut)
            *optionOut = opt;
        return feature;
    }

    // Hangs the value on an option, not on the feature: name X with value 50 gives a
    // psf:ScoredProperty named qxdm:X that holds a psf:Value of type xsd:integer with the text 50.
    void ScoredInteger(IXMLDOMElement* option, std::u16string_view name, int value)
    {
        ComPtr<IXMLDOMElement> prop = Element(u"psf:ScoredProperty");
        SetAttribute(prop.Get(), u"name", Qualified(name).c_str());
        Append(prop.Get(), Value(u"xsd:integer", Utf8ToUtf16(std::to_string(value))).Get());
        Append(option, prop.Get());
    }

    // Parameters are appended to the root whatever feature is being built, so they are siblings of
    // the watermark feature. WithoutWatermarkKeywords relies on this when it looks for them among
    // the root's children.
    void ParameterInit(std::u16string_view name, std::u16string_view type, const std::u16string& text)
    {
        ComPtr<IXMLDOMElement> init = Element(u"psf:ParameterInit");
        SetAttribute(init.Get(), u"name", Qualified(name).c_str());
        Append(init.Get(), Value(type, text).Get());
        Append(root_.Get(), init.Get());
    }

    // Call this once, as the last step: Indent adds text nodes to the tree itself, so a second
    // call would add the white space again. The XML declaration is put in front by hand, as the
    // builder adds none to the document.
    std::string Xml()
    {
        Indent(root_.Get(), 0);
        Bstr xml;
        ThrowIfFailed(doc_->get_xml(xml.Put()));
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xml.Utf8() + (xml.Utf8().ends_with('\n') ? "" : "\n");
    }

private:
    static std::u16string Qualified(std::u16string_view name) { return u"qxdm:" + std::u16string(name); }

    ComPtr<IXMLDOMElement> Element(const char16_t* qualifiedName)
    {
        Variant type(static_cast<std::int32_t>(NODE_ELEMENT));
        ComPtr<IXMLDOMNode> node;
        // The node is created with its namespace URI, because a prefix in the name alone does not
        // bind the element to the framework namespace. The result is a plain node; As() gets the
        // element interface that setAttribute needs.
        ThrowIfFailed(doc_->createNode(type.Get(), Bstr(qualifiedName), Bstr(kPsf), node.Put()));
        ComPtr<IXMLDOMElement> element;
        ThrowIfFailed(node.As(element));
        return element;
    }

    // The value travels as a text node: the DOM escapes it on output.
    ComPtr<IXMLDOMElement> Value(std::u16string_view type, const std::u16string& text)
    {
        ComPtr<IXMLDOMElement> value = Element(u"psf:Value");
        SetAttribute(value.Get(), u"xsi:type", std::u16string(type).c_str());
        // Empty text leaves psf:Value without a child; the element and its type are still written.
        if (!text.empty()) {
            Variant textType(static_cast<std::int32_t>(NODE_TEXT));
            ComPtr<IXMLDOMNode> node;
            ThrowIfFailed(doc_->createNode(textType.Get(), Bstr(u""), Bstr(u""), node.Put()));
            ThrowIfFailed(node->put_text(Bstr(text)));
            Append(value.Get(), node.Get());
        }
        return value;
    }

    void Declare(const char16_t* name, const char16_t* uri) { SetAttribute(root_.Get(), name, uri); }

    void SetAttribute(IXMLDOMElement* element, const char16_t* name, const char16_t* value)
    {
        Variant v(value);
        ThrowIfFailed(element->setAttribute(Bstr(name), v.Get()));
    }

    static void Append(IXMLDOMNode* parent, IXMLDOMNode* child) { ThrowIfFailed(parent->appendChild(child, nullptr)); }

    ComPtr<IXMLDOMNode> Space(int depth)
    {
        Variant textType(static_cast<std::int32_t>(NODE_TEXT));
        ComPtr<IXMLDOMNode> node;
        ThrowIfFailed(doc_->createNode(textType.Get(), Bstr(u""), Bstr(u""), node.Put()));
        // Depth 2 gives a line break and four spaces.
        ThrowIfFailed(node->put_text(Bstr(u"\n" + std::u16string(static_cast<std::size_t>(depth) * 2, u' '))));
        return node;
    }

    // White space so that a printed delta reads like the device's ticket:
    // features and options one per line, properties and parameters with
    // their value on one line.
    void Indent(IXMLDOMNode* element, int depth)
    {
        Bstr name;
        ThrowIfFailed(element->get_nodeName(name.Put()));
        // Stopping here keeps the property on one line and also keeps white space out of
        // psf:Value, where it would become part of the value.
        if (name.View() == u"psf:ScoredProperty" || name.View() == u"psf:ParameterInit")
            return;
        // The children are listed before anything is inserted, so the loop below handles the
        // original nodes and not the white space it adds.
        std::vector<ComPtr<IXMLDOMNode>> children;
        ComPtr<IXMLDOMNode> child;
        ThrowIfFailed(element->get_firstChild(child.Put()));
        while (child) {
            children.push_back(child);
            ComPtr<IXMLDOMNode> next;
            ThrowIfFailed(child->get_nextSibling(next.Put()));
            child = next;
        }
        // An element without children, such as an option with no properties, gets no white space
        // and stays a single empty tag.
        if (children.empty())
            return;
        for (const ComPtr<IXMLDOMNode>& c : children) {
            Variant before(static_cast<IUnknown*>(c.Get()));
            ThrowIfFailed(element->insertBefore(Space(depth + 1).Get(), before.Get(), nullptr));
            Indent(c.Get(), depth + 1);
        }
        // The last white space uses the element's own depth, which puts its closing tag under its
        // opening tag.
        Append(element, Space(depth).Get());
    }

    ComPtr<IXMLDOMDocument2> doc_;
    ComPtr<IXMLDOMElement> root_;
};

// Writes only what the request sets. An option left unset adds no element, so the delta says
// nothing about it, which is different from switching it off.
std::string BuildDelta(const WatermarkRequest& w)
{
    DeltaBuilder b;
    // Off wins over everything else in the request: the other options are not looked at.
    if (w.off) {
        b.Feature(b.Root(), u"PageQXdmWatermark", u"OFF");
        return b.Xml();
    }
    // The sub-features below are nested in this feature, so removing it from a ticket takes them
    // along.
    ComPtr<IXMLDOMElement> mark = b.Feature(b.Root(), u"PageQXdmWatermark", u"ON");
    auto onOff = [&](const char16_t* name, bool on) { b.Feature(mark.Get(), name, on ? u"ON" : u"OFF"); };
    if (w.firstPageOnly)
        onOff(u"PageQXdmWatermarkFirstPageOnly", true);
    if (w.tile)
        onOff(u"PageQXdmWatermarkRepeat", true);
    if (w.color) {
        ComPtr<IXMLDOMElement> option;
        b.Feature(mark.Get(), u"PageQXdmWatermarkTextFontColor", u"Custom", &option);
        b.ScoredInteger(option.Get(), u"PageQXdmWatermarkTextFontColorRCustom", w.color->r);
        b.ScoredInteger(option.Get(), u"PageQXdmWatermarkTextFontColorGCustom", w.color->g);
        b.ScoredInteger(option.Get(), u"PageQXdmWatermarkTextFontColorBCustom", w.color->b);
    }
    if (w.density) {
        // The colour feature's plain option has no colour properties, so the
        // filter falls back to the density even if a default ticket had a
        // custom colour.
        b.Feature(mark.Get(), u"PageQXdmWatermarkTextFontColor", u"Gray");
        ComPtr<IXMLDOMElement> option;
        b.Feature(mark.Get(), u"PageQXdmWatermarkTextFontDensity", u"Custom", &option);
        b.ScoredInteger(option.Get(), u"PageQXdmWatermarkTextFontDensityPercentCustom", *w.density);
    }
    // Transparency takes two entries: this switch, and the percentage written as a parameter
    // further down. The test is for presence, so a value of 0 still switches it on.
    if (w.transparency)
        onOff(u"PageQXdmWatermarkTransparent", true);
    if (w.frame) {
        // FrameKind::None writes an explicit OFF, while an unset frame writes nothing. The box
        // type is a sub-feature of the box, so it appears only when the box is ON.
        if (*w.frame == FrameKind::None) {
            onOff(u"PageQXdmWatermarkTextFontBox", false);
        } else {
            ComPtr<IXMLDOMElement> box = b.Feature(mark.Get(), u"PageQXdmWatermarkTextFontBox", u"ON");
            b.Feature(box.Get(), u"PageQXdmWatermarkTextFontBoxType",
                      *w.frame == FrameKind::Circle ? u"Circle" : u"Square");
        }
    }
    // The text becomes part of the option's name: a style of Bold is written as qxdm:Bold.
    if (w.style)
        b.Feature(mark.Get(), u"PageQXdmWatermarkTextFontStyle", Utf8ToUtf16(*w.style));
    if (w.layer)
        b.Feature(mark.Get(), u"PageQXdmWatermarkLayer", Utf8ToUtf16(*w.layer));
    if (w.fields)
        b.Feature(mark.Get(), u"PageQXdmWatermarkFields", u"ON");
    if (w.anchor) {
        // The margin is a property of the anchor's option.
        ComPtr<IXMLDOMElement> option;
        b.Feature(mark.Get(), u"PageQXdmWatermarkAnchor", Utf8ToUtf16(*w.anchor), &option);
        // An anchor without a margin gets 0; a margin without an anchor is not written.
        b.ScoredInteger(option.Get(), u"PageQXdmWatermarkAnchorMargin", w.margin.value_or(0));
    }
    if (w.fit) {
        ComPtr<IXMLDOMElement> option;
        // A fit of 80 gives ON with a percent property of 80; a fit of 0 or less gives OFF and no
        // percentage.
        b.Feature(mark.Get(), u"PageQXdmWatermarkFit", *w.fit > 0 ? u"ON" : u"OFF", &option);
        if (*w.fit > 0)
            b.ScoredInteger(option.Get(), u"PageQXdmWatermarkFitPercent", *w.fit);
    }

    auto integer = [&](const char16_t* name, const std::optional<int>& v) {
        if (v)
            b.ParameterInit(name, u"xsd:integer", Utf8ToUtf16(std::to_string(*v)));
    };
    // Presence decides here too: a string that is set but empty still writes its parameter, with
    // an empty value.
    auto text = [&](const char16_t* name, const std::optional<std::string>& v) {
        if (v)
            b.ParameterInit(name, u"xsd:string", Utf8ToUtf16(*v));
    };
    integer(u"PageQXdmWatermarkPositionX", w.positionX);
    integer(u"PageQXdmWatermarkPositionY", w.positionY);
    integer(u"PageQXdmWatermarkAngle", w.angle);
    text(u"PageQXdmWatermarkText", w.text);
    integer(u"PageQXdmWatermarkTextFontSizePoint", w.size);
    integer(u"PageQXdmWatermarkTransparentPercent", w.transparency);
    text(u"PageQXdmWatermarkTextFontNameText", w.font);
    return b.Xml();
}

// "MergePrintTicket IXMLDOMParseError: (ErrCode)<hex> (Reason)<reason>\n"
// becomes "<reason>".
std::string ReasonOf(const Bstr& errorText)
{
    std::string text = errorText.Utf8();
    // The marker is 8 characters long, so the reason starts 8 past its position. Text without the
    // marker is kept whole.
    if (const std::size_t at = text.find("(Reason)"); at != std::string::npos)
        text = text.substr(at + 8);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

const std::string& BuiltInDefaultTicket()
{
    // Copied once, on the first call; the returned reference stays valid until the program's
    // statics are destroyed.
    static const std::string ticket(kDeviceDefaultTicket);
    return ticket;
}

std::string BuildJobTicketDelta(const WatermarkRequest& request)
{
    ApartmentScope apartment;
    std::string xml;
    // Exceptions from the builder come back as a failed HRESULT, which is reported below as a
    // ToolFailure.
    const HRESULT hr = ComBoundary([&] {
        xml = BuildDelta(request);
        return S_OK;
    });
    if (FAILED(hr))
        tools::Fail(tools::Cause::Failed, "job ticket", "building the delta from the options failed", hr);
    return xml;
}

const std::string& WatermarkOffDelta()
{
    // Built on the first call and then shared. If the lambda throws, the static stays
    // uninitialised and the next call tries again. The outer ThrowIfFailed turns the boundary's
    // HRESULT back into an exception.
    static const std::string delta = [] {
        ApartmentScope apartment;
        std::string xml;
        ThrowIfFailed(ComBoundary([&] {
            DeltaBuilder b;
            b.Feature(b.Root(), u"PageQXdmWatermark", u"OFF");
            xml = b.Xml();
            return S_OK;
        }));
        return xml;
    }();
    return delta;
}

// Checks well-formedness and the presence of a root element, not the names or the namespace, so
// other XML passes here.
void CheckTicketText(const std::string& text, const std::string& what)
{
    // The parser would call a package's bytes an empty document.
    if (text.rfind("PK\x03\x04", 0) == 0)
        tools::Fail(tools::Cause::BadInput, what, "an XPS job, not a print ticket");
    ApartmentScope apartment;
    Bstr reason;
    const HRESULT hr = ComBoundary([&] {
        ComPtr<IStream> stream = tools::MemoryStreamOf(text);
        ComPtr<IXMLDOMDocument2> doc;
        ThrowIfFailed(CoCreateInstanceAs(CLSID_DOMDocument60, doc.Put()));
        VARIANT_BOOL ok = VARIANT_FALSE;
        Variant source(static_cast<IUnknown*>(stream.Get()));
        const HRESULT load = doc->load(source.Get(), &ok);
        // A parse error can come back as S_FALSE, which SUCCEEDED would accept, so both the exact
        // S_OK and the flag are tested.
        if (load == S_OK && ok == VARIANT_TRUE) {
            ComPtr<IXMLDOMElement> root;
            if (doc->get_documentElement(root.Put()) != S_OK)
                return XML_E_NO_ROOT;
            return S_OK;
        }
        ComPtr<IXMLDOMParseError> parseError;
        // A failure to fetch the reason is ignored: the reason stays empty and the general message
        // below is used.
        if (SUCCEEDED(doc->get_parseError(parseError.Put())) && parseError)
            parseError->get_reason(reason.Put());
        // S_FALSE is replaced by E_FAIL here; passed on as it is, it would count as success in the
        // test below.
        return FAILED(load) ? load : E_FAIL;
    });
    if (SUCCEEDED(hr))
        return;
    if (reason.Empty())
        tools::Fail(tools::Cause::BadInput, what, "not a print ticket", hr);
    tools::Fail(tools::Cause::BadInput, what, reason.Utf8());
}

std::string MergeTicketsAtJobScope(const std::string& base, const std::string& delta, const std::string& what)
{
    return MergeTicketsAtScope(base, delta, 2, what);
}

std::string MergeTicketsAtScope(const std::string& base, const std::string& delta, int scope, const std::string& what)
{
    ApartmentScope apartment;
    std::string merged;
    Bstr errorText;
    const HRESULT hr = tools::MergeTicketBytes(base, delta, scope, merged, errorText);
    if (SUCCEEDED(hr))
        return merged;
    // A base that does not load gives "the ticket does not load: " and the parser's reason.
    // Another failure with error text gives that reason alone, and one without text gets the
    // general sentence.
    std::string reason;
    if (hr == E_PRINTTICKET_FORMAT)
        reason = "the ticket does not load";
    else if (hr == E_DELTA_PRINTTICKET_FORMAT)
        reason = "the job ticket delta does not load";
    else if (errorText.Empty())
        reason = "merging the job ticket delta failed";
    // A merge rule's refusal is the whole reason.
    if (!errorText.Empty())
        reason = reason.empty() ? ReasonOf(errorText) : reason + ": " + ReasonOf(errorText);
    throw pipeline::PipelineError(hr, pipeline::FailureKind::BadInput, what, reason);
}

// Looks only at the root's direct children and works in two passes, collecting first and removing
// afterwards. The result stays unset until something is found to remove.
std::optional<std::string> WithoutWatermarkKeywords(const std::string& ticket, const std::string& what)
{
    ApartmentScope apartment;
    std::optional<std::string> result;
    const HRESULT hr = ComBoundary([&] {
        ComPtr<IStream> stream = tools::MemoryStreamOf(ticket);
        ComPtr<IXMLDOMDocument2> doc;
        ThrowIfFailed(CoCreateInstanceAs(CLSID_DOMDocument60, doc.Put()));
        VARIANT_BOOL ok = VARIANT_FALSE;
        Variant source(static_cast<IUnknown*>(stream.Get()));
        if (doc->load(source.Get(), &ok) != S_OK || ok != VARIANT_TRUE)
            return E_PRINTTICKET_FORMAT;
        ComPtr<IXMLDOMElement> root;
        if (doc->get_documentElement(root.Put()) != S_OK)
            return E_PRINTTICKET_FORMAT;
        // The namespace of a prefix, from the element's own declarations or
        // the root's (where tickets declare them).
        auto namespaceOf = [&](IXMLDOMElement* element, std::u16string_view prefix) {
            // The name attribute holds its prefix as plain text, which the DOM does not resolve,
            // so the declaration is looked up by hand. The element's own declaration comes first,
            // as it overrides the root's. An undeclared prefix gives an empty string.
            for (IXMLDOMElement* e : {element, root.Get()}) {
                Variant v;
                if (e->getAttribute(Bstr(u"xmlns:" + std::u16string(prefix)), v.Put()) == S_OK && v->vt == VT_BSTR)
                    return std::u16string(v->bstrVal ? v->bstrVal : u"");
            }
            return std::u16string();
        };
        std::vector<ComPtr<IXMLDOMNode>> ours;
        // Set only by elements: comments and white space beside the keywords do not count as
        // something left.
        bool others = false;
        ComPtr<IXMLDOMNode> child;
        ThrowIfFailed(root->get_firstChild(child.Put()));
        while (child) {
            DOMNodeType type = NODE_INVALID;
            ThrowIfFailed(child->get_nodeType(&type));
            if (type == NODE_ELEMENT) {
                ComPtr<IXMLDOMElement> element;
                ThrowIfFailed(child.As(element));
                Bstr ns, base;
                ThrowIfFailed(child->get_namespaceURI(ns.Put()));
                ThrowIfFailed(child->get_baseName(base.Put()));
                Variant name;
                std::u16string value;
                if (element->getAttribute(Bstr(u"name"), name.Put()) == S_OK && name->vt == VT_BSTR && name->bstrVal)
                    value = name->bstrVal;
                const std::size_t colon = value.find(u':');
                // For qxdm:PageQXdmWatermark the colon is at 4, the local part is
                // PageQXdmWatermark and the prefix is qxdm. A name without a colon gets an empty
                // local part, matches neither test below and is kept.
                const std::u16string_view local = colon == std::u16string::npos
                                                      ? std::u16string_view()
                                                      : std::u16string_view(value).substr(colon + 1);
                // The feature must match exactly, while parameters match by their beginning. A
                // root-level feature with a longer name, such as PageQXdmWatermarkLayer, therefore
                // counts as something else and stays.
                const bool feature = base.View() == u"Feature" && local == u"PageQXdmWatermark";
                const bool parameter = base.View() == u"ParameterInit" && local.starts_with(u"PageQXdmWatermark");
                if (ns.View() == kFrameworkNamespace && (feature || parameter) &&
                    namespaceOf(element.Get(), std::u16string_view(value).substr(0, colon)) == kDevmodeNamespace)
                    ours.push_back(child);
                else
                    others = true;
            }
            ComPtr<IXMLDOMNode> next;
            ThrowIfFailed(child->get_nextSibling(next.Put()));
            child = next;
        }
        // This test has to come before the one on others: a ticket with no elements under its root
        // must give no result, not an empty string.
        if (ours.empty())
            return S_OK;
        if (!others) {
            result = std::string();
            return S_OK;
        }
        for (const ComPtr<IXMLDOMNode>& node : ours)
            ThrowIfFailed(root->removeChild(node.Get(), nullptr));
        Bstr xml;
        ThrowIfFailed(doc->get_xml(xml.Put()));
        std::string text = xml.Utf8();
        // Added only when the serialised text has no declaration, so there are never two.
        if (!text.starts_with("<?xml"))
            text.insert(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        result = std::move(text);
        return S_OK;
    });
    if (FAILED(hr))
        throw pipeline::PipelineError(hr, pipeline::FailureKind::BadInput, what,
                                      hr == E_PRINTTICKET_FORMAT
                                          ? "the ticket does not load"
                                          : "cannot take the watermark keywords out (" + HresultName(hr) + ")");
    return result;
}

std::string MergeIntoSequenceTicket(const std::string* existingSequenceTicket, const std::string& delta)
{
    // Null means the job has no sequence ticket, and the delta is returned as it is, without being
    // parsed here. An existing but empty ticket is not null and goes to the merge.
    if (!existingSequenceTicket)
        return delta;
    return MergeTicketsAtJobScope(*existingSequenceTicket, delta, "the job's sequence print ticket");
}

} // namespace xpswm::cli
