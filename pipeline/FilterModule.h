// Loads the filter module and creates filter objects from it.
#pragma once

#include "pipeline/JobError.h"
#include "xps/filter/PrintPipeline.h"

#include <string>

namespace pipeline {

// The module beside the tool: $XPSWM_FILTER_MODULE when set, else
// <directory of /proc/self/exe>/../lib/libxpswatermark.so.
std::string DefaultFilterModulePath();

class FilterModule {
public:
    FilterModule() = default;
    // dlclose, unless DllCanUnloadNow says objects are still alive.
    ~FilterModule();
    FilterModule(const FilterModule&) = delete;
    FilterModule& operator=(const FilterModule&) = delete;

    // dlopen and look up DllGetClassObject. The failure names the module.
    JobFailure Load(const std::string& path);

    // DllGetClassObject(clsid, IPrintPipelineFilter::iid). clsidText is the
    // braced class id, XPSWM_FILTER_CLSID by default.
    JobFailure CreateFilter(IPrintPipelineFilter** filter, const std::string& clsidText = "");

private:
    void* handle_ = nullptr;
    DllGetClassObjectFn getClassObject_ = nullptr;
    DllCanUnloadNowFn canUnloadNow_ = nullptr;
    std::string path_;
};

} // namespace pipeline
