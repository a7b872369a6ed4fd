// Built-in settings, fixed at configure time (CMake cache variables).
#pragma once

// Class id under which the filter is registered with the pipeline.
#define XPSWM_FILTER_CLSID "{EB146CCF-ADA0-4C14-B6C1-3562A38B042F}"
// The device's two private print-schema namespaces.
#define XPSWM_DEVMODE_NS u"http://schemas.example.org/windows/printing/printschema/Devmode"
#define XPSWM_VANTAGE_NS u"http://schemas.example.org/windows/printing/printschema/Vantage"
