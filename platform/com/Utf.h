// The one UTF-8 <-> UTF-16 codec. Ill-formed input is replaced by U+FFFD (an
// unpaired surrogate, a bad UTF-8 sequence), so conversion never fails
// because of the text's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::u16string Utf8ToUtf16(std::string_view utf8);

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i] (i inside
// s), its code point in cp; 0 for an ill-formed one: a stray or missing
// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp) noexcept;
std::string Utf16ToUtf8(std::u16string_view utf16);

// The number of UTF-8 bytes of n code units (at most 3 a unit), and their
// encoding into out, which holds that many (returned); for writers that own
// their buffers.
std::uint64_t Utf8LengthOf(const char16_t* s, std::size_t n) noexcept;
std::size_t EncodeUtf8(const char16_t* s, std::size_t n, unsigned char* out) noexcept;
