// COM streams over the pipeline's read streams, for the XML engine: the SAX
// reader and the DOM read ISequentialStream/IStream, the pipeline hands out
// IPrintReadStream. Neither adapter buffers: every read goes straight to
// the pipeline stream.
#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"

#include <string_view>

// ISequentialStream over a read stream, for page and part-ticket reads.
class SequentialReadAdapter final : public ComObject<ISequentialStream> {
public:
    // Takes its own reference to stream (which may be null: reads then fail
    // with E_POINTER). new throws std::bad_alloc; callers report it as
    // E_OUTOFMEMORY.
    explicit SequentialReadAdapter(IPrintReadStream* stream) noexcept;

    // ReadBytes of the read stream with the same arguments; its end-of-file
    // flag is dropped.
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    // E_NOTIMPL.
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

private:
    ~SequentialReadAdapter() override = default;

    ComPtr<IPrintReadStream> stream_;
};

// ISequentialStream over bytes the caller keeps alive and unchanged for as
// long as the stream is read, for loading a DOM from a held ticket. The end
// reads as 0 bytes and S_FALSE.
class BytesReadStream final : public ComObject<ISequentialStream> {
public:
    explicit BytesReadStream(std::string_view bytes) noexcept;

    // E_POINTER for a null buffer or read-count out.
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    // E_NOTIMPL.
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

private:
    ~BytesReadStream() override = default;

    std::string_view bytes_;
    size_t position_ = 0;
};

// IStream over a read stream, for the user's default ticket. Only Read, Seek
// and Stat are implemented; the rest give E_NOTIMPL.
class SeekableReadAdapter final : public ComObjectBase<IStream> {
public:
    // Takes its own reference and stamps the three times with the current
    // time. Throws CXDException: E_POINTER for a null stream, or the failure
    // of CoFileTimeNow.
    explicit SeekableReadAdapter(IPrintReadStream* stream);

    // E_POINTER for a null buffer or read-count out; a size of 0 reads
    // nothing and gives S_OK. Updates the access time first.
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    // Seek of the read stream; the new position goes to the optional out.
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER newSize) override;
    HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
    HRESULT Commit(DWORD flags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) override;
    HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) override;
    // The size is measured by seeking once (to the end and back) and then
    // cached. With STATFLAG_DEFAULT the name "PrintReadStream" comes in a
    // block of the task allocator the caller frees; STATFLAG_NONAME gives a
    // null name.
    HRESULT Stat(STATSTG* statstg, DWORD flag) override;
    HRESULT Clone(IStream** out) override;

private:
    ~SeekableReadAdapter() override = default;

    ComPtr<IPrintReadStream> stream_;
    ULONGLONG size_ = 0;
    FILETIME mtime_{};
    FILETIME ctime_{};
    FILETIME atime_{};
};
