/*
 * Checks the contracts of the COM layer: error naming, GUID and string conversion, reference
 * counting, variants, memory streams, apartments and the mapping of exceptions to HRESULTs. The
 * test objects raise one shared counter when they are destroyed, so a test that checks it sets it
 * to zero first. The apartment tests depend on the thread's initialise count, and both bring it
 * back to zero so that a first CoInitializeEx can expect S_OK.
 */
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Guid.h"
#include "platform/com/Stream.h"
#include "platform/com/Utf.h"
#include "platform/com/Variant.h"
#include "tests/CaseNames.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ComObjectBase.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

TEST(Hresult, NamesKnownCodesAndValues)
{
    EXPECT_EQ(HresultName(E_INVALIDARG), "E_INVALIDARG (0x80070057)");
    // A Win32 code goes into the low half under 0x8007: ERROR_NOT_FOUND is 1168, or 0x490, which
    // gives 0x80070490. A value without a known name prints as bare hex.
    EXPECT_EQ(HresultName(HRESULT_FROM_WIN32(ERROR_NOT_FOUND)), "ERROR_NOT_FOUND (0x80070490)");
    EXPECT_EQ(HresultName(HRESULT_FROM_WIN32(ERROR_PRINT_CANCELLED)), "ERROR_PRINT_CANCELLED (0x8007003F)");
    EXPECT_EQ(HresultName(MakeHresult(0x80001234)), "0x80001234");
    // Zero is success and must stay so; adding the 0x8007 half would turn it into a failure.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
}

TEST(Guid, ParsesAndPrintsBracedUpperCase)
{
    GUID g;
    // The input is lower case and the printed form upper case, so parsing has to ignore case.
    ASSERT_TRUE(ParseGuid("{eb146ccf-ada0-4c14-b6c1-3562a38b042f}", g));
    EXPECT_EQ(GuidToString(g), "{EB146CCF-ADA0-4C14-B6C1-3562A38B042F}");
    EXPECT_EQ(g.Data1, 0xEB146CCFu);
    EXPECT_EQ(g.Data4[7], 0x2F);
    // In order: empty text, a last group of 11 digits instead of 12, missing braces with a plus
    // for a hyphen, and letters that are no hex digits.
    for (const char* bad : {"", "{EB146CCF-ADA0-4C14-B6C1-3562A38B042}", "EB146CCF+ADA0-4C14-B6C1-3562A38B042F",
                            "{EB146CCF-ADA0-4C14-B6C1-3562A38B04ZZ}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseGuid(bad, g));
    }
    GUID a, b;
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ((a.Data3 >> 12), 4); // version 4
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(GuidToString(a).size(), 38u);
}

TEST(Bstr, LengthPrefixAndNullIsEmpty)
{
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // The length is stored, not found by scanning, so the embedded null counts: 3 units, 6 bytes.
    // The terminator at s[3] lies outside that length.
    BSTR s = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);
    Bstr owned(u"h\u00e9llo");
    EXPECT_EQ(owned.Utf8(), "h\xC3\xA9llo");
    Bstr copy = owned;
    // A copy has equal text in a buffer of its own, so freeing one string leaves the other intact.
    EXPECT_NE(copy.Get(), owned.Get());
    EXPECT_EQ(copy.View(), owned.View());
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx"); // unpaired surrogate
    // The four-byte sequence becomes a surrogate pair, and the stray C0 becomes U+FFFD. Bad input
    // is replaced, not reported, in both directions.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80\xC0"), u"\U0001F600\uFFFD");
}

struct Utf8SequenceCase {
    const char* name;
    // A string_view because the nul case needs an explicit length; built from the bare literal it
    // would be empty.
    std::string_view bytes;
    std::size_t length; // 0: ill-formed
    char32_t cp;
};
XPSWM_CASE_NAMES(Utf8SequenceCase)

class Utf8Sequence : public ::testing::TestWithParam<Utf8SequenceCase> {};

// The strict decoder behind Utf8ToUtf16, the part-name check and the option
// check: the edges of every length, and each way a sequence is ill-formed.
TEST_P(Utf8Sequence, LengthAndCodePointAtTheEdges)
{
    const Utf8SequenceCase& c = GetParam();
    char32_t cp = 0;
    EXPECT_EQ(Utf8SequenceAt(c.bytes, 0, cp), c.length);
    // The code point counts only for well-formed input. The length tells the two apart, not cp,
    // because the nul case is valid with a code point of 0.
    if (c.length) {
        EXPECT_EQ(cp, c.cp);
    }
}

// The overlong rows sit just below the smallest value their length may encode: C1 BF would be
// 0x7F, E0 9F BF 0x7FF and F0 8F BF BF 0xFFFF. ED A0 80 would be 0xD800, the first surrogate, and
// F4 90 80 80 would be 0x110000, one past the end.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Sequence,
                         ::testing::Values(Utf8SequenceCase{"ascii", "A", 1, U'A'},
                                           Utf8SequenceCase{"nul", std::string_view("\0", 1), 1, 0},
                                           Utf8SequenceCase{"first of two bytes", "\xC2\x80", 2, 0x80},
                                           Utf8SequenceCase{"overlong two bytes", "\xC1\xBF", 0, 0},
                                           Utf8SequenceCase{"last of three bytes", "\xEF\xBF\xBF", 3, 0xFFFF},
                                           Utf8SequenceCase{"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
                                           Utf8SequenceCase{"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
                                           Utf8SequenceCase{"surrogate", "\xED\xA0\x80", 0, 0},
                                           Utf8SequenceCase{"last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
                                           Utf8SequenceCase{"past the last code point", "\xF4\x90\x80\x80", 0, 0},
                                           Utf8SequenceCase{"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
                                           Utf8SequenceCase{"stray continuation byte", "\x80", 0, 0},
                                           Utf8SequenceCase{"continuation missing", "\xE2\x82(", 0, 0},
                                           Utf8SequenceCase{"cut short", "\xE2\x82", 0, 0},
                                           Utf8SequenceCase{"not a lead byte", "\xF8\x88\x80\x80\x80", 0, 0}),
                         CaseName());

namespace {
// Adds no methods, only an identity of its own, which is enough to test QueryInterface.
struct ITest : IUnknown {
    static constexpr IID iid{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
};
// Shared by the destructors below; it shows when an object really dies, which a returned count
// alone can't.
int gDestroyed = 0;
struct TestObject : ComObjectBase<ITest> {
    ~TestObject() override { ++gDestroyed; }
};
} // namespace

TEST(ComObjectBase, CountsAndAnswersOneInterface)
{
    gDestroyed = 0;
    auto* o = new TestObject;
    ComPtr<IUnknown> unk;
    ASSERT_EQ(o->QueryInterface(IUnknown::iid, unk.PutVoid()), S_OK);
    ComPtr<ITest> t;
    EXPECT_EQ(unk.As(t), S_OK);
    // Both pointers must lead to the same address, as COM clients compare IUnknown pointers to
    // tell whether two interfaces belong to one object.
    EXPECT_EQ(static_cast<IUnknown*>(t.Get()), unk.Get());
    ComPtr<IStream> s;
    EXPECT_EQ(unk.As(s), E_NOINTERFACE);
    EXPECT_EQ(s.Get(), nullptr);
    EXPECT_EQ(o->QueryInterface(IUnknown::iid, nullptr), E_POINTER);
    // Three references exist here: one from new, one in unk and one in t. The refused IStream
    // request added none, so giving up the first leaves 2. From now on only the smart pointers
    // keep the object alive.
    EXPECT_EQ(o->Release(), 2u);
    unk.Reset();
    EXPECT_EQ(gDestroyed, 0);
    t.Reset();
    EXPECT_EQ(gDestroyed, 1);
}

namespace {
// Made to live on the stack, where deleting itself at a count of zero would be wrong.
struct ScopedTest final : ScopedComObject<ITest> {
    ~ScopedTest() override { ++gDestroyed; }
};
// Takes a constructor argument so that the MakeCom test can see it arrive.
struct HeapTest final : ComObject<ITest> {
    explicit HeapTest(int v) : value(v) {}
    ~HeapTest() override { ++gDestroyed; }
    int value;
};
} // namespace

TEST(ScopedComObject, CountsLikeComObjectButItsScopeEndsIt)
{
    gDestroyed = 0;
    {
        ScopedTest o;
        EXPECT_EQ(o.References(), 1u);
        ComPtr<ITest> held;
        ASSERT_EQ(o.QueryInterface(ITest::iid, held.PutVoid()), S_OK);
        EXPECT_EQ(o.References(), 2u);
        held.Reset();
        EXPECT_EQ(o.References(), 1u);
        // Even the scope's own reference going does not delete it.
        EXPECT_EQ(o.Release(), 0u);
        EXPECT_EQ(gDestroyed, 0);
    }
    // Leaving the block ran the destructor, once, although the count had already reached zero
    // inside it.
    EXPECT_EQ(gDestroyed, 1);
}

TEST(MakeCom, OwnsTheFirstReferenceAsTheTypeOrTheInterfaceAsked)
{
    gDestroyed = 0;
    ComPtr<HeapTest> object = MakeCom<HeapTest>(7);
    EXPECT_EQ(object->value, 7);
    ComPtr<ITest> asInterface = MakeCom<HeapTest, ITest>(8);
    // A result of 2 proves that exactly one reference existed before; the Release after it takes
    // the probe back.
    EXPECT_EQ(asInterface->AddRef(), 2u);
    EXPECT_EQ(asInterface->Release(), 1u);
    object.Reset();
    asInterface.Reset();
    EXPECT_EQ(gDestroyed, 2);
}

TEST(Variant, ClearReleasesAndCopyReferences)
{
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    {
        Variant v(static_cast<IUnknown*>(stream.Get()));
        VARIANT copy;
        VariantInit(&copy);
        ASSERT_EQ(VariantCopy(&copy, &v.Get()), S_OK);
        // The references are stream, v, copy and this probe, so 4. Had VariantCopy copied the
        // pointer without AddRef, it would read 3.
        EXPECT_EQ(stream->AddRef(), 4u);
        stream->Release();
        VariantClear(&copy);
        EXPECT_EQ(copy.vt, VT_EMPTY);
    }
    // Clearing copy and destroying v gave back one reference each. Only stream's own is left, so
    // the probe reads 2.
    EXPECT_EQ(stream->AddRef(), 2u);
    stream->Release();
    Variant text(u"abc");
    EXPECT_EQ(text->vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(text->bstrVal), 3u);
}

TEST(MemoryStream, ReadWriteSeek)
{
    ComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.Put()), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("hello", 5, &n), S_OK);
    EXPECT_EQ(n, 5u);
    LARGE_INTEGER zero{0};
    ULARGE_INTEGER pos{};
    // Write left the position at 5, the end of the data, so reading needs a rewind first.
    ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, &pos), S_OK);
    char buf[8] = {};
    // Fewer bytes than asked for is S_FALSE, still a success code; n tells how many arrived. The
    // zeroed buffer ends the text for the string comparison.
    EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "hello");
    // The position is 5 after the read, so 10 back would land at -5, before the start.
    LARGE_INTEGER back{-10};
    EXPECT_TRUE(FAILED(s->Seek(back, STREAM_SEEK_CUR, &pos)));
    const BYTE* data;
    ULONGLONG size;
    ASSERT_EQ(GetMemoryStreamBytes(s.Get(), &data, &size), S_OK);
    EXPECT_EQ(size, 5u);
}

TEST(MemoryStream, OnBytesHoldsACopyReadFromTheStart)
{
    std::string text = "<a/>";
    ComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnBytes(text.data(), text.size(), s.Put()), S_OK);
    text[0] = 'x'; // a copy: the caller's bytes may change
    char buf[8] = {};
    ULONG n = 0;
    // No Seek is needed here, unlike after Write: the new stream already stands at 0.
    EXPECT_EQ(s->Read(buf, sizeof buf, &n), S_FALSE);
    EXPECT_EQ(std::string(buf, n), "<a/>");
    const BYTE* data;
    ULONGLONG size;
    ASSERT_EQ(GetMemoryStreamBytes(s.Get(), &data, &size), S_OK);
    EXPECT_EQ(size, 4u);

    ComPtr<IStream> empty;
    // A null pointer is accepted as long as the length is zero; with length 1, below, it is
    // E_POINTER.
    ASSERT_EQ(CreateStreamOnBytes(nullptr, 0, empty.Put()), S_OK);
    EXPECT_EQ(empty->Read(buf, sizeof buf, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    // Starts as a non-null marker, so that finding null afterwards proves the failing call cleared
    // it.
    IStream* none = reinterpret_cast<IStream*>(1);
    EXPECT_EQ(CreateStreamOnBytes(nullptr, 1, &none), E_POINTER);
    EXPECT_EQ(none, nullptr);
}

TEST(Apartment, CountsPerThreadAndCreatesRegisteredClasses)
{
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // A repeated call with the same model returns S_FALSE but still counts, while the refused one
    // does not. Three calls therefore need two CoUninitialize calls.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeCount(), 0);

    constexpr CLSID kClass{0xABC, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, ITest::iid, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    // The new object starts with one reference and QueryInterface adds the caller's. Release then
    // drops the first, which leaves the caller as sole owner, or destroys the object if the
    // interface was refused.
    RegisterComClass(kClass, [](REFIID riid, void** ppv) -> HRESULT {
        auto* o = new TestObject;
        HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    });
    ComPtr<ITest> t;
    EXPECT_EQ(CoCreateInstanceAs(kClass, t.Put()), S_OK);
    EXPECT_TRUE(t);
}

TEST(Apartment, ScopeUninitialisesOnlyWhatItInitialised)
{
    {
        const ApartmentScope outer;
        EXPECT_EQ(outer.Result(), S_OK);
        {
            const ApartmentScope again;
            EXPECT_EQ(again.Result(), S_FALSE);
            // Refused, so the count stays at 2. If its destructor uninitialised anyway, the count
            // after this block would be 0 instead of 1.
            const ApartmentScope otherModel(COINIT_MULTITHREADED);
            EXPECT_EQ(otherModel.Result(), RPC_E_CHANGED_MODE);
            EXPECT_EQ(CoInitializeCount(), 2);
        }
        // The refused scope took nothing away from the outer one.
        EXPECT_EQ(CoInitializeCount(), 1);
    }
    EXPECT_EQ(CoInitializeCount(), 0);
}

TEST(ComBoundary, MapsExceptions)
{
    // The exception's own code comes through. The lambda has to name its return type, since a body
    // that only throws would deduce void.
    EXPECT_EQ(ComBoundary([]() -> HRESULT { throw CXDException(E_PENDING); }), E_PENDING);
    EXPECT_EQ(ComBoundary([]() -> HRESULT { throw std::runtime_error("x"); }), E_FAIL);
    // bad_alloc is also a std::exception, so it has to be recognised before the general mapping to
    // E_FAIL.
    EXPECT_EQ(ComBoundary([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    // Success codes pass unchanged; S_FALSE is not flattened to S_OK.
    EXPECT_EQ(ComBoundary([] { return S_FALSE; }), S_FALSE);
}
