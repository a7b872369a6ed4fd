/*
 * Checks the part names built from a base name, a kind code, seconds, ticks and a counter that the
 * whole process shares. Because of that counter, each name made here affects the numbers seen
 * later. One name is therefore taken before the first test, and the tests otherwise compare
 * counters with each other and not with fixed values. Names made with a given time go through
 * MakeAt, and CounterOf and Stem split the result into the changing number and the predictable
 * rest.
 */
#include "xps/filter/UniquePartName.h"

#include "xps/filter/text/HeapString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first name of the process, made before any test runs.
std::string g_firstName;
// Starting as a failure, this makes the first test fail if the environment never ran.
HRESULT g_firstResult = E_FAIL;

// GoogleTest runs an environment's SetUp ahead of the first test, so this name takes number 1
// whichever tests are selected and in whatever order they run.
class FirstNameEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Bstr name;
        g_firstResult = MakeUniquePartName(Bstr(u"Watermark"), PartKindResourceDictionary, name.Put());
        g_firstName = name.Utf8();
    }
};
// The variable exists so that the registration runs during static initialization. GoogleTest owns
// the environment and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FirstNameEnvironment);

// A null base is passed on as a null string, distinct from an empty one. The temporary Bstr lives
// until the end of the full expression, so its pointer stays valid during the call.
std::string MakeAt(const char16_t* base, int kind, long long seconds, DWORD ticks)
{
    Bstr name;
    const HRESULT hr = MakeUniquePartNameAt(base ? Bstr(base).Get() : nullptr, kind, seconds, ticks, name.Put());
    EXPECT_EQ(S_OK, hr);
    return name.Utf8();
}

// The counter value at the end of a name.
long CounterOf(const std::string& name)
{
    // The counter is the last field, so it starts after the last underscore. Parsing stops at the
    // dot: "_12.xml" gives 12.
    const auto underscore = name.rfind('_');
    return std::strtol(name.c_str() + underscore + 1, nullptr, 10);
}

// "QX<base>_<code>_<seconds>_<ticks>_" without the counter.
std::string Stem(const std::string& name) { return name.substr(0, name.rfind('_') + 1); }

TEST(UniquePartName, FirstNameOfTheProcessEndsInOne)
{
    ASSERT_EQ(S_OK, g_firstResult);
    // The ticks may carry a minus sign, since they are printed as a signed number.
    EXPECT_TRUE(std::regex_match(g_firstName, std::regex("QXWatermark_RD_[0-9]+_-?[0-9]+_1\\.xml"))) << g_firstName;
}

TEST(UniquePartName, NamesFollowTheFormatWithSignedThirtyTwoBitFields)
{
    struct Case {
        const char16_t* base;
        int kind;
        long long seconds;
        DWORD ticks;
        const char* stem;
    };
    // Kinds 0 to 4 give FD, FP, PT, RD and GP. 0x80000005 is 2147483653, and taking off 2^32
    // leaves -2147483643. A null base and an empty one give the same stem.
    const Case cases[] = {
        {u"Watermark", 3, 1700000000, 12345, "QXWatermark_RD_1700000000_12345_"},
        {u"Watermark", 0, 1, 0, "QXWatermark_FD_1_0_"},
        {u"Page", 1, 2147483647, 2147483647u, "QXPage_FP_2147483647_2147483647_"},
        // A tick count past 2^31 ms (about 24.8 days up) reads as negative.
        {u"Watermark", 2, 1700000000, 0x80000005u, "QXWatermark_PT_1700000000_-2147483643_"},
        {u"Watermark", 4, 1700000000, 0xFFFFFFFFu, "QXWatermark_GP_1700000000_-1_"},
        // Only the low 32 bits of the seconds are printed.
        {u"Watermark", 3, 0x100000005LL, 7, "QXWatermark_RD_5_7_"},
        {u"", 3, 10, 20, "QX_RD_10_20_"},
        {nullptr, 3, 10, 20, "QX_RD_10_20_"},
    };
    for (const Case& c : cases) {
        const std::string name = MakeAt(c.base, c.kind, c.seconds, c.ticks);
        SCOPED_TRACE(name);
        // The counter is cut off before comparing, because it depends on how many names earlier
        // tests made.
        EXPECT_EQ(c.stem, Stem(name));
        EXPECT_EQ(".xml", name.substr(name.size() - 4));
    }
}

TEST(UniquePartName, CounterGrowsByOneFromNameToName)
{
    const long a = CounterOf(MakeAt(u"Watermark", 3, 1, 1));
    // Base, kind and time are the same as before, so only the counter tells the two names apart.
    const long b = CounterOf(MakeAt(u"Watermark", 3, 1, 1));
    Bstr live;
    ASSERT_EQ(S_OK, MakeUniquePartName(Bstr(u"Watermark"), 3, live.Put()));
    EXPECT_EQ(a + 1, b);
    // The live call continues the same sequence, so both functions draw on one counter.
    EXPECT_EQ(b + 1, CounterOf(live.Utf8()));
    EXPECT_EQ(0u, live.Utf8().find("QXWatermark_RD_"));
}

TEST(UniquePartName, ArgumentErrors)
{
    EXPECT_EQ(E_POINTER, MakeUniquePartName(Bstr(u"Watermark"), 3, nullptr));
    // Filled beforehand, so that the null check below cannot pass merely because the string
    // started out empty.
    Bstr name(u"stale");
    // The valid kinds are 0 to 4; 5 and -1 are the nearest values outside them.
    EXPECT_EQ(E_INVALIDARG, MakeUniquePartName(Bstr(u"Watermark"), 5, name.Put()));
    EXPECT_EQ(nullptr, name.Get());
    name = Bstr(u"stale");
    EXPECT_EQ(E_INVALIDARG, MakeUniquePartName(Bstr(u"Watermark"), -1, name.Put()));
    EXPECT_EQ(nullptr, name.Get());
}

// Refuses every block; frees as the real allocator would.
void* FailingRealloc(void* block, std::size_t size)
{
    // A size of zero is a request to free the block, so the null returned for it is no failure.
    if (size == 0)
        std::free(block);
    return nullptr;
}

TEST(UniquePartName, FailedNameUsesUpNoNumber)
{
    const long before = CounterOf(MakeAt(u"Watermark", 3, 1, 1));
    SetTextHeapReallocForTesting(&FailingRealloc);
    Bstr name(u"stale");
    const HRESULT hr = MakeUniquePartName(Bstr(u"Watermark"), 3, name.Put());
    // The allocator is put back before anything is checked, so the name made below, and later
    // tests, can allocate again.
    SetTextHeapReallocForTesting(nullptr);
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    EXPECT_EQ(nullptr, name.Get());
    // Only one number separates the names on either side of the failure, so the failed call took
    // none.
    EXPECT_EQ(before + 1, CounterOf(MakeAt(u"Watermark", 3, 1, 1)));
}

TEST(UniquePartName, FiltersOnManyThreadsNeverShareANumber)
{
    constexpr int kThreads = 8;
    constexpr int kNames = 250;
    // There is one list per thread, all created before the threads start. Each thread appends only
    // to its own, so no lock is needed.
    std::vector<std::vector<long>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&numbers, t] {
            for (int i = 0; i < kNames; ++i) {
                Bstr name;
                // A failed name is just left out here and shows up later as a list shorter than
                // 250.
                if (MakeUniquePartName(Bstr(u"Watermark"), 3, name.Put()) == S_OK)
                    numbers[t].push_back(CounterOf(name.Utf8()));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // A set drops duplicates, so 8 times 250 names must leave 2000 entries if no number was given
    // twice.
    std::set<long> all;
    for (const auto& v : numbers) {
        EXPECT_EQ(static_cast<size_t>(kNames), v.size());
        all.insert(v.begin(), v.end());
    }
    ASSERT_EQ(static_cast<size_t>(kThreads * kNames), all.size());
    // No gaps either: the numbers taken are one contiguous run.
    EXPECT_EQ(*all.begin() + kThreads * kNames - 1, *all.rbegin());
}

} // namespace
