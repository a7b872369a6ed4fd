// Damaged and dangling packages through the real filter: whichever side
// finds the fault (the pipeline while opening or reading, the filter while
// merging a ticket), the job ends as bad input, with a message that names the
// part and the cause, no output, and the input untouched.
#include "JobRunner.h"
#include "PackageDamage.h"
#include "WatermarkTickets.h"
#include "XpsJobBuilder.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace e2e {
namespace {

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

// A page cut short, as a producer that died while writing it leaves it:
// paths of about `bytes` in all, the canvas and page never closed.
std::string CutShortPage(std::size_t bytes)
{
    std::string page = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793\" Height=\"1122\" "
                       "xml:lang=\"en-US\">\n<Canvas RenderTransform=\"1,0,0,1,0,0\">\n";
    // Coordinates of their own, as glyph bitmaps drawn as paths have: the
    // entry must not compress like a ZIP bomb.
    std::uint32_t r = 1;
    while (page.size() < bytes) {
        r = r * 1103515245u + 12345u;
        const std::string x = std::to_string(r >> 22), y = std::to_string((r >> 12) & 1023);
        page += "<Path Fill=\"#000000\" Data=\"M " + x + "," + y + " V " + y + ".5 H " + std::to_string(r & 1023) +
                " Z\" />\n";
    }
    return page;
}

struct BadInputCase {
    const char* name;
    bool watermark;                                 // the job ticket asks for the watermark
    std::function<void(const std::string&)> damage; // applied to the written package
    std::string part;                               // named by the message
    const char* cause;                              // in the message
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
        BadInputCase{"pageCutShort", true,
                     [](const std::string& p) {
                         const std::string page = CutShortPage(4096);
                         ChangePart(p, PageName(1, 2), &page);
                     },
                     PageName(1, 2), "the part ends before its elements are closed (cut short)"},
        // Larger than a package XML part may be read whole.
        BadInputCase{"largePageCutShort", true,
                     [](const std::string& p) {
                         const std::string page = CutShortPage(17u << 20);
                         ChangePart(p, PageName(1, 2), &page);
                     },
                     PageName(1, 2), "the part ends before its elements are closed (cut short)"},
        BadInputCase{"pageShorterThanDeclared", true,
                     [](const std::string& p) { DamageEntry(p, PageName(1, 3), Damage::DeclareMore); }, PageName(1, 3),
                     "declared"},
        BadInputCase{"jobTicketRootRefused", false,
                     [](const std::string& p) { ChangePart(p, kJobTicket, &kQxRootedTicket); }, kJobTicket,
                     "the delta's root is qx:PrintTicket; a delta's root must be the print-schema PrintTicket"},
        BadInputCase{"jobTicketMalformed", false,
                     [](const std::string& p) {
                         const std::string t = "<psf:PrintTicket><psf:Feature></psf:PrintTicket>";
                         ChangePart(p, kJobTicket, &t);
                     },
                     kJobTicket, "the print ticket does not load"},
        BadInputCase{"documentTicketRootRefused", true,
                     [](const std::string& p) { ChangePart(p, kDocumentTicket, &kQxRootedTicket); }, kDocumentTicket,
                     "the delta's root is qx:PrintTicket"}),
    CaseName());

} // namespace
} // namespace e2e
