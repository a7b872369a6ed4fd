#include "xps/filter/text/HeapString.h"

#include "TextTestSupport.h"
#include "xps/filter/text/LastError.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

HeapString Make(const char16_t* text)
{
    HeapString s;
    s.Assign(text);
    return s;
}

std::u16string Repeat(char16_t c, std::size_t n) { return std::u16string(n, c); }

// ---- Layout and growth ---------------------------------------------------

TEST(HeapStringLayout, CapacitySitsInTheEightBytesBeforeTheHandle)
{
    HeapString s;
    char16_t* handle = s.Reserve(300);
    std::uint64_t stored = 0;
    // The capacity is read through memcpy as raw bytes in front of the first character. It counts
    // characters, not bytes: a request for 300 doubles 128 to 256 and then to 512.
    std::memcpy(&stored, reinterpret_cast<unsigned char*>(handle) - 8, sizeof stored);
    EXPECT_EQ(stored, 512u);
    EXPECT_EQ(s.Capacity(), 512u);
    EXPECT_EQ(handle[0], u'\0');
}

TEST(HeapStringLayout, FreshStringOwnsNoMemoryUntilLengthIsAsked)
{
    HeapString s;
    EXPECT_TRUE(s.IsNull());
    // Asking for the length is what creates the first block here, so IsNull changes from true to
    // false across a call that looks like a plain read.
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_FALSE(s.IsNull());
    EXPECT_EQ(s.Capacity(), 128u);
}

TEST(HeapStringLayout, FindOnFreshStringAllocatesTheFirstBlock)
{
    HeapString s;
    EXPECT_EQ(s.Find(u"x"), -1);
    EXPECT_EQ(s.Capacity(), 128u);
}

// A request counts characters without the terminator, so the capacity must be larger than the
// request and not merely equal to it: 127 fits in 128, but 128 needs 129 places and gives 256.
struct ReserveCase {
    const char* name;
    std::uint64_t initial; // 0: a fresh string
    std::uint64_t request;
    std::uint64_t capacity;
};
XPSWM_CASE_NAMES(ReserveCase)

class HeapStringReserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(HeapStringReserve, GrowsByDoublingFrom128)
{
    const ReserveCase& c = GetParam();
    HeapString s;
    if (c.initial)
        s.Reserve(c.initial);
    s.Reserve(c.request);
    EXPECT_EQ(s.Capacity(), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeapStringReserve,
    ::testing::Values(ReserveCase{"fresh reserve 0", 0, 0, 128}, ReserveCase{"fresh reserve 1", 0, 1, 128},
                      ReserveCase{"fresh reserve 127", 0, 127, 128}, ReserveCase{"fresh reserve 128", 0, 128, 256},
                      ReserveCase{"fresh reserve 255", 0, 255, 256}, ReserveCase{"fresh reserve 256", 0, 256, 512},
                      ReserveCase{"fresh reserve 1000", 0, 1000, 1024},
                      ReserveCase{"capacity of 128 reserve 600", 128, 600, 1024}, // capacity 256 asked for 600
                      ReserveCase{"capacity of 127 reserve 127", 127, 127, 128},
                      ReserveCase{"capacity of 127 reserve 128", 127, 128, 256},
                      ReserveCase{"capacity of 300 reserve 10", 300, 10, 512}),
    CaseName());

TEST(HeapStringGrowth, KeepsContentWhenTheBlockMoves)
{
    HeapString s = Make(u"start-");
    const std::u16string big = Repeat(u'z', 5000);
    s.Append(big.c_str());
    EXPECT_EQ(Text(s), u"start-" + big);
    // 6 + 5000 characters and the terminator need 5007 places; 4096 is too small, so the doubling
    // ends at 8192.
    EXPECT_EQ(s.Capacity(), 8192u);
}

TEST(HeapStringGrowth, Appending127CharactersKeepsTheFirstBlock)
{
    HeapString s;
    // 127 characters and the terminator fill the block of 128 exactly, so the next single
    // character forces the move to 256.
    for (int i = 0; i < 127; ++i)
        s.Append(u"a");
    EXPECT_EQ(s.Length(), 127u);
    EXPECT_EQ(s.Capacity(), 128u);
    s.Append(u"b");
    EXPECT_EQ(s.Length(), 128u);
    EXPECT_EQ(s.Capacity(), 256u);
}

// Neither a shorter text, nor Clear, nor a smaller request gives memory back. The 2048 places from
// the first request stay until the block is freed or handed over.
TEST(HeapStringGrowth, BlockNeverShrinks)
{
    HeapString s;
    s.Reserve(2000);
    s.Assign(u"x");
    s.Clear();
    s.Reserve(3);
    EXPECT_EQ(s.Capacity(), 2048u);
}

TEST(HeapStringGrowth, RefusedHeapRaisesOutOfMemoryAndKeepsTheString)
{
    HeapString s = Make(u"keep me");
    const char16_t* before = s.Data();
    {
        RefusingHeap refuse;
        // The text is 7 characters in a block of 128, so the calls below must all grow the block:
        // they need room for 500, 207, 207 and 400 characters. A smaller size would fit in place
        // and never reach the refusing heap.
        EXPECT_EQ(RaisedBy([&] { s.Reserve(500); }), E_OUTOFMEMORY);
        const std::u16string big = Repeat(u'q', 200);
        EXPECT_EQ(RaisedBy([&] { s.Append(big.c_str()); }), E_OUTOFMEMORY);
        EXPECT_EQ(RaisedBy([&] { s.Insert(0, big.c_str()); }), E_OUTOFMEMORY);
        EXPECT_EQ(RaisedBy([&] { s.AssignFormat(u"%s%s", big.c_str(), big.c_str()); }), E_OUTOFMEMORY);
    }
    // An unchanged pointer shows that the old block was neither replaced nor given up when growth
    // failed.
    EXPECT_EQ(s.Data(), before);
    EXPECT_EQ(s.Capacity(), 128u);
    EXPECT_EQ(Text(s), u"keep me");
}

// Length and Find do not raise when the first block cannot be allocated; they answer 0 and -1.
// Even the empty text, which is found at 0 in a string that has a block, gives -1 here.
TEST(HeapStringGrowth, LengthIsZeroWhenNoMemoryCanBeHad)
{
    RefusingHeap refuse;
    HeapString s;
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_TRUE(s.IsNull());
    EXPECT_EQ(s.Find(u""), -1);
}

TEST(HeapStringGrowth, MoveHandsTheBlockOver)
{
    HeapString a = Make(u"moved");
    const char16_t* block = a.Data();
    HeapString b(std::move(a));
    // The source of a move is left null and the block keeps its address, so pointers to the
    // characters remain usable through the new owner.
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(b.Data(), block);
    HeapString c = Make(u"old");
    c = std::move(b);
    EXPECT_EQ(Text(c), u"moved");
    c.Free();
    EXPECT_TRUE(c.IsNull());
    // Freeing a string that is already null has no effect, so Free may be repeated.
    c.Free();
    EXPECT_TRUE(c.IsNull());
}

// ---- Assign and Append ------------------------------------------------------

TEST(HeapStringAssign, ReplacesFromTheStart)
{
    HeapString s = Make(u"a longer first text");
    s.Assign(u"short");
    EXPECT_EQ(Text(s), u"short");
    EXPECT_EQ(s.Length(), 5u);
}

// Assign ignores an empty text just as it ignores null, so assigning u"" does not empty the
// string. Clear is the call for that.
TEST(HeapStringAssign, NullAndEmptyTextsLeaveTheContent)
{
    HeapString s = Make(u"kept");
    s.Assign(nullptr);
    EXPECT_EQ(Text(s), u"kept");
    s.Assign(u"");
    EXPECT_EQ(Text(s), u"kept");
    s.Clear();
    EXPECT_EQ(Text(s), u"");
}

TEST(HeapStringAssign, NullTextOnFreshStringAllocatesNothing)
{
    HeapString s;
    s.Assign(nullptr);
    EXPECT_TRUE(s.IsNull());
}

// Append returns the string itself, which allows the chain, and a null or empty piece in the
// middle adds nothing and does not break it.
TEST(HeapStringAppend, ChainsAndTreatsNullAsNothing)
{
    HeapString s;
    s.Append(u"<a").Append(nullptr).Append(u"").Append(u" b=\"1\"/>");
    EXPECT_EQ(Text(s), u"<a b=\"1\"/>");
}

TEST(HeapStringAppend, ManyShortPiecesAccumulate)
{
    HeapString s;
    std::u16string expected;
    for (int i = 0; i < 1000; ++i) {
        s.Append(u"ab,");
        expected += u"ab,";
    }
    EXPECT_EQ(Text(s), expected);
    // 3000 characters and the terminator need 3001 places, which takes five doublings from 128 to
    // 4096.
    EXPECT_EQ(s.Capacity(), 4096u);
}

// ---- Insert -------------------------------------------------------------

struct InsertCase {
    const char* name;
    const char16_t* initial;
    // Positions count from 0, and the length itself is a valid position that appends.
    std::int32_t position;
    const char16_t* text;
    const char16_t* expected;
    std::size_t length;
};
XPSWM_CASE_NAMES(InsertCase)

class HeapStringInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(HeapStringInsert, PlacesTextAtPosition)
{
    const InsertCase& c = GetParam();
    HeapString s = Make(c.initial);
    EXPECT_EQ(s.Insert(c.position, c.text), c.length);
    EXPECT_EQ(Text(s), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HeapStringInsert,
                         ::testing::Values(InsertCase{"insert {} at 0 of {x", u"{x", 0, u"{}", u"{}{x", 4},
                                           InsertCase{"insert de at 3 of abc", u"abc", 3, u"de", u"abcde", 5},
                                           InsertCase{"insert XY at 1 of abc", u"abc", 1, u"XY", u"aXYbc", 5},
                                           InsertCase{"insert zz at 9 of abc", u"abc", 9, u"zz", u"abc", 3},
                                           InsertCase{"insert zz at 4 of abc", u"abc", 4, u"zz", u"abc", 3},
                                           InsertCase{"insert nothing at 2 of abc", u"abc", 2, u"", u"abc", 3},
                                           InsertCase{"insert new at 0 of empty", u"", 0, u"new", u"new", 3}),
                         CaseName());

TEST(HeapStringInsert, GrowsAcrossTheBlockBoundary)
{
    const std::u16string tail = Repeat(u't', 120);
    HeapString s = Make(tail.c_str());
    const std::u16string head = Repeat(u'h', 20);
    EXPECT_EQ(s.Insert(0, head.c_str()), 140u);
    EXPECT_EQ(Text(s), head + tail);
    // 20 + 120 characters and the terminator need 141 places, so the old text must both reach the
    // new block and end up 20 places further on.
    EXPECT_EQ(s.Capacity(), 256u);
}

// A negative position raises E_INVALIDARG, unlike one past the end, which is quietly ignored. Null
// text is refused here too, although Append accepts it.
TEST(HeapStringInsert, NegativePositionOrNullTextIsInvalid)
{
    HeapString s = Make(u"abc");
    EXPECT_EQ(RaisedBy([&] { s.Insert(-1, u"x"); }), E_INVALIDARG);
    EXPECT_EQ(RaisedBy([&] { s.Insert(0, nullptr); }), E_INVALIDARG);
    EXPECT_EQ(Text(s), u"abc");
}

// ---- Find ---------------------------------------------------------------

struct FindCase {
    const char* name;
    const char16_t* content;
    const char16_t* text;
    // The index counts from 0 in UTF-16 units, and -1 means not found.
    std::int32_t index;
};
XPSWM_CASE_NAMES(FindCase)

class HeapStringFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(HeapStringFind, GivesTheFirstOccurrence)
{
    const FindCase& c = GetParam();
    HeapString s = Make(c.content);
    EXPECT_EQ(s.Find(c.text), c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeapStringFind,
    ::testing::Values(FindCase{"bc in abcabc", u"abcabc", u"bc", 1}, FindCase{"abc in abcabc", u"abcabc", u"abc", 0},
                      FindCase{"cab in abcabc", u"abcabc", u"cab", 2}, FindCase{"x in abcabc", u"abcabc", u"x", -1},
                      FindCase{"abcd in abc", u"abc", u"abcd", -1}, FindCase{"null in abc", u"abc", nullptr, -1},
                      FindCase{"aab in aaab", u"aaab", u"aab", 1}, FindCase{"a in empty", u"", u"a", -1},
                      FindCase{"empty in abc", u"abc", u"", 0}),
    CaseName());

// ---- RemoveRange -------------------------------------------------------------

struct RemoveCase {
    const char* name;
    std::int32_t position;
    std::int32_t count;
    const char16_t* expected; // null: E_INVALIDARG, text unchanged
    std::size_t length;
};
XPSWM_CASE_NAMES(RemoveCase)

class HeapStringRemoveRange : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(HeapStringRemoveRange, CutsOrRefuses)
{
    const RemoveCase& c = GetParam();
    HeapString s = Make(u"abcdefg");
    if (!c.expected) {
        EXPECT_EQ(RaisedBy([&] { s.RemoveRange(c.position, c.count); }), E_INVALIDARG);
        // Checking the text after the error shows that the range was tested before any characters
        // were moved.
        EXPECT_EQ(Text(s), u"abcdefg");
        return;
    }
    EXPECT_EQ(s.RemoveRange(c.position, c.count), c.length);
    EXPECT_EQ(Text(s), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeapStringRemoveRange,
    ::testing::Values(RemoveCase{"remove 3 at 2", 2, 3, u"abfg", 4}, RemoveCase{"remove 7 at 0", 0, 7, u"", 0},
                      RemoveCase{"remove 1 at 6", 6, 1, u"abcdef", 6}, RemoveCase{"remove 0 at 7", 7, 0, u"abcdefg", 7},
                      RemoveCase{"remove 2 at minus 4", -4, 2, u"cdefg", 5},
                      RemoveCase{"remove minus 9 at 3", 3, -9, u"abcdefg", 7},
                      RemoveCase{"remove 5 at 5", 5, 5, nullptr, 0}, RemoveCase{"remove 0 at 8", 8, 0, nullptr, 0},
                      RemoveCase{"remove 8 at 0", 0, 8, nullptr, 0},
                      RemoveCase{"remove INT32_MAX at INT32_MAX", INT32_MAX, INT32_MAX, nullptr, 0}),
    CaseName());

// ---- ReplaceAll -------------------------------------------------------------

struct ReplaceCase {
    const char* name;
    const char16_t* content;
    const char16_t* find;
    const char16_t* replacement;
    const char16_t* expected;
    // The number of replacements made, which counts a match even if the new text equals the old.
    std::size_t count;
};
XPSWM_CASE_NAMES(ReplaceCase)

class HeapStringReplaceAll : public ::testing::TestWithParam<ReplaceCase> {};

// The search resumes after the replaced match and does not look at the inserted text. Replacing
// "ab" by "abab" in "abab" therefore ends after two matches with eight characters, where
// rescanning would keep finding new ones.
TEST_P(HeapStringReplaceAll, ReplacesLeftToRightWithoutRematching)
{
    const ReplaceCase& c = GetParam();
    HeapString s = Make(c.content);
    EXPECT_EQ(s.ReplaceAll(c.find, c.replacement), c.count);
    EXPECT_EQ(Text(s), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeapStringReplaceAll,
    ::testing::Values(ReplaceCase{"escape ampersands", u"a&b&&c", u"&", u"&amp;", u"a&amp;b&amp;&amp;c", 3},
                      ReplaceCase{"pairs", u"aaaa", u"aa", u"b", u"bb", 2},
                      ReplaceCase{"odd one left", u"aaa", u"aa", u"b", u"ba", 1},
                      ReplaceCase{"replacement holds the text", u"abab", u"ab", u"abab", u"abababab", 2},
                      ReplaceCase{"remove", u"x--y--", u"--", u"", u"xy", 2},
                      ReplaceCase{"null replacement removes", u"x--y", u"--", nullptr, u"xy", 1},
                      ReplaceCase{"same text", u"same", u"same", u"same", u"same", 1},
                      ReplaceCase{"none", u"none here", u"&", u"&amp;", u"none here", 0},
                      ReplaceCase{"empty", u"", u"&", u"&amp;", u"", 0}),
    CaseName());

TEST(HeapStringReplaceAll, NoMatchDoesNotReallocate)
{
    HeapString s = Make(u"plain text");
    const char16_t* before = s.Data();
    {
        RefusingHeap refuse; // any allocation would fail the call
        EXPECT_EQ(s.ReplaceAll(u"<", u"&lt;"), 0u);
    }
    // The same address afterwards shows that the text stayed in its block.
    EXPECT_EQ(s.Data(), before);
}

TEST(HeapStringReplaceAll, GrowsOnceForEveryReplacement)
{
    const std::u16string content = Repeat(u'&', 100);
    HeapString s = Make(content.c_str());
    EXPECT_EQ(s.ReplaceAll(u"&", u"&amp;"), 100u);
    EXPECT_EQ(s.Length(), 500u);
    // A hundred single characters become five each, so 500 characters and the terminator fit in
    // 512. The block is sized for the final length and ends no larger than that needs.
    EXPECT_EQ(s.Capacity(), 512u);
}

TEST(HeapStringReplaceAll, RefusedGrowthKeepsTheText)
{
    HeapString s = Make(u"a&b");
    const std::u16string big = Repeat(u'r', 300);
    RefusingHeap refuse;
    // The result would be 1 + 300 + 1 characters, too many for the block of 128, so the
    // replacement has to allocate and fails before changing the text.
    EXPECT_EQ(RaisedBy([&] { s.ReplaceAll(u"&", big.c_str()); }), E_OUTOFMEMORY);
    EXPECT_EQ(Text(s), u"a&b");
}

// An empty search text would match at every position without moving forward, so it is refused like
// null. A null replacement, by contrast, simply removes the matches.
TEST(HeapStringReplaceAll, EmptyOrNullFindIsInvalid)
{
    HeapString s = Make(u"abc");
    EXPECT_EQ(RaisedBy([&] { s.ReplaceAll(u"", u"x"); }), E_INVALIDARG);
    EXPECT_EQ(RaisedBy([&] { s.ReplaceAll(nullptr, u"x"); }), E_INVALIDARG);
    EXPECT_EQ(Text(s), u"abc");
}

// ---- Texts that point into the string itself -------------------------------

TEST(HeapStringAliasing, AppendingItselfAcrossAGrowth)
{
    const std::u16string half(100, u'h');
    HeapString s = Make(half.c_str());
    // Doubling 100 characters moves the block from 128 to 256, so the source pointer goes stale
    // during the call unless its offset or content is kept.
    s.Append(s.Data());
    EXPECT_EQ(Text(s), half + half);
    // This append fits in place, since 250 characters and the terminator need 251 of 256 places.
    // The source ends at the very terminator that the copy overwrites first, so its length of 50
    // has to be taken beforehand.
    s.Append(s.Data() + 150);
    EXPECT_EQ(Text(s), half + half + std::u16string(50, u'h'));
}

TEST(HeapStringAliasing, InsertingItsOwnTail)
{
    const std::u16string text = u"abc" + std::u16string(120, u'-');
    HeapString s = Make(text.c_str());
    // The source is the last 122 of 123 characters, and 245 in total forces a larger block. Source
    // and destination also overlap, because the insertion shifts the text being read.
    EXPECT_EQ(s.Insert(0, s.Data() + 1), 245u);
    EXPECT_EQ(Text(s), text.substr(1) + text);
}

TEST(HeapStringAliasing, ReplacingWithItsOwnContent)
{
    HeapString s = Make(u"x-y");
    // The replacement is the whole string, "x-y", as it was before the call. Put in place of the
    // hyphen it gives x, x-y, y, which is "xx-yy".
    EXPECT_EQ(s.ReplaceAll(u"-", s.Data()), 1u);
    EXPECT_EQ(Text(s), u"xx-yy");
    HeapString t = Make(u"aXbXc");
    EXPECT_EQ(t.ReplaceAll(t.Data() + 1 + 3, u"__"), 1u); // find is "c"
    EXPECT_EQ(Text(t), u"aXbX__");
}

TEST(HeapStringAliasing, FormattingItsOwnContent)
{
    const std::u16string part(90, u'p');
    HeapString s = Make(part.c_str());
    const std::size_t n = s.AssignFormat(u"<%s|%s>", s.Data(), s.Data());
    // Two parts of 90 and the three characters around them make 183, too many for the block of 128
    // that both arguments point into.
    EXPECT_EQ(n, 183u);
    EXPECT_EQ(Text(s), u"<" + part + u"|" + part + u">");
    HeapString f = Make(u"%d-%d");
    // With 1024 places the result would fit in place, so this covers the case where no move
    // happens and writing directly would overwrite the format while it is still being read.
    f.Reserve(1000);
    f.AssignFormat(f.Data(), 1, 2);
    EXPECT_EQ(Text(f), u"1-2");
    EXPECT_EQ(f.Capacity(), 1024u) << "the block does not shrink";
}

// ---- LastErrorAsHresult ---------------------------------------------------------

struct LastErrorCase {
    const char* name;
    DWORD error;
    HRESULT expected;
};
XPSWM_CASE_NAMES(LastErrorCase)

class LastErrorAsHresultTest : public ::testing::TestWithParam<LastErrorCase> {};

TEST_P(LastErrorAsHresultTest, MapsWin32Codes)
{
    SetLastError(GetParam().error);
    EXPECT_EQ(LastErrorAsHresult(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LastErrorAsHresultTest,
                         ::testing::Values(LastErrorCase{"success", 0, S_OK},
                                           LastErrorCase{"access denied", ERROR_ACCESS_DENIED, MakeHresult(0x80070005)},
                                           LastErrorCase{"not found", ERROR_NOT_FOUND, MakeHresult(0x80070490)},
                                           LastErrorCase{"print cancelled", ERROR_PRINT_CANCELLED,
                                                         MakeHresult(0x8007003F)},
                                           LastErrorCase{"other code", 0x12345, MakeHresult(0x80072345)},
                                           // Already an HRESULT (negative): returned as it is.
                                           LastErrorCase{"already an hresult", 0x80004005u, E_FAIL}),
                         CaseName());

TEST(LastErrorAsHresultTest, IsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    // S_FALSE is a start value the mapping should not give here, so S_OK afterwards must come from
    // the new thread, whose own last error is still zero.
    HRESULT other = S_FALSE;
    std::thread t([&] { other = LastErrorAsHresult(); });
    t.join();
    EXPECT_EQ(other, S_OK);
    EXPECT_EQ(LastErrorAsHresult(), E_ACCESSDENIED);
}

} // namespace
