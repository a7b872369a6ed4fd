// The fonts every font test sees: a fontconfig configuration of the tests'
// own, in a temporary directory, with links to a fixed set of installed
// faces (fonts-liberation2, fonts-dejavu-core) and fixture faces made from
// them by patching bytes of copies:
//
//   Restricted Serif   Liberation Serif Regular, licence "restricted" (fsType 0x0002)
//   Integrated Mono    Liberation Mono Regular, licence "no subsetting" (fsType 0x0100)
//   Monolithic Sans    Liberation Sans Bold only, no other style
//   Collection Sans    a two-face collection (.ttc) of Liberation Sans Regular
//   Collection Serif     and Liberation Serif Regular, renamed
//
// Aliases: Arial -> Liberation Sans, Times New Roman -> Liberation Serif,
// sans-serif -> DejaVu Sans (the default user-interface face), and any
// other unknown family falls back to sans-serif. The configuration is put
// in place (FONTCONFIG_FILE) before the first test, so the process-wide font
// catalog only ever sees these faces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testfonts {

// Builds the directory and configuration once; later calls return it.
const std::filesystem::path& Directory();

// Path of a face in the test directory, e.g. Path("LiberationSans-Regular.ttf"),
// Path("Restricted-Serif.ttf"), Path("Collection.ttc").
std::filesystem::path Path(std::string_view fileName);

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);

struct TableRecord {
    std::string tag;
    std::uint32_t checksum = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};
// The table records of the face whose offset table starts at faceOffset.
std::vector<TableRecord> Tables(const std::vector<std::uint8_t>& font, std::uint32_t faceOffset = 0);
// The bytes of one table of that face; empty when absent.
std::vector<std::uint8_t> Table(const std::vector<std::uint8_t>& font, std::string_view tag,
                                std::uint32_t faceOffset = 0);

// Fixture makers (also used to build the set above).
std::vector<std::uint8_t> RenameFamily(std::vector<std::uint8_t> font, std::u16string_view from,
                                       std::u16string_view to);
void SetFsType(std::vector<std::uint8_t>& font, std::uint16_t fsType);
std::vector<std::uint8_t> MakeCollection(const std::vector<std::vector<std::uint8_t>>& fonts);

// Sets or clears (null) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

} // namespace testfonts
