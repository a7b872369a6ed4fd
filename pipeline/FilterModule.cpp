/*
 * Finds, loads and uses a shared library that hands out print filters through the COM entry point
 * DllGetClassObject. Load must succeed once before CreateFilter can work, since CreateFilter calls
 * the function pointer that Load stored. Failures come back as a JobFailure of kind Io naming the
 * module's path, and a default-constructed JobFailure means success.
 */
#include "pipeline/FilterModule.h"

#include "xps/filter/BuildSettings.h"

#include <cstdlib>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace pipeline {
namespace {

constexpr HRESULT kHrModNotFound = HRESULT_FROM_WIN32(126);  // ERROR_MOD_NOT_FOUND
constexpr HRESULT kHrProcNotFound = HRESULT_FROM_WIN32(127); // ERROR_PROC_NOT_FOUND

JobFailure Fail(HRESULT hr, const std::string& part, std::string reason)
{
    return JobFailure{hr, FailureKind::Io, part, std::move(reason)};
}

} // namespace

std::string DefaultFilterModulePath()
{
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("XPSWM_FILTER_MODULE"); env && *env)
        return env;
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "libxpswatermark.so";
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string path(exe, static_cast<std::size_t>(n));
    path.resize(path.rfind('/'));
    return path + "/../lib/libxpswatermark.so";
}

FilterModule::~FilterModule()
{
    // Objects of the module may still be alive; then it stays loaded.
    if (handle_ && (!canUnloadNow_ || canUnloadNow_() == S_OK))
        ::dlclose(handle_);
}

JobFailure FilterModule::Load(const std::string& path)
{
    if (handle_)
        return Fail(E_UNEXPECTED, path, "a filter module is already loaded");
    path_ = path;
    // Like a filter host, keep the module mapped until the process ends: its
    // process-wide caches (faces, font configuration) then stay reachable
    // instead of being cut loose by an unload.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        const char* why = ::dlerror();
        return Fail(kHrModNotFound, path, std::string("cannot load the filter module: ") + (why ? why : "unknown"));
    }
    auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(h, "DllGetClassObject"));
    if (!get) {
        ::dlclose(h);
        return Fail(kHrProcNotFound, path, "the module does not export DllGetClassObject");
    }
    // The members are set only after the required export is found, so a failed Load leaves handle_
    // null and may be tried again.
    handle_ = h;
    getClassObject_ = get;
    // This export is optional: when it is null, the destructor closes the handle without asking.
    canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(h, "DllCanUnloadNow"));
    return {};
}

JobFailure FilterModule::CreateFilter(IPrintPipelineFilter** filter, const std::string& clsidText)
{
    if (!filter)
        return Fail(E_POINTER, path_, "no place for the filter");
    *filter = nullptr;
    if (!getClassObject_)
        return Fail(E_UNEXPECTED, path_.empty() ? "filter module" : path_, "the filter module is not loaded");
    std::string text = clsidText.empty() ? std::string(XPSWM_FILTER_CLSID) : clsidText;
    CLSID clsid{};
    if (!ParseGuid(text, clsid))
        return Fail(E_INVALIDARG, path_, "not a class id: " + text);
    // The module is asked for IPrintPipelineFilter::iid, which is what makes the cast from void*
    // below valid. A success code with a null pointer is reported as E_NOINTERFACE.
    void* out = nullptr;
    HRESULT hr = getClassObject_(clsid, IPrintPipelineFilter::iid, &out);
    if (FAILED(hr) || !out)
        return Fail(FAILED(hr) ? hr : E_NOINTERFACE, path_,
                    "DllGetClassObject gave no filter for the class id " + text);
    *filter = static_cast<IPrintPipelineFilter*>(out);
    return {};
}

} // namespace pipeline
