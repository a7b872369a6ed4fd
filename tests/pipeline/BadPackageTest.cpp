// Packages the pipeline must refuse: each ends in a clear error naming the
// part and the reason, with no output written and the input untouched.
#include "PipelineFixtures.h"

#include "pipeline/JobError.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

using namespace fixtures;
using pipeline::JobOutcome;

namespace {

using Mutation = std::function<void(std::vector<Entry>&)>;

// Changes each entry with exactly this name. If none matches, the package stays as it was and the
// case then fails because the job isn't refused as expected. Page 1 is stored as pieces, so its
// entries have names like Documents/1/Pages/1.fpage/[1].last.piece.
void Replace(std::vector<Entry>& e, const std::string& name, const std::string& data)
{
    for (auto& x : e) {
        if (x.name == name)
            x.data = data;
    }
}

// Removes every entry with this name; an absent name is no error here either.
void Remove(std::vector<Entry>& e, const std::string& name)
{
    std::erase_if(e, [&](const Entry& x) { return x.name == name; });
}

// One way to spoil a good package and the refusal it must cause. The code must match exactly,
// while part and reason need only occur somewhere in the reported texts.
struct BadCase {
    const char* name;
    Mutation mutate;
    HRESULT hr;
    const char* part;   // expected in the failure's part
    const char* reason; // expected in the failure's reason
};
XPSWM_CASE_NAMES(BadCase)

class BadPackage : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadPackage, IsRefusedWithoutOutput)
{
    const BadCase& c = GetParam();
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    // Every case starts from the same two-page job, so the mutation is the only thing that can
    // make it fail. The pieces option is what gives the piece cases something to break.
    auto entries = MakeJob({.pages = 2, .pieces = true});
    c.mutate(entries);
    WriteZip(in, entries);
    // Taken after the mutated package is written and before the job runs, for the comparison at
    // the end.
    std::string before = ReadFile(in);

    auto filter = MakeFilter();
    pipeline::JobResult r = RunJob(in, out, filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::BadInput) << r.Message();
    EXPECT_EQ(r.failure.hr, c.hr) << r.Message();
    EXPECT_NE(r.failure.part.find(c.part), std::string::npos) << r.Message();
    EXPECT_NE(r.failure.reason.find(c.reason), std::string::npos) << r.Message();
    // The exact listing catches more than a finished out.xps: a temporary or partial file left
    // beside the input fails it too.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
    EXPECT_EQ(ReadFile(in), before);
}

const HRESULT kBadData = pipeline::kHrBadData;
const HRESULT kMissing = pipeline::kHrMissingPart;
const HRESULT kTooLarge = pipeline::kHrTooLarge;

// For a missing target, the expected part is the one holding the reference and the target's name
// is in the reason: startPartMissing blames /_rels/.rels, not the sequence.
INSTANTIATE_TEST_SUITE_P(
    Packages, BadPackage,
    ::testing::Values(
        BadCase{"noContentTypes", [](auto& e) { Remove(e, "[Content_Types].xml"); }, kMissing, "[Content_Types].xml",
                "missing"},
        BadCase{"noPackageRels", [](auto& e) { Remove(e, "_rels/.rels"); }, kMissing, "/_rels/.rels", "no start part"},
        BadCase{"startPartMissing", [](auto& e) { Remove(e, "FixedDocumentSequence.fdseq"); }, kMissing, "/_rels/.rels",
                "missing part /FixedDocumentSequence.fdseq"},
        BadCase{"resourceMissing", [](auto& e) { Remove(e, "Resources/Fonts/Body.ttf"); }, kMissing, "1.fpage.rels",
                "missing part /Resources/Fonts/Body.ttf"},
        BadCase{"documentMissing", [](auto& e) { Remove(e, "Documents/1/FixedDocument.fdoc"); }, kMissing,
                "FixedDocumentSequence.fdseq", "missing part"},
        BadCase{"pageMissing", [](auto& e) { Remove(e, "Documents/1/Pages/2.fpage"); }, kMissing, "FixedDocument.fdoc",
                "missing part /Documents/1/Pages/2.fpage"},
        BadCase{"dotDotName",
                [](auto& e) {
                    // The first '..' cancels Documents and the second would climb above the
                    // package root.
                    e.push_back({"Documents/../../evil.xml", "x"});
                },
                kBadData, "evil.xml", "'..'"},
        BadCase{"absoluteName",
                [](auto& e) {
                    // ZIP entry names normally have no leading slash, even though part names are
                    // written with one.
                    e.push_back({"/etc/evil.xml", "x"});
                },
                kBadData, "evil.xml", "absolute"},
        BadCase{"driveLetter",
                [](auto& e) {
                    // Has no leading slash, so a test for absolute names alone would let it
                    // through.
                    e.push_back({"C:/evil.xml", "x"});
                },
                kBadData, "evil.xml", "drive letter"},
        BadCase{"backslash",
                [](auto& e) {
                    // The C++ escape stands for one backslash in the entry's name.
                    e.push_back({"Documents\\evil.xml", "x"});
                },
                kBadData, "evil.xml", "backslash"},
        BadCase{"duplicateByCase",
                [](auto& e) {
                    // Differs from Documents/1/Pages/2.fpage only in case. Part names are equal
                    // regardless of case, so this is a second copy of page 2.
                    e.push_back({"documents/1/pages/2.FPAGE", "x"});
                },
                kBadData, "2.FPAGE", "letter case"},
        BadCase{"pieceMissingLast", [](auto& e) { Remove(e, "Documents/1/Pages/1.fpage/[1].last.piece"); }, kBadData,
                "1.fpage", "without a last piece"},
        BadCase{"pieceGap",
                [](auto& e) {
                    // Renaming the last piece from 1 to 2 leaves a last piece in place but a hole
                    // before it, which sets this case apart from pieceMissingLast.
                    for (auto& x : e) {
                        if (x.name == "Documents/1/Pages/1.fpage/[1].last.piece")
                            x.name = "Documents/1/Pages/1.fpage/[2].last.piece";
                    }
                },
                kBadData, "1.fpage", "piece 1 missing"},
        BadCase{"pieceAndWhole",
                [](auto& e) {
                    // Page 1 already exists as pieces, so a whole entry of that name defines the
                    // part a second time.
                    e.push_back({"Documents/1/Pages/1.fpage", "x"});
                },
                kBadData, "1.fpage", "duplicate"},
        BadCase{"malformedSequence",
                [](auto& e) { Replace(e, "FixedDocumentSequence.fdseq", "<FixedDocumentSequence"); }, kBadData,
                "FixedDocumentSequence.fdseq", "malformed XML"},
        BadCase{"malformedDocument",
                [](auto& e) { Replace(e, "Documents/1/FixedDocument.fdoc", "<FixedDocument><x></FixedDocument>"); },
                kBadData, "FixedDocument.fdoc", "malformed XML"},
        BadCase{"malformedPageRels", [](auto& e) { Replace(e, "Documents/1/Pages/_rels/2.fpage.rels", "<a"); },
                kBadData, "2.fpage.rels", "malformed XML"},
        BadCase{"startIsNotASequence",
                [](auto& e) {
                    // Well-formed XML in the right namespace, so it gets past the parser and is
                    // refused for its root element.
                    Replace(e, "FixedDocumentSequence.fdseq",
                            "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\"/>");
                },
                kBadData, "FixedDocumentSequence.fdseq", "not a FixedDocumentSequence"},
        BadCase{"pageTwice",
                [](auto& e) {
                    // The relative source resolves against /Documents/1/ to
                    // /Documents/1/Pages/2.fpage, the same as the absolute one. The duplicate
                    // shows only once both are resolved.
                    Replace(
                        e, "Documents/1/FixedDocument.fdoc",
                        "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                        "<PageContent Source=\"Pages/2.fpage\"/><PageContent Source=\"/Documents/1/Pages/2.fpage\"/>"
                        "</FixedDocument>");
                },
                kBadData, "FixedDocument.fdoc", "referenced twice"},
        BadCase{"pageOutsideThePackage",
                [](auto& e) {
                    // The document lies in /Documents/1/, so two steps up reach the root and the
                    // other two go beyond it.
                    Replace(e, "Documents/1/FixedDocument.fdoc",
                            "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                            "<PageContent Source=\"../../../../etc/passwd\"/></FixedDocument>");
                },
                kBadData, "FixedDocument.fdoc", "leaves the package"},
        BadCase{"externalScheme",
                [](auto& e) {
                    // A source with a scheme is a complete URI, not a path to resolve against the
                    // document, hence a different reason from the case above.
                    Replace(e, "Documents/1/FixedDocument.fdoc",
                            "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                            "<PageContent Source=\"file:///etc/passwd\"/></FixedDocument>");
                },
                kBadData, "FixedDocument.fdoc", "outside the package"},
        BadCase{"dtdInContentTypes",
                [](auto& e) {
                    // Works on a copy of the shared text. The declaration goes right before the
                    // root element, the place XML allows it; insert would throw if "<Types"
                    // weren't found.
                    std::string ct = kContentTypes;
                    ct.insert(ct.find("<Types"), "<!DOCTYPE Types [<!ENTITY a \"aaaaaaaaaa\">]>");
                    Replace(e, "[Content_Types].xml", ct);
                },
                kBadData, "[Content_Types].xml", "document type declaration"},
        BadCase{"pageAsAResource",
                [](auto& e) {
                    // Resolves to page 2, which exists, so the refusal is about the kind of part
                    // and not about a missing one.
                    Replace(e, "Documents/1/Pages/_rels/1.fpage.rels", Rels({{kRelResource, "2.fpage"}}));
                },
                kBadData, "1.fpage.rels", "ticket or resource"},
        BadCase{"relsAsATicket",
                [](auto& e) {
                    // The target is present in the package but is itself a relationships part,
                    // which can't serve as a ticket.
                    Replace(e, "Documents/1/Pages/_rels/2.fpage.rels", Rels({{kRelTicket, "/_rels/.rels"}}));
                },
                kBadData, "2.fpage.rels", "ticket or resource"},
        BadCase{"contentTypesAsAResource",
                [](auto& e) {
                    // The content types entry is present too, yet it describes the package and is
                    // not a part a page may use.
                    Replace(e, "Documents/1/Pages/_rels/2.fpage.rels", Rels({{kRelResource, "/[Content_Types].xml"}}));
                },
                kBadData, "2.fpage.rels", "ticket or resource"},
        BadCase{"zipBomb",
                [](auto& e) {
                    // 8 << 20 is 8 MiB of zeros, which deflate shrinks about a thousandfold. The
                    // expected reason is the ratio, not the plain size.
                    e.push_back({"Resources/bomb.bin", std::string(8 << 20, '\0')});
                },
                kTooLarge, "bomb.bin", "ratio"}),
    CaseName());

TEST(BadPackageFile, NotAZipAndTruncatedZip)
{
    TempDir dir;
    std::string good = dir / "good.xps";
    WriteZip(good, MakeJob({.pages = 1}));
    std::string bytes = ReadFile(good);
    struct Row {
        const char* name;
        std::string data;
        const char* reason;
    };
    // A ZIP's directory is at its end. Half the file still begins like a ZIP but has lost the
    // directory; cutting 10 bytes damages the end record, which is at least 22 bytes long. The
    // text row never looks like a ZIP at all.
    const Row rows[] = {
        {"text", "this is not a package", "not a ZIP archive"},
        {"empty", "", "ZIP"},
        {"truncated", bytes.substr(0, bytes.size() / 2), "truncated or damaged"},
        {"tailCut", bytes.substr(0, bytes.size() - 10), "ZIP"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string in = dir / "in.xps", out = dir / "out.xps";
        // The temporary stream closes at the end of the statement, so the data is on disk before
        // the job starts. Opening it also empties the file of the previous row.
        std::ofstream(in, std::ios::binary) << row.data;
        auto filter = MakeFilter();
        auto r = RunJob(in, out, filter.Get());
        EXPECT_EQ(r.outcome, JobOutcome::BadInput) << r.Message();
        // With no readable archive there is no part to name, so the failure is put on the package
        // as a whole.
        EXPECT_EQ(r.failure.part, "package");
        EXPECT_NE(r.failure.reason.find(row.reason), std::string::npos) << r.Message();
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(BadPackageFile, SizeLimitsAreSettings)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    auto filter = MakeFilter();
    // The package itself is good; only the lowered limit makes the job fail, and the font is the
    // part reported as over 4096 bytes.
    auto r = RunJob(in, out, filter.Get(), [](pipeline::JobSettings& s) { s.limits.maxPartSize = 4096; });
    EXPECT_EQ(r.outcome, JobOutcome::BadInput);
    EXPECT_EQ(r.failure.hr, pipeline::kHrTooLarge);
    EXPECT_EQ(r.failure.part, "/Resources/Fonts/Body.ttf");

    // Same input again with another limit: even a one-page job has more than three entries,
    // counting content types, package relationships, sequence, document and page.
    r = RunJob(in, out, filter.Get(), [](pipeline::JobSettings& s) { s.limits.maxEntries = 3; });
    EXPECT_EQ(r.outcome, JobOutcome::BadInput);
    EXPECT_NE(r.failure.reason.find("too many"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
}

TEST(BadPackageFile, MissingInputAndTicketFiles)
{
    TempDir dir;
    auto filter = MakeFilter();
    auto r = RunJob(dir / "none.xps", dir / "out.xps", filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::BadInput);
    // A missing input keeps its own code, the HRESULT form of the Win32 error, instead of the bad
    // data or missing part codes used for package contents.
    EXPECT_EQ(r.failure.hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    std::string in = dir / "in.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // The input is good this time, so the refusal comes from the ticket path, and the message must
    // name that file for the user to find it.
    r = RunJob(in, dir / "out.xps", filter.Get(),
               [&](pipeline::JobSettings& s) { s.defaultTicketPath = dir / "missing-ticket.xml"; });
    EXPECT_EQ(r.outcome, JobOutcome::BadInput);
    EXPECT_NE(r.Message().find("missing-ticket.xml"), std::string::npos) << r.Message();
    // Checked after both runs, so neither may have left an output or temporary file.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
}

} // namespace
