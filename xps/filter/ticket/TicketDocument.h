// One print ticket's DOM with its namespace prefixes, and the keyword
// queries the watermark side asks of it.
//
// Design note. A ticket names its keywords as QNames written as text
// (name="qxdm:PageQXdmWatermark"), so every query needs the prefix the
// ticket itself binds to each namespace. Construction finds those prefixes
// on the root element, declares the device's two private namespaces there
// when the ticket lacks them (a change to the DOM that outlives the object),
// and maps the ticket's own framework prefix for XPath selection. Names are
// inserted into XPath only inside double-quoted literals; a name holding a
// double quote never reaches an expression (see TicketQuery.h) and simply
// matches nothing.
//
// Conventions of every operation below: names and values passed in are
// zero-terminated texts (a BSTR or a literal; null counts as empty) and are
// borrowed; strings handed out through BSTR* are owned by the caller.
// ERROR_NOT_FOUND as an HRESULT (0x80070490) means the ticket has no
// matching feature, option, property, value or parameter; DOM failures are
// passed on unchanged.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/PrintPipeline.h"

#include <cstdint>
#include <string_view>

// Namespace class of a keyword value, by its prefix.
using PrefixClass = std::uint32_t;
constexpr PrefixClass PrefixFramework = 0;
constexpr PrefixClass PrefixKeywords = 1; // also every prefix that matches nothing
constexpr PrefixClass PrefixDevmode = 2;
constexpr PrefixClass PrefixVantage = 3;

// Loads the ticket of an XPS part into a new DOM, white space preserved
// unless asked otherwise. On success the caller owns *document. E_POINTER for
// null arguments; a load that reports no success gives E_FAIL.
HRESULT LoadTicketFromPart(IPartPrintTicket* part, IXMLDOMDocument2** document, bool preserveWhiteSpace = true);
// A new DOM loaded from source (borrowed, read to its end). E_FAIL when the
// load reports no success; the DOM's own failures are returned.
HRESULT LoadTicketDom(ISequentialStream* source, bool preserveWhiteSpace, IXMLDOMDocument2** document);
// A new DOM loaded from bytes, as a part's stream holding them would load
// (white space kept or dropped as asked). E_POINTER for a null out; a load
// that reports no success gives E_FAIL.
HRESULT LoadTicketFromBytes(std::string_view bytes, bool preserveWhiteSpace, IXMLDOMDocument2** document);

// Appends len code units of text to *target (a new BSTR replaces the old
// one). E_INVALIDARG for a null text with a non-zero length, E_OUTOFMEMORY
// when the sum overflows or the allocation fails.
HRESULT AppendText(BSTR* target, const char16_t* text, UINT len);

class TicketDocument {
public:
    // Takes its own reference to document; rootName is "PrintTicket" in this
    // system. Throws CXDException: E_PENDING for a null document, E_FAIL
    // when the root element has no framework prefix or the first attribute
    // holding a namespace URI is not an "xmlns:" declaration, any DOM error.
    TicketDocument(IXMLDOMDocument2* document, LPCWSTR rootName);
    virtual ~TicketDocument();
    TicketDocument(const TicketDocument&) = delete;
    TicketDocument& operator=(const TicketDocument&) = delete;

    // The selected option of the private feature (Devmode prefix + name),
    // written as its Option element or as an OptionName scored property,
    // with the Devmode prefix removed. The out-string is not cleared first.
    HRESULT GetFeatureOption(LPCWSTR featureName, BSTR* optionName);
    // The same for a private feature nested anywhere below a private
    // feature; an option without a name attribute counts as not found.
    HRESULT GetSubFeatureOption(LPCWSTR featureName, LPCWSTR subFeatureName, BSTR* optionName);
    // The text of the first private scored property of that name anywhere
    // below the feature (a Value child, or a ParameterRef resolved through
    // the ParameterInit of the same name). The value keeps its prefix. An
    // empty value gives S_OK with a null out-string.
    HRESULT GetScoredPropertyValue(LPCWSTR featureName, LPCWSTR propertyName, BSTR* value);
    // The same value as a C-style decimal integer: leading blanks skipped,
    // one sign, digits up to the first other character, no digits give 0;
    // wraps modulo 2^32 (-1 gives 0xFFFFFFFF). On failure *value is unchanged.
    HRESULT GetScoredPropertyInteger(LPCWSTR featureName, LPCWSTR propertyName, std::uint32_t* value);

    // Framework, keywords, Devmode or Vantage by the start of value; an
    // unmatched prefix (or an undeclared keywords prefix) gives PrefixKeywords.
    HRESULT ClassifyPrefix(LPCWSTR value, PrefixClass* result);
    // Removes everything up to and including the first colon.
    HRESULT StripPrefix(BSTR* value);
    // Removes the first occurrence of the Devmode prefix.
    HRESULT StripDevmodePrefix(BSTR* value);

    // selectSingleNode on the whole document; S_FALSE when nothing matches.
    HRESULT SelectNode(LPCWSTR xpath, IXMLDOMNode** node);
    // Every framework element of that local name, in document order.
    HRESULT SelectAllElements(LPCWSTR localName, IXMLDOMNodeList** list);
    // S_FALSE when node has no such attribute.
    HRESULT GetAttributeText(IXMLDOMNode* node, LPCWSTR attributeName, BSTR* text);
    // The value of the scored property xpath selects; S_FALSE when there is
    // no property, value or parameter.
    HRESULT ResolveScoredPropertyValue(LPCWSTR xpath, BSTR* value);

    // Steps of construction only: they find the root through the selection
    // prefix "psf" that exists only while construction runs.
    HRESULT FindNamespacePrefix(LPCWSTR namespaceUri, BSTR* prefix);
    HRESULT DeclareNamespace(LPCWSTR prefixName, LPCWSTR namespaceUri);

    HRESULT AddAttribute(IXMLDOMElement* element, LPCWSTR name, LPCWSTR value);
    // A new element in namespaceUri; *element may be null (not wanted).
    HRESULT CreateFrameworkElement(LPCWSTR qualifiedName, LPCWSTR namespaceUri, IXMLDOMElement** element);
    // S_FALSE for a node without a parent.
    HRESULT RemoveNode(IXMLDOMNode* node);

    // Borrowed views of the state. Prefixes end in their colon, or are
    // empty when the root declares none for that namespace; the framework,
    // Devmode and Vantage prefixes are never empty after construction.
    IXMLDOMDocument2* Document() const noexcept { return document_.Get(); }
    const Bstr& SchemaPrefix() const noexcept { return schemaPrefix_; }
    const Bstr& SchemaInstancePrefix() const noexcept { return schemaInstancePrefix_; }
    const Bstr& FrameworkPrefix() const noexcept { return frameworkPrefix_; }
    const Bstr& DevmodePrefix() const noexcept { return devmodePrefix_; }
    const Bstr& KeywordsPrefix() const noexcept { return keywordsPrefix_; }
    const Bstr& VantagePrefix() const noexcept { return vantagePrefix_; }

private:
    HRESULT SelectOption(const Bstr& query, BSTR* optionName, bool readUnnamedValue);
    HRESULT SelectRoot(IXMLDOMElement** root);
    HRESULT FindDeclaration(IXMLDOMElement* root, LPCWSTR namespaceUri, BSTR* prefix);

    ComPtr<IXMLDOMDocument2> document_;
    Bstr rootName_;
    Bstr schemaPrefix_;
    Bstr schemaInstancePrefix_;
    Bstr frameworkPrefix_;
    Bstr devmodePrefix_;
    Bstr keywordsPrefix_;
    Bstr vantagePrefix_;
};
