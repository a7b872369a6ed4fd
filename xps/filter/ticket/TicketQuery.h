// Builds the XPath text of ticket queries from fixed templates, with F the
// framework prefix of the ticket and N the namespace prefix + name:
//
//   AppendFeatureStep        //F Feature[@name = "N"]
//   AppendPropertyStep       //F Property[@name = "N"]
//   AppendScoredPropertyStep //F ScoredProperty[@name = "N"]
//   AppendParameterInitStep  //F ParameterInit[@name = "N"]
//   AppendOptionSelector     Q/F Option | Q/F ScoredProperty[@name = "nsOptionName"]/F Value
//                            (Q the text so far)
//
// A name goes only inside the double-quoted literal. A name or prefix that
// holds a double quote cannot stand there: the step is written with the
// predicate [false()] instead, so the expression keeps its shape and the
// query finds nothing.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"

class TicketQuery {
public:
    // Copies the prefix (with its colon).
    explicit TicketQuery(LPCWSTR frameworkPrefix);

    // Each step gives E_FAIL when the framework prefix is empty,
    // E_OUTOFMEMORY when the text cannot grow.
    HRESULT AppendFeatureStep(LPCWSTR namespacePrefix, LPCWSTR name);
    HRESULT AppendPropertyStep(LPCWSTR namespacePrefix, LPCWSTR name);
    HRESULT AppendScoredPropertyStep(LPCWSTR namespacePrefix, LPCWSTR name);
    HRESULT AppendParameterInitStep(LPCWSTR namespacePrefix, LPCWSTR name);
    HRESULT AppendOptionSelector(LPCWSTR namespacePrefix);

    // A copy of the text so far (E_OUTOFMEMORY when it cannot be made).
    HRESULT GetQueryText(BSTR* text) const;
    const Bstr& Text() const noexcept { return text_; }

private:
    HRESULT AppendNamedStep(const char16_t* localName, LPCWSTR namespacePrefix, LPCWSTR name);

    Bstr frameworkPrefix_;
    Bstr text_;
};

// True when text can stand inside a double-quoted XPath literal.
bool FitsXPathLiteral(LPCWSTR text);
