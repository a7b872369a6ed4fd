// The input ZIP as producers write it, and as damage leaves it: packages
// built here record by record, run through the pipeline once with a filter
// that passes every part on (the raw copy) and once with one that reads and
// rewrites every page (the part reader).
#include "HandZip.h"
#include "PipelineFixtures.h"

#include "pipeline/JobError.h"
#include "pipeline/Package.h"
#include "pipeline/ZipArchive.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

using namespace fixtures;
using pipeline::JobOutcome;

namespace {

// The page goes out with the content it came in with, but its stream is read to the end and a new
// one written, so the job cannot simply carry the compressed bytes over. Any step that fails
// returns its HRESULT at once and the page is not sent on.
FilterHooks PageCopyingFilter()
{
    FilterHooks h;
    h.page = [](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        ComPtr<IPrintReadStream> in;
        HRESULT hr = page->GetStream(in.Put());
        if (FAILED(hr))
            return hr;
        std::string bytes;
        // ReadAll reports trouble by throwing, while the hook answers with an HRESULT. E_FAIL
        // carries no detail, so the entry and reason the damage tests look for cannot come from
        // this filter; the pipeline has to supply them itself.
        try {
            bytes = ReadAll(in.Get());
        } catch (const std::exception&) {
            return E_FAIL;
        }
        ComPtr<IPrintWriteStream> out;
        // The write stream is asked for after the whole page is in memory, so a read failure
        // leaves no half-written page. Close is checked like the writes, and the chain stops at
        // the first failure with its code in hr.
        if (FAILED(hr = page->GetWriteStream(out.Put())) || FAILED(hr = WriteAll(out.Get(), bytes)) ||
            FAILED(hr = out->Close()))
            return hr;
        return consumer->SendFixedPage(page);
    };
    return h;
}

// Keeps the order of the entries. The tests rely on it: the index of an item here is also the
// index of its spot in the built archive.
std::vector<handzip::Item> Items(const std::vector<Entry>& entries)
{
    std::vector<handzip::Item> items;
    for (const Entry& e : entries)
        items.push_back({e.name, e.data, e.compress});
    return items;
}

// Compares names exactly, case included, and returns the first match. A name that is not in the
// job throws, so a misspelt constant stops the test instead of damaging some other entry.
std::size_t IndexOf(const std::vector<handzip::Item>& items, const std::string& name)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].name == name)
            return i;
    throw std::runtime_error("no item " + name);
}

// Lays out one ZIP extra field: two bytes of id, two bytes of data length, then the data. Nine
// bytes of data give a field of 13. The length must fit 16 bits, since the cast would cut a larger
// one.
std::string Extra(std::uint16_t id, const std::string& data)
{
    std::string x;
    handzip::Put16(x, id);
    handzip::Put16(x, static_cast<std::uint16_t>(data.size()));
    return x + data;
}

// One way of writing a valid archive. The name becomes the test's name, and the shape goes to
// every entry of the package.
struct ShapeCase {
    const char* name;
    handzip::Shape shape;
};
XPSWM_CASE_NAMES(ShapeCase)

class ProducerShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ProducerShape, IsReadAndCopiedIntact)
{
    const handzip::Shape& shape = GetParam().shape;
    TempDir dir;
    const std::string in = dir / "in.xps";
    const std::vector<handzip::Item> items = Items(MakeJob({.pages = 2, .tickets = true, .pieces = true}));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the job opens the file.
    std::ofstream(in, std::ios::binary) << handzip::Build(items, shape).bytes;

    struct Run {
        const char* label;
        FilterHooks hooks;
    };
    // Both runs read the same input file and write to outputs named after their labels, so the
    // second cannot pass on what the first left behind.
    for (const Run& run : {Run{"passThrough", {}}, Run{"pagesRewritten", PageCopyingFilter()}}) {
        SCOPED_TRACE(run.label);
        const std::string out = dir / (std::string(run.label) + ".xps");
        auto filter = MakeFilter(run.hooks);
        const auto r = RunJob(in, out, filter.Get());
        // Stops here on failure, because the lines below need an output file to read.
        ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
        const auto written = ReadZip(out);
        for (const handzip::Item& item : items) {
            // The content types part and the items stored as pieces are left out of the
            // comparison; an output may hold them in another form than the input did.
            if (item.name == "[Content_Types].xml" || item.name.find(".piece") != std::string::npos)
                continue;
            auto it = written.find(item.name);
            ASSERT_NE(it, written.end()) << item.name;
            EXPECT_EQ(it->second, item.data) << item.name;
        }
    }
}

// Starts from the default shape and lets the caller change single fields, so a case in the list
// below shows just what sets it apart.
handzip::Shape Shaped(const std::function<void(handzip::Shape&)>& change)
{
    handzip::Shape s;
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Zip, ProducerShape,
    ::testing::Values(
        ShapeCase{"deflated", {}}, ShapeCase{"stored", Shaped([](auto& s) { s.deflate = false; })},
        // Two seconds apart, and on another day: what a packaging library
        // writes when it stamps the two headers at different moments.
        ShapeCase{"timeStampsDiffer", Shaped([](auto& s) {
                      s.localTime = 0x6001;
                      s.centralDate = 0x5a22;
                  })},
        // An extended time stamp and padding in the local header, another
        // time stamp and an NTFS field in the central record.
        ShapeCase{"extraFieldsDiffer", Shaped([](auto& s) {
                      // The local fields take 13 + 10 = 23 bytes and the central ones 9 + 36 = 45.
                      // The entry's data starts after the local extra field, so a reader that used
                      // the central length to find it would begin 22 bytes too late.
                      s.localExtra = Extra(0x5455, std::string("\x03\x10\x20\x30\x40\x11\x21\x31\x41", 9)) +
                                     Extra(0xD935, std::string(6, '\0'));
                      s.centralExtra = Extra(0x5455, std::string("\x01\x10\x20\x30\x40", 5)) +
                                       Extra(0x000A, std::string(32, '\x01'));
                  })},
        ShapeCase{"versionsAndFlagsDiffer", Shaped([](auto& s) {
                      s.localVersion = 45;
                      s.centralVersion = 20;
                      s.madeBy = 0x0314;
                      // For deflate these two flag bits merely tell how hard the compressor
                      // worked. They do not change how the data is decoded, so a difference
                      // between the headers is no damage.
                      s.localFlags = 0x0002; // maximum compression
                      s.centralFlags = 0x0004;
                  })},
        ShapeCase{"descriptorWithSignature", Shaped([](auto& s) { s.descriptor = handzip::Descriptor::Signed; })},
        ShapeCase{"descriptorWithoutSignature", Shaped([](auto& s) { s.descriptor = handzip::Descriptor::Unsigned; })},
        ShapeCase{"storedWithDescriptor", Shaped([](auto& s) {
                      // Stored data has no end mark of its own, as a deflate stream has, so with
                      // the sizes placed behind the data the reader must learn from the central
                      // directory where it stops.
                      s.deflate = false;
                      s.descriptor = handzip::Descriptor::Unsigned;
                  })}),
    CaseName());

// Damage to one entry of a good package, and what the refusal must say.
struct DamageCase {
    const char* name;
    const char* entry; // the entry damaged, and named by the refusal
    bool stored;       // the entry stored rather than deflated
    // Gets the finished archive and the index of the entry. It edits the bytes and leaves the
    // recorded spots as Build made them.
    std::function<void(handzip::Archive&, std::size_t item)> damage;
    // A function and not a fixed text, because some messages quote sizes known only once the
    // archive is built. It may return several texts split by '|', one of which must appear in the
    // refusal.
    std::function<std::string(const handzip::Spot&)> reason;
};
XPSWM_CASE_NAMES(DamageCase)

class DamagedEntry : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedEntry, IsRefusedNamingTheEntryAndTheFault)
{
    const DamageCase& c = GetParam();
    TempDir dir;
    const std::string in = dir / "in.xps";
    const std::vector<handzip::Item> items = Items(MakeJob({.pages = 3}));
    const std::size_t item = IndexOf(items, c.entry);
    // The shape is chosen for each item: just the entry under test is stored, and only if the case
    // asks for it, while the rest stay deflated.
    handzip::Archive zip = handzip::Build(items, [&](const handzip::Item& i) {
        handzip::Shape s;
        s.deflate = !(c.stored && i.name == c.entry);
        return s;
    });
    c.damage(zip, item);
    std::ofstream(in, std::ios::binary) << zip.bytes;
    // Alternatives are separated by '|'.
    std::vector<std::string> expected;
    // The spot still holds the true compressed size after the damage, so the expected text can set
    // the declared size against the real one. A reason without '|' becomes a single alternative.
    std::stringstream alternatives(c.reason(zip.spots[item]));
    for (std::string one; std::getline(alternatives, one, '|');)
        expected.push_back(one);

    // The damage must be refused in the same way whether the pages are copied raw or read and
    // rewritten. Both runs share one output path, which the check at the end of the loop expects
    // to be free again.
    for (const bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "pagesRewritten" : "passThrough");
        const std::string out = dir / "out.xps";
        auto filter = MakeFilter(rewrite ? PageCopyingFilter() : FilterHooks{});
        const auto r = RunJob(in, out, filter.Get());
        EXPECT_EQ(r.outcome, JobOutcome::BadInput) << r.Message();
        // Entry names in the ZIP have no leading slash, while part names do:
        // Documents/1/Pages/2.fpage is reported as /Documents/1/Pages/2.fpage.
        EXPECT_EQ(r.failure.part, "/" + std::string(c.entry)) << r.Message();
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const std::string& e) {
            return r.failure.reason.find(e) != std::string::npos;
        })) << r.Message();
        EXPECT_FALSE(fs::exists(out));
    }
}

// Changes the local header and the central record alike, so the two still agree and the fault
// shows only against the data present. A negative delta works because the sum is made in 64 bits:
// 500 and -10 give 490.
void AddToSizes(handzip::Archive& zip, std::size_t item, std::int64_t delta, bool expanded)
{
    const handzip::Spot& s = zip.spots[item];
    for (std::size_t at : {s.local + handzip::kLocalCompressedSize, s.central + handzip::kCentralCompressedSize}) {
        handzip::Set32(zip.bytes, at, static_cast<std::uint32_t>(handzip::Get32(zip.bytes, at) + delta));
        // The uncompressed size follows the compressed one, four bytes on, in both headers. A
        // stored entry needs both changed, as its two sizes must be equal; for a deflated one the
        // expanded size is left true.
        if (expanded)
            handzip::Set32(zip.bytes, at + 4, static_cast<std::uint32_t>(handzip::Get32(zip.bytes, at + 4) + delta));
    }
}

// Uses the pipeline's own number formatting, so the expected text groups its digits just as the
// message does.
std::string Says(std::size_t declared, std::size_t present)
{
    return "local header says " + pipeline::GroupedNumber(declared) + " bytes, " + pipeline::GroupedNumber(present) +
           " present";
}

const char* kPage2 = "Documents/1/Pages/2.fpage";
// The stored case flips the byte at offset 1000 of this entry, so the font in the job must be
// longer than that.
const char* kFont = "Resources/Fonts/Body.ttf";
const char* kPage2Rels = "Documents/1/Pages/_rels/2.fpage.rels";

INSTANTIATE_TEST_SUITE_P(
    Zip, DamagedEntry,
    ::testing::Values(
        DamageCase{"declaresMoreThanItHolds", kPage2, true,
                   [](auto& zip, std::size_t i) { AddToSizes(zip, i, 10, true); },
                   [](const handzip::Spot& s) { return Says(s.compressedSize + 10, s.compressedSize); }},
        DamageCase{"declaresFewerThanItHolds", kPage2, true,
                   [](auto& zip, std::size_t i) { AddToSizes(zip, i, -10, true); },
                   [](const handzip::Spot& s) { return Says(s.compressedSize - 10, s.compressedSize); }},
        DamageCase{"deflatedDeclaresFewerThanItHolds", kPage2, false,
                   [](auto& zip, std::size_t i) { AddToSizes(zip, i, -10, false); },
                   [](const handzip::Spot& s) { return Says(s.compressedSize - 10, s.compressedSize); }},
        DamageCase{"fontByteFlipped", kFont, true,
                   [](auto& zip, std::size_t i) { zip.bytes[zip.spots[i].data + 1000] ^= 0x01; },
                   [](const handzip::Spot&) { return std::string("data does not match its CRC"); }},
        DamageCase{
            "deflatedFontByteFlipped", kFont, false,
            [](auto& zip, std::size_t i) { zip.bytes[zip.spots[i].data + zip.spots[i].compressedSize / 2] ^= 0x10; },
            [](const handzip::Spot&) {
                // What a flipped bit does to a deflate stream depends on where it lands: the codes
                // may become invalid, the output may get another length, the stream may stop
                // early, or just the checksum may fail. Each of these is accepted.
                return std::string("damaged compressed data|expands to|compressed data ends early|CRC");
            }},
        DamageCase{"namesDiffer", kPage2, false,
                   [](auto& zip, std::size_t i) { zip.bytes[zip.spots[i].local + handzip::kLocalName + 10] = 'X'; },
                   [](const handzip::Spot&) {
                       // "Documents/" is ten characters long, so offset 10 in the name is the
                       // folder number 1, which becomes X. The central record keeps the true name,
                       // and the refusal names the entry by that.
                       return std::string("the local header names the entry 'Documents/X/Pages/2.fpage'");
                   }},
        DamageCase{"methodsDiffer", kPage2, false,
                   [](auto& zip, std::size_t i) { zip.bytes[zip.spots[i].local + handzip::kLocalMethod] = 0; },
                   [](const handzip::Spot&) {
                       // Method 0 means stored and 8 deflated. The data itself is untouched; the
                       // two headers just disagree on how to read it.
                       return std::string("local header says compression method 0, central directory 8");
                   }},
        DamageCase{"sharesItsDataWithAnother", kPage2, false,
                   [](auto& zip, std::size_t i) {
                       // A second central record for the same local header.
                       const std::size_t length = 46 + std::string(kPage2).size();
                       // 46 bytes is the fixed part of a central record, and the name adds 25, so
                       // 71 bytes are copied. This takes the record to have no extra field and no
                       // comment.
                       const std::string record = zip.bytes.substr(zip.spots[i].central, length);
                       zip.bytes.insert(zip.end, record);
                       // The copy went in just before the end record, which moves that record back
                       // by the same length. zip.end still holds the old place.
                       const std::size_t end = zip.end + length;
                       for (std::size_t at : {end + 8, end + 10})
                           zip.bytes[at] = static_cast<char>(zip.bytes[at] + 1);
                       // With both entry counts raised by one and the directory size by the length
                       // of the copy, the end record fits the longer directory again. The shared
                       // data is then the one fault left to find. The directory's offset stays
                       // right, since nothing before it moved.
                       handzip::Set32(zip.bytes, end + 12,
                                      handzip::Get32(zip.bytes, end + 12) + static_cast<std::uint32_t>(length));
                   },
                   [](const handzip::Spot&) {
                       return std::string("shares its local header and data with /Documents/1/Pages/2.fpage");
                   }}),
    CaseName());

// Relationships parts with the same stored bytes are read once; one whose
// bytes differ, with the same sizes and CRC, is read and refused.
TEST(RelationshipsRead, SameStoredBytesAreReadOnceAndDamageStillShows)
{
    std::vector<handzip::Item> items = Items(MakeJob({.pages = 3}));
    handzip::Archive zip = handzip::Build(items);
    pipeline::PackageLimits limits;
    {
        // This reader is gone when the block ends, so the byte changed below is not altered under
        // a reader still in use.
        auto package = pipeline::PackageReader::OpenBuffer(zip.bytes.data(), zip.bytes.size(), limits);
        const auto first = package->ReadRelationships("/Documents/1/Pages/1.fpage");
        ASSERT_EQ(first.size(), 1u);
        const auto second = package->ReadRelationships("/Documents/1/Pages/2.fpage");
        ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].target, first[0].target);
        EXPECT_EQ(second[0].id, first[0].id);
    }
    const handzip::Spot& spot = zip.spots[IndexOf(items, kPage2Rels)];
    // Touches the compressed data alone. The sizes and the CRC in the headers still equal those of
    // page 1's relationships, so a reader that compared just these would wrongly take the two
    // parts as the same.
    zip.bytes[spot.data + spot.compressedSize / 2] ^= 0x10;
    auto package = pipeline::PackageReader::OpenBuffer(zip.bytes.data(), zip.bytes.size(), limits);
    // Page 1 is read first on purpose: its good result is then there to be reused by mistake for
    // page 2.
    EXPECT_EQ(package->ReadRelationships("/Documents/1/Pages/1.fpage").size(), 1u);
    try {
        package->ReadRelationships("/Documents/1/Pages/2.fpage");
        // Reached only if nothing was thrown. It records a failure and does not throw, so the
        // handler below does not swallow it.
        ADD_FAILURE() << "damaged relationships were taken";
    } catch (const pipeline::PipelineError& e) {
        // The refusal names the relationships part that is damaged, not the page it was asked for.
        EXPECT_EQ(e.Failure().part, "/" + std::string(kPage2Rels));
    }
}

TEST(DamagedArchive, DirectoryFaultsAreRefusedNamingWhatIsWrong)
{
    TempDir dir;
    const std::vector<handzip::Item> items = Items(MakeJob({.pages = 1}));
    struct Row {
        const char* label;
        std::function<void(handzip::Archive&)> damage;
        const char* reason;
    };
    const Row rows[] = {
        {"directoryPastTheFile",
         [](auto& zip) {
             const std::size_t at = zip.end + handzip::kEndDirectoryOffset;
             // The end record now places the directory 5000 bytes further on than it is, beyond
             // the end of this small archive.
             handzip::Set32(zip.bytes, at, handzip::Get32(zip.bytes, at) + 5000);
         },
         "runs past the end of the file"},
        {"moreEntriesCountedThanRecorded",
         [](auto& zip) {
             // Both counts in the end record go up by one with no record added, so after the last
             // real record the reader comes upon the end record where another should be.
             for (std::size_t at : {zip.end + 8, zip.end + 10})
                 zip.bytes[at] = static_cast<char>(zip.bytes[at] + 1);
         },
         "central directory record"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Built anew for each row, so that one row's damage does not carry over into the next.
        handzip::Archive zip = handzip::Build(items);
        row.damage(zip);
        const std::string in = dir / "in.xps", out = dir / "out.xps";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << zip.bytes;
        auto filter = MakeFilter();
        const auto r = RunJob(in, out, filter.Get());
        EXPECT_EQ(r.outcome, JobOutcome::BadInput) << r.Message();
        // No single entry is to blame when the directory itself is wrong, so the failure is put
        // down to the package as a whole.
        EXPECT_EQ(r.failure.part, "package");
        EXPECT_NE(r.failure.reason.find(row.reason), std::string::npos) << r.Message();
        EXPECT_FALSE(fs::exists(out));
    }
}

} // namespace
