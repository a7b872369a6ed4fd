// The one XML escape, for UTF-8 (char) and UTF-16 (char16_t) text. Only ASCII
// characters are replaced, so multi-byte sequences and code units above
// U+007F pass untouched.
//
// Two dialects, each kept to the bytes its readers have always seen: the
// XML engine writes decimal character references and no &apos; (DOM
// serialisation, the package's own parts), the filter's page markup writes
// &apos; and hexadecimal references.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

enum class XmlEscape {
    Text,      // & < > and CR (&#13;): character data
    Attribute, // & < > " and TAB LF CR (&#9; &#10; &#13;): a value in double quotes
    Markup,    // & < > " ' and TAB LF CR (&#x9; &#xA; &#xD;): page markup in double quotes
};

namespace xmlescape_detail {

using Table = std::array<std::string_view, 128>;

constexpr Table MakeTable(XmlEscape mode)
{
    Table t{};
    const bool markup = mode == XmlEscape::Markup;
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    if (mode != XmlEscape::Text)
        t['"'] = "&quot;";
    if (markup)
        t['\''] = "&apos;";
    if (mode == XmlEscape::Text || mode == XmlEscape::Attribute)
        t['\r'] = "&#13;";
    if (mode == XmlEscape::Attribute) {
        t['\t'] = "&#9;";
        t['\n'] = "&#10;";
    }
    if (markup) {
        t['\t'] = "&#x9;";
        t['\n'] = "&#xA;";
        t['\r'] = "&#xD;";
    }
    return t;
}

inline constexpr Table kTables[] = {MakeTable(XmlEscape::Text), MakeTable(XmlEscape::Attribute),
                                    MakeTable(XmlEscape::Markup)};

// Which bytes a mode replaces, one flag a byte: the test of a UTF-8 byte is
// then one load.
using Flags = std::array<unsigned char, 256>;

constexpr Flags MakeFlags(const Table& table)
{
    Flags f{};
    for (std::size_t c = 0; c < table.size(); ++c)
        f[c] = table[c].empty() ? 0 : 1;
    return f;
}

inline constexpr Flags kFlags[] = {MakeFlags(kTables[0]), MakeFlags(kTables[1]), MakeFlags(kTables[2])};

} // namespace xmlescape_detail

// Appends text to out with the mode's references. Values are long (glyph
// indices, path data) and rarely hold a replaced character, so plain runs
// are skipped eight at a time.
template <class Char>
void AppendXmlEscaped(std::basic_string<Char>& out, std::basic_string_view<Char> text, XmlEscape mode)
{
    const auto& table = xmlescape_detail::kTables[static_cast<int>(mode)];
    const auto& flags = xmlescape_detail::kFlags[static_cast<int>(mode)];
    // unsigned, so that eight of them combine with | and no branch.
    const auto replaced = [&](Char c) -> unsigned {
        const auto u = static_cast<std::make_unsigned_t<Char>>(c);
        if constexpr (sizeof(Char) == 1)
            return flags[u];
        else
            return u < table.size() && !table[u].empty() ? 1u : 0u;
    };
    const Char* p = text.data();
    const Char* const end = p + text.size();
    const Char* plain = p;
    while (p != end) {
        while (end - p >= 8 && !(replaced(p[0]) | replaced(p[1]) | replaced(p[2]) | replaced(p[3]) | replaced(p[4]) |
                                 replaced(p[5]) | replaced(p[6]) | replaced(p[7])))
            p += 8;
        while (p != end && !replaced(*p))
            ++p;
        if (p == end)
            break;
        out.append(plain, static_cast<std::size_t>(p - plain));
        for (char c : table[static_cast<std::make_unsigned_t<Char>>(*p)])
            out += static_cast<Char>(c);
        plain = ++p;
    }
    out.append(plain, static_cast<std::size_t>(end - plain));
}

inline std::string XmlEscaped(std::string_view text, XmlEscape mode)
{
    std::string out;
    out.reserve(text.size());
    AppendXmlEscaped(out, text, mode);
    return out;
}
