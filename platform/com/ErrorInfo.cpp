/*
 * Keeps one error object per thread and supplies the class behind it. CreateErrorInfo hands out a
 * new object through its writing interface; once the texts are filled in, the creator queries it
 * for IErrorInfo and passes that to SetErrorInfo. GetErrorInfo then moves the object out of the
 * slot, so an error can be taken just once.
 */
#include "platform/com/ErrorInfo.h"

#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"

#include <new>

namespace {

class ErrorObject final : public ComObject<IErrorInfo>, public ICreateErrorInfo {
public:
    // Answers for the second interface itself and leaves other ids, and a null ppv, to the base
    // class. The cast matters: the ICreateErrorInfo part has its own vtable pointer, so its
    // address is not that of the IErrorInfo part.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv && riid == ICreateErrorInfo::iid) {
            *ppv = static_cast<ICreateErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(riid, ppv);
    }
    // Both bases declare AddRef and Release; these overrides send calls through either interface
    // to the same count.
    ULONG AddRef() override { return ComObject::AddRef(); }
    ULONG Release() override { return ComObject::Release(); }

    HRESULT GetGUID(GUID* guid) override
    {
        if (!guid)
            return E_POINTER;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Copy(source_, source); }
    HRESULT GetDescription(BSTR* description) override { return Copy(description_, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Copy(helpFile_, helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override
    {
        if (!helpContext)
            return E_POINTER;
        *helpContext = helpContext_;
        return S_OK;
    }

    HRESULT SetGUID(const GUID& guid) override
    {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPCWSTR source) override { return Assign(source_, source); }
    HRESULT SetDescription(LPCWSTR description) override { return Assign(description_, description); }
    HRESULT SetHelpFile(LPCWSTR helpFile) override { return Assign(helpFile_, helpFile); }
    HRESULT SetHelpContext(DWORD helpContext) override
    {
        helpContext_ = helpContext;
        return S_OK;
    }

private:
    static HRESULT Copy(const Bstr& from, BSTR* to)
    {
        if (!to)
            return E_POINTER;
        *to = nullptr;
        // A text that was never set is a success with a null result, not an error.
        return from.Get() ? from.CopyTo(to) : S_OK;
    }
    static HRESULT Assign(Bstr& to, LPCWSTR text)
    {
        // The copy is made before the field is touched, so when memory runs out the earlier text
        // stays. Null text skips the allocation and clears the field.
        BSTR copy = text ? SysAllocString(text) : nullptr;
        if (text && !copy)
            return E_OUTOFMEMORY;
        to.Attach(copy);
        return S_OK;
    }

    GUID guid_ = GUID_NULL;
    Bstr source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

thread_local ComPtr<IErrorInfo> tErrorInfo;

} // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info)
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    auto* object = new (std::nothrow) ErrorObject();
    if (!object)
        return E_OUTOFMEMORY;
    *info = object;
    return S_OK;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info)
{
    // Checked before the slot is touched, so a rejected call leaves the thread's current error in
    // place.
    if (reserved != 0)
        return E_INVALIDARG;
    tErrorInfo.Assign(info);
    return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info)
{
    if (!info)
        return E_POINTER;
    *info = nullptr;
    if (reserved != 0)
        return E_INVALIDARG;
    *info = tErrorInfo.Detach();
    return *info ? S_OK : S_FALSE;
}
