// The ticket merge at every scope over arbitrary base and delta tickets.
//
// Input: one byte for the scope (0 page, 1 document, 2 job, 3 a scope that
// does not exist), then the base ticket, a NUL byte and the delta ticket
// (without a NUL the same text serves as both).
//
// Contract: MergeAndValidate either gives S_PT_NO_CONFLICT with a merged
// ticket that loads as XML, or a failure; an error text, when set, is a
// message of its own. A scope other than page and document filters nothing,
// so scope 3 gives the same bytes as job scope. Nothing crashes or trips a
// sanitizer.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/ticket/TicketMerger.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::int32_t scope = data[0] % 4;
    const std::uint8_t* rest = data + 1;
    std::size_t restSize = size - 1;
    const void* nul = std::memchr(rest, 0, restSize);
    std::size_t baseSize = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest) : restSize;
    const std::uint8_t* delta = nul ? rest + baseSize + 1 : rest;
    std::size_t deltaSize = nul ? restSize - baseSize - 1 : restSize;

    auto merge = [&](std::int32_t at, ComPtr<IStream>& output) {
        auto base = fuzz::MemoryStreamOf(rest, baseSize);
        auto deltaStream = fuzz::MemoryStreamOf(delta, deltaSize);
        output = fuzz::MemoryStreamOf(nullptr, 0);
        Bstr errorText;
        return MergeAndValidate(base.Get(), deltaStream.Get(), at, output.Get(), errorText.Put());
    };
    ComPtr<IStream> output;
    HRESULT hr = merge(scope, output);
    if (hr != S_PT_NO_CONFLICT) {
        FUZZ_CHECK(FAILED(hr));
        return 0;
    }
    const BYTE* bytes = nullptr;
    ULONGLONG length = 0;
    FUZZ_CHECK(GetMemoryStreamBytes(output.Get(), &bytes, &length) == S_OK);
    if (scope == 3) {
        ComPtr<IStream> jobOutput;
        FUZZ_CHECK(merge(2, jobOutput) == S_PT_NO_CONFLICT);
        const BYTE* jobBytes = nullptr;
        ULONGLONG jobLength = 0;
        FUZZ_CHECK(GetMemoryStreamBytes(jobOutput.Get(), &jobBytes, &jobLength) == S_OK);
        FUZZ_CHECK(jobLength == length && std::memcmp(jobBytes, bytes, static_cast<std::size_t>(length)) == 0);
    }
    ComPtr<IXMLDOMDocument2> merged;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_DOMDocument60, merged.Put())));
    auto again = fuzz::StreamOver(bytes, static_cast<std::size_t>(length));
    Variant source(static_cast<IUnknown*>(again.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    FUZZ_CHECK(merged->load(source.Get(), &ok) == S_OK && ok == VARIANT_TRUE);
    return 0;
}
