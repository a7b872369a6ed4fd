// UTF-8 output of a HeapString, and its writers to the pipeline's write
// stream and to an ISequentialStream.
//
// Ill-formed UTF-16 is encoded leniently: an unpaired surrogate (a high one
// not followed by a low one, or a lone low one) becomes U+FFFD (EF BF BD),
// so encoding never fails because of the text's content.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/com/Stream.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/text/HeapString.h"

class Utf8Buffer {
public:
    // text is borrowed and must outlive the buffer; null raises E_POINTER.
    explicit Utf8Buffer(HeapString* text);
    Utf8Buffer(const Utf8Buffer&) = delete;
    Utf8Buffer& operator=(const Utf8Buffer&) = delete;
    ~Utf8Buffer();

    // Encodes exactly Length() code units: no byte-order mark, no terminator.
    // *bytes stays owned by the buffer until it is destroyed or encodes again
    // (the previous bytes are freed first). E_POINTER for null outs, E_FAIL
    // for an empty text or a text too long for a ULONG count, E_OUTOFMEMORY.
    HRESULT Encode(const BYTE** bytes, ULONG* count) noexcept;

private:
    HeapString* text_;
    BYTE* bytes_ = nullptr;
};

// E_POINTER for a null string or stream; an empty text gives S_OK with
// nothing written; otherwise the HRESULT of WriteBytes (the written count is
// ignored).
HRESULT WriteUtf8(HeapString* text, IPrintWriteStream* stream) noexcept;

// E_POINTER for a null string or stream; an empty text gives E_FAIL (from
// Encode); otherwise the HRESULT of Write (the written count is ignored).
HRESULT WriteUtf8(HeapString* text, ISequentialStream* stream) noexcept;
