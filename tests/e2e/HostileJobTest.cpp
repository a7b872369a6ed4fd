// Hostile jobs at the pipeline: each ends in a clear error or a correct
// result, without a crash, with nothing written on failure and the input
// never modified. The filter copies every page through its read and write
// streams, so the whole part path is exercised.
#include "../pipeline/PipelineFixtures.h"

#include "pipeline/JobError.h"
#include "pipeline/Package.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace fixtures;
using pipeline::JobOutcome;

namespace {

using Build = std::function<std::vector<Entry>()>;

// Overwrites the data of every entry with exactly this name and adds nothing: a name that is not
// in the job leaves the job as it was, so a case must spell the item name just as MakeJob does.
void Replace(std::vector<Entry>& e, const std::string& name, const std::string& data)
{
    for (auto& x : e) {
        if (x.name == name)
            x.data = data;
    }
}

// Builds a fresh job on each call and lets the change edit its entries in place. The cases call it
// from inside their build functions, so a large part is allocated only while its own case runs,
// and no case sees another's edits.
std::vector<Entry> With(const std::function<void(std::vector<Entry>&)>& change, JobOptions o = {})
{
    auto e = MakeJob(o);
    change(e);
    return e;
}

// Only the start tag: a case adds the page references and the end tag itself, or leaves the end
// tag out on purpose, as deepNesting does.
const std::string kDocHead = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";

// A page hook that reads the page to its end and writes the same bytes back, so a successful job
// can be compared with its input byte for byte. A failing call returns its HRESULT at once and the
// page is not sent on.
FilterHooks CopyingFilter()
{
    FilterHooks h;
    h.page = [](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        ComPtr<IPrintReadStream> in;
        HRESULT hr = page->GetStream(in.Put());
        if (FAILED(hr))
            return hr;
        ComPtr<IPrintWriteStream> out;
        if (FAILED(hr = page->GetWriteStream(out.Put())))
            return hr;
        std::vector<char> buf(1 << 16);
        // The bytes are written before eof is looked at, so a last read that brings data together
        // with eof loses nothing. A read of no bytes ends the loop too, so a stream that stops
        // without reporting eof cannot keep it running.
        for (;;) {
            ULONG n = 0;
            BOOL eof = FALSE;
            if (FAILED(hr = in->ReadBytes(buf.data(), static_cast<ULONG>(buf.size()), &n, &eof)))
                return hr;
            ULONG w = 0;
            if (n && FAILED(hr = out->WriteBytes(buf.data(), n, &w)))
                return hr;
            if (eof || n == 0)
                break;
        }
        out->Close();
        return consumer->SendFixedPage(page);
    };
    return h;
}

// A case that succeeds fills hr and reason only to complete the initializer: the test reads them
// just for a refused job. The reason is looked for as a substring, so the wording around it may
// change.
struct HostileCase {
    const char* name;
    Build build;
    JobOutcome outcome;
    HRESULT hr;         // for a refused job
    const char* reason; // part of the reason, for a refused job
};
XPSWM_CASE_NAMES(HostileCase)

class HostileJob : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileJob, EndsInAClearErrorOrACorrectResult)
{
    const HostileCase& c = GetParam();
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    auto entries = c.build();
    WriteZip(in, entries);
    std::string before = ReadFile(in);

    auto filter = MakeFilter(CopyingFilter());
    pipeline::JobResult r = RunJob(in, out, filter.Get());
    // Checked before the outcome, because the ASSERT that follows ends the test on a mismatch and
    // the input must be untouched whichever way the job ended.
    EXPECT_EQ(ReadFile(in), before);
    ASSERT_EQ(r.outcome, c.outcome) << r.Message();
    if (c.outcome != JobOutcome::Succeeded) {
        EXPECT_EQ(r.failure.hr, c.hr) << r.Message();
        EXPECT_NE(r.failure.reason.find(c.reason), std::string::npos) << r.Message();
        EXPECT_FALSE(r.failure.part.empty());
        // The whole directory is listed rather than the output looked up, so a temporary file left
        // beside it fails the case as well.
        EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
        return;
    }
    // A correct result: every part of the input is in the output, unchanged.
    auto a = ReadZip(in), b = ReadZip(out);
    // The comparison runs from input to output only: parts that the output has in addition are not
    // reported. The content types item is passed over, so its bytes may differ.
    for (const auto& [name, data] : a) {
        if (name == "[Content_Types].xml")
            continue;
        auto it = b.find(name);
        ASSERT_NE(it, b.end()) << name;
        EXPECT_TRUE(it->second == data) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, HostileJob,
    ::testing::Values(
        HostileCase{"zipBomb",
                    [] { return With([](auto& e) {
                             // 64 MiB of a single letter. Deflate shrinks such data about a
                             // thousandfold, to some 65 KB, so the entry is small in the file and
                             // stands out by its ratio.
                             e.push_back({"Resources/a.bin", std::string(64 << 20, 'a')});
                         }); },
                    JobOutcome::BadInput, pipeline::kHrTooLarge, "ratio"},
        HostileCase{"bombAsAPage",
                    [] {
                        return With([](auto& e) {
                            // The same inside a page: the markup is well formed, with one
                            // attribute value of 100 MiB, so it is the ratio and not the XML that
                            // has to refuse it.
                            Replace(e, "Documents/1/Pages/2.fpage",
                                    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1\" "
                                    "Height=\"1\" Name=\"" +
                                        std::string(100 << 20, 'x') + "\"/>");
                        });
                    },
                    JobOutcome::BadInput, pipeline::kHrTooLarge, "ratio"},
        HostileCase{"traversal", [] { return With([](auto& e) {
                                          // One step down into a, then three up: the name ends two
                                          // levels above the root of the package.
                                          e.push_back({"a/../../../tmp/x", "x"});
                                      }); },
                    JobOutcome::BadInput, pipeline::kHrBadData, "'..'"},
        HostileCase{"encodedTraversal", [] { return With([](auto& e) {
                                                 // %2E and %2e both stand for a dot, so the middle
                                                 // segment is '..' once decoded. The name would
                                                 // resolve to x, still inside the package: the
                                                 // segment itself is refused, wherever it leads.
                                                 e.push_back({"a/%2E%2e/x", "x"});
                                             }); },
                    JobOutcome::BadInput, pipeline::kHrBadData, "'..'"},
        HostileCase{"absolute", [] { return With([](auto& e) {
                                         // Item names in the ZIP carry no leading slash, unlike
                                         // part names, which the results report with one.
                                         e.push_back({"/tmp/x", "x"});
                                     }); },
                    JobOutcome::BadInput, pipeline::kHrBadData, "absolute"},
        HostileCase{"duplicate", [] { return With([](auto& e) {
                                          // Part names are equivalent when they differ only in
                                          // ASCII case, so this is expected to clash with the font
                                          // already in the job although the spelling differs.
                                          e.push_back({"RESOURCES/fonts/body.TTF", "x"});
                                      }); },
                    JobOutcome::BadInput, pipeline::kHrBadData, "duplicate"},
        HostileCase{"relationshipOutside",
                    [] {
                        return With([](auto& e) {
                            // The target is resolved from the page's folder, /Documents/1/Pages/:
                            // three '..' reach the root and the other two go beyond it.
                            Replace(e, "Documents/1/Pages/_rels/2.fpage.rels",
                                    Rels({{kRelResource, "../../../../../etc/passwd"}}));
                        });
                    },
                    JobOutcome::BadInput, pipeline::kHrBadData, "leaves the package"},
        HostileCase{"tinyParts",
                    [] {
                        return With([](auto& e) {
                            // 100,000 entries are more than the 65,535 that the 16-bit count in a
                            // classic ZIP end record can hold, so the archive needs the ZIP64
                            // records. Many parts alone are no reason to refuse a job, and each of
                            // them is compared in the output.
                            for (int i = 0; i < 100000; ++i)
                                e.push_back({"Extra/" + std::to_string(i) + ".bin", "x", false});
                        });
                    },
                    JobOutcome::Succeeded, S_OK, ""},
        HostileCase{"externalEntity",
                    [] {
                        return With([](auto& e) {
                            // The expected reason names the declaration, not the entity: the
                            // document is refused for having a DOCTYPE at all, before &x; could
                            // matter.
                            Replace(e, "Documents/1/FixedDocument.fdoc",
                                    "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + kDocHead +
                                        "<PageContent Source=\"Pages/1.fpage\"/>&x;</FixedDocument>");
                        });
                    },
                    JobOutcome::BadInput, pipeline::kHrBadData, "document type declaration"},
        HostileCase{"billionLaughs",
                    [] {
                        std::string lol = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
                        // Each entity is ten references to the one before: l1 stands for 10 copies
                        // of l0, l2 for 100 and l9 for 10^9, about 3 GB of text from a few hundred
                        // bytes. The reference sits in an attribute value, which a parser expands
                        // as it reads the tag.
                        for (int i = 1; i < 10; ++i) {
                            lol += "<!ENTITY l" + std::to_string(i) + " \"";
                            for (int k = 0; k < 10; ++k)
                                lol += "&l" + std::to_string(i - 1) + ";";
                            lol += "\">";
                        }
                        lol += "]>";
                        return With([&](auto& e) {
                            Replace(e, "_rels/.rels",
                                    lol +
                                        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                                        "relationships\"><Relationship Id=\"&l9;\" Type=\"" +
                                        kRelStart + "\" Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>");
                        });
                    },
                    JobOutcome::BadInput, pipeline::kHrBadData, ""},
        HostileCase{"deepNesting",
                    [] {
                        std::string deep;
                        // No element is closed, so the markup is both 100,000 levels deep and
                        // incomplete. A reader that recursed once per level would risk its stack
                        // here.
                        for (int i = 0; i < 100000; ++i)
                            deep += "<x>";
                        return With([&](auto& e) { Replace(e, "Documents/1/FixedDocument.fdoc", kDocHead + deep); });
                    },
                    JobOutcome::BadInput, pipeline::kHrBadData, ""},
        HostileCase{"invalidUtf8InXml",
                    [] {
                        return With([](auto& e) {
                            // The bytes FF and FE never occur in UTF-8, and the markup has no
                            // declaration that names another encoding.
                            Replace(e, "Documents/1/FixedDocument.fdoc",
                                    kDocHead + "<PageContent Source=\"Pages/1\xff\xfe.fpage\"/></FixedDocument>");
                        });
                    },
                    JobOutcome::BadInput, pipeline::kHrBadData, "malformed XML"},
        HostileCase{"utf16Document",
                    [] {
                        std::string utf8 = kDocHead + "<PageContent Source=\"Pages/1.fpage\"/><PageContent "
                                                      "Source=\"Pages/2.fpage\"/></FixedDocument>";
                        // FF FE is the little-endian byte order mark; each ASCII character then
                        // becomes its own byte and a zero, '<' being 3C 00. The job must succeed,
                        // and the part must come out still in UTF-16, since the output is compared
                        // byte for byte.
                        std::string utf16 = "\xff\xfe";
                        for (char ch : utf8) {
                            utf16 += ch;
                            utf16 += '\0';
                        }
                        return With([&](auto& e) { Replace(e, "Documents/1/FixedDocument.fdoc", utf16); });
                    },
                    JobOutcome::Succeeded, S_OK, ""},
        HostileCase{"invalidUtf16",
                    [] {
                        // A lone high surrogate inside an attribute.
                        std::string utf8a = kDocHead + "<PageContent Source=\"Pages/1";
                        std::string utf8b = ".fpage\"/></FixedDocument>";
                        std::string utf16 = "\xff\xfe";
                        for (char ch : utf8a) {
                            utf16 += ch;
                            utf16 += '\0';
                        }
                        // The length is given because the first byte is zero, where a plain C
                        // string would end. The two bytes are the unit D800; the next unit is '.',
                        // 002E, not a low surrogate from DC00 to DFFF, so the pair is never
                        // completed.
                        utf16 += std::string("\x00\xd8", 2);
                        for (char ch : utf8b) {
                            utf16 += ch;
                            utf16 += '\0';
                        }
                        return With([&](auto& e) { Replace(e, "Documents/1/FixedDocument.fdoc", utf16); });
                    },
                    JobOutcome::BadInput, pipeline::kHrBadData, "malformed XML"},
        HostileCase{"pageWithDtdIsCopiedAsIs",
                    [] {
                        return With([](auto& e) {
                            // A DOCTYPE that is refused in the FixedDocument is accepted in a
                            // page, whose bytes have to reach the output as they are, declaration
                            // included.
                            Replace(e, "Documents/1/Pages/2.fpage",
                                    "<!DOCTYPE FixedPage [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + PageMarkup(2));
                        });
                    },
                    JobOutcome::Succeeded, S_OK, ""}),
    CaseName());

TEST(HostileName, InvalidUtf8ItemNameFlaggedAsUtf8IsRefused)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // An entry whose name claims UTF-8 (flag bit 11) but is not: written
    // under a placeholder, then patched in both of its headers.
    auto entries = MakeJob({.pages = 1});
    // XX holds the place of the two bad bytes. The patch keeps the name's length, so the lengths
    // and offsets in the archive stay right, and the CRC covers the data only.
    entries.push_back({"badXX.bin", "x", false});
    WriteZip(in, entries);
    std::string bytes = ReadFile(in);
    int patched = 0;
    // The name directly follows its header: 30 bytes in a local header, with the flags at offset
    // 6, and 46 bytes in a central directory header, with the flags at offset 8. An occurrence
    // with neither signature before it is skipped.
    for (std::size_t at = bytes.find("badXX.bin"); at != std::string::npos; at = bytes.find("badXX.bin", at + 1)) {
        std::size_t flags = 0;
        if (at >= 30 && bytes.compare(at - 30, 4, "PK\3\4") == 0)
            flags = at - 30 + 6;
        else if (at >= 46 && bytes.compare(at - 46, 4, "PK\1\2") == 0)
            flags = at - 46 + 8;
        else
            continue;
        // The flags are a little-endian 16-bit field, so bit 11 is bit 3 of the second byte, 0x08.
        bytes[flags + 1] = static_cast<char>(bytes[flags + 1] | 0x08);
        bytes[at + 3] = '\xff';
        bytes[at + 4] = '\xfe';
        ++patched;
    }
    // One local and one central header. Any other count means the archive is not laid out as the
    // offsets assume, and the test would prove nothing.
    ASSERT_EQ(patched, 2);
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;
    std::string before = ReadFile(in);
    auto filter = MakeFilter();
    auto r = RunJob(in, out, filter.Get());
    EXPECT_EQ(ReadFile(in), before);
    EXPECT_EQ(r.outcome, JobOutcome::BadInput) << r.Message();
    EXPECT_FALSE(r.failure.reason.empty());
    EXPECT_FALSE(fs::exists(out));
}

TEST(HostileSizes, EntryLargerThanDeclaredIsCaughtWhenRead)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    auto entries = MakeJob({.pages = 2});
    WriteZip(in, entries);
    // Both headers of page 2 declare 100 bytes; the data expands to more.
    std::string bytes = ReadFile(in);
    const std::string name = "Documents/1/Pages/2.fpage";
    int patched = 0;
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
        std::size_t field = 0;
        if (at >= 30 && bytes.compare(at - 30, 4, "PK\3\4") == 0)
            field = at - 30 + 22;
        else if (at >= 46 && bytes.compare(at - 46, 4, "PK\1\2") == 0)
            field = at - 46 + 24;
        else
            continue;
        // The uncompressed size is four little-endian bytes, at offset 22 of the local header and
        // 24 of the central one; 100, 0, 0, 0 reads as 100. The compressed size and the CRC stay
        // as they were.
        bytes[field] = 100;
        bytes[field + 1] = bytes[field + 2] = bytes[field + 3] = 0;
        ++patched;
    }
    ASSERT_EQ(patched, 2);
    std::ofstream(in, std::ios::binary | std::ios::trunc) << bytes;

    // Both headers tell the same size, so comparing them reveals nothing; the copying filter reads
    // the page to its end, where the surplus shows.
    auto filter = MakeFilter(CopyingFilter());
    auto r = RunJob(in, out, filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::BadInput) << r.Message();
    EXPECT_EQ(r.failure.part, "/" + name);
    EXPECT_EQ(ReadFile(in), bytes);
    EXPECT_FALSE(fs::exists(out));
}

TEST(HostileOutput, UnwritableOutputDirectoryWritesNothing)
{
    TempDir dir;
    std::string in = dir / "in.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // Permission bits do not hold root back, so as root the test aims at /sys, where the kernel
    // lets nobody create ordinary files.
    std::string target = geteuid() == 0 ? std::string("/sys") : dir / "ro";
    if (geteuid() != 0) {
        fs::create_directory(target);
        // Without write permission no file can be created in the directory; execute permission
        // stays so that the exists check below can still look inside.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto filter = MakeFilter(CopyingFilter());
    auto r = RunJob(in, target + "/xpswm-hostile.xps", filter.Get());
    // Failed and not BadInput: the job itself is good, and the fault lies with where it was to be
    // written.
    EXPECT_EQ(r.outcome, JobOutcome::Failed);
    EXPECT_FALSE(fs::exists(target + "/xpswm-hostile.xps"));
}

TEST(HostileOutput, FullDiskDuringTheJobWritesNothing)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 3}));
    // A file size limit makes writing fail like a full disk would: pages
    // that do not compress reach it in the output.
    FilterHooks hooks = CopyingFilter();
    auto inner = hooks.page;
    hooks.page = [inner](IXpsDocumentConsumer* c, IFixedPage* p) -> HRESULT {
        ComPtr<IPrintWriteStream> w;
        HRESULT hr = p->GetWriteStream(w.Put());
        if (FAILED(hr))
            return hr;
        std::string big(1 << 20, ' ');
        // A xorshift generator; its state must not start at zero, or it would stay zero. The block
        // is then written four times, but its copies lie 1 MiB apart, far beyond deflate's 32 KB
        // window, so a page stays near 4 MiB and the first one already passes the 2 MiB limit.
        std::uint32_t x = 2463534242u;
        for (char& ch : big) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            ch = static_cast<char>(x);
        }
        for (int i = 0; i < 4; ++i) {
            ULONG n = 0;
            if (FAILED(hr = w->WriteBytes(big.data(), static_cast<ULONG>(big.size()), &n)))
                return hr;
        }
        w->Close();
        return c->SendFixedPage(p);
    };
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, and only after the input is written; with the hard limit
    // untouched the process may raise it again.
    small.rlim_cur = 2 << 20;
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG
    // instead, whose text "File too large" is expected below.
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    auto filter = MakeFilter(hooks);
    auto r = RunJob(in, out, filter.Get());
    // The limit and the signal action belong to the whole process, so both are put back before any
    // check can leave the test, the limit first so that no write meets it with the default action
    // in force.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r.outcome, JobOutcome::Failed) << r.Message();
    // The failed write, not the deleted job it led to.
    EXPECT_EQ(r.failure.hr, STG_E_MEDIUMFULL) << r.Message();
    EXPECT_NE(r.failure.reason.find("File too large while writing /Documents/1/Pages/1.fpage"), std::string::npos)
        << r.Message();
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
}

} // namespace
