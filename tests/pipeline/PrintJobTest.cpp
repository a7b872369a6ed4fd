// Whole jobs through the pipeline: real packages in, the output package
// checked part by part and rendered by MuPDF and libgxps.
#include "PipelineFixtures.h"

#include "pipeline/FilterModule.h"
#include "pipeline/FontObfuscation.h"
#include "pipeline/Package.h"
#include "pipeline/Spool.h"
#include "platform/com/Stream.h"
#include "platform/spooler/Spooler.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>

using namespace fixtures;
using pipeline::JobOutcome;

namespace {

// Tries each index first under its plain piece name, then under its last-piece name, and stops at
// the first index that has neither. With "[0].piece" and "[1].last.piece" it appends both and
// returns at index 2. A part without a piece 0 gives an empty string.
std::string JoinPieces(const std::map<std::string, std::string>& zip, const std::string& part)
{
    std::string out;
    for (int i = 0;; ++i) {
        auto it = zip.find(part + "/[" + std::to_string(i) + "].piece");
        if (it == zip.end())
            it = zip.find(part + "/[" + std::to_string(i) + "].last.piece");
        if (it == zip.end())
            return out;
        out += it->second;
    }
}

// The logical parts of a package: pieces joined, content types left out
// (the output declares the same types in its own way).
std::map<std::string, std::string> LogicalParts(const std::string& path)
{
    // Both maps come from this one declaration: zip holds the raw entries, out starts empty.
    std::map<std::string, std::string> zip = ReadZip(path), out;
    for (const auto& [name, data] : zip) {
        if (name == "[Content_Types].xml")
            continue;
        // An entry such as "Documents/1/Pages/1.fpage/[0].piece" is filed under
        // "Documents/1/Pages/1.fpage". Each further piece of that part joins the same text again
        // and overwrites the entry with an equal value, so the order of the entries does not
        // matter.
        auto piece = name.find("/[");
        if (piece != std::string::npos)
            out[name.substr(0, piece)] = JoinPieces(zip, name.substr(0, piece));
        else
            out[name] = data;
    }
    return out;
}

// One row of the suite. The options build the input package and also give the page count that the
// job and the renders must reach.
struct PassThroughCase {
    const char* name;
    JobOptions options;
};
XPSWM_CASE_NAMES(PassThroughCase)

class PassThrough : public ::testing::TestWithParam<PassThroughCase> {};

// Runs a job whose filter has no hooks, then compares input and output at three levels: joined
// part data, content types, and rendered images.
TEST_P(PassThrough, OutputHasEveryPartUnchangedAndRendersAlike)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob(GetParam().options));
    // Taken before the job runs, so that the comparison further down can tell whether the job
    // wrote to its input.
    std::string before = ReadFile(in);

    auto filter = MakeFilter();
    pipeline::JobResult r = RunJob(in, out, filter.Get());
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(r.pages, static_cast<std::uint64_t>(GetParam().options.pages));
    EXPECT_EQ(r.pagesSent, r.pages);
    EXPECT_EQ(r.pagesRewritten, 0u);

    // Joining pieces on both sides lets an input stored in pieces match an output that splits the
    // same part differently or not at all. Comparing the maps also catches parts that were lost or
    // added.
    EXPECT_EQ(LogicalParts(out), LogicalParts(in));
    EXPECT_EQ(ReadFile(in), before) << "the input must never change";

    // Every content type the input gave is still given.
    pipeline::PackageLimits limits;
    auto a = pipeline::PackageReader::Open(in, limits);
    auto b = pipeline::PackageReader::Open(out, limits);
    // Goes through the input's parts only; that the output has no additional ones is settled by
    // the map comparison above.
    for (const auto& p : a->Parts())
        EXPECT_EQ(b->ContentTypeOf(p.name), a->ContentTypeOf(p.name)) << p.name;

    // mutool belongs to MuPDF and xpstopng to libgxps, so two independent readers must accept the
    // output.
    for (const char* tool : {"mutool", "xpstopng"}) {
        SCOPED_TRACE(tool);
        auto x = Render(in, tool, dir, "in");
        auto y = Render(out, tool, dir, "out");
        // The count comes first because two empty lists of renders would compare equal.
        ASSERT_EQ(x.size(), static_cast<std::size_t>(GetParam().options.pages));
        EXPECT_TRUE(x == y);
    }
    // Nothing but the two packages and the renders is left behind.
    for (const auto& n : dir.List())
        EXPECT_TRUE(n == "in.xps" || n == "out.xps" || n.ends_with(".png")) << n;
}

// Each row varies the way the input is built: default options, print tickets, parts split into
// pieces, entries stored without compression, and parts beside the pages.
INSTANTIATE_TEST_SUITE_P(Jobs, PassThrough,
                         ::testing::Values(PassThroughCase{"plain", {}},
                                           PassThroughCase{"tickets", {.pages = 3, .tickets = true}},
                                           PassThroughCase{"pieces", {.pages = 2, .pieces = true}},
                                           PassThroughCase{"stored", {.pages = 1, .storeUncompressed = true}},
                                           PassThroughCase{"otherParts", {.pages = 2, .thumbnailAndCore = true}}),
                         CaseName());

// Goes further than comparing content: a part the filter did not touch should reach the output in
// the compressed form it already had.
TEST(PassThroughRaw, UntouchedPartsKeepTheirCompressedBytes)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 2, .tickets = true}));
    auto filter = MakeFilter();
    ASSERT_EQ(RunJob(in, out, filter.Get()).outcome, JobOutcome::Succeeded);

    // Maps each entry name to its compressed size and CRC. The CRC speaks for the uncompressed
    // content and the size for how it was packed, so the pair can be compared without extracting
    // anything.
    auto stats = [](const std::string& path) {
        std::map<std::string, std::pair<zip_uint64_t, zip_uint32_t>> m;
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
        for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
            m[st.name] = {st.comp_size, st.crc};
        }
        zip_close(z);
        return m;
    };
    auto a = stats(in), b = stats(out);
    for (const auto& [name, s] : a) {
        // The output writes its own content types entry, so this one may differ in size and
        // checksum.
        if (name == "[Content_Types].xml")
            continue;
        // This has to stop the test before the next line, because indexing the map with an absent
        // name would insert an empty pair.
        ASSERT_TRUE(b.count(name)) << name;
        EXPECT_EQ(b[name], s) << name;
    }
}

// ---- A filter that rewrites a page and adds resources -------------------------

constexpr const char* kFontName = "/7A3F0C21-5B9D-4E8A-9C10-2D3E4F5A6B7C.odttf";

TEST(RewritingFilter, NewFontIsObfuscatedAndRendersLikeThePlainFont)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps", ref = dir / "ref.xps";
    WriteZip(in, MakeJob({.pages = 2}));
    std::string font = ReadFile(FontFile());
    // The markup names the font by the same part name that the filter later requests from the
    // consumer; the two must agree or the page would point at a part that does not exist.
    std::string newPage = PageMarkup(1, kFontName);

    // The reference: the same page with the plain font in a part of its own.
    auto refJob = MakeJob({.pages = 2});
    // Changes the reference job in two places: the page markup, and the page's relationships,
    // which must list the copied font as well. Entry names in the zip have no leading slash, while
    // part names in markup and relationships do.
    for (auto& e : refJob) {
        if (e.name == "Documents/1/Pages/1.fpage")
            e.data = PageMarkup(1, "/Resources/Fonts/Copy.ttf");
        if (e.name == "Documents/1/Pages/_rels/1.fpage.rels")
            e.data = Rels({{kRelResource, "/Resources/Fonts/Body.ttf"}, {kRelResource, "/Resources/Fonts/Copy.ttf"}});
    }
    refJob.push_back({"Resources/Fonts/Copy.ttf", font});
    WriteZip(ref, refJob);

    // Lives in the test and is captured by reference, so the count carries over from one call of
    // the page hook to the next.
    int pageNo = 0;
    FilterHooks hooks;
    hooks.page = [&](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        // Only the first page is rewritten. The second goes to the consumer as it came, which is
        // why one rewritten page is expected below.
        if (++pageNo == 1) {
            ComPtr<IPartFont> part;
            ComPtr<IPrintWriteStream> fs;
            HRESULT hr =
                consumer->GetNewEmptyPart(Utf8ToUtf16(kFontName).c_str(), IPartFont::iid, part.PutVoid(), fs.Put());
            if (FAILED(hr))
                return hr;
            part->SetFontOptions(Font_Obfusticate);
            WriteAll(fs.Get(), font);
            fs->Close();
            ComPtr<IPartResourceDictionary> dict;
            ComPtr<IPrintWriteStream> ds;
            // This name has no leading slash, yet the part is expected below as
            // "/QXWatermark_RD_1_2_1.xml", so a bare name is taken from the package root.
            hr = consumer->GetNewEmptyPart(u"QXWatermark_RD_1_2_1.xml", IPartResourceDictionary::iid, dict.PutVoid(),
                                           ds.Put());
            if (FAILED(hr))
                return hr;
            WriteAll(ds.Get(), "<ResourceDictionary xmlns=\"http://schemas.microsoft.com/xps/2005/06\"/>");
            ds->Close();
            // Attaching is what ties the new parts to this page and yields its two new
            // relationships. The condition stops at the first failure and leaves that code in hr.
            if (FAILED(hr = page->SetPagePart(part.Get())) || FAILED(hr = page->SetPagePart(dict.Get())))
                return hr;
            ComPtr<IPrintWriteStream> ps;
            if (FAILED(hr = page->GetWriteStream(ps.Put())))
                return hr;
            WriteAll(ps.Get(), newPage);
            ps->Close();
        }
        // Sent after all the streams are closed; the next test covers a page that is sent while
        // its stream is still open.
        return consumer->SendFixedPage(page);
    };
    auto filter = MakeFilter(hooks);
    pipeline::JobResult r = RunJob(in, out, filter.Get());
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(r.pagesRewritten, 1u);
    EXPECT_EQ(r.fontParts, 1u);
    EXPECT_EQ(r.dictionaryParts, 1u);

    auto zip = ReadZip(out);
    // The zip entry lacks the leading slash of the part name, hence the substr. A missing entry
    // makes at() throw, which fails the test.
    const std::string& stored = zip.at(std::string(kFontName).substr(1));
    ASSERT_EQ(stored.size(), font.size());
    EXPECT_NE(stored.substr(0, 32), font.substr(0, 32));
    EXPECT_EQ(stored.substr(32), font.substr(32));
    unsigned char key[16];
    ASSERT_TRUE(pipeline::FontObfuscationKey(kFontName, key));
    // The key holds the GUID's bytes in the order in which the name spells them: the name starts
    // with 7A and ends with 7C.
    EXPECT_EQ(key[0], 0x7A);
    EXPECT_EQ(key[15], 0x7C);
    // The key is applied backwards and used twice: byte 0 is combined with key[15], byte 15 with
    // key[0], and byte 16 starts over with key[15]. XOR undoes itself, so combining the stored
    // byte with the key gives the plain font byte.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(static_cast<unsigned char>(stored[i]) ^ key[15 - i % 16], static_cast<unsigned char>(font[i]));
    EXPECT_EQ(zip.at("Documents/1/Pages/1.fpage"), newPage);

    pipeline::PackageLimits limits;
    auto pkg = pipeline::PackageReader::Open(out, limits);
    EXPECT_EQ(pkg->ContentTypeOf(kFontName), "application/vnd.ms-package.obfuscated-opentype");
    EXPECT_EQ(pkg->ContentTypeOf("/QXWatermark_RD_1_2_1.xml"), "application/vnd.ms-package.xps-resourcedictionary+xml");
    // A set, because the order of the relationships in the output is of no concern here.
    std::set<std::string> targets;
    for (const auto& rel : pkg->ReadRelationships("/Documents/1/Pages/1.fpage"))
        targets.insert(rel.target);
    // The body font was related to the page in the input and must stay, although the new markup
    // came from the filter; the other two targets come from the SetPagePart calls.
    EXPECT_EQ(targets, (std::set<std::string>{"/Resources/Fonts/Body.ttf", kFontName, "/QXWatermark_RD_1_2_1.xml"}));

    for (const char* tool : {"mutool", "xpstopng"}) {
        SCOPED_TRACE(tool);
        auto x = Render(ref, tool, dir, "ref");
        auto y = Render(out, tool, dir, "out");
        ASSERT_EQ(x.size(), 2u);
        EXPECT_TRUE(x == y) << "the obfuscated font must draw like the plain one";
    }
}

// The markup counts as complete when its stream closes, not when the page is sent, so the output
// must wait for the close.
TEST(RewritingFilter, PageSentBeforeItsStreamClosesIsWrittenOnClose)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    FilterHooks hooks;
    hooks.page = [&](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        ComPtr<IPrintWriteStream> ps;
        page->GetWriteStream(ps.Put());
        WriteAll(ps.Get(), PageMarkup(7));
        // The result is kept rather than returned at once, because the stream still has to be
        // closed before the hook ends.
        HRESULT hr = consumer->SendFixedPage(page);
        ps->Close();
        return hr;
    };
    auto filter = MakeFilter(hooks);
    auto r = RunJob(in, out, filter.Get());
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(ReadZip(out).at("Documents/1/Pages/1.fpage"), PageMarkup(7));
}

// Creating a part checks its name against the input's parts, against names given out earlier in
// the same job, and against the rules for part names.
TEST(RewritingFilter, NewPartNamesAreChecked)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // A name to ask for and the result it must give.
    struct Row {
        const char16_t* name;
        HRESULT hr;
    };
    const Row rows[] = {
        {u"/Resources/Fonts/Body.ttf", HRESULT_FROM_WIN32(183)}, // exists in the input
        {u"/resources/fonts/BODY.TTF", HRESULT_FROM_WIN32(183)}, // the same, other case
        {u"/a/../b.xml", E_INVALIDARG},
        {u"C:/x.xml", E_INVALIDARG},
        {u"/_rels/.rels", E_INVALIDARG},
        {u"", E_INVALIDARG},
    };
    FilterHooks hooks;
    hooks.page = [&](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        for (const auto& row : rows) {
            // Declared inside the loop so that each row starts with empty pointers, and the check
            // for no part speaks of this call alone.
            ComPtr<IUnknown> part;
            ComPtr<IPrintWriteStream> s;
            EXPECT_EQ(consumer->GetNewEmptyPart(row.name, IPartResourceDictionary::iid, part.PutVoid(), s.Put()),
                      row.hr)
                << Utf16ToUtf8(row.name);
            EXPECT_FALSE(part);
        }
        ComPtr<IUnknown> a, b;
        ComPtr<IPrintWriteStream> sa, sb;
        // Taking the name is enough to reserve it: nothing is written to this part and it is not
        // attached to the page, yet the next request, which differs only in case, is refused.
        EXPECT_EQ(consumer->GetNewEmptyPart(u"/x.dict", IPartResourceDictionary::iid, a.PutVoid(), sa.Put()), S_OK);
        EXPECT_EQ(consumer->GetNewEmptyPart(u"/X.DICT", IPartResourceDictionary::iid, b.PutVoid(), sb.Put()),
                  HRESULT_FROM_WIN32(183));
        // The name is free and well formed, so the refusal here is about the interface: a filter
        // cannot create a page this way.
        EXPECT_EQ(consumer->GetNewEmptyPart(u"/y.dict", IFixedPage::iid, b.PutVoid(), sb.Put()), E_NOINTERFACE);
        // The page is still sent, so the refused requests must leave the job able to succeed.
        return consumer->SendFixedPage(page);
    };
    auto filter = MakeFilter(hooks);
    auto r = RunJob(in, out, filter.Get());
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    // A part never attached to a page is not written.
    EXPECT_EQ(ReadZip(out).count("x.dict"), 0u);
}

// Checks from inside a running job what a filter can read: the page's ticket, markup and resources
// in the page hook, and the property bag in the start hook.
TEST(PageObjects, TicketsStreamsAndResourcesAreThoseOfThePackage)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1, .tickets = true}));
    FilterHooks hooks;
    // This hook returns a value, and the ASSERT macros of GoogleTest work only in functions
    // returning void, so the checks in it are EXPECTs.
    hooks.page = [&](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        ComPtr<IPartPrintTicket> t;
        EXPECT_EQ(page->GetPrintTicket(t.Put()), S_OK);
        ComPtr<IPrintReadStream> s;
        EXPECT_EQ(t->GetStream(s.Put()), S_OK);
        // The page's own ticket, which differs from the default ticket that the settings supply
        // for the job.
        EXPECT_EQ(ReadAll(s.Get()), Ticket("NorthAmericaLetter"));

        ComPtr<IPrintReadStream> ps;
        EXPECT_EQ(page->GetStream(ps.Put()), S_OK);
        std::string markup = ReadAll(ps.Get());
        EXPECT_EQ(markup, PageMarkup(1));
        // Seeking back and forth reads the same bytes.
        ULONGLONG pos = 0;
        EXPECT_EQ(ps->Seek(10, STREAM_SEEK_SET, &pos), S_OK);
        EXPECT_EQ(pos, 10u);
        char buf[5];
        ULONG n = 0;
        // Set to TRUE beforehand, so that finding it FALSE shows that the read really stored a
        // value.
        BOOL eof = TRUE;
        EXPECT_EQ(ps->ReadBytes(buf, 5, &n, &eof), S_OK);
        // The seek put the position at 10, so five bytes are those at 10 to 14 of the markup read
        // before.
        EXPECT_EQ(std::string(buf, n), markup.substr(10, 5));
        EXPECT_FALSE(eof);
        // Counts back from the end, which leaves exactly three bytes for ReadAll to return.
        EXPECT_EQ(ps->Seek(-3, STREAM_SEEK_END, &pos), S_OK);
        EXPECT_EQ(ReadAll(ps.Get()), markup.substr(markup.size() - 3));
        // A position before the start of the stream is refused.
        EXPECT_EQ(ps->Seek(-1, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);

        ComPtr<IUnknown> font;
        // A relative reference is resolved against the folder of the page: three steps up from
        // /Documents/1/Pages/ is the root, which gives /Resources/Fonts/Body.ttf.
        EXPECT_EQ(page->GetPagePart(u"../../../Resources/Fonts/Body.ttf", font.Put()), S_OK);
        ComPtr<IPartFont> asFont;
        // The part arrives as a bare IUnknown, and the filter finds out what kind it is by asking
        // for the interface.
        EXPECT_EQ(font.As(asFont), S_OK);
        ComPtr<IUnknown> none;
        EXPECT_EQ(page->GetPagePart(u"/nothing.png", none.Put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
        BSTR uri = nullptr;
        EXPECT_EQ(page->GetUri(&uri), S_OK);
        EXPECT_EQ(Bstr(uri).Utf8(), "/Documents/1/Pages/1.fpage");
        // GetUri hands the string over to the caller, who has to free it.
        SysFreeString(uri);
        return consumer->SendFixedPage(page);
    };
    // Returns nothing, so ASSERT can be used here. It leaves only this hook, and it guards the
    // pointers that the following lines use.
    hooks.start = [](IPrintPipelinePropertyBag* bag, IPrintPipelineManagerControl*) {
        Variant v;
        EXPECT_EQ(bag->GetProperty(u"PrinterName", v.Put()), S_OK);
        EXPECT_EQ(v->vt, VT_BSTR);
        for (const char16_t* name : {u"PrinterHandle", u"UserSecurityToken"}) {
            EXPECT_EQ(bag->GetProperty(name, v.Put()), S_OK);
            EXPECT_EQ(v->vt, VT_UI8);
        }
        EXPECT_EQ(bag->GetProperty(u"JobIdentifier", v.Put()), S_OK);
        EXPECT_EQ(v->vt, VT_UI4);
        EXPECT_EQ(bag->GetProperty(u"PerUserPrintTicket", v.Put()), S_OK);
        ASSERT_EQ(v->vt, VT_UNKNOWN);
        // The ticket is offered as a factory for streams and not as text, so the filter has to
        // open a stream to read it.
        ComPtr<IPrintReadStreamFactory> f;
        ASSERT_EQ(QueryInterfaceAs(v->punkVal, f.Put()), S_OK);
        ComPtr<IPrintReadStream> s;
        ASSERT_EQ(f->GetStream(s.Put()), S_OK);
        EXPECT_EQ(ReadAll(s.Get()), Ticket("ISOA3"));
        EXPECT_EQ(bag->GetProperty(u"NoSuchItem", v.Put()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    };
    auto filter = MakeFilter(hooks);
    // The package has tickets of its own, but the bag's PerUserPrintTicket must be this one from
    // the settings.
    auto r = RunJob(in, out, filter.Get(), [](pipeline::JobSettings& s) { s.defaultTicket = Ticket("ISOA3"); });
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
}

// What the job's settings say of the job reaches the filter in the bag: its
// owner, title, the server's job number and the time it is processed; no
// title, no item; no time given, the present local time in the same form.
TEST(PageObjects, TheBagCarriesTheJobsOwnerTitleNumberAndTime)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // What the start hook found in the bag, copied out so that it can be checked once the job is
    // over.
    struct Seen {
        std::u16string user, title, time;
        ULONG id = 0;
        bool hasTitle = false;
    };
    // Runs a complete job with the given changes to its settings. Both calls use the same output
    // path, so the second job also has to cope with an output file that is already there.
    const auto run = [&](const std::function<void(pipeline::JobSettings&)>& settings) {
        Seen seen;
        FilterHooks hooks;
        hooks.start = [&](IPrintPipelinePropertyBag* bag, IPrintPipelineManagerControl*) {
            Variant v;
            // The type tag is checked before the member is read, since a VARIANT is a union and
            // only the member that the tag names is valid.
            if (SUCCEEDED(bag->GetProperty(u"UserName", v.Put())) && v->vt == VT_BSTR)
                seen.user = v->bstrVal;
            seen.hasTitle = SUCCEEDED(bag->GetProperty(u"JobName", v.Put())) && v->vt == VT_BSTR;
            if (seen.hasTitle)
                seen.title = v->bstrVal;
            if (SUCCEEDED(bag->GetProperty(u"JobTime", v.Put())) && v->vt == VT_BSTR)
                seen.time = v->bstrVal;
            if (SUCCEEDED(bag->GetProperty(u"JobIdentifier", v.Put())) && v->vt == VT_UI4)
                seen.id = v->ulVal;
        };
        auto filter = MakeFilter(hooks);
        auto r = RunJob(in, out, filter.Get(), settings);
        EXPECT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
        return seen;
    };
    const Seen given = run([](pipeline::JobSettings& s) {
        // Characters that are special in XML must reach the filter as they are, neither escaped
        // nor dropped.
        s.userName = u"<al&ice>";
        s.jobTitle = u"Quarterly report";
        s.jobNumber = 4711;
        s.jobTime = "2026-12-18T14:02:37";
    });
    EXPECT_EQ(given.user, u"<al&ice>");
    EXPECT_EQ(given.title, u"Quarterly report");
    EXPECT_EQ(given.id, 4711u);
    EXPECT_EQ(given.time, u"2026-12-18T14:02:37");
    const Seen defaults = run([](pipeline::JobSettings&) {});
    EXPECT_FALSE(defaults.hasTitle);
    EXPECT_NE(defaults.id, 0u);
    // Ten characters of date, the T and eight of time make 19, with the T at index 10. The size is
    // asserted first so that the index on the next line is within the string.
    ASSERT_EQ(defaults.time.size(), 19u);
    EXPECT_EQ(defaults.time[10], u'T');
}

// A filter may hold on to a page and a write stream after the job has ended. Both must keep
// working or fail in an orderly way, and neither may change the finished output.
TEST(PageObjects, PartsKeptBeyondTheJobStaySafe)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // Declared outside the inner block, so that these references outlive the filter and the job.
    ComPtr<IFixedPage> kept;
    ComPtr<IPrintWriteStream> stream;
    FilterHooks hooks;
    hooks.page = [&](IXpsDocumentConsumer* consumer, IFixedPage* page) -> HRESULT {
        kept.Assign(page);
        HRESULT hr = consumer->SendFixedPage(page);
        // The stream is requested after the page was sent and is left open when the hook returns,
        // so the job ends with nothing written through it.
        page->GetWriteStream(stream.Put());
        return hr;
    };
    {
        auto filter = MakeFilter(hooks);
        auto r = RunJob(in, out, filter.Get());
        ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    }
    // The job's temporary files are gone; the part still reads its input.
    ASSERT_TRUE(stream);
    // Writing must report a failure once the job has ended, while closing the same stream still
    // succeeds.
    EXPECT_TRUE(FAILED(WriteAll(stream.Get(), "late")));
    EXPECT_EQ(stream->Close(), S_OK);
    ComPtr<IPrintReadStream> s;
    ASSERT_EQ(kept->GetStream(s.Put()), S_OK);
    EXPECT_EQ(ReadAll(s.Get()), PageMarkup(1));
    // The output has the original markup, so neither the unused stream nor the late write left a
    // trace in it.
    EXPECT_EQ(ReadZip(out).at("Documents/1/Pages/1.fpage"), PageMarkup(1));
}

// ---- Job ticket from the tool -------------------------------------------------

TEST(JobTicket, MergedTicketIsTheSequenceTicket)
{
    // Runs once without and once with tickets in the package, as the merged ticket must be put in
    // place both when there is one to replace and when there is none.
    for (bool withTickets : {false, true}) {
        SCOPED_TRACE(withTickets);
        TempDir dir;
        std::string in = dir / "in.xps", out = dir / "out.xps";
        WriteZip(in, MakeJob({.pages = 1, .tickets = withTickets}));
        // Optional, so that a call without an existing ticket can be told from a call with an
        // empty one.
        std::optional<std::string> seen;
        bool called = false;
        auto filter = MakeFilter();
        auto r = RunJob(in, out, filter.Get(), [&](pipeline::JobSettings& s) {
            s.jobTicketDelta = "DELTA";
            // Receives a null pointer when the package has no job ticket. The text it returns is
            // built from the delta, so finding MergedDELTA in the output proves that the delta got
            // here and the result got there.
            s.mergeJobTicket = [&](const std::string* existing, const std::string& delta) {
                called = true;
                if (existing)
                    seen = *existing;
                return Ticket("Merged" + delta);
            };
        });
        ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
        EXPECT_TRUE(called);
        EXPECT_EQ(seen.has_value(), withTickets);
        if (withTickets) {
            EXPECT_EQ(*seen, Ticket("ISOA4"));
        }
        pipeline::PackageLimits limits;
        auto pkg = pipeline::PackageReader::Open(out, limits);
        std::string ticket;
        // Finds the ticket the way a reader would, through the relationships of the document
        // sequence. If there is none, the string stays empty and the comparison fails.
        for (const auto& rel : pkg->ReadRelationships("/FixedDocumentSequence.fdseq")) {
            if (rel.type == kRelTicket)
                ticket = pkg->ReadXmlPart(*pkg->Find(rel.target));
        }
        EXPECT_EQ(ticket, Ticket("MergedDELTA"));
    }
}

// An exception from the merge function must not escape from the job. It becomes a result that
// carries the exception's text and the name of the ticket part.
TEST(JobTicket, MergeFailureIsBadInputNamingTheTicket)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 1, .tickets = true}));
    auto filter = MakeFilter();
    auto r = RunJob(in, out, filter.Get(), [&](pipeline::JobSettings& s) {
        s.jobTicketDelta = "x";
        s.mergeJobTicket = [](const std::string*, const std::string&) -> std::string {
            throw std::runtime_error("no such feature");
        };
    });
    EXPECT_EQ(r.outcome, JobOutcome::BadInput);
    EXPECT_EQ(r.failure.part, "/Metadata/Job_PT.xml");
    EXPECT_NE(r.failure.reason.find("no such feature"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
}

// ---- Ways a job ends without output -------------------------------------------

struct EndCase {
    const char* name;
    // A function that makes the hooks, not the hooks themselves, so that each run gets new ones; a
    // counter kept inside a hook then starts from zero.
    std::function<FilterHooks()> hooks;
    JobOutcome outcome;
    HRESULT hr;
};
XPSWM_CASE_NAMES(EndCase)

class JobEnd : public ::testing::TestWithParam<EndCase> {};

// Each case ends a three-page job early or improperly, and must give its own outcome and code, a
// message, and a directory that holds the input and nothing else.
TEST_P(JobEnd, LeavesNoOutput)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 3}));
    auto filter = MakeFilter(GetParam().hooks());
    auto r = RunJob(in, out, filter.Get());
    EXPECT_EQ(r.outcome, GetParam().outcome) << r.Message();
    EXPECT_EQ(r.failure.hr, GetParam().hr) << r.Message();
    EXPECT_FALSE(r.Message().empty());
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
}

INSTANTIATE_TEST_SUITE_P(
    Filters, JobEnd,
    ::testing::Values(EndCase{"shutdownRequested",
                              [] {
                                  FilterHooks h;
                                  // The failure code that the hook returns on the first page has
                                  // to come through as the job's own code.
                                  h.page = [](IXpsDocumentConsumer*, IFixedPage*) { return E_ACCESSDENIED; };
                                  return h;
                              },
                              JobOutcome::Failed, E_ACCESSDENIED},
                      EndCase{"pageDropped",
                              [] {
                                  FilterHooks h;
                                  // The counter lives in the lambda, which must be mutable to
                                  // change it. Page 2 is reported as handled without being sent,
                                  // so the pages 1 and 3 arrive and the gap itself must fail the
                                  // job.
                                  h.page = [n = 0](IXpsDocumentConsumer* c, IFixedPage* p) mutable {
                                      return ++n == 2 ? S_OK : c->SendFixedPage(p);
                                  };
                                  return h;
                              },
                              JobOutcome::Failed, E_UNEXPECTED},
                      EndCase{"pageSentTwice",
                              [] {
                                  FilterHooks h;
                                  h.page = [](IXpsDocumentConsumer* c, IFixedPage* p) {
                                      // The result of the first send is ignored; the second send
                                      // of the same page is the one in question.
                                      c->SendFixedPage(p);
                                      return c->SendFixedPage(p);
                                  };
                                  return h;
                              },
                              JobOutcome::Failed, E_UNEXPECTED},
                      EndCase{"notClosed",
                              [] {
                                  FilterHooks h;
                                  // The pages are all sent, but the end of the document is not
                                  // announced, and that alone must fail the job.
                                  h.closeSender = false;
                                  return h;
                              },
                              JobOutcome::Failed, E_UNEXPECTED},
                      EndCase{"jobDeleted",
                              [] {
                                  FilterHooks h;
                                  // Deletes the job through the spooler call, using only what the
                                  // bag offers: printer handle, user token and job number. The
                                  // hook itself reports no error, so the outcome has to come from
                                  // the deletion.
                                  h.start = [](IPrintPipelinePropertyBag* bag, IPrintPipelineManagerControl*) {
                                      Variant printer, token, id;
                                      bag->GetProperty(u"PrinterHandle", printer.Put());
                                      bag->GetProperty(u"UserSecurityToken", token.Put());
                                      bag->GetProperty(u"JobIdentifier", id.Put());
                                      ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(token->ullVal));
                                      SetJobW(reinterpret_cast<HANDLE>(printer->ullVal), id->ulVal, 0, nullptr,
                                              JOB_CONTROL_DELETE);
                                      // Ends the impersonation begun above, so that the rest of
                                      // the job does not go on under the user's identity.
                                      RevertToSelf();
                                  };
                                  return h;
                              },
                              JobOutcome::Deleted, E_FAIL}),
    CaseName());

// Uses PrintJob directly instead of the RunJob helper, because the hook needs the job object in
// order to cancel it. Open has to succeed before Run.
TEST(Cancellation, CancelStopsARunningJobWithoutOutput)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 50}));
    pipeline::JobSettings s;
    s.input = in;
    s.output = out;
    pipeline::PrintJob job(s);
    ASSERT_EQ(job.Open().outcome, JobOutcome::Succeeded);
    // Atomic, so that the count holds whichever thread the pipeline calls the hook on.
    std::atomic<int> pages{0};
    FilterHooks hooks;
    hooks.page = [&](IXpsDocumentConsumer* c, IFixedPage* p) {
        // Slow enough that the cancel lands in the middle.
        if (++pages == 3)
            job.Cancel();
        // With the cancel on page 3, the 47 pages after it would need at least 235 ms, which
        // leaves the cancellation ample time to take effect before the last page.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return c->SendFixedPage(p);
    };
    auto filter = MakeFilter(hooks);
    auto r = job.Run(filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::Cancelled);
    EXPECT_LT(pages.load(), 50);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
}

// The same cancellation, but requested from outside through a file descriptor: the job gets the
// read end of a pipe, and one byte in it is the request.
TEST(Cancellation, ReadableCancelDescriptorBecomesShutdownOperation)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 50}));
    int cancel[2];
    ASSERT_EQ(pipe(cancel), 0);
    pipeline::JobSettings s;
    s.input = in;
    s.output = out;
    s.cancelFd = cancel[0];
    pipeline::PrintJob job(s);
    ASSERT_EQ(job.Open().outcome, JobOutcome::Succeeded);
    std::atomic<int> pages{0};
    FilterHooks hooks;
    hooks.page = [&](IXpsDocumentConsumer* c, IFixedPage* p) {
        if (++pages == 3) {
            // Being readable is the signal; the value of the byte has no meaning.
            EXPECT_EQ(write(cancel[1], "x", 1), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return c->SendFixedPage(p);
    };
    auto filter = MakeFilter(hooks);
    auto r = job.Run(filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::Cancelled);
    EXPECT_LT(pages.load(), 50);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});

    // Already readable at Open: nothing is read or reserved.
    pipeline::PrintJob late(s);
    EXPECT_EQ(late.Open().outcome, JobOutcome::Cancelled);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
    // Closed only now, because the second job watches the same descriptor.
    close(cancel[0]);
    close(cancel[1]);
}

TEST(Progress, ReportsEveryPage)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 4}));
    pipeline::JobSettings s;
    s.input = in;
    s.output = out;
    pipeline::PrintJob job(s);
    ASSERT_EQ(job.Open().outcome, JobOutcome::Succeeded);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto filter = MakeFilter();
    pipeline::RunOptions o;
    // Receives the number of pages done and the total.
    o.progress = [&](std::uint64_t a, std::uint64_t b) { seen.emplace_back(a, b); };
    ASSERT_EQ(job.Run(filter.Get(), o).outcome, JobOutcome::Succeeded);
    // One report for each page, in order and including the last; there is none for zero pages.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
}

TEST(Output, UnwritableDirectoryIsAClearErrorAndWritesNothing)
{
    TempDir dir;
    std::string in = dir / "in.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    // Permissions do not bind root; sysfs refuses new files to everyone.
    std::string locked = geteuid() == 0 ? std::string("/sys") : dir / "locked";
    // Read and execute without write: the directory can be searched, which the check for the file
    // at the end relies on, but nothing can be created in it.
    if (geteuid() != 0) {
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto filter = MakeFilter();
    auto r = RunJob(in, locked + "/xpswm-out.xps", filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::Failed);
    // The system's refusal must come through as access denied, and the message must name the
    // output so that the user can tell which path was meant.
    EXPECT_EQ(r.failure.hr, E_ACCESSDENIED) << r.Message();
    EXPECT_NE(r.Message().find("xpswm-out.xps"), std::string::npos) << r.Message();
    EXPECT_FALSE(fs::exists(locked + "/xpswm-out.xps"));
}

TEST(Output, MissingDirectoryIsAClearError)
{
    TempDir dir;
    std::string in = dir / "in.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    auto filter = MakeFilter();
    auto r = RunJob(in, dir / "no/such/dir/out.xps", filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::Failed);
    EXPECT_NE(r.Message().find("no/such/dir/out.xps"), std::string::npos) << r.Message();
    // The job must not create the missing directories on its own.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"in.xps"});
}

// Writing over the input would destroy it while it is being read, so the job is refused and the
// file must be the same, byte for byte.
TEST(Output, OutputOverTheInputIsRefused)
{
    TempDir dir;
    std::string in = dir / "in.xps";
    WriteZip(in, MakeJob({.pages = 1}));
    std::string before = ReadFile(in);
    auto filter = MakeFilter();
    auto r = RunJob(in, in, filter.Get());
    EXPECT_EQ(r.outcome, JobOutcome::BadInput);
    EXPECT_EQ(ReadFile(in), before);
}

TEST(Output, StandardInputAndOutputStandForFiles)
{
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 2}));
    // The process's standard streams point at files for the job's time.
    int savedIn = dup(STDIN_FILENO), savedOut = dup(STDOUT_FILENO);
    int inFd = open(in.c_str(), O_RDONLY);
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before the streams are switched, so that a failure here leaves the process with its
    // real ones.
    ASSERT_GE(inFd, 0);
    ASSERT_GE(outFd, 0);
    // Text still buffered for the real output would otherwise be written later, into the package.
    std::fflush(stdout);
    dup2(inFd, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    auto filter = MakeFilter();
    auto r = RunJob("-", "-", filter.Get());
    // The streams are restored before any check runs, since a failure message printed earlier
    // would end up in the output file.
    dup2(savedIn, STDIN_FILENO);
    dup2(savedOut, STDOUT_FILENO);
    for (int fd : {savedIn, savedOut, inFd, outFd})
        close(fd);
    ASSERT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    EXPECT_EQ(LogicalParts(out), LogicalParts(in));
}

// A package opened from memory must show the same start part, the same parts in the same order and
// the same content types as one opened from disk.
TEST(PackageInMemory, ReadsLikeTheFile)
{
    TempDir dir;
    std::string in = dir / "in.xps";
    WriteZip(in, MakeJob({.pages = 2, .pieces = true}));
    std::string bytes = ReadFile(in);
    pipeline::PackageLimits limits;
    auto a = pipeline::PackageReader::Open(in, limits);
    auto b = pipeline::PackageReader::OpenBuffer(bytes.data(), bytes.size(), limits);
    EXPECT_EQ(b->StartPart(), a->StartPart());
    ASSERT_EQ(b->Parts().size(), a->Parts().size());
    for (std::size_t i = 0; i < a->Parts().size(); ++i) {
        EXPECT_EQ(b->Parts()[i].name, a->Parts()[i].name);
        EXPECT_EQ(b->ContentTypeOf(b->Parts()[i].name), a->ContentTypeOf(a->Parts()[i].name));
    }
    const auto* page = b->Find("/Documents/1/Pages/1.fpage");
    ASSERT_TRUE(page);
    // The part is listed once under its logical name although it is stored in pieces.
    EXPECT_TRUE(page->pieces);
    auto reader = b->OpenPart(*page);
    // The size is that of the joined content, so a single read into a buffer of this length must
    // return the complete page.
    std::string content(page->size, '\0');
    EXPECT_EQ(reader->Read(content.data(), content.size()), content.size());
    EXPECT_EQ(content, PageMarkup(1));
    // Starts with the signature of a zip entry but has no archive behind it, so looking at the
    // first bytes alone would not be enough to reject it.
    std::string garbage = "PK\3\4 not really";
    EXPECT_THROW(pipeline::PackageReader::OpenBuffer(garbage.data(), garbage.size(), limits), pipeline::PipelineError);
}

// ---- Loading the module -------------------------------------------------------

TEST(FilterModuleLoad, FailuresNameTheModuleAndTheStep)
{
    pipeline::FilterModule missing;
    pipeline::JobFailure f = missing.Load("/nonexistent/libxpswatermark.so");
    EXPECT_TRUE(f.Failed());
    EXPECT_NE(f.Message().find("/nonexistent/libxpswatermark.so"), std::string::npos);

    ComPtr<IPrintPipelineFilter> filter;
    // Asking a module that failed to load for a filter must give a failure and leave the pointer
    // empty.
    f = missing.CreateFilter(filter.Put());
    EXPECT_TRUE(f.Failed());
    EXPECT_FALSE(filter);

    // A real library without the entry point.
    pipeline::FilterModule wrong;
    f = wrong.Load("libzip.so.4");
    if (!f.Failed())
        FAIL() << "a library without DllGetClassObject was accepted";
    // Loading includes looking up the entry point, so the lack of it is reported here and not at
    // the first CreateFilter.
    EXPECT_NE(f.reason.find("DllGetClassObject"), std::string::npos) << f.Message();
}

TEST(FilterModuleLoad, TheBuiltModuleRunsAJob)
{
    std::string path = std::string(XPSWM_BINARY_DIR) + "/lib/libxpswatermark.so";
    // The module is a separate build product, so its absence skips the test instead of failing it.
    if (!fs::exists(path))
        GTEST_SKIP() << "the filter module is not built";
    pipeline::FilterModule module;
    ASSERT_FALSE(module.Load(path).Failed());
    ComPtr<IPrintPipelineFilter> filter;
    // The module does not know this class id and must refuse it; the call without an id that
    // follows must still work on the same module.
    pipeline::JobFailure f = module.CreateFilter(filter.Put(), "{00000000-0000-0000-0000-000000000001}");
    EXPECT_TRUE(f.Failed());
    ASSERT_FALSE(module.CreateFilter(filter.Put()).Failed());
    TempDir dir;
    std::string in = dir / "in.xps", out = dir / "out.xps";
    WriteZip(in, MakeJob({.pages = 2}));
    auto r = RunJob(in, out, filter.Get(), [](pipeline::JobSettings& s) { s.defaultTicket = Ticket("ISOA4"); });
    EXPECT_EQ(r.outcome, JobOutcome::Succeeded) << r.Message();
    // The filter's code lives in the loaded library, so it is released while the module object
    // still exists.
    filter.Reset();
}

} // namespace
