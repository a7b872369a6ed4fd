// COM status codes. Negative is failure; S_FALSE is success with nothing done.
#pragma once

#include "platform/com/Types.h"

#include <string>

using HRESULT = std::int32_t;

// Keeps the 32 bits and reads them as signed, so a code with the top bit set, such as 0x80004005,
// becomes negative, which is what FAILED tests.
constexpr HRESULT MakeHresult(std::uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
constexpr HRESULT E_PENDING = MakeHresult(0x8000000A);
// The 0x8007 codes carry a Win32 error in their low 16 bits: E_ACCESSDENIED is what
// HRESULT_FROM_WIN32 makes of ERROR_ACCESS_DENIED (5), and E_OUTOFMEMORY of ERROR_OUTOFMEMORY
// (14), while ERROR_NOT_ENOUGH_MEMORY (8) gives 0x80070008, a different value.
constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHresult(0x80030070);
constexpr HRESULT STG_E_READFAULT = MakeHresult(0x8003001E);
constexpr HRESULT STG_E_WRITEFAULT = MakeHresult(0x8003001D);

// Win32 error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_PRINT_CANCELLED = 63;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_BROKEN_PIPE = 109;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD e)
{
    // 0 stays S_OK, and a value with the top bit set is taken as an HRESULT already and passes
    // unchanged. Others keep their low 16 bits under 0x8007: ERROR_FILE_TOO_LARGE (223) becomes
    // 0x800700DF.
    return static_cast<int32_t>(e) <= 0 ? static_cast<HRESULT>(e) : MakeHresult(0x80070000u | (e & 0xFFFFu));
}

// S_FALSE (1) counts as success here, so a caller that must tell it from S_OK has to compare the
// value itself.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The code's symbolic name and value, e.g. "E_INVALIDARG (0x80070057)";
// unknown codes give only the value.
std::string HresultName(HRESULT hr);

// Thread-local last Win32 error, set by the platform stand-ins.
DWORD GetLastError();
void SetLastError(DWORD error);
