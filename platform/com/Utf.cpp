/*
 * Converts text between UTF-8 and UTF-16, putting U+FFFD in place of what is malformed. Decoding
 * is a single pass that appends to a string. Encoding takes two: Utf8LengthOf measures, then
 * EncodeUtf8 fills a buffer of that size. The two must classify surrogates alike, or the buffer
 * would not fit.
 */
#include "platform/com/Utf.h"

namespace {

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

std::u16string Utf8ToUtf16(std::string_view in)
{
    std::u16string out;
    // Enough for any input: a sequence of up to three bytes gives one unit, four bytes give two,
    // and a bad byte gives one.
    out.reserve(in.size());
    std::size_t i = 0;
    const auto n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < n) {
        // The lead byte sets the length. 0xC0 and 0xC1 could only begin overlong forms, and 0xF5
        // upward would exceed U+10FFFF, so they fall to the last branch with stray continuation
        // bytes.
        unsigned c = byte(i);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c < 0xE0) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c < 0xF5) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input is bad, and the loop below then reads
        // nothing.
        bool ok = i + len <= n;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned cc = byte(i + k);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms, encoded surrogates and values above U+10FFFF, which the bit
        // patterns alone let through.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            // Only the lead byte is skipped, so the next byte is tried afresh: E2 41 gives U+FFFD
            // and then "A".
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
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
        else if (IsHigh(c) && i + 1 < n && IsLow(s[i + 1])) {
            // Both units are already in k, so two more make four; the extra step keeps the low
            // half from being counted again.
            k += 2;
            ++i;
        } else
            k += 2;
    }
    return k;
}

// Writes without checking for space, so out must hold at least Utf8LengthOf(s, n) bytes. No
// terminator is added.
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
        if (IsHigh(s[i]) && i + 1 < n && IsLow(s[i + 1])) {
            // The reverse of the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((char32_t{s[i]} - 0xD800) << 10) + (char32_t{s[i + 1]} - 0xDC00);
            i += 2;
        } else {
            // A lone surrogate becomes U+FFFD, whose three bytes match what Utf8LengthOf counted
            // for it.
            if (IsHigh(s[i]) || IsLow(s[i]))
                cp = 0xFFFD;
            ++i;
        }
        // The size of the value picks two, three or four bytes: U+20AC takes the middle branch and
        // becomes E2 82 AC.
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
    // Sized exactly beforehand, so the encoder fills the string and nothing needs trimming.
    std::string out(static_cast<std::size_t>(Utf8LengthOf(in.data(), in.size())), '\0');
    EncodeUtf8(in.data(), in.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}
