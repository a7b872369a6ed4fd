/*
 * Keeps a stream's bytes in a vector with one position that Read, Write, Seek and CopyTo share.
 * The position may lie past the end: reads there find nothing, and a write fills the gap with
 * zeros. CreateStreamOnBytes builds on CreateStreamOnHGlobal by writing the data and rewinding.
 * GetMemoryStreamBytes reaches the vector without a copy, by asking the stream for an id that this
 * file keeps to itself.
 */
#include "platform/com/Stream.h"

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/TaskMem.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// Lets GetMemoryStreamBytes recognise our own streams without RTTI tricks.
constexpr IID kIidMemoryStream{0x6b1f3a51, 0x0c2e, 0x4a8e, {0x9d, 0x61, 0x3e, 0x52, 0x7f, 0x10, 0xa4, 0x2c}};

class MemoryStream final : public ComObject<IStream, ISequentialStream> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The private id is answered with the IStream pointer, and GetMemoryStreamBytes casts back
        // along the same path; the two must change together.
        if (ppv && riid == kIidMemoryStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(riid, ppv);
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (!pv && cb)
            return E_POINTER;
        // Guards the unsigned subtraction, which would wrap to a huge count when the position is
        // past the end.
        ULONGLONG avail = pos_ < data_.size() ? data_.size() - pos_ : 0;
        ULONG n = static_cast<ULONG>(avail < cb ? avail : cb);
        if (n)
            std::memcpy(pv, data_.data() + pos_, n);
        pos_ += n;
        if (pcbRead)
            *pcbRead = n;
        // A short read is S_FALSE, also when some bytes were copied: asking for 10 with 4 left
        // gives 4 and S_FALSE. Asking for 0 gives S_OK.
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv && cb)
            return E_POINTER;
        try {
            // Grows only when the write passes the end; resize zeroes any gap. With 4 bytes held
            // and the position at 10, writing 2 makes the size 12 and bytes 4 to 9 zero.
            if (pos_ + cb > data_.size())
                data_.resize(static_cast<size_t>(pos_ + cb));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        if (cb)
            std::memcpy(data_.data() + pos_, pv, cb);
        pos_ += cb;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        // The sum is taken in floating point because a 64-bit integer sum could wrap before the
        // range check sees it.
        long double base;
        switch (origin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = static_cast<long double>(pos_);
            break;
        case STREAM_SEEK_END:
            base = static_cast<long double>(data_.size());
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        long double target = base + static_cast<long double>(move.QuadPart);
        // A target past the end is accepted; a refused one leaves the position as it was.
        if (target < 0 || target > static_cast<long double>(std::numeric_limits<LONGLONG>::max()))
            return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<ULONGLONG>(target);
        if (newPosition)
            newPosition->QuadPart = pos_;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER newSize) override
    {
        try {
            // The position is not moved, so after shrinking it can lie past the end. Added bytes
            // are zero.
            data_.resize(static_cast<size_t>(newSize.QuadPart));
        } catch (const std::exception&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }
    HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        if (!dest)
            return E_POINTER;
        ULONGLONG avail = pos_ < data_.size() ? data_.size() - pos_ : 0;
        ULONGLONG n = avail < cb.QuadPart ? avail : cb.QuadPart;
        ULONGLONG done = 0;
        while (done < n) {
            // Write counts in 32 bits, so a long copy goes in pieces of at most 256 MiB: 600 MiB
            // goes as 256, 256 and 88.
            ULONG chunk = static_cast<ULONG>(n - done > 0x10000000 ? 0x10000000 : n - done);
            ULONG w = 0;
            HRESULT hr = dest->Write(data_.data() + pos_ + done, chunk, &w);
            done += w;
            if (FAILED(hr)) {
                // On failure the position advances only over what dest reported as written, and
                // the read and written results are not set.
                pos_ += done;
                return hr;
            }
        }
        pos_ += n;
        if (read)
            read->QuadPart = n;
        if (written)
            written->QuadPart = done;
        return S_OK;
    }
    // Writes go straight into the vector, so there is nothing to flush here, and Revert undoes
    // nothing.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* st, DWORD) override
    {
        if (!st)
            return E_POINTER;
        // Zeroing also leaves pwcsName null whatever the flag, so the caller has no name to free.
        // The times below are those of this call.
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = data_.size();
        CoFileTimeNow(&st->mtime);
        st->ctime = st->atime = st->mtime;
        return S_OK;
    }
    HRESULT Clone(IStream** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        auto* c = new (std::nothrow) MemoryStream;
        if (!c)
            return E_OUTOFMEMORY;
        try {
            // The clone gets its own copy of the bytes, so later writes to one stream do not show
            // in the other.
            c->data_ = data_;
        } catch (const std::bad_alloc&) {
            // The new object starts with one reference, so this Release deletes it.
            c->Release();
            return E_OUTOFMEMORY;
        }
        c->pos_ = pos_;
        *out = c;
        return S_OK;
    }

    const std::vector<BYTE>& Data() const { return data_; }

private:
    ~MemoryStream() override = default;
    std::vector<BYTE> data_;
    ULONGLONG pos_ = 0;
};

} // namespace

HRESULT CreateStreamOnHGlobal(void* hglobal, BOOL, IStream** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (hglobal)
        return E_INVALIDARG;
    auto* s = new (std::nothrow) MemoryStream;
    if (!s)
        return E_OUTOFMEMORY;
    *out = s;
    return S_OK;
}

HRESULT CreateStreamOnBytes(const void* data, std::size_t size, IStream** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!data && size)
        return E_POINTER;
    if (size > std::numeric_limits<ULONG>::max())
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    // Owns the stream until Detach, so a failed Write or Seek frees it and leaves the caller's
    // pointer null.
    ComPtr<IStream> stream;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Put());
    ULONG written = 0;
    if (SUCCEEDED(hr) && size)
        hr = stream->Write(data, static_cast<ULONG>(size), &written);
    LARGE_INTEGER zero{};
    // Write left the position at the end; without this the first Read would find nothing.
    if (SUCCEEDED(hr))
        hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr))
        *out = stream.Detach();
    return hr;
}

HRESULT GetMemoryStreamBytes(IStream* stream, const BYTE** data, ULONGLONG* size)
{
    if (!stream || !data || !size)
        return E_POINTER;
    void* p = nullptr;
    HRESULT hr = stream->QueryInterface(kIidMemoryStream, &p);
    if (FAILED(hr))
        return hr;
    auto* ms = static_cast<MemoryStream*>(static_cast<IStream*>(p));
    *data = ms->Data().data();
    *size = ms->Data().size();
    // Gives back the reference QueryInterface added. The bytes stay valid only through the
    // caller's own reference.
    ms->Release();
    return S_OK;
}

HRESULT CoFileTimeNow(FILETIME* out)
{
    if (!out)
        return E_POINTER;
    using namespace std::chrono;
    // 1601-01-01 to 1970-01-01 in 100 ns units.
    constexpr ULONGLONG kEpochDelta = 116444736000000000ULL;
    auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    ULONGLONG ft = kEpochDelta + static_cast<ULONGLONG>(now / 100);
    out->dwLowDateTime = static_cast<DWORD>(ft & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    return S_OK;
}
