// ISequentialStream and IStream, and a growable stream over memory.
#pragma once

#include "platform/com/Unknown.h"

#include <cstddef>

enum STREAM_SEEK : DWORD {
    STREAM_SEEK_SET = 0,
    STREAM_SEEK_CUR = 1,
    STREAM_SEEK_END = 2,
};

enum : DWORD {
    STGTY_STREAM = 2,
    STATFLAG_DEFAULT = 0,
    STATFLAG_NONAME = 1,
    STGM_READ = 0x0,
    STGM_SHARE_DENY_WRITE = 0x20,
    LOCK_WRITE = 1,
};

struct STATSTG {
    LPOLESTR pwcsName; // task allocator; null with STATFLAG_NONAME
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct XPS_INTERFACE ISequentialStream : IUnknown {
    static constexpr IID iid{0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

struct XPS_INTERFACE IStream : ISequentialStream {
    static constexpr IID iid{0x0000000c, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
    virtual HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT Stat(STATSTG* statstg, DWORD flag) = 0;
    virtual HRESULT Clone(IStream** out) = 0;
};

// A read-write stream over a growable memory block, positioned at 0. The
// memory-handle arguments of the platform call are not supported: hglobal
// must be null and the block is always freed with the stream.
HRESULT CreateStreamOnHGlobal(void* hglobal, BOOL deleteOnRelease, IStream** out);

// A memory stream (as CreateStreamOnHGlobal makes) holding a copy of size
// bytes, positioned at 0. ERROR_FILE_TOO_LARGE as an HRESULT for 4 GiB or
// more, which one Write cannot take.
HRESULT CreateStreamOnBytes(const void* data, std::size_t size, IStream** out);

// The bytes of a memory stream made by CreateStreamOnHGlobal (borrowed,
// valid until the stream changes); E_NOINTERFACE for other streams.
HRESULT GetMemoryStreamBytes(IStream* stream, const BYTE** data, ULONGLONG* size);

// The current time as a FILETIME.
HRESULT CoFileTimeNow(FILETIME* out);
