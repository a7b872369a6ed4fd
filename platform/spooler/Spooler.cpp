/*
 * Keeps a process-wide table of handles and print jobs behind one mutex and answers version,
 * impersonation and job-deletion calls from it. Creating a SpoolerJob adds a job record and opens
 * a printer handle and an owner token; later calls look these handles up by value and kind. The
 * impersonated user is kept per thread, outside the shared state, and SpoolerSetJob compares it
 * with the job's owner. The job record must outlive the deletion, because Deleted and DeletedBy
 * read the outcome from it until the SpoolerJob is destroyed.
 */
#include "platform/spooler/Spooler.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace {

enum class HandleKind { Printer, Token };

struct HandleRecord {
    HandleKind kind;
    std::u16string name; // printer name or user name
};

struct JobRecord {
    std::u16string printer;
    std::u16string owner;
    bool deleted = false;
    std::u16string deletedBy;
};

// The spooler's state, shared by every thread of the process.
struct SpoolerState {
    std::mutex mutex;
    SystemVersion version;
    std::map<std::uintptr_t, HandleRecord> handles;
    std::map<DWORD, JobRecord> jobs;
    std::uintptr_t nextHandle = 0x1000;
    DWORD nextJob = 1;
};

// Built on the first call, which C++ makes thread-safe; callers lock the mutex before touching the
// members.
SpoolerState& State()
{
    static SpoolerState state;
    return state;
}

// The user the thread impersonates; empty optional for the process itself.
thread_local std::optional<std::u16string> tIdentity;

std::uintptr_t Key(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

// The caller must already hold the mutex, which is not recursive. Keys only go up (0x1000, 0x1004,
// 0x1008), so a closed handle's value is not handed to a later one.
HANDLE NewHandle(SpoolerState& s, HandleKind kind, std::u16string_view name)
{
    const std::uintptr_t key = s.nextHandle;
    s.nextHandle += 4;
    s.handles.emplace(key, HandleRecord{kind, std::u16string(name)});
    return reinterpret_cast<HANDLE>(key);
}

// A token passed where a printer is expected gives null, just as an unknown handle does. The
// pointer refers into the map, so use it only while the mutex is held.
const HandleRecord* FindHandle(SpoolerState& s, HANDLE h, HandleKind kind)
{
    auto it = s.handles.find(Key(h));
    if (it == s.handles.end() || it->second.kind != kind)
        return nullptr;
    return &it->second;
}

} // namespace

DWORD SpoolerGetVersion(OSVERSIONINFOW* info)
{
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW))
        return ERROR_INVALID_PARAMETER;
    // Works on a copy taken under the lock, so a concurrent SetSystemVersion cannot mix two
    // versions in one answer.
    SystemVersion v = GetSystemVersion();
    if (v.failWith != 0)
        return v.failWith;
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = 2;
    // Leaves room for the terminator: a 14-unit string fills elements 0 to 13, and 14 to 127
    // become zero.
    const std::size_t n = std::min<std::size_t>(v.servicePack.size(), 127);
    std::copy_n(v.servicePack.data(), n, info->szCSDVersion);
    std::fill(info->szCSDVersion + n, info->szCSDVersion + 128, u'\0');
    return ERROR_SUCCESS;
}

void SetSystemVersion(const SystemVersion& version)
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    s.version = version;
}

SystemVersion GetSystemVersion()
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    return s.version;
}

DWORD SpoolerImpersonate(HANDLE token)
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    const HandleRecord* rec = FindHandle(s, token, HandleKind::Token);
    if (!rec)
        return ERROR_INVALID_HANDLE;
    // The name is copied, so closing the token later does not end the impersonation. A failed call
    // leaves the previous identity in place.
    tIdentity = rec->name;
    return ERROR_SUCCESS;
}

DWORD SpoolerRevert()
{
    tIdentity.reset();
    return ERROR_SUCCESS;
}

std::u16string CurrentSpoolerIdentity() { return tIdentity.value_or(std::u16string()); }

DWORD SpoolerSetJob(HANDLE printer, DWORD jobId, DWORD level, BYTE* info, DWORD command)
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    const HandleRecord* rec = FindHandle(s, printer, HandleKind::Printer);
    if (!rec)
        return ERROR_INVALID_HANDLE;
    if (level != 0 || info)
        return ERROR_INVALID_LEVEL;
    if (command != JOB_CONTROL_DELETE)
        return ERROR_NOT_SUPPORTED;
    auto it = s.jobs.find(jobId);
    // The job is matched by printer name, so another open handle to the same printer works too. A
    // second deletion fails here, before the owner is checked.
    if (it == s.jobs.end() || it->second.printer != rec->name || it->second.deleted)
        return ERROR_INVALID_PARAMETER;
    // Only the process itself and the job's owner may delete it.
    if (tIdentity && *tIdentity != it->second.owner)
        return ERROR_ACCESS_DENIED;
    it->second.deleted = true;
    it->second.deletedBy = tIdentity.value_or(std::u16string());
    return ERROR_SUCCESS;
}

DWORD SpoolerCloseHandle(HANDLE handle)
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    if (s.handles.erase(Key(handle)) == 0)
        return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

HANDLE CreateUserToken(std::u16string_view user)
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    return NewHandle(s, HandleKind::Token, user);
}

SpoolerJob::SpoolerJob(std::u16string_view printerName, std::u16string_view owner, DWORD number)
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    // With nextJob at 1 and job 1 already taken by a caller, the loop below tries 1, then settles
    // on 2. It also passes over 0, which means "no number given".
    if (number != 0 && s.jobs.find(number) == s.jobs.end()) {
        jobId_ = number;
    } else {
        // Numbers given by callers are skipped, so two jobs never share one.
        do
            jobId_ = s.nextJob++;
        while (jobId_ == 0 || s.jobs.find(jobId_) != s.jobs.end());
    }
    s.jobs.emplace(jobId_, JobRecord{std::u16string(printerName), std::u16string(owner), false, {}});
    printer_ = NewHandle(s, HandleKind::Printer, printerName);
    token_ = NewHandle(s, HandleKind::Token, owner);
}

SpoolerJob::~SpoolerJob()
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    // Erasing a handle that SpoolerCloseHandle has already closed does nothing, and its key cannot
    // belong to a newer handle.
    s.handles.erase(Key(printer_));
    s.handles.erase(Key(token_));
    s.jobs.erase(jobId_);
}

bool SpoolerJob::Deleted() const
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    auto it = s.jobs.find(jobId_);
    return it != s.jobs.end() && it->second.deleted;
}

std::u16string SpoolerJob::DeletedBy() const
{
    SpoolerState& s = State();
    std::lock_guard lock(s.mutex);
    auto it = s.jobs.find(jobId_);
    return it != s.jobs.end() ? it->second.deletedBy : std::u16string();
}
