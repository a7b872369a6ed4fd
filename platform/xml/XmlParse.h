// The one way the project runs libxml2's parser, so the DOM, the SAX reader
// and the package reader (pipeline/) refuse the same hostile input the same
// way. Code outside platform/ and pipeline/ uses the DOM or SAX interfaces.
//
// Every parse is a push parse fed from a stream or a byte range, with
// XML_PARSE_NONET (never the network), XML_PARSE_NOENT (values arrive with
// references resolved; safe because a DOCTYPE is refused before its internal
// subset is read, so no entity can be declared), no XML_PARSE_DTDLOAD and no
// XML_PARSE_HUGE (libxml2's size limits stay on), and our own bound on
// element nesting.
#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/Hresult.h"
#include "platform/com/Stream.h"

#include <libxml/parser.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace xmlengine {

constexpr int kMaxDepth = 256;
// Stream reads are made in pieces of this size.
constexpr ULONG kReadChunk = 64 * 1024;

// Follows the raw bytes as UTF-8, so that a failed parse of a UTF-8
// document can say which bytes were not UTF-8 and where, whatever message
// libxml2's chunked parser made of them.
class Utf8Check {
public:
    void Feed(const char* data, size_t size);
    void End();
    bool Bad() const noexcept { return bad_; }
    long BadLine() const noexcept { return badLine_; }
    long BadColumn() const noexcept { return badColumn_; }
    // Whether the bad bytes come no later than that position.
    bool BadBy(long line, long column) const noexcept
    {
        return bad_ && (badLine_ < line || (badLine_ == line && badColumn_ <= column));
    }
    // Whether the document, by its first bytes, is UTF-8: no UTF-16 form
    // and no declaration of another encoding.
    bool LooksUtf8() const;
    // "bytes 0xC3 0x28 ... (line L, column C)".
    std::string Where() const;

private:
    void Fail(unsigned char c);

    int need_ = 0;
    unsigned char lead_ = 0;
    int seen_ = 0;
    long line_ = 1;
    long column_ = 0;
    bool bad_ = false;
    std::string bytes_;
    std::string head_;
    long badLine_ = 0;
    long badColumn_ = 0;
};

// libxml2 passes lone surrogates of UTF-16 input over in silence, which
// would change names and text; this follows the raw bytes of a document
// that starts with a UTF-16 byte-order mark and finds them.
class Utf16Check {
public:
    void Feed(const char* data, size_t size);
    // A lone surrogate, or an odd byte at the end.
    bool Bad() const noexcept { return active_ && (broken_ || wantLow_ || offset_ % 2 != 0); }

private:
    std::uint64_t offset_ = 0;
    unsigned char bom_[2] = {0, 0};
    unsigned first_ = 0;
    bool active_ = false, bigEndian_ = false, wantLow_ = false, broken_ = false;
};

// Why a parse stopped, when the stop was ours rather than libxml2's.
struct ParseState {
    int depth = 0;
    HRESULT stopCode = S_OK;
    // The reason of our stop, or else the message of libxml2's first error.
    std::string stopReason;
    // libxml2's first error (0: none yet) and where a failure happened.
    int errCode = 0;
    int errLine = 0;
    int errColumn = 0;
    // The stop came from a failing content handler, not from the input.
    bool handlerFailed = false;
    // Extra per-parse data of the caller (the SAX reader).
    void* owner = nullptr;
    Utf8Check utf8;
    Utf16Check utf16;
    bool forcedUtf8 = false;
};

// The outcome of a parse in the form of a DOM parse error.
struct ParseResult {
    HRESULT code = S_OK;
    std::u16string reason;
    std::u16string srcText;
    long line = 0;
    long column = 0;
    long filePos = 0;
    // The input stream failed (code is its HRESULT), not the XML.
    bool streamFailed = false;
    // The input is UTF-16 with a lone surrogate or an odd length.
    bool badUtf16 = false;
};

struct CtxtDeleter {
    void operator()(xmlParserCtxtPtr c) const noexcept;
};
using CtxtPtr = std::unique_ptr<xmlParserCtxt, CtxtDeleter>;

// Initialises libxml2 once per process.
void EnsureLibxml();

// A push parser over the given handler (copied), with ctxt->_private
// pointing at state. forceUtf8: the bytes are UTF-8 whatever the
// declaration says (text handed over as a string).
CtxtPtr CreatePushParser(const xmlSAXHandler& handler, ParseState& state, bool forceUtf8);

// Stops the parse for a reason of ours; the first stop wins.
void StopParse(xmlParserCtxtPtr ctxt, HRESULT code, std::string reason);

// Handler pieces shared by both front ends: refuses a DOCTYPE, and counts
// nesting (returns false and stops the parse past kMaxDepth).
void RefuseDoctype(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId);
bool EnterElement(xmlParserCtxtPtr ctxt);
void LeaveElement(xmlParserCtxtPtr ctxt);
// Error callbacks that print nothing: errors are read from the context.
void SilentError(void* ctx, const char* msg, ...);
void SilentStructuredError(void* ctx, xmlErrorPtr error);

// Feeds the whole stream (read to its end in kReadChunk pieces) or byte
// range, then finishes the parse. The stream's failing HRESULT is returned
// as such; a parse failure as its XML_E_ code; S_OK for a well-formed
// document that was not stopped.
// head (optional) receives the first bytes read.
HRESULT FeedStream(xmlParserCtxtPtr ctxt, ISequentialStream* stream, ParseResult& result, std::string* head = nullptr);
HRESULT FeedBytes(xmlParserCtxtPtr ctxt, const char* data, size_t size, ParseResult& result);
// Reads up to n bytes into buffer and returns how many, 0 at the end.
using PieceSource = std::function<size_t(char* buffer, size_t n)>;
// The same over a source that reports its failures by throwing (the
// exception goes on, the parse is abandoned). The source is read to its end
// even after the parse stopped, so that bad UTF-16 anywhere is the reason
// given and a reader that checks its data at the end gets there.
HRESULT FeedSource(xmlParserCtxtPtr ctxt, const PieceSource& read, ParseResult& result);

// Whether the bytes start with an XML declaration (in UTF-8 or UTF-16,
// with or without a byte-order mark).
bool StartsWithXmlDeclaration(std::string_view head);

// The object as a stream to read: it may answer ISequentialStream, or only
// IStream (which is one). Null when it answers neither.
ComPtr<ISequentialStream> SequentialStreamOf(IUnknown* unknown);

// Position of the parser now (1-based).
long CurrentLine(xmlParserCtxtPtr ctxt);
long CurrentColumn(xmlParserCtxtPtr ctxt);

// UTF-8 from libxml2 as UTF-16.
std::u16string FromXml(const xmlChar* s);
std::u16string FromXml(const xmlChar* s, size_t len);

} // namespace xmlengine
