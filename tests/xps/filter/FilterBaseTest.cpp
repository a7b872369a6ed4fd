/*
 * Runs FilterBase inside a scripted pipeline and checks what reaches the consumer, the pipeline
 * manager and the spooler on each way a job can end. A typical test queues parts in the provider,
 * scripts a failure or a shutdown, calls StartOperation and compares the sent parts, the close
 * count, the shutdown requests and the finish count. InitializeFilter has to come before
 * StartOperation; the main fixture does it in SetUp, while the lifetime and initialisation tests
 * build their own filter. A failed job is either deleted in the spooler or reported to the
 * manager, depending on a process-wide system version that the tests set and restore. Reference
 * counts and the live part count show that nothing is kept too long.
 */
#include "xps/filter/FilterBase.h"

#include "FilterBaseTestPipeline.h"
#include "platform/com/Apartment.h"
#include "platform/spooler/Spooler.h"
#include "xps/filter/CXDException.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace testpipe;

namespace {

// The one failure code that makes the filter read the provider to its end, and that never leads to
// deleting the job.
const HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// The base's behaviour, with the handlers recorded and failures scripted.
class TestFilter : public FilterBase {
public:
    TestFilter() = default;

    using FilterBase::IsUnservicedWindows6;
    using FilterBase::Resources;
    using FilterBase::Tickets;

    // Written before the handler does its work, so a failing part is listed here even when it
    // never reaches the consumer's sent list.
    std::vector<std::string> handled;
    // Called at the start of each handler with "kind:name"; a failure it
    // returns is the handler's result and nothing is sent.
    std::function<HRESULT(const std::string&)> onHandle;
    int partsEnd = 0;
    HRESULT partsEndResult = S_OK;

    HRESULT ProcessFixedDocument(IFixedDocument* d) override
    {
        // The qualified call names the base's version; an unqualified one would dispatch back to
        // this override and recurse without end.
        return Handle("doc", d, [&] { return FilterBase::ProcessFixedDocument(d); });
    }
    HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* s) override
    {
        return Handle("seq", s, [&] { return FilterBase::ProcessFixedDocumentSequence(s); });
    }
    HRESULT ProcessXpsDocument(IXpsDocument* d) override
    {
        return Handle("xps", d, [&] { return FilterBase::ProcessXpsDocument(d); });
    }
    HRESULT ProcessFixedPage(IFixedPage* p) override
    {
        return Handle("page", p, [&] { return FilterBase::ProcessFixedPage(p); });
    }
    HRESULT OnPartsEnd() override
    {
        ++partsEnd;
        return partsEndResult;
    }

private:
    // Shared path of the four handlers: note the part, give the script a chance to fail, then run
    // the base's handler. An exception thrown by onHandle passes straight through to the base's
    // part loop, which the throwing test relies on.
    template <class F>
    HRESULT Handle(const char* kind, IUnknown* part, F&& base)
    {
        const std::string key = std::string(kind) + ":" + Part::NameOf(part);
        handled.push_back(key);
        if (onHandle) {
            const HRESULT hr = onHandle(key);
            // A success code from the script, S_FALSE included, is dropped and the base's own
            // result is returned.
            if (FAILED(hr))
                return hr;
        }
        return base();
    }
};

// The version answer is process-wide: each test sets the one it needs.
class VersionScope {
public:
    // The old version is saved in the initialiser list, before the body replaces it. The
    // destructor restores it even when an ASSERT leaves the test early.
    explicit VersionScope(SystemVersion v) : saved_(GetSystemVersion()) { SetSystemVersion(v); }
    ~VersionScope() { SetSystemVersion(saved_); }
    VersionScope(const VersionScope&) = delete;
    VersionScope& operator=(const VersionScope&) = delete;

private:
    SystemVersion saved_;
};

// Has a service pack, so a failed job is reported with RequestShutdown. The last field is the
// error of the version query, 0 meaning that it succeeds.
const SystemVersion kServiced{6, 1, 7601, u"Service Pack 1", 0};
// Version 6 or later with no service pack text, so a failed job is deleted in the spooler if the
// property bag allows it.
const SystemVersion kUnserviced{10, 0, 19045, u"", 0};

class FilterBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The live count is shared by the whole process, so a part leaked earlier would spoil this
        // test's own checks.
        ASSERT_EQ(Part::Live().load(), 0);
        filter = AdoptRef(new TestFilter);
        ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    }
    void TearDown() override
    {
        // The filter goes first, then the provider's remaining parts; what is still alive after
        // both was leaked.
        filter.Reset();
        pipe.provider->parts.clear();
        EXPECT_EQ(Part::Live().load(), 0) << "a part was not released";
    }

    // Queues six parts at indexes 0 to 5: S, D1, P1, P2, D2, P3. The tests' failAt, next and index
    // values count along this list, so adding or moving a part here changes what they mean.
    void AddJob()
    {
        pipe.provider->Add(new Part("S", KindSequence));
        pipe.provider->Add(new Part("D1", KindDocument));
        pipe.provider->Add(new Part("P1", KindPage));
        pipe.provider->Add(new Part("P2", KindPage));
        pipe.provider->Add(new Part("D2", KindDocument));
        pipe.provider->Add(new Part("P3", KindPage));
    }

    // Attaches a spooler job owned by "alice" to the property bag.
    void AddSpoolerItems(SpoolerJob& job)
    {
        // The two handles travel as 64-bit integers and the job number as a 32-bit one. DeleteJob
        // needs them all, as the table of spoiled items below shows.
        pipe.bag->SetUi8(u"UserSecurityToken", job.UserTokenValue());
        pipe.bag->SetUi8(u"PrinterHandle", job.PrinterHandleValue());
        pipe.bag->SetUi4(u"JobIdentifier", job.JobId());
    }

    std::vector<std::string> Sent() const { return pipe.consumer->sent; }
    std::vector<HRESULT> Shutdowns() const { return pipe.manager->shutdowns; }
    int Finished() const { return pipe.manager->finished.load(); }

    // Declared before the filter, so it is destroyed after it: the filter's destructor still calls
    // the pipeline manager.
    Pipeline pipe;
    ComPtr<TestFilter> filter;
};

// ---- Part loop ----------------------------------------------------------

TEST_F(FilterBaseTest, EmptyJobEndsPartsClosesAndFinishes)
{
    EXPECT_EQ(filter->StartOperation(), S_OK);
    // The end-of-parts hook runs even when there was no part at all.
    EXPECT_EQ(filter->partsEnd, 1);
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
    EXPECT_TRUE(Shutdowns().empty());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(FilterBaseTest, EveryPartIsForwardedInOrder)
{
    AddJob();
    pipe.provider->Add(new Part("Other", 0));
    pipe.provider->Add(new Part("P4", KindPage));
    EXPECT_EQ(filter->StartOperation(), S_OK);
    const std::vector<std::string> expected = {"seq:S",  "doc:D1",  "page:P1",       "page:P2",
                                               "doc:D2", "page:P3", "unknown:Other", "page:P4"};
    EXPECT_EQ(Sent(), expected);
    // Eight parts were sent, but the handlers saw seven.
    EXPECT_EQ(filter->handled.size(), 7u); // the unknown part has no handler
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
    EXPECT_EQ(Part::Live().load(), 0) << "the loop keeps no part";
}

struct KindCase {
    const char* name;
    // A bit mask of the interfaces the part answers; several may be set at once.
    unsigned kinds;
    const char* sent;
};
XPSWM_CASE_NAMES(KindCase)

class FilterBaseDispatch : public FilterBaseTest, public ::testing::WithParamInterface<KindCase> {};

// A part that answers several interfaces is handled once, as the first match in the order XPS
// document, sequence, document, page. The combined cases pin that order: sequence with document
// goes to the sequence handler, document with page to the document handler.
TEST_P(FilterBaseDispatch, FirstInterfaceInQueryOrderPicksTheHandler)
{
    pipe.provider->Add(new Part("X", GetParam().kinds));
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(Sent(), std::vector<std::string>{GetParam().sent});
}

INSTANTIATE_TEST_SUITE_P(Table, FilterBaseDispatch,
                         ::testing::Values(KindCase{"xps_and_page", KindXpsDocument | KindPage, "xps:X"},
                                           KindCase{"all_four",
                                                    KindXpsDocument | KindSequence | KindDocument | KindPage, "xps:X"},
                                           KindCase{"sequence_and_document", KindSequence | KindDocument, "seq:X"},
                                           KindCase{"document_and_page", KindDocument | KindPage, "doc:X"},
                                           KindCase{"page", KindPage, "page:X"}, KindCase{"none", 0, "unknown:X"}),
                         CaseName());

// ---- Error policy ---------------------------------------------------------

// A filter that asks for parts ahead: each page taken ahead is noted
// ("ahead:name") among the handlers' calls.
class ReadAheadFilter : public TestFilter {
public:
    bool wantsAhead = true;
    bool WantsPartsAhead() override { return wantsAhead; }
    // Shares the list with the handlers, so one comparison checks both which pages were taken
    // ahead and when, relative to the handling of the others.
    void OnPageAhead(IFixedPage* page) override { handled.push_back("ahead:" + Part::NameOf(page)); }
    void OnLoopEnd() noexcept override { ++loopEnds; }
    int loopEnds = 0;
};

struct ReadAheadCase {
    const char* name;
    // Reaches the filter as the PageWorkerThreads property, which has to be in the bag before
    // InitializeFilter or StartOperation might read it.
    ULONG threads;
    bool wantsAhead;
    std::size_t failAt; // the provider's call that fails (SIZE_MAX: none)
    std::vector<std::string> events;
};
XPSWM_CASE_NAMES(ReadAheadCase)

class FilterBaseReadAhead : public ::testing::TestWithParam<ReadAheadCase> {};

// Pages are taken up to twice the threads ahead, never past a part that is
// not a page; handlers still get every part in order, and a failure of the
// provider met ahead is returned in its turn.
TEST_P(FilterBaseReadAhead, PagesAheadAndPartsInOrder)
{
    const ReadAheadCase& c = GetParam();
    Pipeline pipe;
    {
        // The filter lives in an inner scope so that it is gone, with any page it queued, before
        // the live count is checked at the end.
        ComPtr<ReadAheadFilter> filter = AdoptRef(new ReadAheadFilter);
        filter->wantsAhead = c.wantsAhead;
        pipe.bag->SetUi4(u"PageWorkerThreads", c.threads);
        ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
        pipe.provider->Add(new Part("S", KindSequence));
        pipe.provider->Add(new Part("D1", KindDocument));
        for (int p = 1; p <= 8; ++p)
            pipe.provider->Add(new Part("P" + std::to_string(p), KindPage));
        pipe.provider->Add(new Part("D2", KindDocument));
        pipe.provider->Add(new Part("P9", KindPage));
        // The index counts provider calls from 0. With 5, S, D1, P1, P2 and P3 arrive and the call
        // for P4 fails. That happens while P1 is current, yet P1, P2 and P3 are handled before the
        // error is returned.
        pipe.provider->failAt = c.failAt;
        pipe.provider->failWith = STG_E_READFAULT;
        const HRESULT hr = filter->StartOperation();
        EXPECT_EQ(hr, c.failAt == SIZE_MAX ? S_OK : STG_E_READFAULT);
        EXPECT_EQ(filter->handled, c.events);
        // The hook runs once whether the loop ended normally or with the provider's failure.
        EXPECT_EQ(filter->loopEnds, 1);
        std::vector<std::string> sent;
        // Taking a page ahead must send nothing, so the consumer's list has to equal the events
        // without the "ahead:" entries.
        for (const std::string& e : c.events)
            if (e.compare(0, 6, "ahead:") != 0)
                sent.push_back(e);
        EXPECT_EQ(pipe.consumer->sent, sent);
        pipe.provider->parts.clear();
    }
    EXPECT_EQ(Part::Live().load(), 0) << "a part was not released";
}

// The plain order, expected both when the filter does not ask for parts ahead and when there is a
// single thread.
const std::vector<std::string> kInTurn = {"seq:S",   "doc:D1",  "page:P1", "page:P2", "page:P3", "page:P4",
                                          "page:P5", "page:P6", "page:P7", "page:P8", "doc:D2",  "page:P9"};

// With two threads up to four pages wait. P1 comes in its turn, then P2 to P5 are taken ahead.
// Each page handled frees one place, so P6, P7 and P8 follow one at a time. The next part, D2, is
// no page: it ends the reading ahead and waits for its turn. P9 has nothing after it, so it is
// simply handled.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterBaseReadAhead,
    ::testing::Values(ReadAheadCase{"two_threads",
                                    2,
                                    true,
                                    SIZE_MAX,
                                    {"seq:S", "doc:D1", "ahead:P2", "ahead:P3", "ahead:P4", "ahead:P5", "page:P1",
                                     "ahead:P6", "page:P2", "ahead:P7", "page:P3", "ahead:P8", "page:P4", "page:P5",
                                     "page:P6", "page:P7", "page:P8", "doc:D2", "page:P9"}},
                      ReadAheadCase{"provider_failure_met_ahead",
                                    2,
                                    true,
                                    5,
                                    {"seq:S", "doc:D1", "ahead:P2", "ahead:P3", "page:P1", "page:P2", "page:P3"}},
                      ReadAheadCase{"not_wanted", 2, false, SIZE_MAX, kInTurn},
                      ReadAheadCase{"one_thread", 1, true, SIZE_MAX, kInTurn}),
    CaseName());

TEST_F(FilterBaseTest, HandlerFailureRequestsShutdownAndStopsReading)
{
    VersionScope v(kServiced);
    AddJob();
    // The consumer fails, not the handler's script, so the part is already in the sent list when
    // the error comes back.
    pipe.consumer->failFor["P2"] = STG_E_MEDIUMFULL;
    EXPECT_EQ(filter->StartOperation(), STG_E_MEDIUMFULL);
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{STG_E_MEDIUMFULL});
    ASSERT_FALSE(Sent().empty());
    EXPECT_EQ(Sent().back(), "page:P2");
    // S, D1, P1 and P2 are indexes 0 to 3, which leaves the read position at 4.
    EXPECT_EQ(pipe.provider->next, 4u) << "no part after the failing one is read";
    // The end-of-parts hook belongs to a loop that ran to its end; closing the consumer and
    // reporting the finish below happen on failure too.
    EXPECT_EQ(filter->partsEnd, 0);
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

TEST_F(FilterBaseTest, ThrowingHandlerFailsWithItsHresult)
{
    VersionScope v(kServiced);
    AddJob();
    // The exception must not leave StartOperation, which is called through a COM interface: its
    // HRESULT is taken out and then treated like one a handler returned.
    filter->onHandle = [](const std::string& key) -> HRESULT {
        if (key == "page:P1")
            throw CXDException(E_INVALIDARG);
        return S_OK;
    };
    EXPECT_EQ(filter->StartOperation(), E_INVALIDARG);
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{E_INVALIDARG});
}

TEST_F(FilterBaseTest, ProviderFailureGoesThroughThePolicy)
{
    VersionScope v(kServiced);
    AddJob();
    // The third call fails, the one that would have returned P1, so S and D1 have already been
    // sent.
    pipe.provider->failAt = 2;
    pipe.provider->failWith = STG_E_READFAULT;
    EXPECT_EQ(filter->StartOperation(), STG_E_READFAULT);
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{STG_E_READFAULT});
    EXPECT_EQ(Sent(), (std::vector<std::string>{"seq:S", "doc:D1"}));
    EXPECT_EQ(pipe.consumer->closes, 1);
}

TEST_F(FilterBaseTest, PartsEndFailureGoesThroughThePolicy)
{
    VersionScope v(kServiced);
    AddJob();
    // The hook runs after the last part, so all six parts are out when it fails; the job still
    // counts as failed.
    filter->partsEndResult = E_UNEXPECTED;
    EXPECT_EQ(filter->StartOperation(), E_UNEXPECTED);
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{E_UNEXPECTED});
    EXPECT_EQ(Sent().size(), 6u);
    EXPECT_EQ(pipe.consumer->closes, 1);
}

TEST_F(FilterBaseTest, CancellationDrainsTheProviderUnsent)
{
    VersionScope v(kUnserviced); // cancellation never deletes the job
    SpoolerJob job(u"Test Printer", u"alice");
    // The version and the bag would both permit deletion here. If the job survives, it is the
    // cancellation code that prevented it and not a missing item.
    AddSpoolerItems(job);
    AddJob();
    // The script fails before the base's handler runs, so P1 itself is not sent either.
    filter->onHandle = [](const std::string& key) { return key == "page:P1" ? kCancelled : S_OK; };
    EXPECT_EQ(filter->StartOperation(), kCancelled);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"seq:S", "doc:D1"}));
    // The provider is read to its end although nothing more is sent: P2, D2 and P3 are taken and
    // dropped.
    EXPECT_EQ(pipe.provider->next, pipe.provider->parts.size()) << "every part was taken";
    EXPECT_EQ(Part::Live().load(), 0) << "and released";
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{kCancelled});
    EXPECT_FALSE(job.Deleted());
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

TEST_F(FilterBaseTest, CancellationDrainStopsAtAProviderFailure)
{
    VersionScope v(kServiced);
    AddJob();
    // P1 at index 2 is cancelled, the drain takes P2 at 3, and the call for D2 at 4 fails. The
    // failing call still moves the read position, hence 5 below.
    pipe.provider->failAt = 4;
    filter->onHandle = [](const std::string& key) { return key == "page:P1" ? kCancelled : S_OK; };
    // The provider's error during the drain does not replace the cancellation, neither in the
    // result nor in the shutdown request.
    EXPECT_EQ(filter->StartOperation(), kCancelled);
    EXPECT_EQ(pipe.provider->next, 5u);
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{kCancelled});
}

TEST_F(FilterBaseTest, FailureOnUnservicedVersion6DeletesTheJobAsItsUser)
{
    VersionScope v(kUnserviced);
    SpoolerJob job(u"Test Printer", u"alice");
    AddSpoolerItems(job);
    AddJob();
    pipe.consumer->failFor["P3"] = E_FAIL;
    // Once the job is deleted there is nothing left to report, so the failure turns into a success
    // code that still differs from S_OK.
    EXPECT_EQ(filter->StartOperation(), S_FALSE);
    EXPECT_TRUE(job.Deleted());
    EXPECT_EQ(job.DeletedBy(), u"alice");
    // The deletion runs while impersonating the job's user; an empty identity means the thread is
    // back to its own.
    EXPECT_EQ(CurrentSpoolerIdentity(), u"") << "the impersonation was ended";
    EXPECT_TRUE(Shutdowns().empty());
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

// Every way DeleteJob can fail to delete: the job is left, the failure is
// reported with RequestShutdown and returned, and no deletion runs under
// the filter's own identity.
struct DeleteCase {
    const char* name;
    // Runs after the valid items were stored and damages one of them, so the rest stay good and
    // each case isolates one step.
    std::function<void(PropertyBag&, SpoolerJob&)> spoil;
};
XPSWM_CASE_NAMES(DeleteCase)

class FilterBaseDeleteJob : public FilterBaseTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(FilterBaseDeleteJob, NoDeletionMeansTheFailureIsReported)
{
    VersionScope v(kUnserviced);
    SpoolerJob job(u"Test Printer", u"alice");
    AddSpoolerItems(job);
    // Has to follow AddSpoolerItems, which would otherwise overwrite the damaged item with a good
    // one.
    GetParam().spoil(*pipe.bag.Get(), job);
    AddJob();
    pipe.consumer->failFor["P1"] = STG_E_WRITEFAULT;
    // The handler's own error comes back, not the one that stopped the deletion.
    EXPECT_EQ(filter->StartOperation(), STG_E_WRITEFAULT);
    EXPECT_FALSE(job.Deleted());
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{STG_E_WRITEFAULT});
    // Also holds for the cases that fail after impersonation began, such as a wrong printer
    // handle: the identity is restored on those ways out as well.
    EXPECT_EQ(CurrentSpoolerIdentity(), u"");
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

// The cases follow the steps of the deletion: read the token, impersonate with it, read the
// printer handle and job number, then delete. The last case has a valid token for a user the job
// does not belong to, so the spooler itself refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterBaseDeleteJob,
    ::testing::Values(
        DeleteCase{"no_user_token", [](PropertyBag& b, SpoolerJob&) { b.DeleteProperty(u"UserSecurityToken"); }},
        DeleteCase{"token_not_a_handle", [](PropertyBag& b, SpoolerJob&) { b.SetText(u"UserSecurityToken", u"1234"); }},
        DeleteCase{"closed_token",
                   [](PropertyBag& b, SpoolerJob&) {
                       // Once closed, the value still looks like a handle in the bag; it fails
                       // when it is used, not when it is read.
                       HANDLE t = CreateUserToken(u"alice");
                       CloseHandle(t);
                       b.SetUi8(u"UserSecurityToken", reinterpret_cast<ULONGLONG>(t));
                   }},
        DeleteCase{"printer_handle_as_token",
                   [](PropertyBag& b, SpoolerJob& j) { b.SetUi8(u"UserSecurityToken", j.PrinterHandleValue()); }},
        DeleteCase{"no_printer_handle", [](PropertyBag& b, SpoolerJob&) { b.DeleteProperty(u"PrinterHandle"); }},
        DeleteCase{"wrong_printer_handle", [](PropertyBag& b, SpoolerJob&) { b.SetUi8(u"PrinterHandle", 0xBAD0); }},
        DeleteCase{"no_job_identifier", [](PropertyBag& b, SpoolerJob&) { b.DeleteProperty(u"JobIdentifier"); }},
        DeleteCase{"wrong_job", [](PropertyBag& b, SpoolerJob& j) { b.SetUi4(u"JobIdentifier", j.JobId() + 500); }},
        DeleteCase{"user_does_not_own_the_job",
                   [](PropertyBag& b, SpoolerJob&) {
                       // The token stays open for the test's life: a handle is cheap.
                       b.SetUi8(u"UserSecurityToken", reinterpret_cast<ULONGLONG>(CreateUserToken(u"mallory")));
                   }}),
    CaseName());

struct VersionCase {
    const char* name;
    SystemVersion version;
    bool unserviced;
};
XPSWM_CASE_NAMES(VersionCase)

class FilterBaseVersion : public ::testing::TestWithParam<VersionCase> {};

// Three conditions must hold together: the version query succeeds, the major version is at least
// 6, and the service pack text is empty. So 5.1 without a pack is false, 6.0 without one is true,
// and 10.0 counts as well.
TEST_P(FilterBaseVersion, UnservicedMeansVersion6OrLaterWithoutServicePack)
{
    VersionScope v(GetParam().version);
    EXPECT_EQ(TestFilter::IsUnservicedWindows6(), GetParam().unserviced);
}

INSTANTIATE_TEST_SUITE_P(Table, FilterBaseVersion,
                         ::testing::Values(VersionCase{"v5_1", {5, 1, 2600, u"", 0}, false},
                                           VersionCase{"v5_2_sp2", {5, 2, 3790, u"Service Pack 2", 0}, false},
                                           VersionCase{"v6_0", {6, 0, 6000, u"", 0}, true},
                                           VersionCase{"v6_0_sp1", {6, 0, 6001, u"Service Pack 1", 0}, false},
                                           VersionCase{"v10_0", {10, 0, 19045, u"", 0}, true},
                                           VersionCase{"query_fails", {10, 0, 19045, u"", ERROR_ACCESS_DENIED}, false}),
                         CaseName());

TEST_F(FilterBaseTest, FailedVersionQueryFallsBackToShutdown)
{
    // Number and empty pack would qualify for deletion; the query error alone turns the answer to
    // false. An unknown version therefore leaves the job in place and asks for shutdown.
    VersionScope v({10, 0, 1, u"", ERROR_NOT_SUPPORTED});
    SpoolerJob job(u"Test Printer", u"alice");
    AddSpoolerItems(job);
    AddJob();
    pipe.consumer->failFor["S"] = E_FAIL;
    EXPECT_EQ(filter->StartOperation(), E_FAIL);
    EXPECT_FALSE(job.Deleted());
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{E_FAIL});
}

TEST_F(FilterBaseTest, OutputThatCannotBeClosedIsAFailedJob)
{
    VersionScope v(kServiced);
    AddJob();
    // Every part has gone through by the time the close fails. The job still ends as failed, and
    // the close is not tried again.
    pipe.consumer->closeResult = STG_E_MEDIUMFULL;
    EXPECT_EQ(filter->StartOperation(), STG_E_MEDIUMFULL);
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{STG_E_MEDIUMFULL});
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

// ---- Shutdown -----------------------------------------------------------

TEST_F(FilterBaseTest, ShutdownFromAnotherThreadStopsBeforeTheNextPart)
{
    VersionScope v(kServiced);
    AddJob();
    // Called while the filter is inside the provider, about to receive index 3, which is P2.
    // Shutdown therefore arrives between two parts.
    pipe.provider->beforePart = [&](std::size_t index) {
        if (index == 3) {
            std::thread t([&] { EXPECT_EQ(filter->ShutdownOperation(), S_OK); });
            // Joining before the provider returns means the shutdown is complete when the filter
            // looks for it, so the outcome does not depend on timing.
            t.join();
        }
    };
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"seq:S", "doc:D1", "page:P1"}));
    // Being stopped is a normal end: the hook runs and the consumer is closed, just as after the
    // last part.
    EXPECT_EQ(filter->partsEnd, 1);
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1) << "FilterFinished is reported once";
    EXPECT_TRUE(Shutdowns().empty());
}

TEST_F(FilterBaseTest, FailureAfterShutdownIsSuccess)
{
    VersionScope v(kUnserviced);
    SpoolerJob job(u"Test Printer", u"alice");
    AddSpoolerItems(job);
    AddJob();
    // The two promises fix the order: the handler is inside P2, then the shutdown runs to its end,
    // and only then does the handler fail.
    std::promise<void> handlerStarted;
    std::promise<void> shutdownDone;
    filter->onHandle = [&](const std::string& key) -> HRESULT {
        if (key != "page:P2")
            return S_OK;
        handlerStarted.set_value();
        shutdownDone.get_future().wait();
        return E_FAIL; // the job is being stopped anyway
    };
    HRESULT result = E_UNEXPECTED;
    std::thread worker([&] { result = filter->StartOperation(); });
    handlerStarted.get_future().wait();
    EXPECT_EQ(filter->ShutdownOperation(), S_OK);
    // Reported by ShutdownOperation itself, while the handler is still blocked on the other
    // thread.
    EXPECT_EQ(Finished(), 1);
    shutdownDone.set_value();
    // Must come before result is read, since the worker thread writes it.
    worker.join();
    // After a shutdown the handler's failure is discarded: no error returned, no request to the
    // manager, and no deletion although this version and bag would allow it.
    EXPECT_EQ(result, S_OK);
    EXPECT_TRUE(Shutdowns().empty());
    EXPECT_FALSE(job.Deleted());
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

TEST_F(FilterBaseTest, ShutdownBeforeStartHandlesNoPart)
{
    AddJob();
    // The request is remembered: a later start still obtains the consumer and closes it, but
    // handles nothing.
    EXPECT_EQ(filter->ShutdownOperation(), S_OK);
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(pipe.consumer->closes, 1);
    EXPECT_EQ(Finished(), 1);
}

// Start, shutdown and the destructor can each report the finish; whichever comes first does so and
// the others stay silent.
TEST_F(FilterBaseTest, FinishedIsReportedOnceWhoeverComesFirst)
{
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(filter->ShutdownOperation(), S_OK);
    EXPECT_EQ(filter->ShutdownOperation(), S_OK);
    filter.Reset();
    EXPECT_EQ(Finished(), 1);
}

TEST_F(FilterBaseTest, ConcurrentShutdownsReportOnce)
{
    // Eight callers race for the one report. A plain check followed by a set could let two of them
    // through.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { filter->ShutdownOperation(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Finished(), 1);
}

TEST_F(FilterBaseTest, DestructorReportsFinishedForAFilterNeverStarted)
{
    filter.Reset();
    EXPECT_EQ(Finished(), 1);
}

TEST(FilterBaseLifetime, ReleasesEveryPipelineReference)
{
    Pipeline pipe;
    ComPtr<TestFilter> filter = AdoptRef(new TestFilter);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    ASSERT_EQ(filter->StartOperation(), S_OK);
    filter.Reset();
    // Only the pipeline's own references are left.
    for (IUnknown* o : {static_cast<IUnknown*>(pipe.manager.Get()), static_cast<IUnknown*>(pipe.bag.Get()),
                        static_cast<IUnknown*>(pipe.communicator.Get())}) {
        o->AddRef();
        EXPECT_EQ(o->Release(), 1u);
    }
    pipe.provider->AddRef();
    // The provider has one reference more than the objects above, because the communicator also
    // holds it as its reader.
    EXPECT_EQ(pipe.provider->Release(), 2u); // the pipeline and its communicator
}

// The object's reference count.
ULONG RefCount(IUnknown* o)
{
    // AddRef and Release cancel out, and Release returns what is left. The number means something
    // only while no other thread touches the object.
    o->AddRef();
    return o->Release();
}

// Opens ConnectStreams to the tests, so that a filter can hold its streams without running the
// part loop.
class ConnectProbe : public FilterBase {
public:
    using FilterBase::ConnectStreams;
};

TEST(FilterBaseLifetime, TeardownReleasesStreamsBeforeFinishingAndThePipelineAfter)
{
    Pipeline pipe;
    ComPtr<ConnectProbe> filter = AdoptRef(new ConnectProbe);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    // Connected but never started, so the streams are still held when the destructor runs and
    // their release can be observed.
    ASSERT_EQ(filter->ConnectStreams(), S_OK);
    EXPECT_EQ(RefCount(pipe.provider.Get()), 3u) << "the pipeline, its communicator and the filter";
    // Starting from 0, so the comparisons with 2 fail if the callback never runs.
    ULONG providerAtFinish = 0, bagAtFinish = 0, communicatorAtFinish = 0;
    // Runs inside FilterFinished, so it sees the counts in the middle of the teardown. The
    // provider is down from 3 to 2 by then, while bag and communicator still include the filter's
    // reference; they drop to 1 afterwards.
    pipe.manager->onFinished = [&] {
        providerAtFinish = RefCount(pipe.provider.Get());
        bagAtFinish = RefCount(pipe.bag.Get());
        communicatorAtFinish = RefCount(pipe.communicator.Get());
    };
    filter.Reset();
    EXPECT_EQ(pipe.manager->finished.load(), 1);
    EXPECT_EQ(providerAtFinish, 2u) << "provider released before FilterFinished";
    EXPECT_EQ(bagAtFinish, 2u) << "property bag still held at FilterFinished";
    EXPECT_EQ(communicatorAtFinish, 2u) << "communicator still held at FilterFinished";
    EXPECT_EQ(RefCount(pipe.bag.Get()), 1u);
    EXPECT_EQ(RefCount(pipe.communicator.Get()), 1u);
}

TEST(FilterBaseConnect, ConnectingAgainReplacesTheStreams)
{
    Pipeline pipe;
    ComPtr<ConnectProbe> filter = AdoptRef(new ConnectProbe);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    ASSERT_EQ(filter->ConnectStreams(), S_OK);
    ASSERT_EQ(filter->ConnectStreams(), S_OK);
    // Pipeline, communicator and filter hold one each. A second connect that did not release the
    // first stream would leave 4.
    EXPECT_EQ(RefCount(pipe.consumer.Get()), 3u) << "one reference kept, not two";
    pipe.communicator->readerResult = E_ACCESSDENIED;
    // The failed attempt also gives up the streams of the earlier successful one, so both counts
    // fall back to 2.
    EXPECT_EQ(filter->ConnectStreams(), E_ACCESSDENIED);
    EXPECT_EQ(RefCount(pipe.provider.Get()), 2u) << "a failed connect holds nothing";
    EXPECT_EQ(RefCount(pipe.consumer.Get()), 2u);
}

// ---- InitializeFilter -------------------------------------------------------

TEST(FilterBaseInitialize, NullArgumentOnAFreshFilterSendsNoShutdown)
{
    Pipeline pipe;
    ComPtr<TestFilter> filter = AdoptRef(new TestFilter);
    EXPECT_EQ(filter->InitializeFilter(nullptr, pipe.bag.Get(), pipe.manager.Get()), E_POINTER);
    EXPECT_EQ(filter->InitializeFilter(pipe.communicator.Get(), nullptr, pipe.manager.Get()), E_POINTER);
    EXPECT_EQ(filter->InitializeFilter(pipe.communicator.Get(), pipe.bag.Get(), nullptr), E_POINTER);
    // A manager was passed in the first two calls, yet it is not told: the filter notifies a
    // manager it holds, not one offered in a refused call.
    EXPECT_TRUE(pipe.manager->shutdowns.empty());
    // E_PENDING is the answer of a filter without a communicator, so a refused call stores none of
    // its arguments, not even the valid ones.
    EXPECT_EQ(filter->StartOperation(), E_PENDING) << "nothing was stored";
    EXPECT_EQ(pipe.manager->finished.load(), 0);
}

TEST(FilterBaseInitialize, NullArgumentLaterTellsTheHeldManager)
{
    Pipeline pipe;
    ComPtr<TestFilter> filter = AdoptRef(new TestFilter);
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    Pipeline other;
    // The other manager is valid here, but the request goes to the one stored by the first call,
    // and the stored pipeline stays as it was.
    EXPECT_EQ(filter->InitializeFilter(other.communicator.Get(), nullptr, other.manager.Get()), E_POINTER);
    EXPECT_EQ(pipe.manager->shutdowns, std::vector<HRESULT>{E_POINTER});
    EXPECT_TRUE(other.manager->shutdowns.empty());
    pipe.provider->Add(new Part("P", KindPage));
    EXPECT_EQ(filter->StartOperation(), S_OK) << "the first pipeline is still held";
    EXPECT_EQ(pipe.consumer->sent, std::vector<std::string>{"page:P"});
}

TEST(FilterBaseInitialize, SecondCallReplacesThePipeline)
{
    Pipeline first;
    Pipeline second;
    ComPtr<TestFilter> filter = AdoptRef(new TestFilter);
    ASSERT_EQ(first.Initialize(filter.Get()), S_OK);
    // The first pipeline is let go without a finish report; from here on the filter answers to the
    // second one alone.
    ASSERT_EQ(second.Initialize(filter.Get()), S_OK);
    second.provider->Add(new Part("P", KindPage));
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(second.consumer->sent, std::vector<std::string>{"page:P"});
    EXPECT_EQ(second.manager->finished.load(), 1);
    EXPECT_EQ(first.manager->finished.load(), 0);
    first.manager->AddRef();
    EXPECT_EQ(first.manager->Release(), 1u) << "the replaced manager was released";
}

// ---- Apartment --------------------------------------------------------------

TEST_F(FilterBaseTest, ApartmentIsUndoneOnEveryWayOut)
{
    VersionScope v(kServiced);
    // StartOperation enters an apartment for its own duration. The count has to be the same after
    // the successful run and after the one that fails while connecting.
    const int before = CoInitializeCount();
    EXPECT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(CoInitializeCount(), before);
    pipe.communicator->readerResult = E_ACCESSDENIED;
    EXPECT_EQ(filter->StartOperation(), E_ACCESSDENIED);
    EXPECT_EQ(CoInitializeCount(), before);
}

TEST_F(FilterBaseTest, ThreadInAnotherApartmentReadsNoPart)
{
    AddJob();
    HRESULT result = S_OK;
    int countAfter = -1;
    // On a thread of its own, so that the test thread does not become part of the multithreaded
    // apartment.
    std::thread t([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        result = filter->StartOperation();
        countAfter = CoInitializeCount();
        CoUninitialize();
    });
    t.join();
    EXPECT_EQ(result, RPC_E_CHANGED_MODE);
    // The remaining 1 is the test's own initialisation. COM wants CoUninitialize only for a
    // successful CoInitializeEx, so undoing the refused one would have taken this away.
    EXPECT_EQ(countAfter, 1) << "a failed initialisation is not undone";
    EXPECT_EQ(pipe.provider->calls, 0);
    EXPECT_EQ(pipe.consumer->closes, 0);
    // The finish is reported even though the job never got as far as its streams.
    EXPECT_EQ(Finished(), 1);
}

// ---- ConnectStreams ---------------------------------------------------------------

TEST_F(FilterBaseTest, ReaderOrWriterThatCannotBeObtainedReadsNoPart)
{
    AddJob();
    // An error from the communicator is returned as it is, without a shutdown request. An object
    // that is obtained but of the wrong kind goes through the failure policy instead, as the next
    // table shows.
    pipe.communicator->writerResult = E_OUTOFMEMORY;
    EXPECT_EQ(filter->StartOperation(), E_OUTOFMEMORY);
    EXPECT_EQ(pipe.provider->calls, 0);
    EXPECT_EQ(pipe.consumer->closes, 0);
    EXPECT_TRUE(Shutdowns().empty());
    EXPECT_EQ(Finished(), 1);
}

struct WrongKindCase {
    const char* name;
    bool readerWrong; // else the writer is of the wrong kind
    bool nullObject;
    SystemVersion version;
    HRESULT result;
    // Selects the expected outcome: either the job is deleted, or one shutdown request with E_FAIL
    // is made, never both.
    bool deleted;
};
XPSWM_CASE_NAMES(WrongKindCase)

class FilterBaseWrongKind : public FilterBaseTest, public ::testing::WithParamInterface<WrongKindCase> {};

TEST_P(FilterBaseWrongKind, FailsTheJobBeforeAnyPart)
{
    const WrongKindCase& c = GetParam();
    VersionScope v(c.version);
    SpoolerJob job(u"Test Printer", u"alice");
    AddSpoolerItems(job);
    AddJob();
    // A reference to the communicator's own slot, so the change below alters what the filter will
    // be given.
    ComPtr<IUnknown>& slot = c.readerWrong ? pipe.communicator->reader : pipe.communicator->writer;
    if (c.nullObject)
        slot.Reset();
    else
        slot.Assign(pipe.manager.Get()); // answers neither interface
    EXPECT_EQ(filter->StartOperation(), c.result);
    EXPECT_EQ(job.Deleted(), c.deleted);
    EXPECT_EQ(Shutdowns(), c.deleted ? std::vector<HRESULT>{} : std::vector<HRESULT>{E_FAIL});
    EXPECT_EQ(pipe.provider->calls, 0);
    // A good writer is not closed either when the reader is wrong: the job failed before the part
    // loop.
    EXPECT_EQ(pipe.consumer->closes, 0);
    EXPECT_EQ(Finished(), 1);
}

// A null object is treated like one of the wrong kind: E_FAIL with a shutdown request on the
// serviced version, deletion and S_FALSE on the unserviced one.
INSTANTIATE_TEST_SUITE_P(Table, FilterBaseWrongKind,
                         ::testing::Values(WrongKindCase{"reader_serviced", true, false, kServiced, E_FAIL, false},
                                           WrongKindCase{"writer_serviced", false, false, kServiced, E_FAIL, false},
                                           WrongKindCase{"reader_unserviced", true, false, kUnserviced, S_FALSE, true},
                                           WrongKindCase{"writer_unserviced", false, false, kUnserviced, S_FALSE, true},
                                           WrongKindCase{"null_reader", true, true, kServiced, E_FAIL, false},
                                           WrongKindCase{"null_writer", false, true, kUnserviced, S_FALSE, true}),
                         CaseName());

TEST(FilterBaseConnect, NoCommunicatorIsPending)
{
    ComPtr<TestFilter> filter = AdoptRef(new TestFilter);
    // Nothing was passed to InitializeFilter, so there is no communicator to ask for streams.
    EXPECT_EQ(filter->StartOperation(), E_PENDING);
}

// ---- Print tickets ---------------------------------------------------------------

const std::string kFeature =
    "<psf:Feature name=\"psk:PageOutputColor\"><psf:Option name=\"psk:Monochrome\"/></psf:Feature>";

struct DefaultTicketCase {
    const char* name;
    std::function<void(PropertyBag&)> spoil;
    HRESULT result; // S_OK: any failure
};
XPSWM_CASE_NAMES(DefaultTicketCase)

class FilterBaseDefaultTicket : public FilterBaseTest, public ::testing::WithParamInterface<DefaultTicketCase> {};

TEST_P(FilterBaseDefaultTicket, FailureEndsTheJobBeforeTheFirstPart)
{
    VersionScope v(kServiced);
    // The bag is damaged after the filter was initialised and the failure shows up in
    // StartOperation, so the items are read at the start of the job.
    GetParam().spoil(*pipe.bag.Get());
    AddJob();
    const HRESULT hr = filter->StartOperation();
    // The exact code is checked where the filter or the bag decides it; for malformed XML, where
    // the parser does, any failure will do.
    if (GetParam().result != S_OK)
        EXPECT_EQ(hr, GetParam().result);
    else
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(pipe.provider->calls, 0);
    EXPECT_EQ(pipe.consumer->closes, 0);
    // The default ticket is loaded outside the failure policy: the error is returned but the
    // manager gets no request, even on this serviced version.
    EXPECT_TRUE(Shutdowns().empty());
    EXPECT_EQ(Finished(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilterBaseDefaultTicket,
    ::testing::Values(
        DefaultTicketCase{"empty_printer_name", [](PropertyBag& b) { b.SetText(u"PrinterName", u""); }, E_INVALIDARG},
        DefaultTicketCase{"no_printer_name", [](PropertyBag& b) { b.DeleteProperty(u"PrinterName"); }, kNotFound},
        DefaultTicketCase{"no_default_ticket", [](PropertyBag& b) { b.DeleteProperty(u"PerUserPrintTicket"); },
                          kNotFound},
        DefaultTicketCase{"ticket_item_not_a_factory",
                          [](PropertyBag& b) {
                              // Some other COM object that offers no stream factory interface, so
                              // the item exists but the query on it fails.
                              ComPtr<Manager> other = AdoptRef(new Manager);
                              b.SetUnknown(u"PerUserPrintTicket", other.Get());
                          },
                          E_NOINTERFACE},
        DefaultTicketCase{"malformed_default_ticket",
                          [](PropertyBag& b) {
                              ComPtr<TicketStreamFactory> f = AdoptRef(new TicketStreamFactory("<psf:PrintTicket"));
                              b.SetUnknown(u"PerUserPrintTicket", f.Get());
                          },
                          S_OK}),
    CaseName());

TEST_F(FilterBaseTest, SequenceAndDocumentTicketsBecomeTheirScopesDeltas)
{
    pipe.provider->Add(new Part("S", KindSequence, Ticket(kFeature)));
    // A ticket without any feature; it still becomes the document's delta, because having a ticket
    // is what counts and not its contents.
    pipe.provider->Add(new Part("D", KindDocument, Ticket()));
    pipe.provider->Add(new Part("P", KindPage, Ticket(kFeature)));
    ASSERT_EQ(filter->StartOperation(), S_OK);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"seq:S", "doc:D", "page:P"}));
    PartTickets& tickets = filter->Tickets();
    EXPECT_NE(tickets.DefaultTicket(), nullptr);
    EXPECT_NE(tickets.DeltaTicket(TicketScopeJob), nullptr);
    EXPECT_NE(tickets.DeltaTicket(TicketScopeDocument), nullptr);
    EXPECT_EQ(tickets.DeltaTicket(TicketScopePage), nullptr) << "the base reads no page ticket";
    IXMLDOMDocument2* job = nullptr;
    ASSERT_EQ(tickets.GetEffectiveTicket(TicketScopeJob, &job), S_OK);
    Bstr xml;
    ASSERT_EQ(job->get_xml(xml.Put()), S_OK);
    // The job's feature has to survive the merge of its delta with the default ticket.
    EXPECT_NE(xml.Utf8().find("PageOutputColor"), std::string::npos) << xml.Utf8();
}

TEST_F(FilterBaseTest, PartsWithoutTicketsShareTheDefault)
{
    AddJob();
    ASSERT_EQ(filter->StartOperation(), S_OK);
    PartTickets& tickets = filter->Tickets();
    EXPECT_EQ(tickets.DeltaTicket(TicketScopeJob), nullptr);
    IXMLDOMDocument2* document = nullptr;
    ASSERT_EQ(tickets.GetEffectiveTicket(TicketScopeDocument, &document), S_OK);
    // Pointer equality: with no delta at job or document level the default document itself is
    // returned, not a merged copy.
    EXPECT_EQ(document, tickets.DefaultTicket());
    EXPECT_EQ(tickets.WatermarkLevel(), 0u);
}

TEST_F(FilterBaseTest, SequenceWhoseTicketDoesNotLoadIsNotSent)
{
    VersionScope v(kServiced);
    pipe.provider->Add(new Part("S", KindSequence, "<psf:PrintTicket xmlns:psf=\"x\"><unclosed>"));
    pipe.provider->Add(new Part("D", KindDocument));
    const HRESULT hr = filter->StartOperation();
    EXPECT_TRUE(FAILED(hr));
    // The ticket is loaded before the part is forwarded, so a bad ticket stops the sequence from
    // being sent at all.
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{hr});
    // Unlike a bad default ticket, this fails inside the part loop, so the consumer is closed and
    // the failure policy applies.
    EXPECT_EQ(pipe.consumer->closes, 1);
}

TEST_F(FilterBaseTest, DocumentWhoseTicketDoesNotLoadIsNotSent)
{
    VersionScope v(kServiced);
    pipe.provider->Add(new Part("S", KindSequence));
    pipe.provider->Add(new Part("D", KindDocument, "not xml at all"));
    pipe.provider->Add(new Part("P", KindPage));
    const HRESULT hr = filter->StartOperation();
    EXPECT_TRUE(FAILED(hr));
    // The sequence went out before the bad document was read and stays sent; neither the document
    // nor the page after it follows.
    EXPECT_EQ(Sent(), std::vector<std::string>{"seq:S"});
    EXPECT_EQ(Shutdowns(), std::vector<HRESULT>{hr});
}

// ---- Default handlers -------------------------------------------------------------

class HandlerProbe : public FilterBase {
public:
    using FilterBase::ProcessFixedDocument;
    using FilterBase::ProcessFixedDocumentSequence;
    using FilterBase::ProcessFixedPage;
    using FilterBase::ProcessXpsDocument;
};

TEST(FilterBaseHandlers, NullPartIsRefusedAndNothingIsSent)
{
    Pipeline pipe;
    ComPtr<HandlerProbe> filter = AdoptRef(new HandlerProbe);
    // Initialised but not connected, so the handlers have no consumer yet; the null part has to be
    // refused before one is needed.
    ASSERT_EQ(pipe.Initialize(filter.Get()), S_OK);
    EXPECT_EQ(filter->ProcessFixedDocument(nullptr), E_POINTER);
    EXPECT_EQ(filter->ProcessFixedDocumentSequence(nullptr), E_POINTER);
    EXPECT_EQ(filter->ProcessFixedPage(nullptr), E_POINTER);
    EXPECT_EQ(filter->ProcessXpsDocument(nullptr), E_POINTER);
    EXPECT_TRUE(pipe.consumer->sent.empty());
}

} // namespace
