/*
 * Builds the font directory that the tests share and offers helpers that read and patch font files
 * as big-endian byte vectors. Directory() runs Build() on its first call, and a global test
 * environment makes that call before the first test and removes the directory after the last.
 * Build() links the installed faces, derives the fixture faces from those links, then writes the
 * configuration and points FONTCONFIG_FILE at it. That order matters, because the installed fonts
 * have to be looked up while the system's configuration is still in force.
 */
#include "TestFonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testfonts {
namespace {

// Reads four bytes, high byte first: 00 01 00 00 gives 0x00010000, or 65536. Each byte is widened
// before its shift, because a byte of 0x80 or more promoted to int would run into the sign bit at
// 24 places.
std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    if (at + 4 > b.size())
        throw std::runtime_error("font too short");
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    if (at + 2 > b.size())
        throw std::runtime_error("font too short");
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Overwrites bytes that already exist and does not grow the vector; the caller must have made it
// at least at + 4 long.
void PutBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open stays failed through write, so this single check covers both
    // errors.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The installed file of family and style, from the system's own
// configuration, by its packaged file name (a family name alone also finds
// the condensed faces that list it as a second name).
std::filesystem::path InstalledFont(const char* family, const char* style, const char* fileName)
{
    // Loads a configuration of its own and leaves the process's current one alone. It follows
    // FONTCONFIG_FILE, so every lookup must come before Build() sets that variable.
    FcConfig* config = FcInitLoadConfigAndFonts();
    // Only the family narrows the list; the file name picks the face in the loop, and style serves
    // the error message.
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    std::filesystem::path found;
    for (int i = 0; set && i < set->nfont && found.empty(); ++i) {
        // The string belongs to the pattern inside set, so it is copied into found before the set
        // is destroyed.
        FcChar8* file = nullptr;
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
            std::filesystem::path(reinterpret_cast<const char*>(file)).filename() == fileName)
            found = reinterpret_cast<const char*>(file);
    }
    if (set)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    // Thrown only now, after the fontconfig objects have been released.
    if (found.empty())
        throw std::runtime_error(std::string("font tests need ") + family + " " + style +
                                 " (packages fonts-liberation2 and fonts-dejavu-core)");
    return found;
}

struct Installed {
    const char* family;
    const char* style;
    const char* fileName;
};

// The file name is both the search key and the name of the link in the test directory. Build()
// opens several of these links by name to make its fixtures, so an entry cannot be dropped without
// checking there.
constexpr Installed kInstalled[] = {
    {"Liberation Sans", "Regular", "LiberationSans-Regular.ttf"},
    {"Liberation Sans", "Bold", "LiberationSans-Bold.ttf"},
    {"Liberation Sans", "Italic", "LiberationSans-Italic.ttf"},
    {"Liberation Sans", "Bold Italic", "LiberationSans-BoldItalic.ttf"},
    {"Liberation Serif", "Regular", "LiberationSerif-Regular.ttf"},
    {"Liberation Mono", "Regular", "LiberationMono-Regular.ttf"},
    {"DejaVu Sans", "Book", "DejaVuSans.ttf"},
    {"DejaVu Sans", "Bold", "DejaVuSans-Bold.ttf"},
    {"DejaVu Serif", "Book", "DejaVuSerif.ttf"},
};

// Build() replaces each @DIR@ with the test directory, which keeps the font cache there as well.
// With binding="same" the substitute family counts as strongly as the name that was asked for, so
// Arial leads to Liberation Sans as if it had been requested directly.
constexpr const char* kConfig = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>@DIR@</dir>
  <cachedir>@DIR@/cache</cachedir>
  <alias binding="same"><family>Arial</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>Times New Roman</family><prefer><family>Liberation Serif</family></prefer></alias>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>Liberation Mono</family></prefer></alias>
  <match target="pattern">
    <edit name="family" mode="append_last"><string>sans-serif</string></edit>
  </match>
</fontconfig>
)";

std::filesystem::path Build()
{
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's directories.
    std::random_device random;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("xpswm-fonts-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir / "cache");
    for (const auto& f : kInstalled)
        std::filesystem::create_symlink(InstalledFont(f.family, f.style, f.fileName), dir / f.fileName);

    // RenameFamily demands names of equal length, so each fixture replaces the ten letters of
    // "Liberation" with another ten-letter word.
    auto restricted =
        RenameFamily(ReadFile(dir / "LiberationSerif-Regular.ttf"), u"Liberation Serif", u"Restricted Serif");
    SetFsType(restricted, 0x0002);
    WriteFile(dir / "Restricted-Serif.ttf", restricted);

    auto whole = RenameFamily(ReadFile(dir / "LiberationMono-Regular.ttf"), u"Liberation Mono", u"Integrated Mono");
    SetFsType(whole, 0x0100);
    WriteFile(dir / "Integrated-Mono.ttf", whole);

    WriteFile(dir / "Monolithic-Sans-Bold.ttf",
              RenameFamily(ReadFile(dir / "LiberationSans-Bold.ttf"), u"Liberation Sans", u"Monolithic Sans"));

    WriteFile(
        dir / "Collection.ttc",
        MakeCollection(
            {RenameFamily(ReadFile(dir / "LiberationSans-Regular.ttf"), u"Liberation Sans", u"Collection Sans"),
             RenameFamily(ReadFile(dir / "LiberationSerif-Regular.ttf"), u"Liberation Serif", u"Collection Serif")}));

    std::string config = kConfig;
    // The search restarts at the beginning after each replacement and ends when no marker is left,
    // which requires that the directory's path does not contain the marker itself. The 5 is the
    // marker's length.
    for (std::size_t at; (at = config.find("@DIR@")) != std::string::npos;)
        config.replace(at, 5, dir.string());
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // environment names it.
    std::ofstream(dir / "fonts.conf") << config;
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    // A value inherited from the calling shell would otherwise reach the tests.
    unsetenv("XPSWM_UI_FONT");
    return dir;
}

class FontEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Directory(); }
    void TearDown() override
    {
        std::error_code ignored;
        // The links themselves are removed, not the installed fonts they point to. The error_code
        // overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(Directory(), ignored);
    }
};

// Registration happens while static objects are initialised, before main runs the tests.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new FontEnvironment);

} // namespace

const std::filesystem::path& Directory()
{
    // If Build() throws, for example because a font is not installed, the static stays
    // uninitialised and the next call tries again.
    static const std::filesystem::path dir = Build();
    return dir;
}

std::filesystem::path Path(std::string_view fileName) { return Directory() / fileName; }

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The table count sits 4 bytes into the face's header and 16-byte records follow from byte 12, so
// record 2 of a face at offset 0 starts at 12 + 32 = 44.
std::vector<TableRecord> Tables(const std::vector<std::uint8_t>& font, std::uint32_t faceOffset)
{
    std::vector<TableRecord> out;
    const std::uint16_t count = Be16(font, faceOffset + 4);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = faceOffset + 12 + 16u * i;
        TableRecord r;
        r.tag.assign(reinterpret_cast<const char*>(&font.at(at)), 4);
        r.checksum = Be32(font, at + 4);
        r.offset = Be32(font, at + 8);
        r.length = Be32(font, at + 12);
        out.push_back(r);
    }
    return out;
}

std::vector<std::uint8_t> Table(const std::vector<std::uint8_t>& font, std::string_view tag, std::uint32_t faceOffset)
{
    for (const auto& r : Tables(font, faceOffset))
        if (r.tag == tag) {
            // The sum is taken in 64 bits. In 32 bits an offset of 0xFFFFFFF0 plus a length of
            // 0x20 would wrap to 0x10 and pass the check.
            if (std::uint64_t(r.offset) + r.length > font.size())
                throw std::runtime_error("table outside the font");
            // Record offsets count from the start of the file, also for a face inside a
            // collection, so faceOffset is not added.
            return {font.begin() + r.offset, font.begin() + r.offset + r.length};
        }
    return {};
}

// Patches and returns a copy. Equal lengths let the text be overwritten in place, with no table
// offset or string length to adjust. Only the exact spelling of from is replaced; a form without
// its space stays as it was.
std::vector<std::uint8_t> RenameFamily(std::vector<std::uint8_t> font, std::u16string_view from, std::u16string_view to)
{
    if (from.size() != to.size())
        throw std::invalid_argument("names must have the same length");
    for (const auto& r : Tables(font))
        if (r.tag == "name") {
            // UTF-16BE (Windows) and one-byte (Macintosh) strings alike.
            std::vector<std::uint8_t> wide;
            std::vector<std::uint8_t> narrow;
            std::vector<std::uint8_t> wideTo;
            std::vector<std::uint8_t> narrowTo;
            for (std::size_t i = 0; i < from.size(); ++i) {
                wide.push_back(static_cast<std::uint8_t>(from[i] >> 8));
                wide.push_back(static_cast<std::uint8_t>(from[i]));
                narrow.push_back(static_cast<std::uint8_t>(from[i]));
                wideTo.push_back(static_cast<std::uint8_t>(to[i] >> 8));
                wideTo.push_back(static_cast<std::uint8_t>(to[i]));
                narrowTo.push_back(static_cast<std::uint8_t>(to[i]));
            }
            const auto begin = font.begin() + r.offset;
            const auto end = begin + r.length;
            // For these plain Latin names the two patterns cannot match the same text: "Li" is 00
            // 4C 00 69 in the wide form and 4C 69 in the narrow one.
            for (const auto& [find, put] : {std::pair{wide, wideTo}, std::pair{narrow, narrowTo}}) {
                for (auto it = std::search(begin, end, find.begin(), find.end()); it != end;
                     it = std::search(it + 1, end, find.begin(), find.end()))
                    std::copy(put.begin(), put.end(), it);
            }
        }
    return font;
}

void SetFsType(std::vector<std::uint8_t>& font, std::uint16_t fsType)
{
    for (const auto& r : Tables(font))
        if (r.tag == "OS/2") {
            // The licence field is the big-endian pair at bytes 8 and 9 of the table: 0x0100 is
            // stored as 01, then 00.
            font.at(r.offset + 8) = static_cast<std::uint8_t>(fsType >> 8);
            font.at(r.offset + 9) = static_cast<std::uint8_t>(fsType);
            return;
        }
    throw std::runtime_error("no OS/2 table");
}

// Lays out a 12-byte header, one directory offset per font, then each font's directory followed by
// its tables. With two fonts the header part takes 12 + 8 = 20 bytes, so the first directory lands
// at 20. Each input must be a single font whose directory starts at byte 0.
std::vector<std::uint8_t> MakeCollection(const std::vector<std::vector<std::uint8_t>>& fonts)
{
    std::vector<std::uint8_t> out(12 + 4 * fonts.size(), 0);
    out[0] = 't';
    out[1] = 't';
    out[2] = 'c';
    out[3] = 'f';
    PutBe32(out, 4, 0x00010000);
    PutBe32(out, 8, static_cast<std::uint32_t>(fonts.size()));
    for (std::size_t f = 0; f < fonts.size(); ++f) {
        const auto& font = fonts[f];
        const auto tables = Tables(font);
        while (out.size() % 4)
            out.push_back(0);
        const std::size_t directory = out.size();
        PutBe32(out, 12 + 4 * f, static_cast<std::uint32_t>(directory));
        out.insert(out.end(), font.begin(), font.begin() + 12 + 16 * static_cast<std::ptrdiff_t>(tables.size()));
        for (std::size_t t = 0; t < tables.size(); ++t) {
            while (out.size() % 4)
                out.push_back(0);
            // The copied record still holds the offset from the source file, so it is replaced
            // with the table's new position. With the directory at 20, the first record's offset
            // field is at 20 + 12 + 8 = 40. Tags, checksums and lengths carry over because the
            // table bytes do not change.
            PutBe32(out, directory + 12 + 16 * t + 8, static_cast<std::uint32_t>(out.size()));
            out.insert(out.end(), font.begin() + tables[t].offset, font.begin() + tables[t].offset + tables[t].length);
        }
    }
    return out;
}

// The old value is copied, since the pointer from getenv may not survive the setenv below. had_
// tells a variable that was unset from one that held an empty string.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Objects for the same variable must end in reverse order of creation, as nested scopes do, or an
// older value is put back too early.
ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

} // namespace testfonts
