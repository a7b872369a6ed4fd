#include "platform/xml/XmlParse.h"

#include "platform/com/Bstr.h"
#include "platform/com/Utf.h"
#include "platform/xml/XmlErrors.h"

#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace xmlengine {

namespace {

ParseState& StateOf(xmlParserCtxtPtr ctxt) { return *static_cast<ParseState*>(ctxt->_private); }

// libxml2 numbers its parser errors below 0xF00; ours sit above.
HRESULT CodeOf(int libxmlCode)
{
    unsigned n = libxmlCode > 0 && libxmlCode < 0xF00 ? static_cast<unsigned>(libxmlCode) : 0xEFFu;
    return MakeHresult(static_cast<std::uint32_t>(XML_E_PARSE_BASE) | n);
}

// libxml2 messages end with a newline and sometimes carry a second line
// (the offending bytes); one line reads better in a reason.
std::string OneLine(const char* msg)
{
    std::string s = msg ? msg : "";
    for (char& c : s) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::string Position(long line, long column)
{
    return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

void Capture(xmlParserCtxtPtr ctxt, const xmlError* e)
{
    if (!ctxt || !ctxt->_private || !e || e->level < XML_ERR_ERROR)
        return;
    ParseState& st = StateOf(ctxt);
    // Later errors are mostly echoes of the first one.
    if (st.stopCode != S_OK || st.errCode != 0)
        return;
    st.errCode = e->code ? e->code : XML_ERR_INTERNAL_ERROR;
    st.stopReason = OneLine(e->message);
    st.errLine = e->line;
    st.errColumn = e->int2;
    if (e->domain == XML_FROM_I18N || e->domain == XML_FROM_IO) {
        // The converter knows no position; the parser's is near enough.
        st.stopReason = "The input holds bytes that are invalid in its encoding: " + st.stopReason;
        st.errLine = static_cast<int>(CurrentLine(ctxt));
        st.errColumn = static_cast<int>(CurrentColumn(ctxt));
    }
}

std::string Hex(unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

HRESULT Finish(xmlParserCtxtPtr ctxt, HRESULT streamFailure, ParseResult& result)
{
    ParseState& st = StateOf(ctxt);
    st.utf8.End();
    if (SUCCEEDED(streamFailure) && st.utf16.Bad()) {
        result.code = CodeOf(XML_ERR_INVALID_CHAR);
        result.reason =
            u"The input holds bytes that are invalid in its encoding (UTF-16: a lone surrogate or an odd length)";
        result.badUtf16 = true;
        result.filePos = static_cast<long>(xmlByteConsumed(ctxt));
        return result.code;
    }
    bool libxmlFailed = st.errCode != 0 || !ctxt->wellFormed || !ctxt->nsWellFormed;
    if (SUCCEEDED(streamFailure) && st.stopCode == S_OK && (st.forcedUtf8 || st.utf8.LooksUtf8()) &&
        (libxmlFailed ? (st.errCode == 0 ? st.utf8.Bad() : st.utf8.BadBy(st.errLine, st.errColumn)) : st.utf8.Bad())) {
        st.errCode = XML_ERR_INVALID_CHAR;
        st.stopReason = "Input is not proper UTF-8: " + st.utf8.Where();
        result.code = CodeOf(st.errCode);
        result.reason = Utf8ToUtf16(st.stopReason);
        result.line = st.utf8.BadLine();
        result.column = st.utf8.BadColumn();
        result.filePos = static_cast<long>(xmlByteConsumed(ctxt));
        return result.code;
    }
    result.filePos = static_cast<long>(xmlByteConsumed(ctxt));
    if (FAILED(streamFailure)) {
        result.code = streamFailure;
        result.streamFailed = true;
        result.reason = Utf8ToUtf16("The input stream failed to read: " + HresultName(streamFailure));
        return streamFailure;
    }
    if (st.stopCode != S_OK) {
        result.code = st.stopCode;
        result.line = st.errLine;
        result.column = st.errColumn;
        result.reason = Utf8ToUtf16(st.stopReason + Position(st.errLine, st.errColumn));
        return st.stopCode;
    }
    if (st.errCode != 0 || !ctxt->wellFormed || !ctxt->nsWellFormed) {
        int code = st.errCode;
        std::string msg = st.stopReason;
        long line = st.errLine, column = st.errColumn;
        if (code == 0) {
            const xmlError* e = xmlCtxtGetLastError(ctxt);
            code = e && e->code ? e->code : XML_ERR_INTERNAL_ERROR;
            msg = e && e->message ? OneLine(e->message) : "The document is not well-formed";
            line = e ? e->line : CurrentLine(ctxt);
            column = e ? e->int2 : CurrentColumn(ctxt);
        }
        // libxml2's size limits report as memory errors or internal ones.
        bool tooLong = msg.find("huge") != std::string::npos || msg.find("Huge") != std::string::npos ||
                       msg.find("AttValue length too long") != std::string::npos;
        result.code = tooLong ? XML_E_TEXT_TOO_LONG : CodeOf(code);
        result.line = line;
        result.column = column;
        result.reason = Utf8ToUtf16(msg + Position(line, column));
        return result.code;
    }
    result = ParseResult{};
    return S_OK;
}

// libxml2 halts on input it cannot convert to UTF-8 without marking the
// document ill-formed (only xmlParseChunk's result tells), so a page cut
// short there would pass as complete.
void CheckChunk(xmlParserCtxtPtr ctxt, int rc)
{
    ParseState& st = StateOf(ctxt);
    if (rc == XML_ERR_OK || st.stopCode != S_OK || st.errCode != 0)
        return;
    // A positive code equal to the context's was raised through the error
    // callbacks (an error caught there, or a warning). A negative one is the
    // halt of an input push that failed to convert.
    if (rc > 0 && rc == ctxt->errNo)
        return;
    st.errCode = rc;
    st.stopReason = rc < 0 || rc == XML_ERR_INVALID_ENCODING || rc == XML_ERR_UNSUPPORTED_ENCODING
                        ? "The input holds bytes that are invalid in its encoding"
                        : "The parser stopped (error " + std::to_string(rc) + ")";
    st.errLine = static_cast<int>(CurrentLine(ctxt));
    st.errColumn = static_cast<int>(CurrentColumn(ctxt));
}

void QuietGeneric(void*, const char*, ...) {}
// Takes precedence over a SAX1 handler's error callback, and receives the
// encoding converter's errors: both belong to the parse of ctx.
void CaptureStructured(void* ctx, xmlErrorPtr error) { Capture(static_cast<xmlParserCtxtPtr>(ctx), error); }

// libxml2 reports some errors (encoding conversion, I/O) through its
// per-thread global handlers, which print to stderr; during our parses
// they are silenced, and whatever the caller had set comes back after.
class QuietGlobals {
public:
    explicit QuietGlobals(xmlParserCtxtPtr ctxt)
        : generic_(xmlGenericError), genericContext_(xmlGenericErrorContext), structured_(xmlStructuredError),
          structuredContext_(xmlStructuredErrorContext)
    {
        xmlSetGenericErrorFunc(nullptr, QuietGeneric);
        xmlSetStructuredErrorFunc(ctxt, CaptureStructured);
    }
    ~QuietGlobals()
    {
        xmlSetGenericErrorFunc(genericContext_, generic_);
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
    }
    QuietGlobals(const QuietGlobals&) = delete;
    QuietGlobals& operator=(const QuietGlobals&) = delete;

private:
    xmlGenericErrorFunc generic_;
    void* genericContext_;
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
};

bool Halted(xmlParserCtxtPtr ctxt)
{
    ParseState& st = StateOf(ctxt);
    return st.stopCode != S_OK || st.errCode != 0 || ctxt->instate == XML_PARSER_EOF ||
           (ctxt->errNo != XML_ERR_OK && ctxt->disableSAX);
}

} // namespace

void Utf8Check::Fail(unsigned char c)
{
    if (bad_)
        return;
    bad_ = true;
    badLine_ = line_;
    badColumn_ = column_ + 1;
    bytes_ += Hex(c);
}

std::string Utf8Check::Where() const
{
    return "bytes " + bytes_ + " (line " + std::to_string(badLine_) + ", column " + std::to_string(badColumn_) + ")";
}

void Utf8Check::Feed(const char* data, size_t size)
{
    if (head_.size() < 256)
        head_.append(data, std::min(size, 256 - head_.size()));
    for (size_t i = 0; i < size && !bad_; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (need_ > 0) {
            // The second byte of some leads has a narrower range: no
            // overlong forms, no surrogates, nothing above U+10FFFF.
            unsigned char lo = 0x80, hi = 0xBF;
            if (seen_ == 1) {
                if (lead_ == 0xE0)
                    lo = 0xA0;
                else if (lead_ == 0xED)
                    hi = 0x9F;
                else if (lead_ == 0xF0)
                    lo = 0x90;
                else if (lead_ == 0xF4)
                    hi = 0x8F;
            }
            if (c < lo || c > hi) {
                Fail(lead_);
                bytes_ += " " + Hex(c);
                return;
            }
            ++seen_;
            if (--need_ == 0)
                ++column_;
            continue;
        }
        if (c < 0x80) {
            // A run of ASCII at once: pages are almost all of it.
            size_t end = i + 1;
            for (std::uint64_t word; end + 8 <= size; end += 8) {
                std::memcpy(&word, data + end, 8);
                if (word & 0x8080808080808080u)
                    break;
            }
            while (end < size && static_cast<unsigned char>(data[end]) < 0x80)
                ++end;
            const char* lastLineFeed = nullptr;
            for (const char* p = data + i; (p = static_cast<const char*>(std::memchr(p, '\n', data + end - p))); ++p) {
                ++line_;
                lastLineFeed = p;
            }
            if (lastLineFeed)
                column_ = static_cast<decltype(column_)>(data + end - lastLineFeed - 1);
            else
                column_ += static_cast<decltype(column_)>(end - i);
            i = end - 1;
            continue;
        }
        lead_ = c;
        seen_ = 1;
        if (c >= 0xC2 && c <= 0xDF)
            need_ = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            need_ = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            need_ = 3;
        else
            Fail(c);
    }
}

void Utf16Check::Feed(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i, ++offset_) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (offset_ < 2) {
            bom_[offset_] = byte;
            if (offset_ == 1) {
                active_ = (bom_[0] == 0xFF && bom_[1] == 0xFE) || (bom_[0] == 0xFE && bom_[1] == 0xFF);
                bigEndian_ = bom_[0] == 0xFE;
            }
            continue;
        }
        if (!active_)
            return;
        if (offset_ % 2 == 0) {
            first_ = byte;
            continue;
        }
        const unsigned unit = bigEndian_ ? (first_ << 8 | byte) : (byte << 8 | first_);
        const bool high = IsHighSurrogate(unit);
        const bool low = IsLowSurrogate(unit);
        if (wantLow_ != low)
            broken_ = true;
        wantLow_ = high;
    }
}

bool Utf8Check::LooksUtf8() const
{
    std::string_view h = head_;
    if (h.substr(0, 3) == "\xEF\xBB\xBF")
        return true;
    if (h.size() >= 2 && (h[0] == '\0' || h[1] == '\0' || h.substr(0, 2) == "\xFF\xFE" || h.substr(0, 2) == "\xFE\xFF"))
        return false;
    if (h.substr(0, 5) != "<?xml")
        return true;
    auto end = h.find("?>");
    auto at = h.substr(0, end).find("encoding");
    if (at == std::string_view::npos)
        return true;
    auto quote = h.find_first_of("'\"", at);
    if (quote == std::string_view::npos)
        return true;
    auto close = h.find(h[quote], quote + 1);
    std::string name(h.substr(quote + 1, close == std::string_view::npos ? 0 : close - quote - 1));
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "UTF-8" || name == "UTF8";
}

void Utf8Check::End()
{
    if (need_ > 0)
        Fail(lead_);
    need_ = 0;
}

void CtxtDeleter::operator()(xmlParserCtxtPtr c) const noexcept
{
    if (!c)
        return;
    if (c->myDoc) {
        xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
    }
    xmlFreeParserCtxt(c);
}

void EnsureLibxml()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

CtxtPtr CreatePushParser(const xmlSAXHandler& handler, ParseState& state, bool forceUtf8)
{
    EnsureLibxml();
    xmlSAXHandler copy = handler;
    CtxtPtr ctxt(xmlCreatePushParserCtxt(&copy, nullptr, nullptr, 0, nullptr));
    if (!ctxt)
        return ctxt;
    int options = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
    if (forceUtf8)
        options |= XML_PARSE_IGNORE_ENC;
    xmlCtxtUseOptions(ctxt.get(), options);
    // xml:id would be registered in the document's ID table, which keeps
    // pointers to attributes this DOM may change or move; nothing needs IDs.
    ctxt->loadsubset |= XML_SKIP_IDS;
    ctxt->_private = &state;
    state.forcedUtf8 = forceUtf8;
    if (forceUtf8)
        xmlSwitchEncoding(ctxt.get(), XML_CHAR_ENCODING_UTF8);
    return ctxt;
}

void StopParse(xmlParserCtxtPtr ctxt, HRESULT code, std::string reason)
{
    ParseState& st = StateOf(ctxt);
    if (st.stopCode == S_OK) {
        st.stopCode = code;
        st.stopReason = std::move(reason);
        st.errLine = static_cast<int>(CurrentLine(ctxt));
        st.errColumn = static_cast<int>(CurrentColumn(ctxt));
    }
    xmlStopParser(ctxt);
}

void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    StopParse(static_cast<xmlParserCtxtPtr>(ctx), XML_E_DTD_PROHIBITED,
              "A document type declaration (DOCTYPE) is not allowed");
}

bool EnterElement(xmlParserCtxtPtr ctxt)
{
    ParseState& st = StateOf(ctxt);
    if (++st.depth > kMaxDepth) {
        StopParse(ctxt, XML_E_NESTING_TOO_DEEP,
                  "Elements are nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return false;
    }
    return true;
}

void LeaveElement(xmlParserCtxtPtr ctxt)
{
    ParseState& st = StateOf(ctxt);
    if (st.depth > 0)
        --st.depth;
}

void SilentError(void* ctx, const char*, ...)
{
    // SAX1 handlers get no structured error; by now libxml2 has filled in
    // the context's last error.
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (ctxt)
        Capture(ctxt, &ctxt->lastError);
}

void SilentStructuredError(void* ctx, xmlErrorPtr error) { Capture(static_cast<xmlParserCtxtPtr>(ctx), error); }

namespace {

// libxml2's push parser looks for the end of a comment in the prolog or the
// epilog from the comment's own start, so "<!-->" (a comment whose text
// starts with '>') seems complete at once and is refused as unterminated when
// its real end comes in a later piece. So the parser never gets a comment
// without its end: from an open "<!--" on, the input is held back until the
// end arrives (up to kMaxHeld bytes). Input in an encoding the parser
// converts is passed on as it comes.
class PieceFeeder {
public:
    explicit PieceFeeder(xmlParserCtxtPtr ctxt) : ctxt_(ctxt) {}

    void Feed(const char* data, size_t size)
    {
        if (Converted()) {
            if (!held_.empty())
                Release(held_.size());
            CheckChunk(ctxt_, xmlParseChunk(ctxt_, data, static_cast<int>(size), 0));
            return;
        }
        if (held_.empty()) {
            // The common case: nothing held, and the piece leaves no comment open.
            const size_t keep = OpenTail(std::string_view(data, size));
            if (keep == 0) {
                CheckChunk(ctxt_, xmlParseChunk(ctxt_, data, static_cast<int>(size), 0));
                return;
            }
        }
        held_.append(data, size);
        size_t keep = OpenTail(held_);
        if (keep >= kMaxHeld)
            keep = 0;
        if (held_.size() > keep)
            Release(held_.size() - keep);
    }

    void End()
    {
        if (!held_.empty() && !Halted(ctxt_))
            Release(held_.size());
        if (!Halted(ctxt_))
            CheckChunk(ctxt_, xmlParseChunk(ctxt_, nullptr, 0, 1));
    }

private:
    static constexpr size_t kMaxHeld = 1 << 20;

    bool Converted() const
    {
        const xmlParserInputPtr in = ctxt_->input;
        return in && in->buf && in->buf->encoder;
    }

    // How many bytes at the end of text belong to a comment not yet ended,
    // or could begin one.
    static size_t OpenTail(std::string_view text)
    {
        // '!' is rare in markup: memchr skips to it.
        size_t last = std::string_view::npos;
        const char* const begin = text.data();
        const char* const end = begin + text.size();
        for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '!', static_cast<size_t>(end - p))));
             ++p) {
            if (p > begin && p[-1] == '<' && end - p >= 3 && p[1] == '-' && p[2] == '-')
                last = static_cast<size_t>(p - 1 - begin);
        }
        if (last != std::string_view::npos && !memmem(text.data() + last + 4, text.size() - last - 4, "-->", 3))
            return text.size() - last;
        for (size_t k = 3; k > 0; --k) {
            if (text.size() >= k && text.substr(text.size() - k) == std::string_view("<!--", k))
                return k;
        }
        return 0;
    }

    void Release(size_t n)
    {
        if (!Halted(ctxt_))
            CheckChunk(ctxt_, xmlParseChunk(ctxt_, held_.data(), static_cast<int>(n), 0));
        held_.erase(0, n);
    }

    xmlParserCtxtPtr ctxt_;
    std::string held_;
};

} // namespace

HRESULT FeedStream(xmlParserCtxtPtr ctxt, ISequentialStream* stream, ParseResult& result, std::string* head)
{
    QuietGlobals quiet(ctxt);
    // Not zeroed: every load reads through one, and the parser only sees
    // the bytes the stream wrote.
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    PieceFeeder feeder(ctxt);
    HRESULT streamHr = S_OK;
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.get(), kReadChunk, &got);
        if (FAILED(hr)) {
            streamHr = hr;
            break;
        }
        if (got > kReadChunk) {
            // A stream that claims more than it was given room for.
            streamHr = STG_E_READFAULT;
            break;
        }
        if (got == 0) {
            feeder.End();
            break;
        }
        if (head && head->size() < 16)
            head->append(buffer.get(), got < 16 ? got : 16);
        StateOf(ctxt).utf8.Feed(buffer.get(), got);
        StateOf(ctxt).utf16.Feed(buffer.get(), got);
        feeder.Feed(buffer.get(), got);
        if (Halted(ctxt))
            break;
    }
    return Finish(ctxt, streamHr, result);
}

HRESULT FeedBytes(xmlParserCtxtPtr ctxt, const char* data, size_t size, ParseResult& result)
{
    QuietGlobals quiet(ctxt);
    PieceFeeder feeder(ctxt);
    while (size > 0 && !Halted(ctxt)) {
        size_t n = size < kReadChunk ? size : kReadChunk;
        StateOf(ctxt).utf8.Feed(data, n);
        StateOf(ctxt).utf16.Feed(data, n);
        feeder.Feed(data, n);
        data += n;
        size -= n;
    }
    feeder.End();
    return Finish(ctxt, S_OK, result);
}

HRESULT FeedSource(xmlParserCtxtPtr ctxt, const PieceSource& read, ParseResult& result)
{
    QuietGlobals quiet(ctxt);
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    PieceFeeder feeder(ctxt);
    ParseState& st = StateOf(ctxt);
    for (;;) {
        const size_t got = read(buffer.get(), kReadChunk);
        if (got == 0)
            break;
        st.utf8.Feed(buffer.get(), got);
        st.utf16.Feed(buffer.get(), got);
        if (!Halted(ctxt))
            feeder.Feed(buffer.get(), got);
    }
    feeder.End();
    return Finish(ctxt, S_OK, result);
}

bool StartsWithXmlDeclaration(std::string_view head)
{
    auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
    auto spaceAt = [&](size_t i) {
        return i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n');
    };
    if (starts("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    if (starts("<?xml"))
        return spaceAt(5);
    using namespace std::string_view_literals;
    if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv))
        head.remove_prefix(2);
    if (starts("<\0?\0x\0m\0l\0"sv))
        return spaceAt(10);
    if (starts("\0<\0?\0x\0m\0l"sv))
        return spaceAt(11);
    return false;
}

ComPtr<ISequentialStream> SequentialStreamOf(IUnknown* unknown)
{
    ComPtr<ISequentialStream> stream;
    if (!unknown)
        return stream;
    if (SUCCEEDED(unknown->QueryInterface(ISequentialStream::iid, stream.PutVoid())) && stream)
        return stream;
    ComPtr<IStream> full;
    if (SUCCEEDED(unknown->QueryInterface(IStream::iid, full.PutVoid())) && full)
        stream.Assign(full.Get());
    return stream;
}

long CurrentLine(xmlParserCtxtPtr ctxt) { return ctxt && ctxt->input ? ctxt->input->line : 0; }
long CurrentColumn(xmlParserCtxtPtr ctxt) { return ctxt && ctxt->input ? ctxt->input->col : 0; }

std::u16string FromXml(const xmlChar* s)
{
    if (!s)
        return {};
    return FromXml(s, std::strlen(reinterpret_cast<const char*>(s)));
}

std::u16string FromXml(const xmlChar* s, size_t len)
{
    if (!s)
        return {};
    // Names and values are mostly ASCII: widen that part directly and decode
    // only from the first other byte on.
    size_t ascii = 0;
    while (ascii < len && s[ascii] < 0x80)
        ++ascii;
    std::u16string out(s, s + ascii);
    if (ascii < len)
        out += Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(s) + ascii, len - ascii));
    return out;
}

} // namespace xmlengine
