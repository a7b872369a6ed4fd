// Hexadecimal digits, for GUIDs, colours and percent-encoded names.
#pragma once

// The digit's value, or -1 for a character that is not one (either case).
constexpr int HexDigit(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}
