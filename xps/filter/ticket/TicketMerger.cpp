/*
 * Turns two ticket streams into one: MergeAndValidate loads both into DOMs, changes the base in
 * place, filters the surviving document by scope and writes it. MergeDeltaInto starts a mutual
 * recursion of MergeChildren and MergeNode that carries an absolute XPath alongside the delta node
 * and finds the base's counterpart by evaluating that path. Success codes steer the recursion:
 * S_NOT_FOUND climbs until a level whose parent exists in the base lets ImportElement copy the
 * delta's subtree. FilterByScope then makes a second walk using the same path builder. Namespaces
 * must be harmonised before the merge builds its paths, and the output is first touched after
 * merge and filter have succeeded.
 */
#include "xps/filter/ticket/TicketMerger.h"

#include "platform/com/Apartment.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/text/Utf8Buffer.h"
#include "xps/filter/ticket/NamespaceNormalisation.h"
#include "xps/filter/ticket/TicketDom.h"
#include "xps/filter/ticket/TicketQuery.h"

#include <algorithm>
#include <string>

using namespace ticket_dom;

namespace {

// The parts are joined with nothing between them, so a namespace prefix has to bring its own
// colon: "p:" and "PrintTicket" give "p:PrintTicket".
Bstr Join(std::initializer_list<std::u16string_view> parts)
{
    std::u16string s;
    for (auto p : parts)
        s.append(p);
    return Bstr(std::u16string_view(s));
}

// Loading and saving both call this first, so the position at which the caller left the stream has
// no influence.
HRESULT SeekToStart(IStream* stream)
{
    LARGE_INTEGER zero{};
    return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// A search that succeeds but finds nothing becomes E_FAIL, so a caller that sees success holds a
// non-null root and need not test it again.
HRESULT SelectRoot(TicketDocument& doc, ComPtr<IXMLDOMNode>& root)
{
    Bstr xpath = Join({doc.FrameworkPrefix().View(), u"PrintTicket"});
    HRESULT hr = doc.SelectNode(xpath, root.Put());
    if (FAILED(hr))
        return hr;
    return root ? S_OK : E_FAIL;
}

// Strict equality without conversion: a VT_I4 of 1 and a VT_R8 of 1.0 differ, and a type not
// listed differs even from an equal value. In CompareValues a doubtful pair therefore counts as
// different and the delta's Value wins.
bool SameVariant(const VARIANT& a, const VARIANT& b)
{
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
    case VT_EMPTY:
    // The DOM hands back VT_NULL for an absent attribute, so two elements that both lack it
    // compare equal here.
    case VT_NULL:
        return true;
    case VT_I2:
        return a.iVal == b.iVal;
    case VT_BOOL:
        return a.boolVal == b.boolVal;
    case VT_I4:
        return a.lVal == b.lVal;
    case VT_ERROR:
        return a.scode == b.scode;
    case VT_UI1:
        return a.bVal == b.bVal;
    case VT_R4:
        return a.fltVal == b.fltVal;
    case VT_R8:
        return a.dblVal == b.dblVal;
    case VT_BSTR:
        // A null BSTR has length 0 and is viewed as an empty text, so null and empty compare
        // equal.
        return SysStringByteLen(a.bstrVal) == SysStringByteLen(b.bstrVal) &&
               std::u16string_view(a.bstrVal ? a.bstrVal : u"", SysStringLen(a.bstrVal)) ==
                   std::u16string_view(b.bstrVal ? b.bstrVal : u"", SysStringLen(b.bstrVal));
    case VT_DISPATCH:
        return a.pdispVal == b.pdispVal;
    case VT_UNKNOWN:
        return a.punkVal == b.punkVal;
    default:
        return false;
    }
}

// A copy of an attribute onto an element that may lie outside the scope of
// the attribute's prefix: by qualified name first, else as a node in the
// attribute's own namespace.
HRESULT CopyAttribute(IXMLDOMDocument2* document, IXMLDOMElement* from, IXMLDOMNode* attribute, IXMLDOMElement* to)
{
    Bstr name;
    HRESULT hr = NodeName(attribute, name);
    if (FAILED(hr))
        return hr;
    Variant value;
    hr = from->getAttribute(name, value.Put());
    // getAttribute answers S_FALSE, a success code, when the attribute is absent. There is then no
    // value to copy, so it is turned into a failure.
    if (hr != S_OK)
        return FAILED(hr) ? hr : E_FAIL;
    hr = to->setAttribute(name, value.Get());
    if (SUCCEEDED(hr))
        return hr;
    // The set by name can fail when the prefix is not declared around the target element. The
    // attribute can be rebuilt only if it has a namespace of its own; without one, the first
    // failure is returned unchanged.
    Bstr uri;
    if (FAILED(attribute->get_namespaceURI(uri.Put())) || uri.Empty())
        return hr;
    ComPtr<IXMLDOMNode> node;
    hr = document->createNode(Variant(static_cast<std::int32_t>(NODE_ATTRIBUTE)).Get(), name, uri, node.Put());
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMAttribute> copy;
    hr = node.As(copy);
    if (SUCCEEDED(hr))
        hr = copy->put_value(value.Get());
    if (SUCCEEDED(hr))
        hr = to->setAttributeNode(copy.Get(), nullptr);
    return hr;
}

// Replaces the caller's error text; an allocation failure leaves it as it was.
void SetErrorText(BSTR* errorText, std::u16string_view text)
{
    // The new text is allocated before the old one is freed. On entry *errorText must be null or a
    // BSTR that this function may free.
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy)
        return;
    SysFreeString(*errorText);
    *errorText = copy;
}

// The rule a ticket's root breaks, in words ("the delta's root is
// qx:PrintTicket; ..."); empty when FindTicketRoot accepts it.
std::u16string RootRuleBroken(IXMLDOMDocument2* document, std::u16string_view which)
{
    ComPtr<IXMLDOMNode> root;
    if (SUCCEEDED(FindTicketRoot(document, root.Put()))) {
        // Named right, but the name must also be the framework's.
        Bstr uri, name;
        // A namespace or name that cannot be read also yields the empty text, because no broken
        // rule can then be stated.
        if (FAILED(root->get_namespaceURI(uri.Put())) || uri.View() == kFrameworkNamespace ||
            FAILED(root->get_nodeName(name.Put())))
            return {};
        std::u16string text = u"the ";
        text += which;
        text += u"'s root ";
        text += name.View();
        text += u" is in the namespace \"";
        text += uri.View();
        text += u"\"; a ";
        text += which;
        text += u"'s root must be the print-schema PrintTicket";
        return text;
    }
    std::u16string text = u"the ";
    text += which;
    ComPtr<IXMLDOMElement> element;
    Bstr name;
    if (FAILED(document->get_documentElement(element.Put())) || !element || FAILED(element->get_nodeName(name.Put()))) {
        text += u" has no root element";
    } else {
        text += u"'s root is ";
        text += name.View();
    }
    text += u"; a ";
    text += which;
    text += u"'s root must be the print-schema PrintTicket";
    // The hint about the prefix is added only when the name lacks one. A base root named
    // PrintTicket gives "the base's root is PrintTicket; a base's root must be the print-schema
    // PrintTicket, named with a prefix". With no root element the name is empty, so the hint
    // appears there too.
    if (name.View().find(u':') == std::u16string_view::npos)
        text += u", named with a prefix";
    return text;
}

// MergeAndValidate calls this after its ComBoundary block has ended, so an exception from building
// the text must stop here. The empty result then means no explanation, and the original HRESULT
// still reaches the caller.
std::u16string RootRefusal(IXMLDOMDocument2* document, std::u16string_view which) noexcept
{
    try {
        return RootRuleBroken(document, which);
    } catch (...) {
        return {};
    }
}
} // namespace

MergeTicketDocument::MergeTicketDocument(IXMLDOMDocument2* document) : TicketDocument(document, u"PrintTicket")
{
    // The steps are built once per document from its framework prefix as it is now. If the prefix
    // in the document were renamed later, these texts would no longer fit. Each starts with two
    // slashes; BuildNodePath removes one when it extends an existing path.
    const std::u16string_view f = FrameworkPrefix().View();
    optionStep_ = Join({u"//", f, u"Option"});
    parameterRefStep_ = Join({u"//", f, u"ParameterRef"});
    valueStep_ = Join({u"//", f, u"Value"});
    // Left open after the quote on purpose: BuildNodePath appends the name and then the closing
    // quote and bracket.
    scoredPropertyHead_ = Join({u"//", f, u"ScoredProperty", u"[@", u"name", u"=\""});
    nameAttribute_ = Bstr(u"name");
}

ScopeFilter::ScopeFilter(IXMLDOMDocument2* document) : MergeTicketDocument(document) {}

// A null marker becomes an empty one, which KeepInScope treats as matching nothing. Markers have
// to be set before FilterByScope, or the filter drops nothing.
void ScopeFilter::SetMarkers(LPCWSTR jobMarker, LPCWSTR documentMarker)
{
    jobMarker_ = ToBstr(jobMarker);
    documentMarker_ = ToBstr(documentMarker);
}

bool ScopeFilter::KeepInScope(LPCWSTR value) const
{
    const std::u16string_view v = ViewOf(value);
    // A marker counts only if its first occurrence lies after the first character. With the marker
    // ":Job", "psk:JobInputBin" has it at index 3 and matches, while ":JobInputBin" has it at
    // index 0 and does not. It is a plain substring test, so whatever follows the marker is
    // ignored.
    auto after = [&](const Bstr& marker) {
        if (marker.Empty())
            return false;
        std::size_t at = v.find(marker.View());
        return at != std::u16string_view::npos && at > 0;
    };
    // The modes nest: a value such as "psk:DocumentDuplex" survives ScopeModeDropJob but not
    // ScopeModeDropJobAndDocument, while one with the job marker is dropped by both.
    switch (mode_) {
    case ScopeModeDropJob:
        return !after(jobMarker_);
    case ScopeModeDropJobAndDocument:
        return !after(jobMarker_) && !after(documentMarker_);
    default:
        return true;
    }
}

HRESULT LoadTicketFromStream(IStream* stream, IXMLDOMDocument2** document, BSTR* errorText)
{
    if (!stream || !document)
        return E_POINTER;
    *document = nullptr;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMDocument2> dom;
        HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid());
        if (FAILED(hr))
            return hr;
        hr = SeekToStart(stream);
        if (FAILED(hr))
            return hr;
        Variant source(static_cast<IUnknown*>(stream));
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = dom->load(source.Get(), &ok);
        // Malformed XML is not a failed call: load then returns S_FALSE and clears ok. Both have
        // to be tested, and the last line of this function turns that case into E_FAIL.
        if (SUCCEEDED(hr) && ok == VARIANT_TRUE) {
            *document = dom.Detach();
            return S_OK;
        }
        ComPtr<IXMLDOMParseError> error;
        LONG code = 0;
        Bstr reason;
        // The error is read only if the caller wants text, and each step depends on the one
        // before. If one fails, *errorText keeps its former content and only the HRESULT tells of
        // the failure.
        if (errorText && SUCCEEDED(dom->get_parseError(error.Put())) && error &&
            SUCCEEDED(error->get_errorCode(&code)) && SUCCEEDED(error->get_reason(reason.Put()))) {
            HeapString message;
            message.AssignFormat(u"MergePrintTicket IXMLDOMParseError: (ErrCode)%x (Reason)%s\n", code,
                                 reason.Get() ? reason.Get() : u"");
            Bstr text(std::u16string_view(message.Data(), message.Length()));
            // The old text is given up only once the new one exists, so a failed allocation does
            // not lose it.
            if (text.Get()) {
                SysFreeString(*errorText);
                *errorText = text.Detach();
            }
        }
        return FAILED(hr) ? hr : E_FAIL;
    });
}

HRESULT SaveTicketToStream(IXMLDOMDocument2* document, IStream* output)
{
    if (!document || !output)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = SeekToStart(output);
        if (FAILED(hr))
            return hr;
        // The document's stream holds the same text already in UTF-8: no
        // round trip through UTF-16. An empty or oversized text takes the
        // long way, which reports it.
        ComPtr<IStream> serialised;
        const BYTE* bytes = nullptr;
        ULONGLONG size = 0;
        // Any condition that fails here falls through to the get_xml path instead of ending the
        // save. The upper bound also keeps the cast of the 64-bit size to ULONG from losing bits.
        if (SUCCEEDED(QueryInterfaceAs(document, serialised.Put())) &&
            SUCCEEDED(GetMemoryStreamBytes(serialised.Get(), &bytes, &size)) && size > 0 && size < 0x7FFFFFFE) {
            ULONG written = 0;
            return output->Write(bytes, static_cast<ULONG>(size), &written);
        }
        Bstr xml;
        hr = document->get_xml(xml.Put());
        if (FAILED(hr))
            return hr;
        HeapString text;
        text.Assign(xml.Get());
        return WriteUtf8(&text, static_cast<ISequentialStream*>(output));
    });
}

// Both documents must have an acceptable root before anything is classified, and the base is
// tested first. *state is written only on success.
HRESULT ClassifyTicketPair(IXMLDOMDocument2* base, IXMLDOMDocument2* delta, std::int32_t* state)
{
    if (!state)
        return E_POINTER;
    ComPtr<IXMLDOMNode> a, b;
    HRESULT hr = FindTicketRoot(base, a.Put());
    if (SUCCEEDED(hr))
        hr = FindTicketRoot(delta, b.Put());
    if (FAILED(hr))
        return hr;
    // Any child node counts, not only ticket elements: a root holding just a comment has children.
    // A base with children and a delta without give 2, the reverse gives 1.
    bool baseHas = false, deltaHas = false;
    hr = HasChildren(a.Get(), &baseHas);
    if (SUCCEEDED(hr))
        hr = HasChildren(b.Get(), &deltaHas);
    if (FAILED(hr))
        return hr;
    *state = baseHas ? (deltaHas ? 0 : 2) : (deltaHas ? 1 : 3);
    return S_OK;
}

HRESULT MergeAndValidate(IStream* base, IStream* delta, std::int32_t scope, IStream* output, BSTR* errorText)
{
    // *errorText is read and possibly freed further down, so the caller must set it to null or to
    // a BSTR it owns before the call.
    if (!errorText || !output)
        return E_POINTER;
    // The documents are declared outside the block because the error text below still inspects
    // their roots after the merge has failed.
    ComPtr<IXMLDOMDocument2> baseDom, deltaDom;
    const HRESULT merged = ComBoundary([&]() -> HRESULT {
        // Whatever made the load fail, the caller sees a code that tells which of the two tickets
        // was at fault. The base is loaded first, so if both are bad the base is reported.
        if (FAILED(LoadTicketFromStream(base, baseDom.Put(), errorText)))
            return E_PRINTTICKET_FORMAT;
        if (FAILED(LoadTicketFromStream(delta, deltaDom.Put(), errorText)))
            return E_DELTA_PRINTTICKET_FORMAT;
        std::int32_t state = 0;
        HRESULT hr = ClassifyTicketPair(baseDom.Get(), deltaDom.Get(), &state);
        if (FAILED(hr))
            return hr;
        // Only two filled tickets need a merge. In the other states one document is already the
        // whole result and is taken as it stands.
        if (state == 0) {
            // This has to come before the MergeTicketDocument below: paths built with the base's
            // prefix are matched against names taken from the delta, and prefixed values are
            // compared as plain text.
            hr = HarmoniseNamespaces(baseDom.Get(), deltaDom.Get());
            if (FAILED(hr))
                return hr;
            MergeTicketDocument merged(baseDom.Get());
            hr = MergeDeltaInto(merged, deltaDom.Get());
            if (hr == E_INVALIDARG)
                SetErrorText(errorText, u"the delta has a Feature, ParameterInit, Property or ScoredProperty without "
                                        u"a name; a delta's element of these kinds must be named");
            if (FAILED(hr))
                return hr;
        }
        // State 1 means the base's root is empty, so the delta is the result. After a merge the
        // result is the base document, which was changed in place.
        IXMLDOMDocument2* result = state == 1 ? deltaDom.Get() : baseDom.Get();
        // With neither root holding children there is nothing to filter, and the base is written
        // as loaded.
        if (state != 3) {
            ScopeFilter filter(result);
            filter.SetMarkers(u":Job", u":Document");
            hr = FilterByScope(filter, scope);
            if (FAILED(hr))
                return hr;
        }
        hr = SaveTicketToStream(result, output);
        return FAILED(hr) ? hr : S_PT_NO_CONFLICT;
    });
    // A refusal without words yet: say which root broke which rule.
    if (FAILED(merged) && !*errorText && baseDom && deltaDom) {
        // The delta is examined only if the base's root breaks no rule. If both roots are in
        // order, the failure had another cause and *errorText stays null.
        std::u16string rule = RootRefusal(baseDom.Get(), u"base");
        if (rule.empty())
            rule = RootRefusal(deltaDom.Get(), u"delta");
        if (!rule.empty())
            SetErrorText(errorText, rule);
    }
    return merged;
}

// Changes base in place and only reads delta. A failure part way leaves the earlier changes in
// base, so the document must not be used as a result after an error.
HRESULT MergeDeltaInto(MergeTicketDocument& base, IXMLDOMDocument2* delta)
{
    if (!delta)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        MergeTicketDocument deltaDoc(delta);
        ComPtr<IXMLDOMNode> baseRoot, deltaRoot;
        HRESULT hr = SelectRoot(base, baseRoot);
        if (SUCCEEDED(hr))
            hr = SelectRoot(deltaDoc, deltaRoot);
        if (FAILED(hr))
            return hr;
        Bstr rootName;
        hr = NodeName(baseRoot.Get(), rootName);
        if (FAILED(hr))
            return hr;
        // The path starts from the base root's qualified name, for example "/p:PrintTicket", and
        // each recursion level adds one child step to it.
        Bstr path = Join({u"/", rootName.View()});
        bool hadChildren = false;
        return MergeChildren(base, deltaRoot.Get(), path, &hadChildren);
    });
}

// Merges the children in document order. *hadChildren tells the caller whether the delta node is a
// leaf, which it cannot learn from the return value.
HRESULT MergeChildren(MergeTicketDocument& base, IXMLDOMNode* deltaNode, LPCWSTR parentPath, bool* hadChildren)
{
    if (!deltaNode || !hadChildren)
        return E_POINTER;
    HRESULT hr = HasChildren(deltaNode, hadChildren);
    if (FAILED(hr) || !*hadChildren)
        return FAILED(hr) ? hr : S_OK;
    ComPtr<IXMLDOMNodeList> children;
    hr = deltaNode->get_childNodes(children.Put());
    if (FAILED(hr) || !children)
        return FAILED(hr) ? hr : S_OK;
    LONG count = 0;
    hr = children->get_length(&count);
    if (FAILED(hr))
        return hr;
    HRESULT result = S_OK;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> child;
        hr = children->get_item(i, child.Put());
        if (FAILED(hr))
            return hr;
        if (!child)
            break;
        result = MergeNode(base, child.Get(), parentPath);
        // S_NOT_FOUND is a success code, but it ends the loop: the place for these children is
        // missing in the base, and an ancestor will copy its whole delta subtree, remaining
        // siblings included. Going on would be wasted work.
        if (FAILED(result) || result == S_NOT_FOUND)
            return result;
    }
    return result;
}

// Merges one delta element, children first. S_NOT_FOUND says that the element could not be placed
// at this level and the caller's level must deal with it; other success codes mean that nothing is
// left to do. Nodes of no known kind are skipped with S_OK.
HRESULT MergeNode(MergeTicketDocument& base, IXMLDOMNode* deltaNode, LPCWSTR parentPath)
{
    if (!deltaNode)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        Bstr baseName;
        HRESULT hr = BaseName(deltaNode, baseName);
        if (FAILED(hr))
            return hr;
        const int kind = ElementKind(baseName);
        if (kind == KindOther)
            return S_OK;

        Bstr name;
        // A Value is located by its kind alone, so its name stays empty. For the other kinds a
        // missing name attribute also leaves it empty; BuildNodePath accepts that for Option and
        // ParameterRef and answers E_INVALIDARG for the rest.
        if (kind != KindValue) {
            ComPtr<IXMLDOMElement> element;
            hr = ComPtr<IXMLDOMNode>(deltaNode).As(element);
            if (FAILED(hr))
                return hr;
            Variant value;
            hr = element->getAttribute(base.NameAttribute(), value.Put());
            if (FAILED(hr))
                return hr;
            if (hr == S_OK)
                name = Bstr(VariantText(value));
        }

        Bstr path(ViewOf(parentPath));
        // BuildNodePath takes the string as an in-out BSTR and may replace it. It is attached
        // again before hr is tested, so the text is owned on the error path too.
        BSTR raw = path.Detach();
        hr = BuildNodePath(base, name, kind, &raw);
        path.Attach(raw);
        if (FAILED(hr))
            return hr;

        bool hadChildren = false;
        HRESULT result = MergeChildren(base, deltaNode, path, &hadChildren);
        if (FAILED(result))
            return result;

        // An inner element needs no lookup of its own, as its children have already reported
        // whether their place exists. A Value is the exception: its text is a child node, so
        // hadChildren is true although it is a leaf of the merge.
        if (!hadChildren || kind == KindValue) {
            ComPtr<IXMLDOMNode> found;
            result = LookupPath(base, found.Put(), path);
            if (FAILED(result))
                return result;
            if (result == S_FOUND && kind == KindValue) {
                hr = CompareValues(base, found.Get(), deltaNode);
                if (FAILED(hr))
                    return hr;
                if (hr == S_DIFFERENT) {
                    // The parent must be fetched before the removal, because a removed node no
                    // longer has one. The delta's Value is then appended as the parent's last
                    // child.
                    ComPtr<IXMLDOMNode> parent;
                    hr = found->get_parentNode(parent.Put());
                    if (FAILED(hr) || !parent)
                        return FAILED(hr) ? hr : E_FAIL;
                    (void)base.RemoveNode(found.Get());
                    result = ImportElement(base, deltaNode, parent.Get());
                }
            }
        }

        if (result == S_NOT_FOUND) {
            // Worked case: the base lacks a Feature that the delta sets. The Value, its
            // ScoredProperty and the Option each find their parent missing and pass S_NOT_FOUND
            // up. The Feature finds the root, is imported there with everything below it, and the
            // result becomes S_OK.
            ComPtr<IXMLDOMNode> parent;
            hr = LookupPath(base, parent.Put(), parentPath);
            if (FAILED(hr))
                return hr;
            if (hr == S_FOUND) {
                // The name did not match, yet the parent exists: the delta chooses another option.
                // If the base's Feature holds Option A and the delta brings B, a path without a
                // name condition finds A, which is removed before B is imported. If there is no
                // such child, result stays S_NOT_FOUND for the level above.
                if (kind == KindOption || kind == KindParameterRef) {
                    Bstr firstPath(ViewOf(parentPath));
                    BSTR p = firstPath.Detach();
                    hr = BuildNodePath(base, nullptr, kind, &p);
                    firstPath.Attach(p);
                    if (FAILED(hr))
                        return hr;
                    ComPtr<IXMLDOMNode> old;
                    hr = LookupPath(base, old.Put(), firstPath);
                    if (FAILED(hr))
                        return hr;
                    if (hr == S_FOUND) {
                        hr = base.RemoveNode(old.Get());
                        if (FAILED(hr))
                            return hr;
                        result = ImportElement(base, deltaNode, parent.Get());
                    }
                } else {
                    result = ImportElement(base, deltaNode, parent.Get());
                }
            }
        }
        return result;
    });
}

// Copies a delta element and its known descendants under baseParent. Elements are created anew in
// the base document, so they carry the base's framework prefix. Nodes of unknown kind are left
// out, with S_OK. Up to and including the append a failure is returned; after that, S_OK speaks
// for the element itself.
HRESULT ImportElement(MergeTicketDocument& base, IXMLDOMNode* deltaNode, IXMLDOMNode* baseParent)
{
    if (!deltaNode || !baseParent)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        Bstr baseName;
        HRESULT hr = BaseName(deltaNode, baseName);
        if (FAILED(hr))
            return hr;
        const int kind = ElementKind(baseName);
        if (kind == KindOther)
            return S_OK;
        ComPtr<IXMLDOMElement> from;
        hr = ComPtr<IXMLDOMNode>(deltaNode).As(from);
        if (FAILED(hr) || !from)
            return FAILED(hr) ? hr : E_NOINTERFACE;

        Bstr qualified = Join({base.FrameworkPrefix().View(), ElementKindName(kind)});
        ComPtr<IXMLDOMElement> created;
        hr = base.CreateFrameworkElement(qualified, kFrameworkNamespace, created.Put());
        if (FAILED(hr))
            return hr;
        // Appended first, so that prefixed attributes find their namespaces
        // in the base's scope; the element still lands at the end of its
        // parent with the same content.
        hr = baseParent->appendChild(created.Get(), nullptr);
        if (FAILED(hr))
            return hr;

        ComPtr<IXMLDOMNamedNodeMap> attributes;
        if (SUCCEEDED(deltaNode->get_attributes(attributes.Put())) && attributes) {
            LONG count = 0;
            if (SUCCEEDED(attributes->get_length(&count))) {
                for (LONG i = 0; i < count; ++i) {
                    ComPtr<IXMLDOMNode> attribute;
                    if (attributes->get_item(i, attribute.Put()) == S_OK && attribute)
                        (void)CopyAttribute(base.Document(), from.Get(), attribute.Get(), created.Get());
                }
            }
        }

        // The recursion below skips text nodes, so a Value's text is copied explicitly. It must
        // come before the children, since put_text replaces all content of the element.
        if (kind == KindValue) {
            Bstr text;
            if (SUCCEEDED(NodeText(deltaNode, text)) && !text.Empty())
                (void)created->put_text(text);
        }

        ComPtr<IXMLDOMNodeList> children;
        if (SUCCEEDED(deltaNode->get_childNodes(children.Put())) && children) {
            LONG count = 0;
            if (SUCCEEDED(children->get_length(&count))) {
                for (LONG i = 0; i < count; ++i) {
                    ComPtr<IXMLDOMNode> child;
                    if (children->get_item(i, child.Put()) == S_OK && child)
                        (void)ImportElement(base, child.Get(), created.Get());
                }
            }
        }
        return S_OK;
    });
}

// Only text and type attribute count, both compared exactly: "1" and "01" differ, and so do equal
// texts typed "xsd:integer" and "xsd:string".
HRESULT CompareValues(MergeTicketDocument& base, IXMLDOMNode* baseValue, IXMLDOMNode* deltaValue)
{
    if (!baseValue || !deltaValue)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        Bstr a, b;
        HRESULT hr = NodeText(baseValue, a);
        if (SUCCEEDED(hr))
            hr = NodeText(deltaValue, b);
        if (FAILED(hr))
            return hr;
        // The base's prefix is used to read both elements. This works for the delta because its
        // prefixes were harmonised beforehand.
        Bstr typeName = Join({base.SchemaInstancePrefix().View(), u"type"});
        ComPtr<IXMLDOMElement> ea, eb;
        hr = ComPtr<IXMLDOMNode>(baseValue).As(ea);
        if (SUCCEEDED(hr))
            hr = ComPtr<IXMLDOMNode>(deltaValue).As(eb);
        if (FAILED(hr))
            return hr;
        Variant ta, tb;
        hr = ea->getAttribute(typeName, ta.Put());
        if (SUCCEEDED(hr))
            hr = eb->getAttribute(typeName, tb.Put());
        if (FAILED(hr))
            return hr;
        // An attribute missing on one side only gives VT_NULL against VT_BSTR, which is a
        // difference.
        const bool same = a.View() == b.View() && SameVariant(ta.Get(), tb.Get());
        return same ? S_SAME : S_DIFFERENT;
    });
}

// Appends one step to *path, which may be null or empty. The string is handed to AppendText only
// at the very end, so an unnamed element or a failing query step leaves it as the caller passed
// it.
HRESULT BuildNodePath(MergeTicketDocument& doc, LPCWSTR nameValue, int kind, BSTR* path)
{
    if (!path)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        const std::u16string_view name = ViewOf(nameValue);
        // The split is at the first colon, which stays with the head: "psk:PageMediaSize" gives
        // "psk:" and "PageMediaSize". A name without a colon has an empty head, and "psk:" has an
        // empty local part and so counts as unnamed.
        const std::size_t colon = name.find(u':');
        const std::u16string head(colon == std::u16string_view::npos ? std::u16string_view()
                                                                     : name.substr(0, colon + 1));
        const std::u16string local(colon == std::u16string_view::npos ? name : name.substr(colon + 1));
        const bool quotable = FitsXPathLiteral(nameValue);
        // A name that cannot be quoted keeps the step's shape and matches nothing.
        auto named = [&](const Bstr& step) {
            return quotable ? Join({step.View(), u"[@", doc.NameAttribute().View(), u"=\"", name, u"\"]"})
                            : Join({step.View(), u"[false()]"});
        };

        Bstr step;
        // The local part decides, not the whole name. Without it, Option, Value and ParameterRef
        // get a step that matches any element of their kind; kinds that need a name are refused in
        // the other branch.
        if (!local.empty()) {
            TicketQuery query(doc.FrameworkPrefix());
            HRESULT hr = S_OK;
            switch (kind) {
            case KindFeature:
                hr = query.AppendFeatureStep(head.c_str(), local.c_str());
                step = query.Text();
                break;
            case KindParameterInit:
                hr = query.AppendParameterInitStep(head.c_str(), local.c_str());
                step = query.Text();
                break;
            case KindProperty:
                hr = query.AppendPropertyStep(head.c_str(), local.c_str());
                step = query.Text();
                break;
            case KindOption:
                step = named(doc.OptionStep());
                break;
            case KindScoredProperty:
                step = quotable ? Join({doc.ScoredPropertyHead().View(), name, u"\"]"})
                                : Join({u"//", doc.FrameworkPrefix().View(), u"ScoredProperty[false()]"});
                break;
            case KindParameterRef:
                step = named(doc.ParameterRefStep());
                break;
            case KindValue:
                step = doc.ValueStep();
                break;
            default:
                return E_INVALIDARG;
            }
            if (FAILED(hr))
                return hr;
        } else {
            switch (kind) {
            case KindOption:
                step = doc.OptionStep();
                break;
            case KindValue:
                step = doc.ValueStep();
                break;
            case KindParameterRef:
                step = doc.ParameterRefStep();
                break;
            default:
                return E_INVALIDARG;
            }
        }
        if (step.Empty())
            return E_FAIL;
        // With "p:" as prefix, path "/p:PrintTicket" and step "//p:Value" give
        // "/p:PrintTicket/p:Value". Keeping both slashes would search all descendants instead of
        // the direct children. On an empty path the step stays whole.
        std::u16string_view s = step.View();
        if (SysStringLen(*path) != 0)
            s.remove_prefix(1);
        return AppendText(path, s.data(), static_cast<UINT>(s.size()));
    });
}

// S_NOT_FOUND is a success code, so callers must test FAILED first and then compare. *node is null
// in every case but S_FOUND, when the caller owns the reference.
HRESULT LookupPath(TicketDocument& doc, IXMLDOMNode** node, LPCWSTR path)
{
    ComPtr<IXMLDOMNode> found;
    HRESULT hr = doc.SelectNode(path, found.Put());
    if (node)
        *node = nullptr;
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE || !found)
        return S_NOT_FOUND;
    if (node)
        *node = found.Detach();
    return S_FOUND;
}

namespace {

HRESULT FilterChildrenIn(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path, bool member);

// The element steps of the scope filter. When the parent is known to be in
// the node-set of its path (member), an element's own name attribute (or any
// attribute of a Value, or an unconditioned Option/ParameterRef step) makes a
// step that the element itself matches, so the path lookup is known to find
// something without evaluating it. Only a removal needs the lookup's first
// match, and a failing evaluation still fails the filter at the root.
HRESULT FilterNodeIn(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path, bool member, int* removed)
{
    // Every attribute value, not just the name, is tried as the element's name and tested for
    // scope. The children are walked from inside the attribute loop, so an element without
    // attributes keeps its subtree as it is.
    Bstr baseName;
    HRESULT hr = BaseName(node, baseName);
    if (FAILED(hr))
        return hr;
    const int kind = ElementKind(baseName);
    if (kind == KindOther)
        return S_OK;
    // ElementKind judged the base name only, while path steps carry the framework prefix. An
    // element of the same base name in another namespace would not match its own step, so it loses
    // its membership here.
    if (member) {
        Bstr uri;
        member = SUCCEEDED(node->get_namespaceURI(uri.Put())) && uri.View() == kFrameworkNamespace;
    }
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    hr = node->get_attributes(attributes.Put());
    if (FAILED(hr) || !attributes)
        return hr;
    LONG count = 0;
    hr = attributes->get_length(&count);
    if (FAILED(hr))
        return hr;
    HRESULT result = S_OK;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> attribute;
        hr = attributes->get_item(i, attribute.Put());
        if (FAILED(hr))
            return hr;
        if (!attribute)
            break;
        Bstr value, attributeName;
        hr = NodeText(attribute.Get(), value);
        if (SUCCEEDED(hr) && member)
            hr = NodeName(attribute.Get(), attributeName);
        if (FAILED(hr))
            return hr;
        Bstr childPath(ViewOf(path));
        BSTR raw = childPath.Detach();
        hr = BuildNodePath(doc, value, kind, &raw);
        childPath.Attach(raw);
        // An attribute value can be unfit as a name, such as an empty one on a Feature. That rules
        // out this attribute only, not the element.
        if (FAILED(hr))
            continue;

        const std::u16string_view v = value.View();
        const std::size_t colon = v.find(u':');
        // This must mirror the cases in which BuildNodePath adds no name condition: a Value, or an
        // Option or ParameterRef whose value has no local part. For "psk:" the colon is at 3 and
        // the size is 4, so it qualifies.
        const bool unconditioned =
            kind == KindValue || ((kind == KindOption || kind == KindParameterRef) &&
                                  (colon == std::u16string_view::npos ? v.empty() : colon + 1 == v.size()));
        // The step tests @name, so it surely selects this element only when the value came from
        // that attribute. A value that cannot be quoted makes a step that matches nothing.
        const bool selfMatch =
            member && (unconditioned || (attributeName.View() == u"name" && FitsXPathLiteral(value)));
        const bool keep = doc.KeepInScope(value);
        ComPtr<IXMLDOMNode> found;
        // The cheap way is open only to an element that is kept and known to match. A removal
        // needs the node itself, and an uncertain match must be checked.
        if (!selfMatch || !keep) {
            result = LookupPath(doc, found.Put(), childPath);
            if (FAILED(result))
                return result;
            if (result != S_FOUND)
                continue;
        } else {
            result = S_FOUND;
        }
        if (keep) {
            // Without a self match, which element the lookup found is unknown
            // (DOM nodes have no identity here): the children look up for real.
            result = FilterChildrenIn(doc, node, childPath, selfMatch);
        } else {
            result = doc.RemoveNode(found.Get());
            // Only a confirmed removal is counted, because FilterChildrenIn corrects its index by
            // this number.
            if (result == S_OK) {
                ++*removed;
                // The tree changed under this element: look up the rest.
                member = false;
            }
        }
        if (FAILED(result))
            return result;
    }
    return result;
}

HRESULT FilterChildrenIn(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path, bool member)
{
    ComPtr<IXMLDOMNodeList> children;
    HRESULT hr = node->get_childNodes(children.Put());
    if (FAILED(hr))
        return hr;
    if (!children)
        return S_OK;
    LONG length = 0;
    hr = children->get_length(&length);
    if (FAILED(hr))
        return hr;
    HRESULT result = S_OK;
    for (LONG i = 0; i < length; ++i) {
        ComPtr<IXMLDOMNode> child;
        hr = children->get_item(i, child.Put());
        if (FAILED(hr))
            return hr;
        if (!child)
            break;
        int removed = 0;
        result = FilterNodeIn(doc, child.Get(), path, member, &removed);
        // The first failing element ends the filter: nothing half-filtered
        // is written.
        if (FAILED(result))
            return result;
        // The child list is live, so removed nodes vanish from it and later ones move up. With
        // length 5, i = 2 and one removal, length becomes 4 and i becomes 1; the loop's increment
        // then lands on 2, the former item 3. The lower limit of -1 makes the next index 0 at
        // worst.
        if (removed > 0) {
            length = std::max<LONG>(0, length - removed);
            i = std::max<LONG>(-1, i - removed);
        }
    }
    return result;
}

} // namespace

HRESULT FilterByScope(ScopeFilter& doc, std::int32_t scope)
{
    // Any other scope keeps everything, so the document is not even searched for a root and the
    // mode stays unchanged.
    if (scope != 0 && scope != 1)
        return S_OK;
    doc.SetMode(scope == 1 ? ScopeModeDropJob : ScopeModeDropJobAndDocument);
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> root;
        HRESULT hr = SelectRoot(doc, root);
        if (FAILED(hr))
            return hr;
        Bstr name;
        hr = NodeName(root.Get(), name);
        if (FAILED(hr))
            return hr;
        Bstr path = Join({u"/", name.View()});
        // The root path must evaluate before the walk may trust it; the only
        // element it can find is the document element.
        hr = LookupPath(doc, nullptr, path);
        if (FAILED(hr))
            return hr;
        // If the path evaluates but finds nothing, the walk still runs, with every step looked up
        // for real.
        return FilterChildrenIn(doc, root.Get(), path, hr == S_FOUND);
    });
}

// An outside caller's path is not known to select node, so membership starts as false and the
// shortcut past the lookups is not taken.
HRESULT FilterChildren(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path)
{
    if (!node)
        return E_POINTER;
    return ComBoundary([&] { return FilterChildrenIn(doc, node, path, false); });
}

// *removed is only incremented, never reset, so the caller must set it before the call. As in
// FilterChildren, the path is not trusted to select node.
HRESULT FilterNode(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path, int* removed)
{
    if (!node || !removed)
        return E_POINTER;
    return ComBoundary([&] { return FilterNodeIn(doc, node, path, false, removed); });
}
