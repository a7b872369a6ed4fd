// A ZIP writer for the tests in which each header says what a producer's
// says: extra fields, time stamps, versions and flags of the local header
// apart from those of the central directory, data descriptors with or
// without their signature, entries stored or deflated. It also tells where
// each record landed, so that a test can damage one field of one entry.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace handzip {

enum class Descriptor { None, Signed, Unsigned };

struct Shape {
    bool deflate = true;
    Descriptor descriptor = Descriptor::None;
    std::string localExtra, centralExtra; // whole extra fields (id, length, data)
    std::uint16_t localTime = 0x6000, centralTime = 0x6000;
    std::uint16_t localDate = 0x5a21, centralDate = 0x5a21;
    std::uint16_t localVersion = 20, centralVersion = 20, madeBy = 20;
    std::uint16_t localFlags = 0, centralFlags = 0; // besides the descriptor bit
};

struct Item {
    std::string name;
    std::string data;
    bool compress = true; // deflated when the shape deflates too
};

struct Spot {
    std::size_t local = 0;   // offset of the local header
    std::size_t data = 0;    // offset of the data
    std::size_t central = 0; // offset of the central record
    std::size_t compressedSize = 0;
};

struct Archive {
    std::string bytes;
    std::vector<Spot> spots;   // by item
    std::size_t directory = 0; // offset of the central directory
    std::size_t end = 0;       // offset of the end record
};

inline void Put16(std::string& s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void Set32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint32_t Get32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::string Deflate(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

inline Archive Build(const std::vector<Item>& items, const std::function<Shape(const Item&)>& shapeOf)
{
    Archive a;
    std::string central;
    for (const Item& item : items) {
        const Shape shape = shapeOf(item);
        const bool deflated = shape.deflate && item.compress;
        const std::string packed = deflated ? Deflate(item.data) : item.data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size())));
        const std::uint16_t method = deflated ? 8 : 0;
        const bool descriptor = shape.descriptor != Descriptor::None;
        const auto flags = [&](std::uint16_t f) {
            return static_cast<std::uint16_t>(f | (descriptor ? 0x0008 : 0) | 0x0800);
        };
        Spot spot;
        spot.local = a.bytes.size();
        std::string& s = a.bytes;
        Put32(s, 0x04034b50);
        Put16(s, shape.localVersion);
        Put16(s, flags(shape.localFlags));
        Put16(s, method);
        Put16(s, shape.localTime);
        Put16(s, shape.localDate);
        Put32(s, descriptor ? 0 : crc);
        Put32(s, descriptor ? 0 : static_cast<std::uint32_t>(packed.size()));
        Put32(s, descriptor ? 0 : static_cast<std::uint32_t>(item.data.size()));
        Put16(s, static_cast<std::uint16_t>(item.name.size()));
        Put16(s, static_cast<std::uint16_t>(shape.localExtra.size()));
        s += item.name;
        s += shape.localExtra;
        spot.data = s.size();
        spot.compressedSize = packed.size();
        s += packed;
        if (shape.descriptor == Descriptor::Signed)
            Put32(s, 0x08074b50);
        if (descriptor) {
            Put32(s, crc);
            Put32(s, static_cast<std::uint32_t>(packed.size()));
            Put32(s, static_cast<std::uint32_t>(item.data.size()));
        }
        spot.central = central.size(); // made absolute below
        Put32(central, 0x02014b50);
        Put16(central, shape.madeBy);
        Put16(central, shape.centralVersion);
        Put16(central, flags(shape.centralFlags));
        Put16(central, method);
        Put16(central, shape.centralTime);
        Put16(central, shape.centralDate);
        Put32(central, crc);
        Put32(central, static_cast<std::uint32_t>(packed.size()));
        Put32(central, static_cast<std::uint32_t>(item.data.size()));
        Put16(central, static_cast<std::uint16_t>(item.name.size()));
        Put16(central, static_cast<std::uint16_t>(shape.centralExtra.size()));
        Put16(central, 0); // comment
        Put16(central, 0); // disk
        Put16(central, 0); // internal attributes
        Put32(central, 0); // external attributes
        Put32(central, static_cast<std::uint32_t>(spot.local));
        central += item.name;
        central += shape.centralExtra;
        a.spots.push_back(spot);
    }
    a.directory = a.bytes.size();
    for (Spot& spot : a.spots)
        spot.central += a.directory;
    a.bytes += central;
    a.end = a.bytes.size();
    Put32(a.bytes, 0x06054b50);
    Put16(a.bytes, 0);
    Put16(a.bytes, 0);
    Put16(a.bytes, static_cast<std::uint16_t>(items.size()));
    Put16(a.bytes, static_cast<std::uint16_t>(items.size()));
    Put32(a.bytes, static_cast<std::uint32_t>(central.size()));
    Put32(a.bytes, static_cast<std::uint32_t>(a.directory));
    Put16(a.bytes, 0);
    return a;
}

inline Archive Build(const std::vector<Item>& items, const Shape& shape = {})
{
    return Build(items, [&](const Item&) { return shape; });
}

// Offsets of fields within the records.
inline constexpr std::size_t kLocalMethod = 8, kLocalCompressedSize = 18, kLocalSize = 22, kLocalName = 30;
inline constexpr std::size_t kCentralMethod = 10, kCentralCompressedSize = 20, kCentralSize = 24;
inline constexpr std::size_t kEndDirectoryOffset = 16;

} // namespace handzip
