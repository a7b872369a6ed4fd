#include "xps/filter/text/Utf8Buffer.h"

#include "TextTestSupport.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "xps/filter/ComObjectBase.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes ints so that character literals and hex values can stand in one list; a value above 255
// would lose its high bits in the cast.
std::vector<BYTE> Bytes(std::initializer_list<int> values)
{
    std::vector<BYTE> out;
    for (int v : values)
        out.push_back(static_cast<BYTE>(v));
    return out;
}

// Copies the bytes out before the local buffer and string go away, since the pointer from Encode
// must not be used after them. A failure gives an empty vector, so a caller that needs to tell it
// from no output passes hr.
std::vector<BYTE> Encoded(const std::u16string& text, HRESULT* hr = nullptr)
{
    HeapString s;
    s.Assign(text.c_str());
    Utf8Buffer buffer(&s);
    const BYTE* bytes = nullptr;
    ULONG count = 0;
    const HRESULT result = buffer.Encode(&bytes, &count);
    if (hr)
        *hr = result;
    return SUCCEEDED(result) ? std::vector<BYTE>(bytes, bytes + count) : std::vector<BYTE>();
}

struct EncodeCase {
    const char* name;
    std::u16string text;
    std::vector<BYTE> bytes;
};
XPSWM_CASE_NAMES(EncodeCase)

class Utf8Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8Encode, GivesTheBytesWithoutBomOrTerminator)
{
    // Starting from an error code ensures that the S_OK checked below was really stored by the
    // call.
    HRESULT hr = E_UNEXPECTED;
    EXPECT_EQ(Encoded(GetParam().text, &hr), GetParam().bytes);
    EXPECT_EQ(hr, S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Encode,
    ::testing::Values(
        EncodeCase{"ascii", u"<a/>", Bytes({'<', 'a', '/', '>'})},
        EncodeCase{"e acute", u"\u00E9", Bytes({0xC3, 0xA9})},
        EncodeCase{"two byte limit", u"\u07FF", Bytes({0xDF, 0xBF})},
        EncodeCase{"three bytes", u"\u6F22", Bytes({0xE6, 0xBC, 0xA2})},
        EncodeCase{"last bmp", u"\uFFFF", Bytes({0xEF, 0xBF, 0xBF})},
        EncodeCase{"surrogate pair", u"\U0001F600", Bytes({0xF0, 0x9F, 0x98, 0x80})},
        EncodeCase{"lone high", std::u16string{u'a', char16_t(0xD83D), u'b'}, Bytes({'a', 0xEF, 0xBF, 0xBD, 'b'})},
        EncodeCase{"high at end", std::u16string{u'a', char16_t(0xD83D)}, Bytes({'a', 0xEF, 0xBF, 0xBD})},
        EncodeCase{"lone low", std::u16string{char16_t(0xDE00), u'x'}, Bytes({0xEF, 0xBF, 0xBD, 'x'})},
        EncodeCase{"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
                   Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
        EncodeCase{"last ascii, first two byte", u"\u007F\u0080", Bytes({0x7F, 0xC2, 0x80})},
        EncodeCase{"first three byte", u"\u0800", Bytes({0xE0, 0xA0, 0x80})},
        EncodeCase{"last before surrogates", u"\uD7FF", Bytes({0xED, 0x9F, 0xBF})},
        EncodeCase{"first after surrogates", u"\uE000", Bytes({0xEE, 0x80, 0x80})},
        EncodeCase{"first and last supplementary", u"\U00010000\U0010FFFF",
                   Bytes({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})},
        EncodeCase{
            "ascii around every length", u"ab\u00E9cd\u6F22ef\U0001F600gh",
            Bytes({'a', 'b', 0xC3, 0xA9, 'c', 'd', 0xE6, 0xBC, 0xA2, 'e', 'f', 0xF0, 0x9F, 0x98, 0x80, 'g', 'h'})},
        EncodeCase{"high before a pair", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
                   Bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80})},
        EncodeCase{"pair then lone low", std::u16string{char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDE00), u'z'},
                   Bytes({0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBD, 'z'})}),
    CaseName());

// Empty text is an error for Encode, not a success with zero bytes, and a string that never had a
// block is treated the same way.
TEST(Utf8Buffer, EmptyTextFails)
{
    HRESULT hr = S_OK;
    EXPECT_TRUE(Encoded(u"", &hr).empty());
    EXPECT_EQ(hr, E_FAIL);
    HeapString fresh;
    Utf8Buffer buffer(&fresh);
    const BYTE* bytes = nullptr;
    ULONG count = 0;
    EXPECT_EQ(buffer.Encode(&bytes, &count), E_FAIL);
}

TEST(Utf8Buffer, NullArgumentsAreRefused)
{
    // The constructor has no result to return, so it raises its error, while Encode reports null
    // arguments through its HRESULT.
    EXPECT_EQ(RaisedBy([] { Utf8Buffer b(nullptr); }), E_POINTER);
    HeapString s;
    s.Assign(u"x");
    Utf8Buffer buffer(&s);
    const BYTE* bytes = nullptr;
    ULONG count = 0;
    EXPECT_EQ(buffer.Encode(nullptr, &count), E_POINTER);
    EXPECT_EQ(buffer.Encode(&bytes, nullptr), E_POINTER);
}

TEST(Utf8Buffer, EncodingAgainFollowsTheText)
{
    HeapString s;
    s.Assign(u"first");
    Utf8Buffer buffer(&s);
    const BYTE* bytes = nullptr;
    ULONG count = 0;
    ASSERT_EQ(buffer.Encode(&bytes, &count), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), count), "first");
    s.Append(u" and \u00E9");
    // The string changed after the buffer was made, so Encode must convert again and not reuse the
    // first result. Both outputs are fetched anew, because the earlier pointer and count describe
    // the old text.
    ASSERT_EQ(buffer.Encode(&bytes, &count), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), count), "first and \xC3\xA9");
}

TEST(Utf8Buffer, RefusedAllocationIsOutOfMemory)
{
    HeapString s;
    s.Assign(u"text");
    Utf8Buffer buffer(&s);
    // The string gets its block before the heap starts refusing, so the failure comes from the
    // memory Encode needs for its output, which uses the same allocator.
    RefusingHeap refuse;
    const BYTE* bytes = nullptr;
    ULONG count = 7;
    EXPECT_EQ(buffer.Encode(&bytes, &count), E_OUTOFMEMORY);
    EXPECT_EQ(bytes, nullptr);
}

// ---- Writers ----------------------------------------------------------------

class RecordingWriteStream : public ComObjectBase<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override
    {
        ++calls;
        const auto* p = static_cast<const BYTE*>(buffer);
        data.insert(data.end(), p, p + cb);
        if (written)
            *written = cb / 2; // the writer must not care
        return result;
    }
    HRESULT Close() override { return S_OK; }

    std::vector<BYTE> data;
    int calls = 0;
    // Returned by WriteBytes; a test changes it between calls to imitate a failing stream.
    HRESULT result = S_OK;
};

TEST(WriteUtf8, WriteStreamGetsTheBytesAndItsResultIsReturned)
{
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream);
    HeapString s;
    s.Assign(u"<FixedPage>\u00E9</FixedPage>");
    EXPECT_EQ(WriteUtf8(&s, stream.Get()), S_OK);
    EXPECT_EQ(std::string(stream->data.begin(), stream->data.end()), "<FixedPage>\xC3\xA9</FixedPage>");
    // The stream's own error must come back unchanged and not be folded into a general failure.
    stream->result = STG_E_MEDIUMFULL;
    EXPECT_EQ(WriteUtf8(&s, stream.Get()), STG_E_MEDIUMFULL);
}

TEST(WriteUtf8, WriteStreamShieldsItsCallerFromAnEmptyText)
{
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream);
    HeapString empty;
    // For this kind of stream empty text counts as nothing to do, so the E_FAIL that Encode gives
    // is not passed on and the stream is not called.
    EXPECT_EQ(WriteUtf8(&empty, stream.Get()), S_OK);
    EXPECT_EQ(stream->calls, 0);
}

TEST(WriteUtf8, SequentialStreamReceivesTheBytes)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    HeapString s;
    s.Assign(u"a\U0001F600b");
    // The cast selects the overload for sequential streams, from which IStream derives.
    EXPECT_EQ(WriteUtf8(&s, static_cast<ISequentialStream*>(stream.Get())), S_OK);
    const BYTE* data = nullptr;
    ULONGLONG size = 0;
    ASSERT_EQ(GetMemoryStreamBytes(stream.Get(), &data, &size), S_OK);
    // The literal is split before the b because a hex escape takes as many hex digits as follow,
    // and b is one of them. Together the parts are six bytes: one, four and one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), "a\xF0\x9F\x98\x80"
                                                                      "b");
}

// The same empty text that the print stream overload accepts is an error here, so callers cannot
// swap the two stream kinds without handling E_FAIL.
TEST(WriteUtf8, SequentialStreamFailsOnAnEmptyText)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    HeapString empty;
    EXPECT_EQ(WriteUtf8(&empty, static_cast<ISequentialStream*>(stream.Get())), E_FAIL);
}

TEST(WriteUtf8, NullArgumentsAreRefused)
{
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream);
    ComPtr<IStream> memory;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, memory.Put()), S_OK);
    HeapString s;
    s.Assign(u"x");
    EXPECT_EQ(WriteUtf8(nullptr, static_cast<IPrintWriteStream*>(stream.Get())), E_POINTER);
    // A bare nullptr would fit both overloads, so the casts are needed to name the one under test.
    EXPECT_EQ(WriteUtf8(&s, static_cast<IPrintWriteStream*>(nullptr)), E_POINTER);
    EXPECT_EQ(WriteUtf8(nullptr, static_cast<ISequentialStream*>(memory.Get())), E_POINTER);
    EXPECT_EQ(WriteUtf8(&s, static_cast<ISequentialStream*>(nullptr)), E_POINTER);
    // No call may have reached the stream, even where the stream was valid and the string was
    // null.
    EXPECT_EQ(stream->calls, 0);
}

} // namespace
