/*
 * Alters a finished ZIP package in one of two ways. ChangePart goes through libzip, which writes a
 * consistent archive again, while DamageEntry patches raw bytes and leaves the stored checksum as
 * it was, so that content and headers disagree. Both take a part name with its leading slash and
 * drop that first character, because ZIP entry names have none.
 */
#include "PackageDamage.h"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

std::uint32_t Le32At(const std::string& b, std::size_t at)
{
    // Each byte goes through unsigned char first: a negative char would be sign-extended and set
    // all the higher bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t Le16At(const std::string& b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void PutLe32(std::string& b, std::size_t at, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

} // namespace

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void ChangePart(const std::string& path, const std::string& part, const std::string* bytes)
{
    int error = 0;
    zip_t* z = zip_open(path.c_str(), 0, &error);
    if (!z)
        throw std::runtime_error("cannot open " + path);
    const zip_int64_t i = zip_name_locate(z, part.c_str() + 1, 0);
    bool ok = i >= 0;
    if (ok && bytes) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so bytes must stay alive until then.
        zip_source_t* s = zip_source_buffer(z, bytes->data(), bytes->size(), 0);
        ok = s && zip_file_replace(z, static_cast<zip_uint64_t>(i), s, 0) == 0;
    } else if (ok) {
        ok = zip_delete(z, static_cast<zip_uint64_t>(i)) == 0;
    }
    // Changes reach the disk in zip_close. When it fails the archive is still open, so zip_discard
    // has to free it.
    if (!ok || zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("cannot change " + part);
    }
}

// Walks from the end record to the central directory, then to the entry's local header and its
// data. No edit changes the file's length, so all stored offsets stay valid.
void DamageEntry(const std::string& path, const std::string& part, Damage damage)
{
    std::string b = ReadBytes(path);
    const std::string entry = part.substr(1);
    const std::size_t end = b.rfind(std::string("PK\5\6", 4));
    if (end == std::string::npos)
        throw std::runtime_error("no end record in " + path);
    std::size_t at = Le32At(b, end + 16);
    for (std::uint16_t n = Le16At(b, end + 10); n > 0; --n) {
        const std::size_t nameSize = Le16At(b, at + 28);
        // A central record is 46 fixed bytes plus name, extra field and comment: with lengths 19,
        // 0 and 0 the next one starts 65 bytes on.
        const std::size_t next = at + 46 + nameSize + Le16At(b, at + 30) + Le16At(b, at + 32);
        if (b.compare(at + 46, nameSize, entry) == 0) {
            const std::size_t local = Le32At(b, at + 42);
            // The local header has its own name and extra lengths, and its extra field may differ
            // from the central one, so both are read again here.
            const std::size_t data = local + 30 + Le16At(b, local + 26) + Le16At(b, local + 28);
            if (damage == Damage::FlipByte) {
                // Offset 18 holds the compressed size: for 1000 bytes, one bit of byte 500 is
                // toggled.
                b[data + Le32At(b, local + 18) / 2] ^= 0x20;
            } else {
                PutLe32(b, at + 24, Le32At(b, at + 24) + 100);
                PutLe32(b, local + 22, Le32At(b, local + 22) + 100);
            }
            WriteBytes(path, b);
            return;
        }
        at = next;
    }
    throw std::runtime_error("no entry " + entry);
}

} // namespace e2e
