// Merges a delta print ticket into a base ticket and cuts the result down
// to a scope: the system's only merge path.
//
// Design note. Both tickets are loaded into DOMs; the delta's namespace
// prefixes are first renamed to the base's (NamespaceNormalisation.h),
// because keyword values are compared and copied as text. The merge then
// walks the delta depth first and, for each Print Schema element, looks up
// the element at the same place in the base (same chain of element kinds
// and name attributes) by an absolute XPath of child steps: differing
// values replace the base's, a delta option replaces the first option of
// the base's parent, and the first ancestor whose parent exists in the base
// is copied whole when something below it is missing. Last, every element
// whose attribute names a broader scope than asked for (":Job", ":Document"
// after the first character) is removed with its subtree.
//
// A path lookup whose evaluation fails fails the merge (it is never taken
// for a find), so a delta is never dropped silently.
#pragma once

#include "platform/com/Stream.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketNamespaces.h"

#include <cstdint>

// TicketScope numbering: 0 page, 1 document, 2 job.
//
// Merges delta into base at scope and writes the merged ticket to output
// (UTF-8, no byte-order mark, from offset 0; the stream is not truncated).
// S_PT_NO_CONFLICT on success. E_PRINTTICKET_FORMAT / E_DELTA_PRINTTICKET_FORMAT
// when base / delta does not load; then *errorText receives
// "MergePrintTicket IXMLDOMParseError: (ErrCode)<hex> (Reason)<reason>\n"
// when it was a parse error (the caller frees it; it is not cleared
// otherwise). A ticket refused by a rule of the merge (a root other than a
// prefixed PrintTicket, an unnamed delta element) gets E_FAIL or
// E_INVALIDARG with the rule in *errorText ("the delta's root is
// qx:PrintTicket; a delta's root must be the print-schema PrintTicket").
// E_POINTER for a null errorText. Every other failure writes nothing; a
// failed write may leave output partly written.
HRESULT MergeAndValidate(IStream* base, IStream* delta, std::int32_t scope, IStream* output, BSTR* errorText);

// Loads a ticket with the DOM's default white-space handling. E_FAIL when
// the text does not parse (then the error text above is set when the parse
// error can be read).
HRESULT LoadTicketFromStream(IStream* stream, IXMLDOMDocument2** document, BSTR* errorText);
// Writes the document's xml text as UTF-8 from offset 0.
HRESULT SaveTicketToStream(IXMLDOMDocument2* document, IStream* output);
// 0 both roots have children; 1 only the delta; 2 only the base; 3 neither.
HRESULT ClassifyTicketPair(IXMLDOMDocument2* base, IXMLDOMDocument2* delta, std::int32_t* state);

// A ticket document with the XPath steps of the merge.
class MergeTicketDocument : public TicketDocument {
public:
    // Throws CXDException as TicketDocument does.
    explicit MergeTicketDocument(IXMLDOMDocument2* document);

    const Bstr& OptionStep() const noexcept { return optionStep_; }                 // //F Option
    const Bstr& ParameterRefStep() const noexcept { return parameterRefStep_; }     // //F ParameterRef
    const Bstr& ValueStep() const noexcept { return valueStep_; }                   // //F Value
    const Bstr& ScoredPropertyHead() const noexcept { return scoredPropertyHead_; } // //F ScoredProperty[@name="
    const Bstr& NameAttribute() const noexcept { return nameAttribute_; }           // name

private:
    Bstr optionStep_;
    Bstr parameterRefStep_;
    Bstr valueStep_;
    Bstr scoredPropertyHead_;
    Bstr nameAttribute_;
};

// Scope modes of ScopeFilter.
enum : std::int32_t {
    ScopeModeKeepAll = 0,
    ScopeModeDropJob = 2,
    ScopeModeDropJobAndDocument = 3,
};

class ScopeFilter : public MergeTicketDocument {
public:
    explicit ScopeFilter(IXMLDOMDocument2* document);

    void SetMarkers(LPCWSTR jobMarker, LPCWSTR documentMarker);
    void SetMode(std::int32_t mode) noexcept { mode_ = mode; }
    std::int32_t Mode() const noexcept { return mode_; }
    // False when value names a scope broader than the mode keeps.
    bool KeepInScope(LPCWSTR value) const;

private:
    std::int32_t mode_ = ScopeModeKeepAll;
    Bstr jobMarker_;
    Bstr documentMarker_;
};

// Steps of the merge, exposed for tests. Kinds are those of ElementKind.
HRESULT MergeDeltaInto(MergeTicketDocument& base, IXMLDOMDocument2* delta);
HRESULT MergeChildren(MergeTicketDocument& base, IXMLDOMNode* deltaNode, LPCWSTR parentPath, bool* hadChildren);
HRESULT MergeNode(MergeTicketDocument& base, IXMLDOMNode* deltaNode, LPCWSTR parentPath);
HRESULT ImportElement(MergeTicketDocument& base, IXMLDOMNode* deltaNode, IXMLDOMNode* baseParent);
// S_SAME or S_DIFFERENT (text and type attribute).
HRESULT CompareValues(MergeTicketDocument& base, IXMLDOMNode* baseValue, IXMLDOMNode* deltaValue);
// Extends *path by the child step of an element of that kind and name.
// E_INVALIDARG for a Feature, ParameterInit, Property or ScoredProperty
// without a local name.
HRESULT BuildNodePath(MergeTicketDocument& doc, LPCWSTR nameValue, int kind, BSTR* path);
// S_FOUND or S_NOT_FOUND; a failing evaluation is returned as the failure.
// With a null node the found node is released at once.
HRESULT LookupPath(TicketDocument& doc, IXMLDOMNode** node, LPCWSTR path);

// Scope 0 drops job and document elements, 1 job elements, others nothing.
// The first failing element step ends the filter with its HRESULT.
HRESULT FilterByScope(ScopeFilter& doc, std::int32_t scope);
HRESULT FilterChildren(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path);
HRESULT FilterNode(ScopeFilter& doc, IXMLDOMNode* node, LPCWSTR path, int* removed);
