/*
 * Exercises the version query, per-thread impersonation and job deletion through SetJobW. The job
 * tests share one path: a SpoolerJob supplies a printer handle, a job number and a user token, the
 * test may take on an identity, calls SetJobW and reads the outcome back from the job. Failures
 * show as a false return with the reason in GetLastError, which has to be read before another call
 * replaces it. The version setting and the thread's identity both outlast a single call, so tests
 * that change them put them back.
 */
#include "platform/spooler/Spooler.h"

#include "platform/com/Hresult.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Restores the default version answer after a test changed it.
class VersionGuard {
public:
    // Create the guard before calling SetSystemVersion, since it saves whatever is set at that
    // moment. The destructor also runs when a failed ASSERT leaves the test early.
    VersionGuard() : saved_(GetSystemVersion()) {}
    ~VersionGuard() { SetSystemVersion(saved_); }
    VersionGuard(const VersionGuard&) = delete;
    VersionGuard& operator=(const VersionGuard&) = delete;

private:
    SystemVersion saved_;
};

OSVERSIONINFOW Query(BOOL* ok)
{
    OSVERSIONINFOW info{};
    // The size must be filled in before the call; a structure with a wrong size is refused, as
    // FailuresSetTheLastError shows.
    info.dwOSVersionInfoSize = sizeof info;
    *ok = GetVersionExW(&info);
    return info;
}

TEST(SpoolerVersion, AnswersWhatWasSet)
{
    VersionGuard guard;
    SetSystemVersion({6, 1, 7601, u"Service Pack 1", 0});
    BOOL ok = FALSE;
    const OSVERSIONINFOW info = Query(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 7601u);
    EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 1");
}

// Reads the setting without a guard, so it depends on every test that changes the version
// restoring it.
TEST(SpoolerVersion, DefaultHasNoServicePack)
{
    BOOL ok = FALSE;
    const OSVERSIONINFOW info = Query(&ok);
    ASSERT_TRUE(ok);
    EXPECT_GE(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.szCSDVersion[0], u'\0');
}

TEST(SpoolerVersion, LongServicePackIsCutAndTerminated)
{
    VersionGuard guard;
    SetSystemVersion({6, 0, 6000, std::u16string(300, u's'), 0});
    BOOL ok = FALSE;
    const OSVERSIONINFOW info = Query(&ok);
    ASSERT_TRUE(ok);
    // The field has room for 128 characters, so 300 are cut to 127 plus the terminator. Building
    // the string from the array stops at the first zero, so equality proves the terminator is
    // there too.
    EXPECT_EQ(std::u16string(info.szCSDVersion), std::u16string(127, u's'));
}

TEST(SpoolerVersion, FailuresSetTheLastError)
{
    VersionGuard guard;
    EXPECT_FALSE(GetVersionExW(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    OSVERSIONINFOW wrongSize{};
    wrongSize.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&wrongSize));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The last member is the error the query should report: zero lets it succeed, any other value
    // here makes it fail with that code.
    SetSystemVersion({10, 0, 1, u"", ERROR_ACCESS_DENIED});
    // Starts as TRUE so that the FALSE checked below must come from the query.
    BOOL ok = TRUE;
    Query(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(SpoolerSecurity, ImpersonationIsPerThreadUntilReverted)
{
    SpoolerJob job(u"Printer", u"alice");
    EXPECT_EQ(CurrentSpoolerIdentity(), u"");
    ASSERT_TRUE(ImpersonateLoggedOnUser(job.UserToken()));
    EXPECT_EQ(CurrentSpoolerIdentity(), u"alice");
    // The placeholder text shows that the thread really wrote its answer, since the expected
    // identity is empty. The join comes before the read, so the two threads never touch the string
    // at once.
    std::u16string other = u"unset";
    std::thread t([&] { other = CurrentSpoolerIdentity(); });
    t.join();
    EXPECT_EQ(other, u"");
    EXPECT_TRUE(RevertToSelf());
    EXPECT_EQ(CurrentSpoolerIdentity(), u"");
    // Reverting with no identity taken on still succeeds.
    EXPECT_TRUE(RevertToSelf());
}

TEST(SpoolerSecurity, OnlyOpenTokensCanBeImpersonated)
{
    SpoolerJob job(u"Printer", u"alice");
    EXPECT_FALSE(ImpersonateLoggedOnUser(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ImpersonateLoggedOnUser(job.PrinterHandle())); // a handle of the wrong kind
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A closed token is refused in the same way as one that never existed, and closing it twice
    // fails as well.
    HANDLE token = CreateUserToken(u"bob");
    ASSERT_TRUE(CloseHandle(token));
    EXPECT_FALSE(ImpersonateLoggedOnUser(token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(token));
    // None of the refused attempts may leave an identity behind on the thread.
    EXPECT_EQ(CurrentSpoolerIdentity(), u"");
}

TEST(SpoolerJobs, OwnerDeletesTheJob)
{
    SpoolerJob job(u"Printer", u"alice");
    EXPECT_FALSE(job.Deleted());
    ASSERT_TRUE(ImpersonateLoggedOnUser(job.UserToken()));
    EXPECT_TRUE(SetJobW(job.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE));
    // The identity is dropped before the job is examined, so DeletedBy has to report who deleted
    // it at the time, not who is current now.
    RevertToSelf();
    EXPECT_TRUE(job.Deleted());
    EXPECT_EQ(job.DeletedBy(), u"alice");
}

TEST(SpoolerJobs, TheProcessItselfMayDeleteAnyJob)
{
    SpoolerJob job(u"Printer", u"alice");
    EXPECT_TRUE(SetJobW(job.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_TRUE(job.Deleted());
    // The process acting as itself has the empty identity, so an empty name here goes together
    // with Deleted() being true.
    EXPECT_EQ(job.DeletedBy(), u"");
}

// The name selects the branch in the test body below and must match it exactly. A name without a
// branch leaves ok at TRUE and fails the test.
struct SetJobCase {
    const char* name;
    DWORD error;
};
XPSWM_CASE_NAMES(SetJobCase)

class SpoolerSetJobFailure : public ::testing::TestWithParam<SetJobCase> {};

// Each case makes one call that differs from a valid deletion in a single respect, then checks the
// return value, the error code and that the job is still there.
TEST_P(SpoolerSetJobFailure, LeavesTheJobAndSetsTheLastError)
{
    SpoolerJob job(u"Printer", u"alice");
    SpoolerJob otherPrinter(u"Other", u"alice");
    HANDLE bob = CreateUserToken(u"bob");
    const std::string name = GetParam().name;
    BOOL ok = TRUE;
    if (name == "unknown_printer") {
        // A handle value that none of the objects here supplied.
        ok = SetJobW(reinterpret_cast<HANDLE>(std::uintptr_t{0xDEAD0}), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE);
    } else if (name == "token_as_printer") {
        ok = SetJobW(job.UserToken(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE);
    } else if (name == "level_1") {
        // Deletion goes with level 0 and no info block; this case breaks the first condition and
        // the next one the second, and both report the same error.
        ok = SetJobW(job.PrinterHandle(), job.JobId(), 1, nullptr, JOB_CONTROL_DELETE);
    } else if (name == "info_given") {
        BYTE info[4] = {};
        ok = SetJobW(job.PrinterHandle(), job.JobId(), 0, info, JOB_CONTROL_DELETE);
    } else if (name == "pause") {
        ok = SetJobW(job.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_PAUSE);
    } else if (name == "no_such_job") {
        ok = SetJobW(job.PrinterHandle(), job.JobId() + 1000, 0, nullptr, JOB_CONTROL_DELETE);
    } else if (name == "job_of_other_printer") {
        // The job exists, but under a printer of another name, and is reported just like a job
        // number that does not exist.
        ok = SetJobW(otherPrinter.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE);
    } else if (name == "other_user") {
        ASSERT_TRUE(ImpersonateLoggedOnUser(bob));
        ok = SetJobW(job.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE);
        // Reverting must leave the last error alone, because SetJobW's code is read only after the
        // branches. It also keeps bob's identity from reaching later tests on this thread.
        RevertToSelf();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_FALSE(job.Deleted());
    CloseHandle(bob);
}

INSTANTIATE_TEST_SUITE_P(Table, SpoolerSetJobFailure,
                         ::testing::Values(SetJobCase{"unknown_printer", ERROR_INVALID_HANDLE},
                                           SetJobCase{"token_as_printer", ERROR_INVALID_HANDLE},
                                           SetJobCase{"level_1", ERROR_INVALID_LEVEL},
                                           SetJobCase{"info_given", ERROR_INVALID_LEVEL},
                                           SetJobCase{"pause", ERROR_NOT_SUPPORTED},
                                           SetJobCase{"no_such_job", ERROR_INVALID_PARAMETER},
                                           SetJobCase{"job_of_other_printer", ERROR_INVALID_PARAMETER},
                                           SetJobCase{"other_user", ERROR_ACCESS_DENIED}),
                         CaseName());

TEST(SpoolerJobs, ADeletedJobCannotBeDeletedAgain)
{
    SpoolerJob job(u"Printer", u"alice");
    ASSERT_TRUE(SetJobW(job.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_FALSE(SetJobW(job.PrinterHandle(), job.JobId(), 0, nullptr, JOB_CONTROL_DELETE));
    // The printer handle is still good, so the error concerns the job number, the same answer as
    // for an unknown job.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The raw values are copied out of the inner scope so they can be tried once the job object is
// gone.
TEST(SpoolerJobs, HandlesDieWithTheJob)
{
    HANDLE printer = nullptr;
    HANDLE token = nullptr;
    DWORD id = 0;
    {
        SpoolerJob job(u"Printer", u"alice");
        printer = job.PrinterHandle();
        token = job.UserToken();
        id = job.JobId();
        EXPECT_EQ(reinterpret_cast<ULONGLONG>(printer), job.PrinterHandleValue());
        EXPECT_EQ(reinterpret_cast<ULONGLONG>(token), job.UserTokenValue());
    }
    EXPECT_FALSE(ImpersonateLoggedOnUser(token));
    EXPECT_FALSE(SetJobW(printer, id, 0, nullptr, JOB_CONTROL_DELETE));
    // The dead handle is reported rather than the job number, unlike a second deletion while the
    // SpoolerJob still exists.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SpoolerJobs, JobsGetDistinctIdentifiers)
{
    SpoolerJob a(u"Printer", u"alice");
    SpoolerJob b(u"Printer", u"alice");
    EXPECT_NE(a.JobId(), b.JobId());
    EXPECT_NE(a.PrinterHandle(), b.PrinterHandle());
    // The handle comes from one job and the number from the other. This works because both name
    // the same printer, so a handle gives access to the printer's jobs and not just to its own.
    ASSERT_TRUE(SetJobW(a.PrinterHandle(), b.JobId(), 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_FALSE(a.Deleted());
    EXPECT_TRUE(b.Deleted());
}

} // namespace

// A print server's job number becomes the job's identifier; a number in use
// is never handed out twice, given or counted.
TEST(SpoolerJobs, TheServersNumberIsTheIdentifierUnlessTaken)
{
    SpoolerJob given(u"Printer", u"alice", 4242);
    EXPECT_EQ(given.JobId(), 4242u);
    // The first job is still alive, so 4242 is taken and a different, non-zero number must be
    // given out.
    SpoolerJob again(u"Printer", u"bob", 4242);
    EXPECT_NE(again.JobId(), 4242u);
    EXPECT_NE(again.JobId(), 0u);
    SpoolerJob counted(u"Printer", u"carol");
    EXPECT_NE(counted.JobId(), given.JobId());
    EXPECT_NE(counted.JobId(), again.JobId());
    // Deleting by the contested number must hit only the job that really holds it, although the
    // second job on that printer asked for it too.
    EXPECT_TRUE(SetJobW(given.PrinterHandle(), 4242, 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_TRUE(given.Deleted());
    EXPECT_FALSE(again.Deleted());
}
