/*
 * Derives a 16-byte key from the GUID in a font part's name and XORs the start of the font with it
 * in place.
 */
#include "pipeline/FontObfuscation.h"

#include "platform/com/Guid.h"

#include <cstdint>

namespace pipeline {

bool FontObfuscationKey(std::string_view partName, unsigned char key[16])
{
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
    std::string_view stem = partName.substr(partName.rfind('/') + 1);
    if (auto dot = stem.find('.'); dot != std::string_view::npos)
        stem = stem.substr(0, dot);
    std::uint8_t bytes[16];
    if (!GuidTextBytes(stem, bytes))
        return false;
    for (int i = 0; i < 16; ++i)
        key[i] = bytes[i];
    return true;
}

void ApplyFontObfuscation(unsigned char* data, std::size_t size, const unsigned char key[16])
{
    // Byte 0 meets key[15], byte 15 key[0], and byte 16 key[15] again.
    for (std::size_t i = 0; i < size && i < 32; ++i)
        data[i] ^= key[15 - i % 16];
}

bool ObfuscateFont(std::string& font, std::string_view partName)
{
    unsigned char key[16];
    if (!FontObfuscationKey(partName, key))
        return false;
    ApplyFontObfuscation(reinterpret_cast<unsigned char*>(font.data()), font.size(), key);
    return true;
}

} // namespace pipeline
