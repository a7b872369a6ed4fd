// A SAX content handler that writes UTF-8 through one 64 KiB buffer, so the
// page's write stream sees few, large writes. Every event is accepted and
// ignored here; PageRewriter overrides the ones that produce markup.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/xml/Sax.h"
#include "xps/filter/ComObjectBase.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/text/HeapString.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class BufferedSaxWriter : public ComObjectBase<ISAXContentHandler> {
public:
    static constexpr std::uint32_t kBufferSize = 65536;

    HRESULT putDocumentLocator(ISAXLocator* locator) override;
    HRESULT startDocument() override;
    // Writes what is still buffered to the flush stream; a failing write is
    // returned, so a page is never reported complete with its tail missing.
    HRESULT endDocument() override;
    HRESULT startPrefixMapping(const char16_t* prefix, INT prefixLength, const char16_t* uri, INT uriLength) override;
    HRESULT endPrefixMapping(const char16_t* prefix, INT prefixLength) override;
    HRESULT startElement(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                         const char16_t* qName, INT qNameLength, ISAXAttributes* attributes) override;
    HRESULT endElement(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                       const char16_t* qName, INT qNameLength) override;
    HRESULT characters(const char16_t* chars, INT length) override;
    HRESULT ignorableWhitespace(const char16_t* chars, INT length) override;
    HRESULT processingInstruction(const char16_t* target, INT targetLength, const char16_t* data,
                                  INT dataLength) override;
    HRESULT skippedEntity(const char16_t* name, INT nameLength) override;

    // Encodes text as UTF-8 and buffers it for stream (borrowed; it becomes
    // the flush stream). A text that does not fit behind the buffered bytes
    // flushes them first; one larger than the whole buffer is written
    // directly after them. E_POINTER for a null text or stream; an encoding
    // failure is returned with nothing written; otherwise the first failing
    // WriteBytes.
    HRESULT WriteText(HeapString* text, IPrintWriteStream* stream) noexcept;
    // WriteText of the text held in chars[0 .. length), without copying it
    // into a HeapString first. Null chars count as an empty text.
    HRESULT WriteChars(const char16_t* chars, std::size_t length, IPrintWriteStream* stream) noexcept;
    // The same for text that is UTF-8 already: its bytes are buffered as
    // they are.
    HRESULT WriteUtf8(std::string_view bytes, IPrintWriteStream* stream) noexcept;
    // Appends the UTF-8 of text to out, as WriteChars would encode it.
    static void AppendUtf8(std::string& out, std::u16string_view text);

    std::uint32_t BufferedCount() const noexcept { return count_; }

protected:
    // Allocates the buffer; std::bad_alloc when it cannot be had.
    BufferedSaxWriter();
    ~BufferedSaxWriter() override;

private:
    HRESULT Flush() noexcept;
    // Makes stream the flush stream, flushing what is buffered for another.
    HRESULT SwitchStream(IPrintWriteStream* stream) noexcept;

    IPrintWriteStream* flushStream_ = nullptr; // borrowed
    std::uint32_t count_ = 0;
    std::unique_ptr<BYTE[]> buffer_;
};
