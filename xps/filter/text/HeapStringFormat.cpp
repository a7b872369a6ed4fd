// AssignFormat: a printf-style formatter over UTF-16 of our own (the C
// library's wide printf works on 32-bit wchar_t here).
//
// Grammar of one conversion:
//   '%' flags* width? ('.' precision?)? length? conversion
//   flags      = '-' | '0' | '+' | ' ' | '#'
//   width      = digit+          precision = digit*   (empty means 0)
//   length     = 'l' | 'w'       ('w' only before 's')
//   conversion = 'd' | 'i' | 'u' | 'x' | 'X' | 'f' | 's' | '%'   ("%%" alone)
// Anything else is a malformed format.
#include "xps/filter/text/HeapString.h"

#include "platform/com/Hresult.h"
#include "xps/filter/CXDException.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Largest output in code units, terminator not counted. ParseNumber holds width and precision to
// it as well, so the 64-bit sums of a field's parts cannot wrap.
constexpr std::uint64_t kMaxOutput = 0x7FFFFFFE;

// One parsed conversion. A width of 0 means none was given; hasPrecision tells "%.f" (no decimals)
// from "%f" (the default of 6).
struct Spec {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    std::uint64_t width = 0;
    bool hasPrecision = false;
    std::uint64_t precision = 0;
    char16_t length = 0;
    char16_t conversion = 0;
};

// Counts the output, or writes it to a buffer sized by an earlier count.
class Sink {
public:
    explicit Sink(char16_t* out = nullptr) : out_(out) {}
    // While counting, a repeat costs one addition however large it is, so an enormous width is
    // measured without a loop.
    void Put(char16_t c, std::uint64_t times = 1)
    {
        if (out_)
            for (std::uint64_t i = 0; i < times; ++i)
                out_[n_ + i] = c;
        n_ += times;
    }
    void PutAscii(const char* s, std::size_t len)
    {
        if (out_)
            for (std::size_t i = 0; i < len; ++i)
                out_[n_ + i] = static_cast<unsigned char>(s[i]);
        n_ += len;
    }
    void PutText(const char16_t* s, std::size_t len)
    {
        if (out_)
            std::memcpy(out_ + n_, s, len * sizeof(char16_t));
        n_ += len;
    }
    std::uint64_t Count() const { return n_; }

private:
    char16_t* out_;
    std::uint64_t n_ = 0;
};

// Reads digits and leaves p at the first other character; no digit gives 0 and true. The limit is
// tested after every digit, so out * 10 starts from at most kMaxOutput and cannot overflow:
// 2147483646 passes, 2147483647 fails.
bool ParseNumber(const char16_t*& p, std::uint64_t& out)
{
    out = 0;
    while (*p >= u'0' && *p <= u'9') {
        out = out * 10 + static_cast<std::uint64_t>(*p - u'0');
        if (out > kMaxOutput)
            return false;
        ++p;
    }
    return true;
}

// Writes sign/prefix, the zero padding and the body of a numeric field,
// padded to the width.
void PutField(Sink& sink, const Spec& s, const char* prefix, std::size_t prefixLen, std::uint64_t zeros,
              const char* body, std::size_t bodyLen, bool zeroPadAllowed)
{
    // With "%+06d" and 42 the prefix is "+" and the body "42", so content is 3, pad is 3 and the
    // result "+00042": zero padding goes after the sign, blanks before it. The '-' flag overrides
    // '0'.
    const std::uint64_t content = prefixLen + zeros + bodyLen;
    const std::uint64_t pad = s.width > content ? s.width - content : 0;
    if (!s.left && !(s.zero && zeroPadAllowed))
        sink.Put(u' ', pad);
    sink.PutAscii(prefix, prefixLen);
    if (!s.left && s.zero && zeroPadAllowed)
        sink.Put(u'0', pad);
    sink.Put(u'0', zeros);
    sink.PutAscii(body, bodyLen);
    if (s.left)
        sink.Put(u' ', pad);
}

void PutInteger(Sink& sink, const Spec& s, std::int64_t raw)
{
    char prefix[2];
    std::size_t prefixLen = 0;
    std::uint32_t magnitude;
    if (s.conversion == u'd' || s.conversion == u'i') {
        // Integers are printed from their low 32 bits, whatever the length letter: a raw value of
        // 0xFFFFFFFF gives -1 for 'd' and 4294967295 for 'u'.
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        // Negated as unsigned, because -2147483648 has no positive counterpart in 32 signed bits;
        // here it gives 2147483648.
        magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
        if (v < 0)
            prefix[prefixLen++] = '-';
        else if (s.plus)
            prefix[prefixLen++] = '+';
        else if (s.space)
            prefix[prefixLen++] = ' ';
    } else {
        magnitude = static_cast<std::uint32_t>(raw);
    }
    const bool hex = s.conversion == u'x' || s.conversion == u'X';
    if (hex && s.alt && magnitude != 0) {
        prefix[prefixLen++] = '0';
        prefix[prefixLen++] = s.conversion == u'X' ? 'X' : 'x';
    }
    char digits[16];
    std::size_t n = 0;
    // An explicit precision of 0 prints the value 0 as no digits at all; a sign and the width
    // still apply.
    if (!(s.hasPrecision && s.precision == 0 && magnitude == 0)) {
        auto r = std::to_chars(digits, digits + sizeof digits, magnitude, hex ? 16 : 10);
        n = static_cast<std::size_t>(r.ptr - digits);
        if (s.conversion == u'X')
            for (std::size_t i = 0; i < n; ++i)
                if (digits[i] >= 'a' && digits[i] <= 'f')
                    digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
    }
    // With "%.5d" and -42 there are 2 digits, so zeros is 3 and the field reads "-00042".
    const std::uint64_t zeros = s.hasPrecision && s.precision > n ? s.precision - n : 0;
    // As in printf, a precision turns the 0 flag off for integers.
    PutField(sink, s, prefix, prefixLen, zeros, digits, n, !s.hasPrecision);
}

void PutFloating(Sink& sink, const Spec& s, double v)
{
    // A double has at most 1074 significant decimals after the point, so a
    // longer precision only adds zeros; they are not built in memory.
    constexpr std::uint64_t kExactDigits = 1074;
    const std::uint64_t precision = s.hasPrecision ? s.precision : 6;
    const std::uint64_t exact = precision < kExactDigits ? precision : kExactDigits;
    // The longest text is a sign, 309 integer digits, the point and 1074 decimals: 1385 characters
    // in 1396. The call below is given one less, which keeps a place for the '.' added for '#'.
    char text[320 + kExactDigits + 2];
    auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, static_cast<int>(exact));
    std::size_t bodyLen = static_cast<std::size_t>(r.ptr - text);
    // Infinity and NaN come out of to_chars as words, so they get no added zeros, no point and no
    // zero padding.
    const bool finite = std::isfinite(v);
    const std::uint64_t trailingZeros = finite ? precision - exact : 0;
    if (finite && s.alt && precision == 0)
        text[bodyLen++] = '.';
    const char* body = text;
    char prefix[1];
    std::size_t prefixLen = 0;
    // The sign is split off so that zero padding can go between it and the digits: "%08.2f" with
    // -3.14159 gives the text "-3.14", content 5, pad 3 and "-0003.14". Testing the text rather
    // than v < 0 also catches negative zero.
    if (bodyLen && body[0] == '-') {
        prefix[prefixLen++] = '-';
        ++body;
        --bodyLen;
    } else if (s.plus) {
        prefix[prefixLen++] = '+';
    } else if (s.space) {
        prefix[prefixLen++] = ' ';
    }
    const std::uint64_t content = prefixLen + bodyLen + trailingZeros;
    const std::uint64_t pad = s.width > content ? s.width - content : 0;
    // Unlike the integer case, a precision leaves the 0 flag in force.
    const bool zeroPad = s.zero && finite && !s.left;
    if (!s.left && !zeroPad)
        sink.Put(u' ', pad);
    sink.PutAscii(prefix, prefixLen);
    if (zeroPad)
        sink.Put(u'0', pad);
    sink.PutAscii(body, bodyLen);
    sink.Put(u'0', trailingZeros);
    if (s.left)
        sink.Put(u' ', pad);
}

// A null text prints as "(null)" and obeys the precision like any other, so "%.3s" gives "(nu".
// Precision and width count UTF-16 code units, and the 0 flag has no effect: padding is blanks.
void PutString(Sink& sink, const Spec& s, const char16_t* text)
{
    static constexpr char16_t kNull[] = u"(null)";
    if (!text)
        text = kNull;
    std::uint64_t n = 0;
    while (text[n] && (!s.hasPrecision || n < s.precision))
        ++n;
    const std::uint64_t pad = s.width > n ? s.width - n : 0;
    if (!s.left)
        sink.Put(u' ', pad);
    sink.PutText(text, static_cast<std::size_t>(n));
    if (s.left)
        sink.Put(u' ', pad);
}

// Runs the format through the sink; false for a malformed format, too few
// arguments, an argument of the wrong kind or an output that is too long.
bool Format(const char16_t* p, const FormatArg* args, std::size_t argCount, Sink& sink)
{
    // Arguments are taken in order, one for each conversion but "%%"; any left over at the end are
    // ignored.
    std::size_t next = 0;
    while (*p) {
        if (*p != u'%') {
            sink.Put(*p++);
        } else {
            ++p;
            if (*p == u'%') {
                sink.Put(u'%');
                ++p;
            } else {
                Spec s;
                for (;; ++p) {
                    if (*p == u'-')
                        s.left = true;
                    else if (*p == u'0')
                        s.zero = true;
                    else if (*p == u'+')
                        s.plus = true;
                    else if (*p == u' ')
                        s.space = true;
                    else if (*p == u'#')
                        s.alt = true;
                    else
                        break;
                }
                if (!ParseNumber(p, s.width))
                    return false;
                if (*p == u'.') {
                    ++p;
                    s.hasPrecision = true;
                    if (!ParseNumber(p, s.precision))
                        return false;
                }
                if (*p == u'l' || *p == u'w')
                    s.length = *p++;
                s.conversion = *p;
                // The format ended inside a conversion; this must come before the increment, which
                // would step over the terminator.
                if (!s.conversion)
                    return false;
                ++p;
                if (s.length == u'w' && s.conversion != u's')
                    return false;
                if (next >= argCount)
                    return false;
                const FormatArg& arg = args[next++];
                switch (s.conversion) {
                case u'd':
                case u'i':
                case u'u':
                case u'x':
                case u'X':
                    if (arg.kind() != FormatArg::Kind::Integer)
                        return false;
                    PutInteger(sink, s, arg.integer());
                    break;
                case u'f':
                    if (arg.kind() != FormatArg::Kind::Floating)
                        return false;
                    PutFloating(sink, s, arg.floating());
                    break;
                case u's':
                    if (arg.kind() != FormatArg::Kind::String)
                        return false;
                    PutString(sink, s, arg.string());
                    break;
                default:
                    return false;
                }
            }
        }
        // Tested after every piece, so the total is at most kMaxOutput before the next one is
        // added and the 64-bit count cannot wrap.
        if (sink.Count() > kMaxOutput)
            return false;
    }
    return true;
}

} // namespace

// Formats twice: the first pass checks and measures, the second writes into a block reserved to
// fit. An error in the first pass throws before this string is touched. Returns the length without
// the terminator.
std::size_t HeapString::AssignFormatArgs(const char16_t* format, const FormatArg* args, std::size_t count)
{
    if (!format)
        throw CXDException(E_INVALIDARG);
    // A format or argument inside this string's own block would be
    // overwritten, or freed by the growth, while it is read.
    bool aliased = Overlaps(format);
    for (std::size_t i = 0; i < count && !aliased; ++i)
        aliased = args[i].kind() == FormatArg::Kind::String && Overlaps(args[i].string());
    if (aliased) {
        HeapString result;
        result.Reserve(Capacity() ? Capacity() - 1 : 0);
        // The recursion goes one level: result has its own block, which the inputs cannot lie in,
        // and this string is replaced only when formatting has succeeded.
        const std::size_t n = result.AssignFormatArgs(format, args, count);
        *this = std::move(result);
        return n;
    }
    Sink counter;
    if (!Format(format, args, count, counter))
        throw CXDException(E_INVALIDARG);
    const std::uint64_t n = counter.Count();
    char16_t* buffer = Reserve(n);
    Sink writer(buffer);
    // Same input, same path, so this pass cannot fail where the first succeeded. No conversion
    // emits a zero character, so the one stored at n ends the text.
    Format(format, args, count, writer);
    buffer[n] = 0;
    return static_cast<std::size_t>(n);
}
