// Spooler and security stand-ins: the version query, impersonation of a
// job's user, and job deletion, over a job record kept by this process.
//
// The pipeline creates a SpoolerJob per job. It yields the job identifier, a
// printer handle and the user's token, which the pipeline puts into the
// property bag ("JobIdentifier" VT_UI4, "PrinterHandle" and
// "UserSecurityToken" VT_UI8 holding the handle value), and afterwards says
// whether (and by whom) the job was deleted.
//
// Handles are opaque. A handle that is unknown, closed, or of the wrong kind
// makes a call fail with SetLastError(ERROR_INVALID_HANDLE). Calls that fail
// return FALSE and set the thread's last error; they never throw.
//
// Access rights: deleting a job needs the job owner's identity. A thread
// that impersonates a token acts as that token's user; a thread that does
// not acts as the process itself, which the spooler trusts with every job.
// That is why a filter must not delete a job unless it impersonates the user.
//
// The state is one per process: this is a shared library of its own, used
// by the pipeline and by the filter module it loads. Its entry points return
// the Win32 error; the calls under the platform's names are inline, so the
// last error they set is the calling module's own.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/com/Types.h"

#include <string>
#include <string_view>

#define XPSWM_SPOOLER_API __attribute__((visibility("default")))

constexpr DWORD JOB_CONTROL_PAUSE = 1;
constexpr DWORD JOB_CONTROL_RESUME = 2;
constexpr DWORD JOB_CONTROL_CANCEL = 3;
constexpr DWORD JOB_CONTROL_RESTART = 4;
constexpr DWORD JOB_CONTROL_DELETE = 5;
constexpr DWORD ERROR_INVALID_LEVEL = 124;

// TRUE for no error; otherwise the calling module's last error is set.
inline BOOL SpoolerResult(DWORD error)
{
    if (error == ERROR_SUCCESS)
        return TRUE;
    SetLastError(error);
    return FALSE;
}

// ---- Version query ---------------------------------------------------------

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize; // must be sizeof(OSVERSIONINFOW)
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128]; // service-pack string, empty when none
};

// Fills *info from the process-wide system version. FALSE with
// ERROR_INVALID_PARAMETER for a null info or a wrong size field, or with the
// configured error when the version is set to fail.
XPSWM_SPOOLER_API DWORD SpoolerGetVersion(OSVERSIONINFOW* info);
inline BOOL GetVersionExW(OSVERSIONINFOW* info) { return SpoolerResult(SpoolerGetVersion(info)); }

// The answer GetVersionExW gives. The default is 10.0, build 19045, no
// service pack.
struct SystemVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    std::u16string servicePack; // at most 127 code units are reported
    DWORD failWith = 0;         // non-zero: GetVersionExW fails with this error
};
XPSWM_SPOOLER_API void SetSystemVersion(const SystemVersion& version);
XPSWM_SPOOLER_API SystemVersion GetSystemVersion();

// ---- Security ---------------------------------------------------------------

// The calling thread acts as the token's user until RevertToSelf.
XPSWM_SPOOLER_API DWORD SpoolerImpersonate(HANDLE token);
inline BOOL ImpersonateLoggedOnUser(HANDLE token) { return SpoolerResult(SpoolerImpersonate(token)); }
// Ends the calling thread's impersonation (TRUE also when there was none).
XPSWM_SPOOLER_API DWORD SpoolerRevert();
inline BOOL RevertToSelf() { return SpoolerResult(SpoolerRevert()); }
// The user the calling thread acts as; empty for the process's own identity.
XPSWM_SPOOLER_API std::u16string CurrentSpoolerIdentity();

// ---- Spooler -----------------------------------------------------------------

// Level 0, info null and JOB_CONTROL_DELETE mark the job deleted. FALSE with
// ERROR_INVALID_HANDLE (printer handle), ERROR_INVALID_LEVEL (level other
// than 0), ERROR_NOT_SUPPORTED (other commands), ERROR_INVALID_PARAMETER (no
// such job on that printer, or already deleted), ERROR_ACCESS_DENIED (the
// impersonated user does not own the job).
XPSWM_SPOOLER_API DWORD SpoolerSetJob(HANDLE printer, DWORD jobId, DWORD level, BYTE* info, DWORD command);
inline BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD level, BYTE* info, DWORD command)
{
    return SpoolerResult(SpoolerSetJob(printer, jobId, level, info, command));
}

// Closes a printer or token handle; FALSE with ERROR_INVALID_HANDLE when it
// is not open.
XPSWM_SPOOLER_API DWORD SpoolerCloseHandle(HANDLE handle);
inline BOOL CloseHandle(HANDLE handle) { return SpoolerResult(SpoolerCloseHandle(handle)); }

// ---- Job record (the pipeline's side) ----------------------------------------

// A token for a user (a handle to close with CloseHandle); never fails.
XPSWM_SPOOLER_API HANDLE CreateUserToken(std::u16string_view user);

// One print job: registered on construction with its identifier (number,
// as a print server numbered the job, unless 0 or already in use: then a
// fresh one), its printer handle and its owner's token; both handles are
// closed and the record forgotten on destruction. Not copyable.
class XPSWM_SPOOLER_API SpoolerJob {
public:
    SpoolerJob(std::u16string_view printerName, std::u16string_view owner, DWORD number = 0);
    ~SpoolerJob();
    SpoolerJob(const SpoolerJob&) = delete;
    SpoolerJob& operator=(const SpoolerJob&) = delete;

    DWORD JobId() const noexcept { return jobId_; }
    HANDLE PrinterHandle() const noexcept { return printer_; }
    HANDLE UserToken() const noexcept { return token_; }
    // Handle values as the property bag carries them (VT_UI8).
    ULONGLONG PrinterHandleValue() const noexcept { return reinterpret_cast<ULONGLONG>(printer_); }
    ULONGLONG UserTokenValue() const noexcept { return reinterpret_cast<ULONGLONG>(token_); }

    bool Deleted() const;
    // The identity that deleted the job: the user's name, or empty for the
    // process's own identity (also when not deleted).
    std::u16string DeletedBy() const;

private:
    DWORD jobId_;
    HANDLE printer_;
    HANDLE token_;
};
