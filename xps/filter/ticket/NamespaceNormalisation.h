// Makes a delta ticket use the base ticket's namespace prefixes before the
// merge, and keeps the prefixes "qx" and "qxdm" for the device's private
// namespaces.
//
// Design note. Declarations on the delta root are renamed and the prefix of
// each QName held as text is rewritten: name attributes, the type attribute
// of Value elements (its value and its own name) and the text of
// QName-typed Value elements. A prefix is renamed only as the prefix of the
// QName (at the start of the value), and every value is renamed once, from
// the prefix it had before the renaming began: all renames of a list are
// applied in one pass, so a rename never feeds the next (v: -> qx: and
// qx: -> ns0000: leave a v: value as qx:). Element names and the framework
// prefix are never touched.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/ticket/TicketNamespaces.h"

#include <cstddef>
#include <string>
#include <vector>

// Element kinds by exact local name; 0 for anything else.
enum : int {
    KindOther = 0,
    KindFeature = 1,
    KindParameterInit = 2,
    KindProperty = 3,
    KindOption = 4,
    KindValue = 5,
    KindScoredProperty = 6,
    KindParameterRef = 7,
};
int ElementKind(LPCWSTR localName);
// The local name of a kind ("Feature" ...); null for KindOther.
const char16_t* ElementKindName(int kind);

// The root element of a ticket: the first child of the document node whose
// name holds ":PrintTicket" after its first character. E_FAIL when none
// does, or when a name holds "qx:PrintTicket" or "qxdm:PrintTicket".
HRESULT FindTicketRoot(IXMLDOMDocument2* document, IXMLDOMNode** root);

// Ordered (declaration name, namespace URI) pairs; only "xmlns:" names.
class NamespaceDeclarationList {
public:
    struct Entry {
        std::u16string name;
        std::u16string uri;
    };
    void Clear() noexcept { entries_.clear(); }
    // S_FALSE (nothing added) for a name that does not begin with "xmlns:";
    // E_OUTOFMEMORY.
    HRESULT Add(std::u16string_view name, std::u16string_view uri);
    std::size_t Count() const noexcept { return entries_.size(); }
    const Entry& At(std::size_t index) const { return entries_.at(index); }
    // S_FOUND with *index, or S_NOT_FOUND.
    HRESULT FindName(std::u16string_view name, std::size_t* index) const;
    HRESULT FindUri(std::u16string_view uri, std::size_t* index) const;
    HRESULT Rename(std::size_t index, std::u16string_view name);

private:
    std::vector<Entry> entries_;
};

// Ordered (old declaration name, new declaration name, URI) triples.
class PrefixRenameList {
public:
    struct Entry {
        std::u16string oldName;
        std::u16string newName;
        std::u16string uri;
    };
    HRESULT Add(std::u16string_view oldName, std::u16string_view newName, std::u16string_view uri);
    std::size_t Count() const noexcept { return entries_.size(); }
    const Entry& At(std::size_t index) const { return entries_.at(index); }

private:
    std::vector<Entry> entries_;
};

// The entry of the merge: renames the delta's prefixes to the base's and
// declares on the base root every namespace of the renamed delta's root that
// the base lacked (a renamed one under its new name, any other under the
// delta's), so that what the merge copies keeps its namespace; a base that
// declares them all is left as it was. DOM failures are returned; the
// documents keep what changed.
HRESULT HarmoniseNamespaces(IXMLDOMDocument2* base, IXMLDOMDocument2* delta);

// Steps, exposed for tests.
HRESULT CollectNamespaceDeclarations(NamespaceDeclarationList& list, IXMLDOMNode* element);
HRESULT ReserveDevicePrefixes(IXMLDOMNode* root, NamespaceDeclarationList& list);
HRESULT PlanPrefixRenames(const NamespaceDeclarationList& reference, NamespaceDeclarationList& adapted,
                          PrefixRenameList& renames);
// "xmlns:ns0000" .. "xmlns:nsFFFE", the first free in both lists; renames
// adapted[index] to it. E_FAIL when all are taken.
HRESULT MakeFreshDeclarationName(NamespaceDeclarationList& adapted, std::size_t index,
                                 const NamespaceDeclarationList& reference, BSTR* name);
// Renames the declarations on root and the prefixes below it, in one pass.
HRESULT ApplyPrefixRenames(IXMLDOMNode* root, const PrefixRenameList& renames);
HRESULT DeclareRenamedNamespaces(IXMLDOMNode* root, const PrefixRenameList& renames);
// Rewrites the QName prefixes of node's subtree (node included) by renames.
HRESULT RenamePrefixInSubtree(IXMLDOMNode* node, const PrefixRenameList& renames);
HRESULT RenamePrefixInChildren(IXMLDOMNode* node, const PrefixRenameList& renames);
// "xmlns:p" gives "p:"; E_FAIL for a name without "xmlns:".
HRESULT DeclarationPrefix(LPCWSTR declarationName, BSTR* prefix);
