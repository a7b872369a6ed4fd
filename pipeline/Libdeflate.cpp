/*
 * Keeps one lazily made compressor and one decompressor per thread in thread_local owners, so
 * callers need no lock, must not free what they get and must not use it once the thread has ended.
 */
#include "pipeline/Libdeflate.h"

#include "pipeline/ZipWriter.h"

#include <libdeflate.h>

#include <new>

namespace pipeline {
namespace {

template <class T>
class ThreadOwned {
public:
    using Free = void (*)(T*);
    explicit ThreadOwned(Free free) : free_(free) {}
    ~ThreadOwned()
    {
        if (object_)
            free_(object_);
    }
    ThreadOwned(const ThreadOwned&) = delete;
    ThreadOwned& operator=(const ThreadOwned&) = delete;

    template <class Make>
    T* Get(Make make)
    {
        // A failed make leaves object_ null, so the next call on this thread tries again and the
        // destructor has nothing to free.
        if (!object_)
            object_ = make();
        if (!object_)
            throw std::bad_alloc();
        return object_;
    }

private:
    T* object_ = nullptr;
    Free free_;
};

} // namespace

libdeflate_compressor* ThreadCompressor()
{
    thread_local ThreadOwned<libdeflate_compressor> owner(libdeflate_free_compressor);
    return owner.Get([] { return libdeflate_alloc_compressor(ZipWriter::kDeflateLevel); });
}

libdeflate_decompressor* ThreadDecompressor()
{
    thread_local ThreadOwned<libdeflate_decompressor> owner(libdeflate_free_decompressor);
    return owner.Get([] { return libdeflate_alloc_decompressor(); });
}

} // namespace pipeline
