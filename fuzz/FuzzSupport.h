// Helpers shared by the fuzz targets: an in-memory stream over the input,
// and a check that aborts (so that libFuzzer reports it) when a target's
// contract breaks.
#pragma once

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

[[noreturn]] inline void Broken(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz contract broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::fuzz::Broken(#cond, __FILE__, __LINE__);                                                                 \
    } while (0)

// Reads the bytes given, in pieces of at most `piece` bytes so that the
// parsers see chunk boundaries anywhere.
class BytesStream final : public ComObject<ISequentialStream> {
public:
    BytesStream(const std::uint8_t* data, std::size_t size, ULONG piece) : data_(data), size_(size), piece_(piece) {}
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override
    {
        std::size_t n = size_ - pos_;
        if (n > cb)
            n = cb;
        if (n > piece_)
            n = piece_;
        if (n)
            std::memcpy(pv, data_ + pos_, n);
        pos_ += n;
        if (read)
            *read = static_cast<ULONG>(n);
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    ULONG piece_;
};

inline ComPtr<ISequentialStream> StreamOver(const std::uint8_t* data, std::size_t size, ULONG piece = 65536)
{
    return MakeCom<BytesStream, ISequentialStream>(data, size, piece ? piece : 1);
}

// A memory IStream holding the bytes, positioned at 0.
inline ComPtr<IStream> MemoryStreamOf(const void* data, std::size_t size)
{
    ComPtr<IStream> s;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, s.Put())))
        std::abort();
    if (size)
        s->Write(data, static_cast<ULONG>(size), nullptr);
    s->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    return s;
}

} // namespace fuzz
