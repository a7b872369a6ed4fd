// Damaged and dangling packages through the real filter: whichever side
// finds the fault (the pipeline while opening or reading, the filter while
// merging a ticket), the job ends as bad input, with a message that names the
// part and the cause, no output, and the input untouched.
#include "JobRunner.h"
#include "WatermarkTickets.h"
#include "XpsJobBuilder.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace e2e {
namespace {

// Each case writes a one-document, three-page job, damages the written package in one way, runs it
// and checks the result. ChangePart works through libzip and leaves a consistent archive with one
// entry gone or replaced, while DamageEntry edits the raw file so that an entry's headers and data
// disagree. ReadBytes and WriteBytes move whole files for DamageEntry, and ReadBytes also takes
// the snapshot that shows whether the run touched its input. That snapshot has to come after the
// damage and before the run.
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A file that does not open gives no characters here, so the caller gets an empty string and
    // no error.
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream ends with this statement, so the file is flushed and closed before the
    // caller reads it or runs a job on it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Deletes the entry of a part, or replaces its content when bytes are given.
void ChangePart(const std::string& path, const std::string& part, const std::string* bytes)
{
    int error = 0;
    zip_t* z = zip_open(path.c_str(), 0, &error);
    if (!z)
        throw std::runtime_error("cannot open " + path);
    // Part names start with a slash and zip entry names do not: "/Metadata/Job_PT.xml" is looked
    // up as "Metadata/Job_PT.xml".
    const zip_int64_t i = zip_name_locate(z, part.c_str() + 1, 0);
    bool ok = i >= 0;
    if (ok && bytes) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so bytes must live until then.
        zip_source_t* s = zip_source_buffer(z, bytes->data(), bytes->size(), 0);
        ok = s && zip_file_replace(z, static_cast<zip_uint64_t>(i), s, 0) == 0;
    } else if (ok) {
        ok = zip_delete(z, static_cast<zip_uint64_t>(i)) == 0;
    }
    // libzip writes the changes in zip_close. When that fails, or an earlier step did, the archive
    // is still open, and zip_discard frees it and leaves the file as it was.
    if (!ok || zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("cannot change " + part);
    }
}

std::uint32_t Le32At(const std::string& b, std::size_t at)
{
    // The casts through unsigned char matter where char is signed: a byte such as 0xF0 would
    // otherwise widen to 0xFFFFFFF0 and spoil the higher bytes. The bytes 2C 01 00 00 give 300.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t Le16At(const std::string& b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

void PutLe32(std::string& b, std::size_t at, std::uint32_t v)
{
    // Overwrites four bytes in place, lowest first, so the file keeps its length and the offsets
    // stored in it stay right.
    for (int k = 0; k < 4; ++k)
        b[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Damages the stored entry of a part in place: flips one byte in the middle
// of its data, or declares more bytes than it holds (in both headers).
enum class Damage { FlipByte, DeclareMore };

// Finds the end record, walks the central directory to the entry with the part's name, and follows
// that to the local header. Throws when either the end record or the entry is not found, so a case
// cannot go on with an undamaged package.
void DamageEntry(const std::string& path, const std::string& part, Damage damage)
{
    std::string b = ReadBytes(path);
    const std::string entry = part.substr(1);
    // Searched from the back, because the end record is the last structure of the archive and the
    // same four bytes could occur earlier in packed data.
    const std::size_t end = b.rfind(std::string("PK\5\6", 4));
    if (end == std::string::npos)
        throw std::runtime_error("no end record in " + path);
    // The end record holds the offset of the central directory at byte 16 and the number of
    // entries at byte 10.
    std::size_t at = Le32At(b, end + 16);
    for (std::uint16_t n = Le16At(b, end + 10); n > 0; --n) {
        const std::size_t nameSize = Le16At(b, at + 28);
        // A central header is 46 fixed bytes, then name, extra field and comment. With a 25-byte
        // name and neither of the others, the next header starts 71 bytes on.
        const std::size_t next = at + 46 + nameSize + Le16At(b, at + 30) + Le16At(b, at + 32);
        if (b.compare(at + 46, nameSize, entry) == 0) {
            const std::size_t local = Le32At(b, at + 42);
            // The name and extra lengths come from the local header itself, since its extra field
            // may differ in length from the central one.
            const std::size_t data = local + 30 + Le16At(b, local + 26) + Le16At(b, local + 28);
            if (damage == Damage::FlipByte) {
                // Byte 18 of the local header is the packed size: of 200 packed bytes, the one at
                // offset 100 changes. The stored CRC stays as it was.
                b[data + Le32At(b, local + 18) / 2] ^= 0x20;
            } else {
                // Both uncompressed sizes grow by the same 100, so the headers still agree with
                // each other and only the data contradicts them.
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

const std::string kJobTicket = "/Metadata/Job_PT.xml";
const std::string kDocumentTicket = "/Documents/1/Metadata/Doc_PT.xml";
const std::string kPage2Ticket = "/Documents/1/Metadata/Page2_PT.xml";

// A ticket whose root takes the device's private prefix for the framework.
const std::string kQxRootedTicket =
    "<qx:PrintTicket xmlns:qx=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">"
    "<qx:Feature name=\"psk:PageOrientation\"><qx:Option name=\"psk:Landscape\"/></qx:Feature></qx:PrintTicket>";

std::string Landscape()
{
    TicketOptions o;
    o.landscape = true;
    return MakeTicket(o);
}

// One row of the table. The test looks for part and cause as substrings of the message, so a cause
// may be a fragment such as "CRC".
struct BadInputCase {
    const char* name;
    bool watermark;                               // the job ticket asks for the watermark
    std::function<void(const std::string&)> damage; // applied to the written package
    std::string part;                             // named by the message
    const char* cause;                            // in the message
};
XPSWM_CASE_NAMES(BadInputCase)

class BadInputJob : public ::testing::TestWithParam<BadInputCase> {};

// Job, document and page 2 each get a ticket, so the ticket parts that the cases delete or replace
// exist in the package beforehand.
TEST_P(BadInputJob, EndsAsBadInputNamingThePartAndTheCause)
{
    const BadInputCase& c = GetParam();
    WorkDir dir("bad-input");
    JobSpec job = SimpleJob(1, 3);
    job.ticket = c.watermark ? MakeTicket({.watermark = WatermarkOptions{}}) : Landscape();
    job.documents[0].ticket = Landscape();
    job.documents[0].pages[1].ticket = Landscape();
    const std::string in = dir.File("in.xps"), out = dir.File("out.xps");
    WriteXpsJob(job, in);
    c.damage(in);
    // Taken after the damage, so the last check is about what the run did to the file and not
    // about the damage itself.
    const std::string before = ReadBytes(in);

    const pipeline::JobResult r = RunJob(in, out, DefaultTicket());
    EXPECT_EQ(r.outcome, pipeline::JobOutcome::BadInput) << r.Message();
    EXPECT_NE(r.Message().find(c.part), std::string::npos) << r.Message();
    EXPECT_NE(r.Message().find(c.cause), std::string::npos) << r.Message();
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(ReadBytes(in), before);
}

// For a missing ticket, the part expected in the message is the relationships part that points to
// it, and the missing name belongs to the cause. The two flipped-byte cases differ only in the
// watermark flag: the CRC error must appear either way.
INSTANTIATE_TEST_SUITE_P(
    Packages, BadInputJob,
    ::testing::Values(
        BadInputCase{"pageTicketMissing", true, [](const std::string& p) { ChangePart(p, kPage2Ticket, nullptr); },
                     "/Documents/1/Pages/_rels/2.fpage.rels", "missing part /Documents/1/Metadata/Page2_PT.xml"},
        BadInputCase{"jobTicketMissingWithoutWatermark", false,
                     [](const std::string& p) { ChangePart(p, kJobTicket, nullptr); },
                     "/_rels/FixedDocumentSequence.fdseq.rels", "missing part /Metadata/Job_PT.xml"},
        BadInputCase{"pageByteFlipped", true,
                     [](const std::string& p) { DamageEntry(p, PageName(1, 2), Damage::FlipByte); }, PageName(1, 2),
                     "CRC"},
        BadInputCase{"pageByteFlippedCopiedUnread", false,
                     [](const std::string& p) { DamageEntry(p, PageName(1, 2), Damage::FlipByte); }, PageName(1, 2),
                     "CRC"},
        BadInputCase{"pageShorterThanDeclared", true,
                     [](const std::string& p) { DamageEntry(p, PageName(1, 3), Damage::DeclareMore); },
                     PageName(1, 3), "declared"},
        BadInputCase{"jobTicketRootRefused", false,
                     [](const std::string& p) { ChangePart(p, kJobTicket, &kQxRootedTicket); },
                     kJobTicket, "the delta's root is qx:PrintTicket; a delta's root must be the print-schema PrintTicket"},
        BadInputCase{"jobTicketMalformed", false,
                     [](const std::string& p) {
                         // The Feature element is never closed, so this is not well-formed XML. A
                         // local string is enough, because ChangePart closes the archive before it
                         // returns.
                         const std::string t = "<psf:PrintTicket><psf:Feature></psf:PrintTicket>";
                         ChangePart(p, kJobTicket, &t);
                     },
                     kJobTicket, "the print ticket does not load"},
        BadInputCase{"documentTicketRootRefused", true,
                     [](const std::string& p) { ChangePart(p, kDocumentTicket, &kQxRootedTicket); },
                     kDocumentTicket, "the delta's root is qx:PrintTicket"}), CaseName());

} // namespace
} // namespace e2e
