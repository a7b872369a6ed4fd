// Font data, subsetting and the font part of an EmbeddedFont.
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"

#include "platform/com/ByteOrder.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Guid.h"
#include "platform/com/TaskMem.h"
#include "platform/fonts/FontSubset.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"
#include "xps/filter/text/LastError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets blocks free themselves on early returns, while release() still gives the caller plain
// malloc memory.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using MallocBlock = std::unique_ptr<BYTE, FreeDeleter>;

// A failed read that set no error is still a failure.
HRESULT ReadFailure()
{
    const HRESULT hr = LastErrorAsHresult();
    return FAILED(hr) ? hr : E_FAIL;
}

} // namespace

HRESULT EmbeddedFont::ReadFontFile(BYTE** data, ULONG* size)
{
    if (!data || !size)
        return E_POINTER;
    *data = nullptr;
    *size = 0;
    BYTE tag[4] = {};
    // GDI answers the "ttcf" tag only for a font that comes from a collection; for a single font
    // file it returns GDI_ERROR, which here selects the path for whole files and is not a failure.
    const DWORD got = GetFontData(Dc(), FontTableTag("ttcf"), 0, tag, 4);
    if (got == GDI_ERROR)
        return ReadWholeFile(data, size);
    if (got == 4 && std::memcmp(tag, "ttcf", 4) == 0)
        return ReadCollectionMember(data, size);
    return E_FAIL;
}

HRESULT EmbeddedFont::ReadWholeFile(BYTE** data, ULONG* size)
{
    // Without a buffer GetFontData returns the size it would copy, so the data is read in two
    // calls and the second must return exactly the same count.
    const DWORD total = GetFontData(Dc(), 0, 0, nullptr, 0);
    if (total == GDI_ERROR)
        return ReadFailure();
    MallocBlock block(static_cast<BYTE*>(std::malloc(total ? total : 1)));
    if (!block)
        return E_OUTOFMEMORY;
    if (GetFontData(Dc(), 0, 0, block.get(), total) != total)
        return ReadFailure();
    *data = block.release();
    *size = total;
    return S_OK;
}

HRESULT EmbeddedFont::ReadCollectionMember(BYTE** data, ULONG* size)
{
    BYTE count[2] = {};
    if (GetFontData(Dc(), 0, 4, count, 2) != 2)
        return ReadFailure();
    // The table count is a big-endian 16-bit number at offset 4, followed from offset 12 by one
    // 16-byte record per table. Bytes 0 and 12 mean 12 tables and a header of 12 + 192 = 204
    // bytes.
    const std::uint64_t numTables = static_cast<std::uint64_t>(count[0]) << 8 | count[1];
    const std::uint64_t headerSize = 12 + 16 * numTables;
    MallocBlock header(static_cast<BYTE*>(std::malloc(headerSize)));
    if (!header)
        return E_OUTOFMEMORY;
    if (GetFontData(Dc(), 0, 0, header.get(), static_cast<DWORD>(headerSize)) != headerSize)
        return ReadFailure();

    // Each table padded to 4 bytes, but the last.
    std::uint64_t total = headerSize;
    // total is the size of the font to build, with padding; claimed adds the bare lengths, because
    // the padding is added here and need not exist in the source file.
    std::uint64_t claimed = headerSize;
    for (std::uint64_t i = 0; i < numTables; ++i) {
        const std::uint64_t length = ReadBe32(header.get() + 12 + 16 * i + 12);
        // A length of 10 takes 12 bytes, unless it is the last table.
        total += i + 1 < numTables ? (length + 3) / 4 * 4 : length;
        claimed += length;
    }
    // A member's tables do not overlap, so together they fit in the file:
    // lengths that claim more would have the copy repeat the same bytes
    // (or ask for gigabytes) on the word of the file alone.
    std::uint64_t fileLength = 0;
    HRESULT hr = CollectionFileLength(&fileLength);
    if (FAILED(hr))
        return hr;
    // The first test keeps total within the 32-bit size and offsets of the result; both are made
    // before the large block is allocated.
    if (total > 0xFFFFFFFFu || claimed > fileLength)
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    MallocBlock block(static_cast<BYTE*>(std::calloc(total, 1)));
    if (!block)
        return E_OUTOFMEMORY;
    // Tags, checksums and lengths are kept as they are. Only the offsets are rewritten below, as
    // those in the collection count from the start of the collection file.
    std::memcpy(block.get(), header.get(), headerSize);

    // Advances with the same rounding as the sizing loop, so the tables fill the block exactly.
    // After a header of 204 bytes, a first table of 10 bytes goes to 204 and the next one to 216.
    std::uint64_t position = headerSize;
    for (std::uint64_t i = 0; i < numTables; ++i) {
        BYTE* record = block.get() + 12 + 16 * i;
        const std::uint32_t length = ReadBe32(record + 12);
        WriteBe32(record + 8, static_cast<std::uint32_t>(position));
        const DWORD tag = FontTableTagAt(record);
        // An empty table keeps its record but needs no read.
        if (length > 0 && GetFontData(Dc(), tag, 0, block.get() + position, length) != length)
            return ReadFailure();
        position += length;
        if (i + 1 < numTables)
            position = (position + 3) / 4 * 4; // calloc left the padding zero
    }
    *data = block.release();
    *size = static_cast<ULONG>(total);
    return S_OK;
}

HRESULT EmbeddedFont::CollectionFileLength(std::uint64_t* length)
{
    OutlineMetrics metrics;
    if (!GetOutlineTextMetrics(Dc(), &metrics))
        return ReadFailure();
    // The collection header lists the start of each member as a 4-byte offset from byte 12 on, so
    // index 2 is read at byte 20.
    BYTE offset[4] = {};
    if (GetFontData(Dc(), FontTableTag("ttcf"), 12 + 4 * metrics.collectionIndex, offset, 4) != 4)
        return ReadFailure();
    // Counts the bytes from the start of the member to the end of the file. A member at 300 with
    // 9700 bytes left means a file of 10000.
    const DWORD rest = GetFontData(Dc(), 0, 0, nullptr, 0);
    if (rest == GDI_ERROR)
        return ReadFailure();
    *length = static_cast<std::uint64_t>(ReadBe32(offset)) + rest;
    return S_OK;
}

HRESULT EmbeddedFont::CreateSubset(BYTE** data, ULONG* bufferSize, ULONG* bytesWritten)
{
    if (!data || !bufferSize || !bytesWritten)
        return E_POINTER;
    *data = nullptr;
    *bufferSize = 0;
    *bytesWritten = 0;
    if (!subsetGlyphs_ || subsetGlyphCount_ == 0)
        return E_INVALIDARG;
    BYTE* source = nullptr;
    ULONG sourceSize = 0;
    HRESULT hr = ReadFontFile(&source, &sourceSize);
    if (FAILED(hr))
        return hr;
    // Owns the source from here on, so that the returns below free it; it must outlive the call to
    // CreateFontPackage.
    MallocBlock sourceBlock(source);
    // The accumulated list repeats glyphs; each is kept once, so that the
    // 16-bit count of the keep list can never cut glyphs off.
    std::vector<USHORT> keep;
    try {
        keep.assign(subsetGlyphs_, subsetGlyphs_ + subsetGlyphCount_);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // unique removes only neighbouring duplicates, so the list has to be sorted first: 5, 3, 5
    // becomes 3, 5.
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    // A list holding all 65536 glyph values would wrap to 0 in the 16-bit count, so it is refused.
    if (keep.size() > 0xFFFF)
        return E_FAIL;
    BYTE* package = nullptr;
    const UINT result = CreateFontPackage(source, sourceSize, &package, bufferSize, bytesWritten, keep.data(),
                                          static_cast<USHORT>(keep.size()));
    // The sizes may already have been written when the call fails, so they are cleared again and a
    // partial package is freed.
    if (result != 0) {
        std::free(package);
        *bufferSize = 0;
        *bytesWritten = 0;
        return result == 4 ? E_OUTOFMEMORY : E_FAIL;
    }
    *data = package;
    return S_OK;
}

HRESULT EmbeddedFont::WriteContent(IUnknown* part, IPrintWriteStream* stream)
{
    if (!part || !stream)
        return E_POINTER;
    BYTE* bytes = nullptr;
    ULONG length = 0;
    HRESULT hr;
    // GetKey makes the same test. The two must stay alike, or a key would name a subset while the
    // part holds the whole file, or the reverse.
    if (subsettable_ == 1 && subsetGlyphs_ && subsetGlyphCount_ > 0) {
        ULONG bufferSize = 0;
        hr = CreateSubset(&bytes, &bufferSize, &length);
    } else {
        hr = ReadFontFile(&bytes, &length);
    }
    // Nothing leaks here, because both readers leave the pointer null when they fail.
    if (FAILED(hr))
        return hr;
    MallocBlock block(bytes);

    ComPtr<IPartFont> fontPart;
    if (FAILED(QueryInterfaceAs(part, fontPart.Put())) || !fontPart)
        return E_NOINTERFACE;
    // Set before the first byte is written; if the part refuses, the stream stays untouched.
    if (FAILED(hr = fontPart->SetFontOptions(Font_Obfusticate)))
        return hr;
    ULONG written = 0;
    hr = stream->WriteBytes(block.get(), length, &written);
    // A stream that succeeds but takes fewer bytes would leave a truncated font, so this is turned
    // into an error.
    if (SUCCEEDED(hr) && written != length)
        hr = STG_E_WRITEFAULT;
    return hr;
}

HRESULT EmbeddedFont::GetKey(BSTR* key)
{
    if (!key)
        return E_POINTER;
    *key = nullptr;
    return ComBoundary([&]() -> HRESULT {
        HeapString text;
        text.AssignFormat(u"%ws_%d", face_.Get() ? face_.Get() : u"", static_cast<int>(style_));
        // A face "Sans" in style 1 gives "Sans_1", and with the subset text "Draft" it gives
        // "Sans_1_Draft", so different subsets of one font get different keys.
        if (subsettable_ == 1 && subsetGlyphs_ && subsetGlyphCount_ > 0) {
            text.Append(u"_");
            text.Append(subsetText_.Get());
        }
        BSTR copy = SysAllocString(text.Data() ? text.Data() : u"");
        if (!copy)
            return E_OUTOFMEMORY;
        *key = copy;
        return S_OK;
    });
}

// Makes a new GUID on every call, so a caller that needs the name again has to keep it; GetKey is
// the value that stays the same for the same font and subset.
HRESULT EmbeddedFont::GetPartName(BSTR* partName)
{
    if (!partName)
        return E_POINTER;
    *partName = nullptr;
    return ComBoundary([&]() -> HRESULT {
        GUID guid;
        HRESULT hr = CoCreateGuid(&guid);
        if (FAILED(hr))
            return hr;
        LPOLESTR braced = nullptr;
        if (FAILED(hr = StringFromCLSID(guid, &braced)))
            return hr;
        HeapString text;
        // The string from StringFromCLSID belongs to the COM task allocator and has to be freed
        // even when the copy throws.
        try {
            text.Assign(braced);
        } catch (...) {
            CoTaskMemFree(braced);
            throw;
        }
        CoTaskMemFree(braced);
        // The braced form has 38 characters, "{" + 36 + "}". At least 37 are needed for index 37,
        // the closing brace, to lie within the string or on its terminator.
        if (text.Length() < 37)
            return E_INVALIDARG;
        HeapString name;
        name.Assign(u"/");
        text.Buffer()[37] = 0; // the 36 characters after the brace
        name.Append(text.Data() + 1);
        name.Append(u".odttf");
        BSTR copy = SysAllocString(name.Data());
        if (!copy)
            return E_OUTOFMEMORY;
        *partName = copy;
        return S_OK;
    });
}
