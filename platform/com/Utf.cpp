/*
 * Converts between UTF-8 and UTF-16 and replaces malformed input with U+FFFD instead of failing.
 * Decoding steps through Utf8SequenceAt, which checks one sequence at a time. Encoding takes two
 * passes over the text: Utf8LengthOf measures it, then EncodeUtf8 fills a buffer of that size, so
 * both must treat surrogates alike.
 */
#include "platform/com/Utf.h"

// Returns the sequence's length, or 0 when it is malformed; cp may then hold a partial value, so
// test the result first. i must be below s.size(). The bytes E2 82 AC give 3 and U+20AC.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp) noexcept
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    // Surrogates and values above U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::u16string Utf8ToUtf16(std::string_view in)
{
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes: four bytes make
    // two units, a bad byte one.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = Utf8SequenceAt(in, i, cp);
        // Each byte that starts no well-formed sequence is one U+FFFD.
        if (len == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::uint64_t Utf8LengthOf(const char16_t* s, std::size_t n) noexcept
{
    // One byte a unit, one more from U+0080, two more from U+0800 and for an
    // unpaired surrogate (U+FFFD); a pair (two units) takes four.
    std::uint64_t k = n;
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c < 0x80)
            continue;
        if (c < 0x800)
            k += 1;
        else if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
            k += 2;
            ++i;
        } else
            k += 2;
    }
    return k;
}

// Does no bounds check and adds no terminator: out must have room for Utf8LengthOf(s, n) bytes.
// Returns the number written.
std::size_t EncodeUtf8(const char16_t* s, std::size_t n, unsigned char* out) noexcept
{
    unsigned char* const start = out;
    // Markup is mostly ASCII: runs of it are copied without decoding.
    std::size_t i = 0;
    while (i < n) {
        while (i < n && s[i] < 0x80)
            *out++ = static_cast<unsigned char>(s[i++]);
        if (i == n)
            break;
        char32_t cp = s[i];
        if (IsHighSurrogate(s[i]) && i + 1 < n && IsLowSurrogate(s[i + 1])) {
            cp = 0x10000 + ((char32_t{s[i]} - 0xD800) << 10) + (char32_t{s[i + 1]} - 0xDC00);
            i += 2;
        } else {
            // Only a surrogate without its partner gets here; its three bytes of U+FFFD match the
            // two extra that Utf8LengthOf counts.
            if (IsHighSurrogate(s[i]) || IsLowSurrogate(s[i]))
                cp = 0xFFFD;
            ++i;
        }
        if (cp < 0x800) {
            *out++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
            *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
            *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else {
            *out++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
            *out++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
    }
    return static_cast<std::size_t>(out - start);
}

std::string Utf16ToUtf8(std::u16string_view in)
{
    std::string out(static_cast<std::size_t>(Utf8LengthOf(in.data(), in.size())), '\0');
    EncodeUtf8(in.data(), in.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}
