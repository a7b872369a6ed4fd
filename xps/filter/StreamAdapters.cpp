/*
 * Implements three COM streams that differ in where their bytes come from and how much of the
 * interface they support. Two forward reads to a pipeline stream, which holds the position, while
 * BytesReadStream copies from memory and counts its own position. The seekable one also keeps
 * three timestamps and a cached size, which Stat reports together.
 */
#include "xps/filter/StreamAdapters.h"

#include "platform/com/TaskMem.h"
#include "xps/filter/CXDException.h"

#include <cstring>

SequentialReadAdapter::SequentialReadAdapter(IPrintReadStream* stream) noexcept : stream_(stream) {}

HRESULT SequentialReadAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (!stream_)
        return E_POINTER;
    // ReadBytes needs somewhere to put the flag, but ISequentialStream has no place for it, so the
    // caller sees only the count and the result code.
    BOOL eof = FALSE;
    return stream_->ReadBytes(pv, cb, pcbRead, &eof);
}

HRESULT SequentialReadAdapter::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }

BytesReadStream::BytesReadStream(std::string_view bytes) noexcept : bytes_(bytes) {}

HRESULT BytesReadStream::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (!pv || !pcbRead)
        return E_POINTER;
    // position_ grows by at most what is left, so it never passes the size and this subtraction
    // cannot wrap.
    const size_t left = bytes_.size() - position_;
    const size_t n = left < cb ? left : cb;
    if (n)
        std::memcpy(pv, bytes_.data() + position_, n);
    position_ += n;
    *pcbRead = static_cast<ULONG>(n);
    // A short read already gives S_FALSE, even when it delivers bytes: with 10 bytes held and cb
    // 8, the reads return 8 with S_OK, 2 with S_FALSE, then 0 with S_FALSE.
    return n < cb ? S_FALSE : S_OK;
}

HRESULT BytesReadStream::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }

SeekableReadAdapter::SeekableReadAdapter(IPrintReadStream* stream) : stream_(stream)
{
    if (!stream)
        throw CXDException(E_POINTER);
    ThrowIfFailed(CoFileTimeNow(&mtime_));
    ThrowIfFailed(CoFileTimeNow(&ctime_));
    ThrowIfFailed(CoFileTimeNow(&atime_));
}

HRESULT SeekableReadAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead)
{
    if (!pv || !pcbRead)
        return E_POINTER;
    // The clock comes first, so if it fails the stream has not moved; a read of 0 bytes updates
    // the access time as well.
    HRESULT hr = CoFileTimeNow(&atime_);
    if (FAILED(hr))
        return hr;
    if (cb == 0) {
        *pcbRead = 0;
        return S_OK;
    }
    BOOL eof = FALSE;
    return stream_->ReadBytes(pv, cb, pcbRead, &eof);
}

HRESULT SeekableReadAdapter::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition)
{
    // The position goes to a local because newPosition may be null, and the caller's value stays
    // untouched when the seek fails.
    ULONGLONG position = 0;
    HRESULT hr = stream_->Seek(move.QuadPart, origin, &position);
    if (SUCCEEDED(hr) && newPosition)
        newPosition->QuadPart = position;
    return hr;
}

HRESULT SeekableReadAdapter::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::Commit(DWORD) { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::Revert() { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT SeekableReadAdapter::Stat(STATSTG* statstg, DWORD flag)
{
    if (!statstg)
        return E_POINTER;
    // A size_ of 0 also means not measured yet, so an empty stream is measured again on each call.
    if (size_ == 0) {
        // Measured once, leaving the position where the reader had it.
        ULONGLONG current = 0;
        ULONGLONG end = 0;
        HRESULT hr = stream_->Seek(0, STREAM_SEEK_CUR, &current);
        if (FAILED(hr))
            return hr;
        hr = stream_->Seek(0, STREAM_SEEK_END, &end);
        if (FAILED(hr))
            return hr;
        ULONGLONG back = 0;
        hr = stream_->Seek(static_cast<LONGLONG>(current), STREAM_SEEK_SET, &back);
        if (FAILED(hr))
            return hr;
        size_ = end;
    }
    static constexpr char16_t kName[] = u"PrintReadStream";
    // Set to null up front so that a failed name allocation below leaves the caller no stray
    // pointer to free.
    statstg->pwcsName = nullptr;
    statstg->type = STGTY_STREAM;
    statstg->cbSize.QuadPart = size_;
    statstg->mtime = mtime_;
    statstg->ctime = ctime_;
    statstg->atime = atime_;
    statstg->grfMode = STGM_SHARE_DENY_WRITE;
    statstg->grfLocksSupported = LOCK_WRITE;
    statstg->clsid = CLSID{};
    statstg->grfStateBits = 0;
    statstg->reserved = 0;
    if (flag == STATFLAG_DEFAULT) {
        // sizeof counts bytes including the terminator: 16 code units of 2 bytes, so 32.
        auto* name = static_cast<char16_t*>(CoTaskMemAlloc(sizeof kName));
        if (!name)
            return E_OUTOFMEMORY;
        std::memcpy(name, kName, sizeof kName);
        statstg->pwcsName = name;
    }
    return S_OK;
}

HRESULT SeekableReadAdapter::Clone(IStream** out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}
