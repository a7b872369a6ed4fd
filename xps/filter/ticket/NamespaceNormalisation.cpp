/*
 * Brings the namespace prefixes of two print tickets into line, so that a prefix in content copied
 * from the delta into the base still names the same namespace. HarmoniseNamespaces drives the
 * work: it finds both roots, reads their xmlns declarations into lists, settles the device
 * prefixes in each, then plans renames with the base as reference and applies them to the delta.
 * Planning works on the lists, applying works on the DOM, so a list has to be read again once its
 * root has been rewritten. Lists hold full attribute names such as "xmlns:p", while the tree walk
 * matches prefixes such as "p:", and DeclarationPrefix converts between the two.
 */
#include "xps/filter/ticket/NamespaceNormalisation.h"

#include "platform/com/ComPtr.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/ticket/TicketDom.h"

#include <new>
#include <optional>
#include <unordered_set>

using namespace ticket_dom;

namespace {

// Both the filter that decides which attributes are declarations and the part cut off to get a
// prefix. A default declaration, plain "xmlns", lacks the colon and so does not match.
constexpr std::u16string_view kXmlnsColon = u"xmlns:";

// One table serves both lookup directions. It also bounds the tree walk: RenameInNode does not
// enter an element whose local name is absent here, so a new row widens what gets renamed.
struct KindName {
    const char16_t* name;
    int kind;
};
constexpr KindName kKinds[] = {
    {u"Feature", KindFeature},
    {u"ParameterInit", KindParameterInit},
    {u"Property", KindProperty},
    {u"Option", KindOption},
    {u"Value", KindValue},
    {u"ScoredProperty", KindScoredProperty},
    {u"ParameterRef", KindParameterRef},
};

// The renames as prefixes ("a:" -> "b:"), in list order.
struct PrefixPair {
    // Both texts end in a colon. Without it a rename of "ps" would also hit "psk:Name".
    std::u16string from;
    std::u16string to;
};

// Converts the list once per walk, so that visiting a node needs no further conversion. A name in
// the list that does not start with "xmlns:" ends it with E_FAIL, and pairs then holds only the
// entries before it.
HRESULT PrefixPairs(const PrefixRenameList& renames, std::vector<PrefixPair>& pairs)
{
    pairs.clear();
    for (std::size_t i = 0; i < renames.Count(); ++i) {
        Bstr a, b;
        HRESULT hr = DeclarationPrefix(renames.At(i).oldName.c_str(), a.Put());
        if (FAILED(hr))
            return hr;
        hr = DeclarationPrefix(renames.At(i).newName.c_str(), b.Put());
        if (FAILED(hr))
            return hr;
        pairs.push_back({std::u16string(a.View()), std::u16string(b.View())});
    }
    return S_OK;
}

// The value with its QName prefix renamed, or nothing when no rename
// applies. Only the prefix in front of the local name counts (leading XML
// white space aside), and the first matching rename wins, so a value is
// renamed once, from what it was.
std::optional<std::u16string> RenamedQName(std::u16string_view value, const std::vector<PrefixPair>& pairs)
{
    std::size_t start = 0;
    // The white space is skipped for the match but kept in the result: with "a:" -> "b:", the
    // value " a:x" has start 1 and becomes " b:x".
    while (start < value.size() &&
           (value[start] == u' ' || value[start] == u'\t' || value[start] == u'\r' || value[start] == u'\n'))
        ++start;
    std::u16string_view rest = value.substr(start);
    for (const auto& p : pairs) {
        // Returning at the first match is what lets chained renames work. With "a:" -> "b:" and
        // "b:" -> "c:", the value "a:x" becomes "b:x" and is not carried on to "c:x".
        if (!p.from.empty() && StartsWith(rest, p.from)) {
            std::u16string out(value.substr(0, start));
            out.append(p.to).append(rest.substr(p.from.size()));
            return out;
        }
    }
    return std::nullopt;
}

HRESULT SetAttributeText(IXMLDOMElement* element, std::u16string_view name, std::u16string_view value)
{
    Variant v(Bstr(value).Get());
    return element->setAttribute(Bstr(name), v.Get());
}

// Declared ahead because RenameInNode and RenameInChildren call each other to walk the tree.
HRESULT RenameInNode(IXMLDOMNode* node, const std::vector<PrefixPair>& pairs);

// Walks the children without looking at the kind of node itself, so it also works from a root
// whose own kind is not in kKinds. No child list and no failure code counts as nothing to do.
HRESULT RenameInChildren(IXMLDOMNode* node, const std::vector<PrefixPair>& pairs)
{
    ComPtr<IXMLDOMNodeList> children;
    HRESULT hr = node->get_childNodes(children.Put());
    if (FAILED(hr) || !children)
        return hr;
    LONG count = 0;
    hr = children->get_length(&count);
    if (FAILED(hr))
        return hr;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> child;
        hr = children->get_item(i, child.Put());
        if (FAILED(hr))
            return hr;
        if (!child)
            continue;
        hr = RenameInNode(child.Get(), pairs);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Renames prefixes in one element and everything below it that the kind table admits. It changes
// the value of name attributes and, on Value elements, the name and value of type attributes and
// the QName text. Element names keep their prefix.
HRESULT RenameInNode(IXMLDOMNode* node, const std::vector<PrefixPair>& pairs)
{
    Bstr base;
    HRESULT hr = BaseName(node, base);
    if (FAILED(hr))
        return hr;
    const int kind = ElementKind(base);
    // Stops the whole branch, not just this node: listed elements below an unlisted one are not
    // reached. Text and comment nodes also end here, as their names are not in the table.
    if (kind == KindOther)
        return S_OK;
    // Children go first because put_text further down replaces the content of this node.
    hr = RenameInChildren(node, pairs);
    if (FAILED(hr))
        return hr;

    ComPtr<IXMLDOMElement> element;
    hr = ComPtr<IXMLDOMNode>(node).As(element);
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    hr = node->get_attributes(attributes.Put());
    if (FAILED(hr) || !attributes)
        return hr;
    // A snapshot: renaming a type attribute re-adds it at the end of the map.
    LONG count = 0;
    hr = attributes->get_length(&count);
    if (FAILED(hr))
        return hr;
    std::vector<ComPtr<IXMLDOMNode>> snapshot;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IXMLDOMNode> attribute;
        hr = attributes->get_item(i, attribute.Put());
        if (FAILED(hr))
            return hr;
        if (attribute)
            snapshot.push_back(std::move(attribute));
    }

    // Keeps the element's text from being renamed twice when it carries two attributes with local
    // name "type" under different prefixes. With a -> b and b -> c, a second pass would turn "a:x"
    // into "c:x".
    bool textRenamed = false;
    for (const auto& attribute : snapshot) {
        Bstr text, local;
        hr = NodeText(attribute.Get(), text);
        if (SUCCEEDED(hr))
            hr = BaseName(attribute.Get(), local);
        if (FAILED(hr))
            return hr;
        if (kind == KindValue && local.View() == u"type") {
            Bstr typeName;
            hr = NodeName(attribute.Get(), typeName);
            if (FAILED(hr))
                return hr;
            Variant typeValue;
            hr = attribute->get_nodeValue(typeValue.Put());
            if (FAILED(hr))
                return hr;
            // The test looks for "QName" anywhere in the attribute value, so "xsd:QName" matches
            // whatever prefix stands in front. For other types the element's text is plain data,
            // and something that looks like a prefix in it must stay as it is.
            if (!textRenamed && VariantText(typeValue).find(u"QName") != std::u16string_view::npos) {
                textRenamed = true;
                Bstr content;
                hr = NodeText(node, content);
                if (FAILED(hr))
                    return hr;
                if (auto renamed = RenamedQName(content.View(), pairs)) {
                    hr = node->put_text(Bstr(std::u16string_view(*renamed)));
                    if (FAILED(hr))
                        return hr;
                }
            }
            std::u16string value(text.View());
            // Name and value of a type attribute carry separate prefixes and may need separate
            // renames. With xsi -> ns0000 and xsd -> ns0001, xsi:type="xsd:string" becomes
            // ns0000:type="ns0001:string".
            auto renamedValue = RenamedQName(value, pairs);
            if (renamedValue)
                value = *renamedValue;
            // Set under the new name directly: the old prefix may no longer
            // be declared.
            if (auto renamedName = RenamedQName(typeName.View(), pairs)) {
                // An attribute cannot be renamed in place, so the old one is removed and a new one
                // set. The value was read beforehand and survives the removal.
                hr = element->removeAttribute(typeName);
                if (SUCCEEDED(hr))
                    hr = SetAttributeText(element.Get(), *renamedName, value);
            } else if (renamedValue) {
                hr = SetAttributeText(element.Get(), typeName.View(), value);
            }
            if (FAILED(hr))
                return hr;
        } else if (local.View() == u"name") {
            if (auto renamed = RenamedQName(text.View(), pairs)) {
                hr = SetAttributeText(element.Get(), u"name", *renamed);
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    return S_OK;
}

} // namespace

// The comparison is exact and case-sensitive, and expects the local name without prefix: "Feature"
// is found, "psf:Feature" gives KindOther.
int ElementKind(LPCWSTR localName)
{
    const std::u16string_view name = ViewOf(localName);
    for (const auto& k : kKinds) {
        if (name == k.name)
            return k.kind;
    }
    return KindOther;
}

// Reverse lookup in the same table. A kind without a row, KindOther for instance, gives null,
// which callers have to expect. The text is static and must not be freed.
const char16_t* ElementKindName(int kind)
{
    for (const auto& k : kKinds) {
        if (k.kind == kind)
            return k.name;
    }
    return nullptr;
}

// Looks only at the top-level nodes of the document and hands the caller a reference to the first
// one whose name contains ":PrintTicket" after a prefix. *root stays null on every failure,
// including when nothing matches.
HRESULT FindTicketRoot(IXMLDOMDocument2* document, IXMLDOMNode** root)
{
    if (!document || !root)
        return E_POINTER;
    *root = nullptr;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> top;
        HRESULT hr = document->selectSingleNode(Bstr(u"/"), top.Put());
        if (FAILED(hr))
            return hr;
        if (!top)
            return E_FAIL;
        ComPtr<IXMLDOMNodeList> children;
        hr = top->get_childNodes(children.Put());
        if (FAILED(hr))
            return hr;
        if (!children)
            return E_FAIL;
        LONG count = 0;
        hr = children->get_length(&count);
        if (FAILED(hr))
            return hr;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> child;
            hr = children->get_item(i, child.Put());
            if (FAILED(hr))
                return hr;
            if (!child)
                continue;
            Bstr name;
            hr = NodeName(child.Get(), name);
            if (FAILED(hr))
                return hr;
            std::u16string_view n = name.View();
            // A root that uses one of the two device prefixes for the ticket element itself is
            // refused, since ReserveDevicePrefixes binds these prefixes to other namespaces. The
            // order matters: such a name would also pass the general test below.
            if (n.find(u"qx:PrintTicket") != std::u16string_view::npos ||
                n.find(u"qxdm:PrintTicket") != std::u16string_view::npos)
                return E_FAIL;
            std::size_t at = n.find(u":PrintTicket");
            // Position 0 would mean an empty prefix. An unprefixed "PrintTicket" has no colon, is
            // not found at all, and the search goes on to the next node.
            if (at != std::u16string_view::npos && at > 0) {
                *root = child.Detach();
                return S_OK;
            }
        }
        return E_FAIL;
    });
}

// S_FALSE for a name that is no prefixed declaration is a success code, so
// CollectNamespaceDeclarations can offer every attribute and let this method choose. Duplicates
// are not checked.
HRESULT NamespaceDeclarationList::Add(std::u16string_view name, std::u16string_view uri)
{
    if (!StartsWith(name, kXmlnsColon))
        return S_FALSE;
    return ComBoundary([&] {
        entries_.push_back({std::u16string(name), std::u16string(uri)});
        return S_OK;
    });
}

// Expects the full attribute name, "xmlns:p" and not "p". index may be null when only presence
// matters, and is left untouched when nothing is found.
HRESULT NamespaceDeclarationList::FindName(std::u16string_view name, std::size_t* index) const
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name) {
            if (index)
                *index = i;
            return S_FOUND;
        }
    }
    return S_NOT_FOUND;
}

// When several prefixes are bound to the same uri, the first one in list order is reported, and so
// becomes the name that PlanPrefixRenames renames to.
HRESULT NamespaceDeclarationList::FindUri(std::u16string_view uri, std::size_t* index) const
{
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].uri == uri) {
            if (index)
                *index = i;
            return S_FOUND;
        }
    }
    return S_NOT_FOUND;
}

// Changes the list only, not the DOM, and does not check that the name is free.
// MakeFreshDeclarationName makes sure of that before it calls.
HRESULT NamespaceDeclarationList::Rename(std::size_t index, std::u16string_view name)
{
    if (index >= entries_.size())
        return E_INVALIDARG;
    return ComBoundary([&] {
        entries_[index].name.assign(name);
        return S_OK;
    });
}

HRESULT PrefixRenameList::Add(std::u16string_view oldName, std::u16string_view newName, std::u16string_view uri)
{
    return ComBoundary([&] {
        entries_.push_back({std::u16string(oldName), std::u16string(newName), std::u16string(uri)});
        return S_OK;
    });
}

// Turns "xmlns:psk" into "psk:". The caller owns the returned BSTR, and *prefix is not written
// when the name is refused with E_FAIL.
HRESULT DeclarationPrefix(LPCWSTR declarationName, BSTR* prefix)
{
    if (!prefix)
        return E_POINTER;
    std::u16string_view name = ViewOf(declarationName);
    if (!StartsWith(name, kXmlnsColon))
        return E_FAIL;
    return ComBoundary([&] {
        std::u16string p(name.substr(kXmlnsColon.size()));
        p.push_back(u':');
        Bstr out{std::u16string_view(p)};
        *prefix = out.Detach();
        return *prefix ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CollectNamespaceDeclarations(NamespaceDeclarationList& list, IXMLDOMNode* element)
{
    if (!element)
        return E_POINTER;
    // The old entries go first, so a list can be reused for a root that has changed. After a
    // failure the list may hold only some of the declarations.
    list.Clear();
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        HRESULT hr = element->get_attributes(attributes.Put());
        if (FAILED(hr) || !attributes)
            return hr;
        LONG count = 0;
        hr = attributes->get_length(&count);
        if (FAILED(hr))
            return hr;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IXMLDOMNode> attribute;
            hr = attributes->get_item(i, attribute.Put());
            if (FAILED(hr))
                return hr;
            if (!attribute)
                continue;
            Bstr name, uri;
            hr = NodeName(attribute.Get(), name);
            if (SUCCEEDED(hr))
                hr = NodeText(attribute.Get(), uri);
            if (SUCCEEDED(hr))
                hr = list.Add(name.View(), uri.View());
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    });
}

// Tries "xmlns:ns0000", "xmlns:ns0001" and so on, in upper-case hexadecimal (k = 26 gives
// "xmlns:ns001A"), up to ns FFFE, then gives up with E_FAIL. The name must be free in both lists,
// as it will be declared on both roots.
HRESULT MakeFreshDeclarationName(NamespaceDeclarationList& adapted, std::size_t index,
                                 const NamespaceDeclarationList& reference, BSTR* name)
{
    if (!name)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // One set of the taken names: a hostile ticket may declare thousands.
        std::unordered_set<std::u16string> taken;
        for (std::size_t i = 0; i < adapted.Count(); ++i)
            taken.insert(adapted.At(i).name);
        for (std::size_t i = 0; i < reference.Count(); ++i)
            taken.insert(reference.At(i).name);
        HeapString candidate;
        for (std::uint32_t k = 0; k <= 0xFFFE; ++k) {
            candidate.AssignFormat(u"xmlns:ns%.4X", k);
            std::u16string c(candidate.Data(), candidate.Length());
            if (taken.count(c))
                continue;
            // Recording the name in adapted makes it taken for the next call, so two clashes
            // planned in one run get different names. This happens before the BSTR is allocated,
            // so E_OUTOFMEMORY leaves the entry already renamed.
            HRESULT hr = adapted.Rename(index, c);
            if (FAILED(hr))
                return hr;
            Bstr out{std::u16string_view(c)};
            *name = out.Detach();
            return *name ? S_OK : E_OUTOFMEMORY;
        }
        return E_FAIL;
    });
}

// Decides by uri first, then by name. With reference a=U1 and adapted b=U1, c=U3, a=U4, b is
// renamed to a (same uri), c stays (no clash), and a becomes ns0000 because the reference uses
// that name for another uri. Only fresh names are written to adapted; a rename to a reference name
// appears in renames alone.
HRESULT PlanPrefixRenames(const NamespaceDeclarationList& reference, NamespaceDeclarationList& adapted,
                          PrefixRenameList& renames)
{
    HRESULT result = S_OK;
    const std::size_t count = adapted.Count();
    for (std::size_t i = 0; i < count; ++i) {
        // A copy, not a reference: MakeFreshDeclarationName overwrites the name inside adapted,
        // and the old name is still needed for the rename entry.
        const NamespaceDeclarationList::Entry entry = adapted.At(i);
        if (entry.uri == kFrameworkNamespace)
            continue;
        std::size_t at = 0;
        if ((result = reference.FindUri(entry.uri, &at)) == S_FOUND) {
            const std::u16string& m = reference.At(at).name;
            if (m != entry.name) {
                result = renames.Add(entry.name, m, entry.uri);
                if (FAILED(result))
                    return result;
            }
        } else if ((result = reference.FindName(entry.name, &at)) == S_FOUND) {
            Bstr fresh;
            result = MakeFreshDeclarationName(adapted, i, reference, fresh.Put());
            if (SUCCEEDED(result))
                result = renames.Add(entry.name, fresh.View(), entry.uri);
            if (FAILED(result))
                return result;
        }
    }
    // May be the code of the last lookup, such as S_NOT_FOUND, so callers test it with FAILED or
    // SUCCEEDED and do not compare it with S_OK.
    return result;
}

// Uses the planner with a small made-up reference. If the root declares v for the qx namespace and
// qx for something else, the plan is v -> qx and qx -> ns0000. When both device namespaces are
// declared, nothing is reserved and the root stays as it is.
HRESULT ReserveDevicePrefixes(IXMLDOMNode* root, NamespaceDeclarationList& list)
{
    if (!root)
        return E_POINTER;
    NamespaceDeclarationList reserved;
    HRESULT hr = S_OK;
    // The crossing is deliberate: each private prefix is reserved when the
    // other namespace is absent.
    if (list.FindUri(kDevmodeNamespace, nullptr) != S_FOUND)
        hr = reserved.Add(u"xmlns:qx", kVantageNamespace);
    if (SUCCEEDED(hr) && list.FindUri(kVantageNamespace, nullptr) != S_FOUND)
        hr = reserved.Add(u"xmlns:qxdm", kDevmodeNamespace);
    if (FAILED(hr))
        return hr;
    if (reserved.Count() == 0)
        return S_OK;
    PrefixRenameList renames;
    hr = PlanPrefixRenames(reserved, list, renames);
    if (FAILED(hr))
        return hr;
    hr = ApplyPrefixRenames(root, renames);
    if (FAILED(hr))
        return hr;
    // Needed because the plan does not write every rename back to list. Reading the root again
    // gives the caller the names that now stand in the DOM.
    return CollectNamespaceDeclarations(list, root);
}

HRESULT ApplyPrefixRenames(IXMLDOMNode* root, const PrefixRenameList& renames)
{
    if (!root)
        return E_POINTER;
    if (renames.Count() == 0)
        return S_OK;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> element;
        HRESULT hr = ComPtr<IXMLDOMNode>(root).As(element);
        if (FAILED(hr))
            return hr;
        // All old declarations go before any new one is set: a rename list
        // may move a name that another entry gives up (v -> qx, qx -> ns0000).
        for (std::size_t i = 0; i < renames.Count(); ++i) {
            hr = element->removeAttribute(Bstr(std::u16string_view(renames.At(i).oldName)));
            if (FAILED(hr))
                return hr;
        }
        for (std::size_t i = 0; i < renames.Count(); ++i) {
            hr = SetAttributeText(element.Get(), renames.At(i).newName, renames.At(i).uri);
            if (FAILED(hr))
                return hr;
        }
        // Has to start at the children: the ticket root is not a kind in kKinds, so RenameInNode
        // would return at once and rename nothing.
        return RenamePrefixInChildren(root, renames);
    });
}

// Adds only names that root does not have yet. For the base, renames to one of its own names are
// already declared, which leaves the fresh names to be added.
HRESULT DeclareRenamedNamespaces(IXMLDOMNode* root, const PrefixRenameList& renames)
{
    if (!root)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> element;
        HRESULT hr = ComPtr<IXMLDOMNode>(root).As(element);
        if (FAILED(hr))
            return hr;
        for (std::size_t i = 0; i < renames.Count(); ++i) {
            const auto& r = renames.At(i);
            Variant existing;
            hr = element->getAttribute(Bstr(std::u16string_view(r.newName)), existing.Put());
            if (FAILED(hr))
                return hr;
            // getAttribute reports a missing attribute with S_FALSE, also a success code, so S_OK
            // alone means that the name is declared and must not be overwritten.
            if (hr == S_OK)
                continue;
            hr = SetAttributeText(element.Get(), r.newName, r.uri);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    });
}

// Includes node itself, so a node of a kind not in kKinds ends the walk before anything below it
// is seen.
HRESULT RenamePrefixInSubtree(IXMLDOMNode* node, const PrefixRenameList& renames)
{
    if (!node)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        std::vector<PrefixPair> pairs;
        HRESULT hr = PrefixPairs(renames, pairs);
        if (FAILED(hr))
            return hr;
        return RenameInNode(node, pairs);
    });
}

HRESULT RenamePrefixInChildren(IXMLDOMNode* node, const PrefixRenameList& renames)
{
    if (!node)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        std::vector<PrefixPair> pairs;
        HRESULT hr = PrefixPairs(renames, pairs);
        if (FAILED(hr))
            return hr;
        return RenameInChildren(node, pairs);
    });
}

namespace {

// Declares on the base root every namespace the delta root declares and the
// base does not, under the delta's name (free by now: PlanPrefixRenames gave
// a taken name a fresh one), so that names the merge copies from the delta
// keep their namespace. A base that already declares them all is unchanged.
HRESULT DeclareDeltaNamespaces(IXMLDOMNode* baseRoot, IXMLDOMNode* deltaRoot)
{
    // Both roots are read again here, because the renames applied before have changed their
    // declarations.
    NamespaceDeclarationList inBase, inDelta;
    HRESULT hr = CollectNamespaceDeclarations(inBase, baseRoot);
    if (SUCCEEDED(hr))
        hr = CollectNamespaceDeclarations(inDelta, deltaRoot);
    if (FAILED(hr))
        return hr;
    ComPtr<IXMLDOMElement> element;
    hr = ComPtr<IXMLDOMNode>(baseRoot).As(element);
    if (FAILED(hr))
        return hr;
    for (std::size_t i = 0; i < inDelta.Count(); ++i) {
        const auto& d = inDelta.At(i);
        std::size_t at = 0;
        if (d.uri == kFrameworkNamespace || inBase.FindUri(d.uri, &at) == S_FOUND ||
            inBase.FindName(d.name, &at) == S_FOUND)
            continue;
        hr = SetAttributeText(element.Get(), d.name, d.uri);
        // Keeps the list in step with the DOM, so that the checks for later delta entries also see
        // what this loop has declared.
        if (SUCCEEDED(hr))
            hr = inBase.Add(d.name, d.uri);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

} // namespace

// The base keeps its names in the common plan and the delta adapts to them. Both documents are
// changed in place, and a failure part of the way leaves the changes made so far.
HRESULT HarmoniseNamespaces(IXMLDOMDocument2* base, IXMLDOMDocument2* delta)
{
    if (!base || !delta)
        return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> a, b;
        HRESULT hr = FindTicketRoot(base, a.Put());
        if (SUCCEEDED(hr))
            hr = FindTicketRoot(delta, b.Put());
        if (FAILED(hr))
            return hr;
        NamespaceDeclarationList la, lb;
        hr = CollectNamespaceDeclarations(la, a.Get());
        if (SUCCEEDED(hr))
            hr = CollectNamespaceDeclarations(lb, b.Get());
        // Must come before the common plan for both roots: it can rename declarations, and the
        // plan has to compare the final names in la and lb.
        if (SUCCEEDED(hr))
            hr = ReserveDevicePrefixes(a.Get(), la);
        if (SUCCEEDED(hr))
            hr = ReserveDevicePrefixes(b.Get(), lb);
        if (FAILED(hr))
            return hr;
        PrefixRenameList renames;
        hr = PlanPrefixRenames(la, lb, renames);
        if (SUCCEEDED(hr))
            hr = ApplyPrefixRenames(b.Get(), renames);
        if (SUCCEEDED(hr))
            hr = DeclareRenamedNamespaces(a.Get(), renames);
        if (SUCCEEDED(hr))
            hr = DeclareDeltaNamespaces(a.Get(), b.Get());
        return FAILED(hr) ? hr : S_OK;
    });
}
