// The thread's error object, as COM keeps one: a component that fails a call
// can leave a description of why with SetErrorInfo, and its caller takes it
// with GetErrorInfo once the call has returned. HRESULTs stay the only
// result of every call; the error object only adds words to one.
//
// One slot per thread and per process: the pipeline and the filter module it
// loads see the same slot, so the slot lives in the platform's shared library
// (with the spooler's job records).
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"

#define XPSWM_ERRORINFO_API __attribute__((visibility("default")))

struct XPS_INTERFACE IErrorInfo : IUnknown {
    static constexpr IID iid{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
    // The interface that defined the error (GUID_NULL when none).
    virtual HRESULT GetGUID(GUID* guid) = 0;
    // What the error is about; copies the caller frees.
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

struct XPS_INTERFACE ICreateErrorInfo : IUnknown {
    static constexpr IID iid{0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
    virtual HRESULT SetGUID(const GUID& guid) = 0;
    // The texts are copied; null clears one.
    virtual HRESULT SetSource(LPCWSTR source) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT SetHelpFile(LPCWSTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

// A new, empty error object (query it for IErrorInfo to set it).
XPSWM_ERRORINFO_API HRESULT CreateErrorInfo(ICreateErrorInfo** info);
// Replaces the calling thread's error object (null clears it); reserved must
// be 0. The slot holds its own reference.
XPSWM_ERRORINFO_API HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
// Hands the thread's error object to the caller and clears the slot: S_OK
// with the object, S_FALSE with null when there is none.
XPSWM_ERRORINFO_API HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);
