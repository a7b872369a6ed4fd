// The package's font obfuscation: the first 32 bytes of an obfuscated font
// part are XORed with the 16 bytes of the GUID its part name spells, taken in
// reverse of the order the GUID's text writes them (the order consumers of
// real packages use). Applying it twice gives the font back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pipeline {

// The key of a part named ".../{GUID}.odttf" or ".../GUID.odttf" (any
// extension): the GUID's bytes in the order its text writes them; false when
// the name's stem is not a GUID.
bool FontObfuscationKey(std::string_view partName, unsigned char key[16]);

// XORs the first min(size, 32) bytes of data with key, from its last byte
// backwards.
void ApplyFontObfuscation(unsigned char* data, std::size_t size, const unsigned char key[16]);

// Obfuscates (or restores) font as the part partName; false when the name
// gives no key.
bool ObfuscateFont(std::string& font, std::string_view partName);

} // namespace pipeline
