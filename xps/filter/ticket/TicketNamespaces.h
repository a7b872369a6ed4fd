// The namespaces a print ticket is read with, and the status values that
// the ticket subsystem passes besides HRESULTs (all count as success).
#pragma once

#include "platform/com/Hresult.h"
#include "xps/filter/BuildSettings.h"

inline constexpr const char16_t* kFrameworkNamespace =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr const char16_t* kKeywordsNamespace =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr const char16_t* kSchemaInstanceNamespace = u"http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char16_t* kSchemaNamespace = u"http://www.w3.org/2001/XMLSchema";
// The device's private namespaces, fixed at build time.
inline constexpr const char16_t* kDevmodeNamespace = XPSWM_DEVMODE_NS;
inline constexpr const char16_t* kVantageNamespace = XPSWM_VANTAGE_NS;

// Prefixes this system declares for the private namespaces when a ticket
// lacks them.
inline constexpr const char16_t* kDevmodePrefixName = u"qxdm";
inline constexpr const char16_t* kVantagePrefixName = u"qx";

// A path or list lookup found / did not find its node.
constexpr HRESULT S_FOUND = MakeHresult(0x60000001);
constexpr HRESULT S_NOT_FOUND = MakeHresult(0x60000002);
// Two Value elements are equal / differ.
constexpr HRESULT S_SAME = MakeHresult(0x60000010);
constexpr HRESULT S_DIFFERENT = MakeHresult(0x60000020);

// Results of MergeAndValidate, as the print ticket API reports them.
constexpr HRESULT S_PT_NO_CONFLICT = MakeHresult(0x00040001);
constexpr HRESULT E_PRINTTICKET_FORMAT = MakeHresult(0x80040003);
constexpr HRESULT E_DELTA_PRINTTICKET_FORMAT = MakeHresult(0x80040005);
