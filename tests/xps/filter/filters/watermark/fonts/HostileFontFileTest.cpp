// Font files that lie about themselves, registered as memory fonts and read
// the way the font part is written: each is refused cleanly or read within
// the bytes it really has.
#include "TestFonts.h"
#include "platform/fonts/FontSubset.h"
#include "platform/fonts/Gdi.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/fonts/EmbeddedFont.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Overwrites four bytes with v, highest byte first, as font files store numbers: 12 becomes 0, 0,
// 0, 12. The file keeps its length, and at() throws when the position lies outside it.
void PutBe32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t Be32(const Bytes& b, std::size_t at)
{
    // The first byte is widened to unsigned before the shift; as an int, a value of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(b.at(at)) << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

// Offset of the table record of tag in the face whose offset table is at faceOffset.
std::size_t RecordOf(const Bytes& font, const char* tag, std::uint32_t faceOffset)
{
    const unsigned count = font.at(faceOffset + 4) << 8 | font.at(faceOffset + 5);
    for (unsigned i = 0; i < count; ++i) {
        // The offset table takes 12 bytes and each record 16, so the third record begins 44 bytes
        // after faceOffset. Within a record the tag comes first, the table offset at 8 and the
        // length at 12.
        const std::size_t r = faceOffset + 12 + 16 * i;
        if (std::memcmp(&font.at(r), tag, 4) == 0)
            return r;
    }
    // A non-fatal failure is used because the fatal assertions of GoogleTest work only in
    // functions that return void.
    ADD_FAILURE() << "no table " << tag;
    return 0;
}

// Keeps a font file registered for as long as the object lives. A refused file leaves a null
// handle and the error code for the test to look at. Copying is disabled, since two owners would
// remove the same handle twice. Several tests pass a temporary buffer, so a registration has to go
// on working after the caller's bytes are gone.
class MemoryFont {
public:
    explicit MemoryFont(const Bytes& bytes)
    {
        handle_ = AddFontMemResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &faces_);
        // Read straight after the call, before another call can replace the thread's last error.
        error_ = handle_ ? 0 : GetLastError();
    }
    ~MemoryFont()
    {
        if (handle_) {
            EXPECT_TRUE(RemoveFontMemResourceEx(handle_));
        }
    }
    MemoryFont(const MemoryFont&) = delete;
    MemoryFont& operator=(const MemoryFont&) = delete;

    HANDLE handle() const { return handle_; }
    DWORD faces() const { return faces_; }
    DWORD error() const { return error_; }

private:
    HANDLE handle_ = nullptr;
    DWORD faces_ = 0;
    DWORD error_ = 0;
};

// Builds a collection of two faces under names that no installed font should have, so a match can
// only come from this file. Each new name is as long as the old one, 15 and 16 characters.
Bytes TwoFaceCollection()
{
    return testfonts::MakeCollection(
        {testfonts::RenameFamily(testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf")), u"Liberation Sans",
                                 u"Hostile Sans 01"),
         testfonts::RenameFamily(testfonts::ReadFile(testfonts::Path("LiberationSerif-Regular.ttf")),
                                 u"Liberation Serif", u"Hostile Serif 01")});
}

TEST(HostileFontFile, MemoryFontsAreFoundByNameAndGoneAfterRemoval)
{
    const Bytes collection = TwoFaceCollection();
    {
        MemoryFont fonts(collection);
        ASSERT_TRUE(fonts.handle());
        EXPECT_EQ(2u, fonts.faces());
        EXPECT_EQ((std::vector<std::u16string>{u"Hostile Sans 01", u"Hostile Serif 01"}),
                  GetFontMemResourceFamilies(fonts.handle()));
        EmbeddedFont font(u"Hostile Serif 01", FontStyleRegular, 12);
        Bstr face;
        ASSERT_EQ(S_OK, font.GetFaceName(face.Put()));
        OutlineMetrics metrics;
        ASSERT_TRUE(GetOutlineTextMetrics(font.Dc(), &metrics));
        // Asking for the name gives the second member itself and not a substitute, so names of all
        // members are registered, not just the first.
        EXPECT_EQ(u"Hostile Serif 01", metrics.faceName);
        EXPECT_TRUE(metrics.isCollectionMember);
        // Not enumerated: the installed families stay what they were.
        EXPECT_EQ(1, EnumFontFamilies(u"Hostile Serif 01", [](const EnumeratedFace&) { return 1; }));
    }
    // Gone: the name gets the system's substitute again.
    EmbeddedFont font(u"Hostile Serif 01", FontStyleRegular, 12);
    OutlineMetrics metrics;
    ASSERT_TRUE(GetOutlineTextMetrics(font.Dc(), &metrics));
    EXPECT_NE(u"Hostile Serif 01", metrics.faceName);
    // The address of a local variable is no handle that registration ever returned, so removal
    // must fail and say why.
    EXPECT_FALSE(RemoveFontMemResourceEx(reinterpret_cast<HANDLE>(&metrics)));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// Four threads create 200 fonts each from an installed face while this thread registers and
// removes the collection 20 times. The lookups must find the right face at any moment of that.
TEST(HostileFontFile, MemoryFontsComeAndGoWhileOtherThreadsMakeFonts)
{
    const Bytes collection = TwoFaceCollection();
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                LogFont request;
                // A negative height asks for an em of 16 pixels; a positive one would mean the
                // cell height.
                request.height = -16;
                request.faceName = u"Liberation Sans";
                UniqueFont font(CreateFontIndirect(request));
                UniqueDc dc(CreateDisplayDC());
                SelectObject(dc.get(), font.get());
                OutlineMetrics metrics;
                if (!font || !GetOutlineTextMetrics(dc.get(), &metrics) || metrics.faceName != u"Liberation Sans")
                    ++wrong[t];
                // The font is taken out of the context before the two owners delete them at the
                // end of the round.
                SelectObject(dc.get(), nullptr);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        MemoryFont fonts(collection);
        EXPECT_TRUE(fonts.handle());
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), wrong);
}

// A collection of members that are all the same small face.
Bytes CollectionOfCopies(std::uint32_t members)
{
    const Bytes plain = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    // Two glyphs keep the shared face small, so the size of the collection comes mainly from its
    // offset list.
    const USHORT keep[] = {0, 36};
    BYTE* small = nullptr;
    ULONG bufferSize = 0, written = 0;
    EXPECT_EQ(
        0u, CreateFontPackage(plain.data(), static_cast<ULONG>(plain.size()), &small, &bufferSize, &written, keep, 2));
    // The length is taken from written, because the buffer may be larger than the package in it.
    Bytes face(small, small + written);
    std::free(small);
    // The header takes 12 bytes and each member a 4-byte offset. With 200 members the list ends at
    // 812, and that is where the one face is put and where all offsets point.
    Bytes collection(12 + 4 * static_cast<std::size_t>(members));
    std::memcpy(collection.data(), "ttcf\0\1\0\0", 8);
    PutBe32(collection, 8, members);
    const auto at = static_cast<std::uint32_t>(collection.size());
    for (std::uint32_t i = 0; i < members; ++i)
        PutBe32(collection, 12 + 4 * i, at);
    // The member's table offsets count from the start of the file.
    const unsigned tables = face.at(4) << 8 | face.at(5);
    // Moves each table offset by the position of the face. Read from a file of its own the offsets
    // started at 0; without the shift they would point into the offset list.
    for (unsigned i = 0; i < tables; ++i)
        PutBe32(face, 12 + 16 * i + 8, Be32(face, 12 + 16 * i + 8) + at);
    collection.insert(collection.end(), face.begin(), face.end());
    // FreeType believes a count only when the file has 32 bytes per face.
    if (collection.size() < 32ull * members)
        collection.resize(32ull * members);
    return collection;
}

TEST(HostileFontFile, ACollectionOfAHundredThousandFacesIsBounded)
{
    // Each member read again walks the offset list: the faces taken are
    // bounded, so the time is too.
    {
        MemoryFont fonts(CollectionOfCopies(100000));
        ASSERT_TRUE(fonts.handle());
        // Too many members do not get the file refused: the first 1024 are taken and the rest left
        // out. The collection of 200 below stays under the bound and is taken whole.
        EXPECT_EQ(1024u, fonts.faces());
    }
    MemoryFont fonts(CollectionOfCopies(200));
    ASSERT_TRUE(fonts.handle());
    EXPECT_EQ(200u, fonts.faces());
}

TEST(HostileFontFile, BrokenFilesAreRefused)
{
    const Bytes plain = testfonts::ReadFile(testfonts::Path("LiberationSans-Regular.ttf"));
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        DWORD error;
    };
    // The expected error tells two stages apart. Eleven bytes cannot hold even the 12-byte header
    // and are an invalid parameter. The other files have a header, but what it promises is not
    // there, which is invalid data. In the last case one offset lies near 4 GB, and the other
    // leaves just four bytes for the member's header.
    const Case cases[] = {
        {"eleven bytes", [&] { return Bytes(plain.begin(), plain.begin() + 11); }, ERROR_INVALID_PARAMETER},
        {"a table directory and nothing else", [&] { return Bytes(plain.begin(), plain.begin() + 12 + 16 * 4); },
         ERROR_INVALID_DATA},
        {"65535 tables claimed in 64 bytes",
         [&] {
             Bytes b(plain.begin(), plain.begin() + 64);
             // Bytes 4 and 5 hold the table count, now 65535, while 64 bytes have room for three
             // whole records.
             b[4] = b[5] = 0xFF;
             return b;
         },
         ERROR_INVALID_DATA},
        {"a collection of four billion faces in 16 bytes",
         [&] {
             Bytes b = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 12};
             return b;
         },
         ERROR_INVALID_DATA},
        {"a collection whose faces lie past its end",
         [&] {
             Bytes b = TwoFaceCollection();
             PutBe32(b, 12, 0xFFFFFFF0u);
             PutBe32(b, 16, static_cast<std::uint32_t>(b.size() - 4));
             return b;
         },
         ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFont fonts(c.make());
        EXPECT_EQ(nullptr, fonts.handle());
        EXPECT_EQ(c.error, fonts.error());
    }
}

TEST(HostileFontFile, TableLengthsBeyondTheFileAreNotBelieved)
{
    // Tables of the second member that claim more than the file holds: as
    // the whole file again (the copy would repeat it), or nearly 4 GB.
    struct Case {
        const char* what;
        const char* tag;
        bool wholeFile;
        std::uint32_t length;
    };
    const Case cases[] = {
        {"'post' is the whole file", "post", true, 0},
        {"'post' claims 3.75 GB", "post", false, 0xF0000000u},
        {"'post' claims nearly 4 GB", "post", false, 0xFFFFFF00u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes collection = TwoFaceCollection();
        // The offset list starts at 12, so the entry at 16 belongs to the second member, the serif
        // face opened below.
        const std::uint32_t member = Be32(collection, 16);
        const std::size_t record = RecordOf(collection, c.tag, member);
        if (c.wholeFile) {
            // Offset 0 with the file's own length stays inside the file, so a bounds check of this
            // table alone would pass. It is the tables taken together that exceed what the file
            // holds.
            PutBe32(collection, record + 8, 0);
            PutBe32(collection, record + 12, static_cast<std::uint32_t>(collection.size()));
        } else {
            // Only the length changes. Added to the table's offset in 32 bits, a length near 4 GB
            // can wrap round to a small number and look valid.
            PutBe32(collection, record + 12, c.length);
        }
        MemoryFont fonts(collection);
        // Registration still succeeds with the false length; the refusal comes when the file is
        // read.
        ASSERT_TRUE(fonts.handle());
        EmbeddedFont font(u"Hostile Serif 01", FontStyleRegular, 12);
        BYTE* data = nullptr;
        ULONG size = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), font.ReadFontFile(&data, &size));
        // A failed read hands out no buffer and no size, so the free below acts on null.
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0u, size);
        std::free(data);
        // A subset is made from the same read, and refused with it.
        USHORT glyphs[] = {0, 36};
        // Setting the subset does not read the font file, so it succeeds here and the error
        // appears in CreateSubset.
        ASSERT_EQ(S_OK, font.SetSubset(Bstr(u"A"), glyphs, 2));
        BYTE* subset = nullptr;
        ULONG bufferSize = 0, written = 0;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), font.CreateSubset(&subset, &bufferSize, &written));
        EXPECT_EQ(nullptr, subset);
        std::free(subset);
    }
    // The member as it was is still read whole.
    MemoryFont fonts(TwoFaceCollection());
    EmbeddedFont font(u"Hostile Serif 01", FontStyleRegular, 12);
    BYTE* data = nullptr;
    ULONG size = 0;
    // The same steps on an unchanged collection succeed, so the failures above come from the
    // altered lengths. The size must exceed the 12 bytes of a bare header.
    EXPECT_EQ(S_OK, font.ReadFontFile(&data, &size));
    EXPECT_GT(size, 12u);
    std::free(data);
}

} // namespace
