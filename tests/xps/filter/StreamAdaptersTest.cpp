// The read stream adapters over a pipeline read stream that records what
// is asked of it; and the XML engine reading through them.
#include "xps/filter/StreamAdapters.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComObject.h"
#include "platform/com/TaskMem.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/CXDException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Lives on the test's stack; the adapters hold it.
class FakeReadStream final : public ScopedComObject<IPrintReadStream> {
public:
    explicit FakeReadStream(std::string data) : data_(std::move(data)) {}

    // Counts each call, also those that fail. A target before the start is refused with the
    // position and newPosition left as they were; a target past the end is allowed, and reads from
    // there return nothing.
    HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override
    {
        ++seeks;
        if (FAILED(seekFailure))
            return seekFailure;
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? pos : LONGLONG(data_.size());
        if (base + offset < 0)
            return E_INVALIDARG;
        pos = base + offset;
        if (newPosition)
            *newPosition = static_cast<ULONGLONG>(pos);
        return S_OK;
    }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        // The arguments are recorded before the failure is looked at, so a test can see what the
        // adapter passed on even when the read fails.
        ++reads;
        lastBuffer = buffer;
        lastSize = cb;
        lastReadOut = read;
        if (FAILED(readFailure))
            return readFailure;
        // A position at or past the end leaves 0 bytes. Subtracting without this test would wrap
        // around, because the sizes are unsigned.
        size_t left = pos < LONGLONG(data_.size()) ? data_.size() - static_cast<size_t>(pos) : 0;
        size_t n = left < cb ? left : cb;
        std::memcpy(buffer, data_.data() + pos, n);
        pos += static_cast<LONGLONG>(n);
        *read = static_cast<ULONG>(n);
        *eof = pos >= LONGLONG(data_.size());
        return S_OK;
    }

    int reads = 0;
    int seeks = 0;
    LONGLONG pos = 0;
    HRESULT readFailure = S_OK;
    HRESULT seekFailure = S_OK;
    void* lastBuffer = nullptr;
    ULONG lastSize = 0;
    // Holds the address of the counter, not its value, so a test can show that the adapter passes
    // on the caller's own pointer.
    ULONG* lastReadOut = nullptr;

private:
    std::string data_;
};

TEST(SequentialReadAdapter, AnswersOnlyItsOwnInterfaces)
{
    FakeReadStream stream("x");
    // Held as a plain pointer so that the test can count references by hand: the stream's count
    // goes from 1 to 2 because the adapter takes one of its own.
    auto* adapter = new SequentialReadAdapter(&stream);
    EXPECT_EQ(stream.References(), 2u);

    // Starts as a value that is not null, so that the check below proves QueryInterface clears it
    // when it refuses an interface.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(adapter->QueryInterface(IStream::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(adapter->QueryInterface(IPrintReadStream::iid, &out), E_NOINTERFACE);
    EXPECT_EQ(adapter->QueryInterface(ISequentialStream::iid, nullptr), E_POINTER);
    for (const IID& iid : {ISequentialStream::iid, IUnknown::iid}) {
        ASSERT_EQ(adapter->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<ISequentialStream*>(adapter));
        // Gives back the reference that QueryInterface added, which leaves the one from the
        // construction. A count of 1 shows that exactly one was added.
        EXPECT_EQ(adapter->Release(), 1u);
    }
    EXPECT_EQ(adapter->Release(), 0u);
    // The last release lets go of the pipeline stream.
    EXPECT_EQ(stream.References(), 1u);
}

// The adapter has no buffer of its own: the caller's buffer, size and counter reach the stream as
// they are. Of the six bytes the first read takes four and the second the remaining two.
TEST(SequentialReadAdapter, ReadGoesStraightToTheStream)
{
    FakeReadStream stream("abcdef");
    ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(&stream));
    char buf[4];
    ULONG got = 0;
    ASSERT_EQ(adapter->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(stream.lastBuffer, buf);
    EXPECT_EQ(stream.lastSize, 4u);
    EXPECT_EQ(stream.lastReadOut, &got);
    EXPECT_EQ(std::string(buf, got), "abcd");
    // End of file is not reported by the result: only by a short count.
    ASSERT_EQ(adapter->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(got, 2u);

    stream.readFailure = STG_E_READFAULT;
    EXPECT_EQ(adapter->Read(buf, 4, &got), STG_E_READFAULT);
    EXPECT_EQ(adapter->Write("x", 1, &got), E_NOTIMPL);
}

TEST(SeekableReadAdapter, NullStreamIsRefused)
{
    try {
        // The constructor throws, so AdoptRef is never reached and there is no object to release.
        // The HRESULT travels inside the exception.
        AdoptRef<IStream>(new SeekableReadAdapter(nullptr));
        FAIL() << "constructed over a null stream";
    } catch (const CXDException& e) {
        EXPECT_EQ(e.Hr(), E_POINTER);
    }
}

TEST(SeekableReadAdapter, ReadChecksItsArgumentsAndSkipsEmptyReads)
{
    FakeReadStream stream("abc");
    ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(&stream));
    char buf[8];
    // Starts at 99 so that the empty read below has to write the 0 itself.
    ULONG got = 99;
    EXPECT_EQ(adapter->Read(nullptr, 1, &got), E_POINTER);
    EXPECT_EQ(adapter->Read(buf, 1, nullptr), E_POINTER);
    EXPECT_EQ(adapter->Read(buf, 0, &got), S_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream.reads, 0);
    // Eight bytes are asked for and three are there: the short count is returned after one call to
    // the stream, with no second try to fill the buffer.
    ASSERT_EQ(adapter->Read(buf, 8, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "abc");
    EXPECT_EQ(stream.reads, 1);
}

// Traced over six bytes: 2 back from the end is 4, and 1 further is 5. The last seek would land at
// -9 and is refused, and at still holds 4, because the seek to 5 was made without an output.
TEST(SeekableReadAdapter, SeekPassesThrough)
{
    FakeReadStream stream("abcdef");
    ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(&stream));
    ULARGE_INTEGER at{};
    ASSERT_EQ(adapter->Seek(LARGE_INTEGER{-2}, STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 4u);
    EXPECT_EQ(adapter->Seek(LARGE_INTEGER{1}, STREAM_SEEK_CUR, nullptr), S_OK);
    EXPECT_EQ(stream.pos, 5);
    EXPECT_EQ(adapter->Seek(LARGE_INTEGER{-9}, STREAM_SEEK_SET, &at), E_INVALIDARG);
    EXPECT_EQ(at.QuadPart, 4u);
}

TEST(SeekableReadAdapter, StatMeasuresOnceAndKeepsThePosition)
{
    FakeReadStream stream("0123456789");
    ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(&stream));
    char buf[3];
    ULONG got = 0;
    // Moves the position to 3, so that a Stat that measures by seeking and does not come back
    // would show in the next read.
    adapter->Read(buf, 3, &got);

    STATSTG st;
    // Filled with a pattern, so that a field that Stat leaves unwritten does not pass as zero.
    std::memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(adapter->Stat(&st, STATFLAG_DEFAULT), S_OK);
    ASSERT_NE(st.pwcsName, nullptr);
    EXPECT_EQ(std::u16string(st.pwcsName), u"PrintReadStream");
    // The name is allocated for the caller, who has to free it with CoTaskMemFree.
    CoTaskMemFree(st.pwcsName);
    EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
    EXPECT_EQ(st.cbSize.QuadPart, 10u);
    EXPECT_EQ(st.grfMode, static_cast<DWORD>(STGM_SHARE_DENY_WRITE));
    EXPECT_EQ(st.grfLocksSupported, static_cast<DWORD>(LOCK_WRITE));
    EXPECT_EQ(st.clsid, CLSID{});
    EXPECT_EQ(st.grfStateBits, 0u);
    EXPECT_TRUE(st.mtime.dwHighDateTime != 0 && st.ctime.dwHighDateTime != 0 && st.atime.dwHighDateTime != 0);
    // The reader goes on where it was.
    adapter->Read(buf, 3, &got);
    EXPECT_EQ(std::string(buf, got), "345");

    // The second Stat may not seek at all: the size was measured by the first and is remembered.
    int seeks = stream.seeks;
    ASSERT_EQ(adapter->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.pwcsName, nullptr);
    EXPECT_EQ(st.cbSize.QuadPart, 10u);
    EXPECT_EQ(stream.seeks, seeks);

    EXPECT_EQ(adapter->Stat(nullptr, STATFLAG_DEFAULT), E_POINTER);
}

TEST(SeekableReadAdapter, FailingSeekFailsStat)
{
    FakeReadStream stream("abc");
    ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(&stream));
    // Measuring the size needs a seek, so its failure must come out of Stat unchanged.
    stream.seekFailure = E_HANDLE;
    STATSTG st{};
    EXPECT_EQ(adapter->Stat(&st, STATFLAG_NONAME), E_HANDLE);
    // Nothing was cached: a later Stat measures again.
    stream.seekFailure = S_OK;
    ASSERT_EQ(adapter->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 3u);
}

TEST(SeekableReadAdapter, EverythingElseIsNotImplemented)
{
    FakeReadStream stream("abc");
    ComPtr<IStream> adapter = AdoptRef<IStream>(new SeekableReadAdapter(&stream));
    ULARGE_INTEGER n{1};
    ULONG written = 0;
    ComPtr<IStream> clone;
    EXPECT_EQ(adapter->Write("x", 1, &written), E_NOTIMPL);
    EXPECT_EQ(adapter->SetSize(n), E_NOTIMPL);
    // Null arguments give E_NOTIMPL too and not E_POINTER, so the arguments are not looked at.
    EXPECT_EQ(adapter->CopyTo(nullptr, n, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(adapter->Commit(0), E_NOTIMPL);
    EXPECT_EQ(adapter->Revert(), E_NOTIMPL);
    EXPECT_EQ(adapter->LockRegion(n, n, LOCK_WRITE), E_NOTIMPL);
    EXPECT_EQ(adapter->UnlockRegion(n, n, LOCK_WRITE), E_NOTIMPL);
    EXPECT_EQ(adapter->Clone(clone.Put()), E_NOTIMPL);
    EXPECT_EQ(clone.Get(), nullptr);
    // Only IStream and IUnknown are answered.
    void* out = nullptr;
    EXPECT_EQ(adapter->QueryInterface(IPrintReadStream::iid, &out), E_NOINTERFACE);
}

TEST(ReadAdapters, TheDomLoadsThroughEither)
{
    const std::string ticket = "<psf:PrintTicket xmlns:psf=\"urn:f\" version=\"1\"><psf:Feature name=\"a\"/>"
                               "</psf:PrintTicket>";
    for (bool seekable : {false, true}) {
        SCOPED_TRACE(seekable);
        // Declared before the adapter and the DOM, and so destroyed after them. It lives on the
        // stack, so nothing may still hold it when it goes.
        FakeReadStream stream(ticket);
        ComPtr<IUnknown> adapter;
        if (seekable)
            adapter.Attach(new SeekableReadAdapter(&stream));
        else
            adapter.Attach(new SequentialReadAdapter(&stream));
        ComPtr<IXMLDOMDocument2> dom;
        ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom.PutVoid()),
                  S_OK);
        Variant source(adapter.Get());
        VARIANT_BOOL ok = VARIANT_FALSE;
        // Both results matter: load reports a ticket that does not parse through the flag and
        // S_FALSE, which is not a failure code.
        ASSERT_EQ(dom->load(source.Get(), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        Bstr xml;
        dom->get_xml(xml.Put());
        // The ticket has no XML declaration and no white space between its elements, so the DOM
        // gives the same text back and a lost or doubled byte would show.
        EXPECT_EQ(xml.Utf8(), ticket);
    }
}

} // namespace
