/*
 * Merges ticket text by wrapping each string in a memory stream, running the ticket merger over
 * the streams and copying the result back into a string.
 */
#include "tools/common/TicketMerge.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/TicketMerger.h"

namespace xpswm::tools {

ComPtr<IStream> MemoryStreamOf(const std::string& text)
{
    ComPtr<IStream> stream;
    ThrowIfFailed(CreateStreamOnBytes(text.data(), text.size(), stream.Put()));
    return stream;
}

HRESULT MergeTicketBytes(const std::string& base, const std::string& delta, std::int32_t scope, std::string& merged,
                         Bstr& errorText) noexcept
{
    // The function is noexcept, so an exception that left it would end the process; the calls that
    // can throw therefore run inside ComBoundary.
    return ComBoundary([&] {
        ComPtr<IStream> baseStream = MemoryStreamOf(base);
        ComPtr<IStream> deltaStream = MemoryStreamOf(delta);
        ComPtr<IStream> output;
        ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, output.Put()));
        const HRESULT merge =
            MergeAndValidate(baseStream.Get(), deltaStream.Get(), scope, output.Get(), errorText.Put());
        if (FAILED(merge))
            return merge;
        const BYTE* bytes = nullptr;
        ULONGLONG size = 0;
        ThrowIfFailed(GetMemoryStreamBytes(output.Get(), &bytes, &size));
        // The bytes belong to output, so they are copied while that stream is still held.
        merged.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
        return S_OK;
    });
}

} // namespace xpswm::tools
