// The watermark filter's part handlers on pipeline objects of the test's
// own, with real tickets, the real composer and installed fonts: which
// pages are rewritten, which are sent unchanged, and which failures stop
// the job.
#include "xps/filter/filters/watermark/WatermarkFilter.h"

#include "FakePageParts.h"
#include "platform/com/Apartment.h"
#include "platform/com/ComObject.h"
#include "platform/fonts/Gdiplus.h"
#include "xps/filter/BuildSettings.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A small valid page with one path. Tests look for that path in the rewritten bytes to see that
// the page's own content survives, so the markup and the search texts have to change together.
const char* const kPage =
    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793.6\" Height=\"1122.4\">"
    "<Path Data=\"M 10,10 L 100,10 100,100 Z\" Fill=\"#FF0000FF\"/></FixedPage>";

// Edits the string in place. ASSERT_NE returns only from this helper, which is why it is void:
// when the text is missing the test is marked failed, but the caller goes on with the string
// unchanged.
void ReplaceFirst(std::string& s, const std::string& from, const std::string& to)
{
    const std::size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
}

// Builds a usable ticket from the template in the source tree by filling in its namespace
// placeholders. A file that cannot be opened gives an empty string here rather than an error; the
// failure shows up later, for example in ReplaceFirst.
std::string DeviceDefaultTicket()
{
    // Binary mode keeps the line ends as stored. WatermarkOnTicket searches for text that spans a
    // bare line feed, so the template must be stored with such line ends.
    std::ifstream in(std::string(XPSWM_SOURCE_DIR) + "/data/device-default-ticket.xml.in", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    // Each search starts again from the beginning after a replacement, so the loop ends only
    // because a namespace does not contain its own placeholder.
    for (const auto& [key, ns] : {std::pair{std::string("@DEVMODE_NS@"), Utf16ToUtf8(XPSWM_DEVMODE_NS)},
                                  std::pair{std::string("@VANTAGE_NS@"), Utf16ToUtf8(XPSWM_VANTAGE_NS)}})
        for (std::size_t at = t.find(key); at != std::string::npos; at = t.find(key))
            t.replace(at, key.size(), ns);
    return t;
}

// The whole default ticket with the watermark switched on, as a delta.
std::string WatermarkOnTicket(bool firstPageOnly = false)
{
    std::string t = DeviceDefaultTicket();
    // The search text includes the feature line because the OFF option alone is not unique. Line
    // break and indentation must match the template exactly.
    ReplaceFirst(t, "<psf:Feature name=\"qxdm:PageQXdmWatermark\">\n    <psf:Option name=\"qxdm:OFF\"/>",
                 "<psf:Feature name=\"qxdm:PageQXdmWatermark\">\n    <psf:Option name=\"qxdm:ON\"/>");
    // This feature sits one level deeper than the one above, hence six spaces before its option
    // instead of four.
    if (firstPageOnly)
        ReplaceFirst(
            t, "<psf:Feature name=\"qxdm:PageQXdmWatermarkFirstPageOnly\">\n      <psf:Option name=\"qxdm:OFF\"/>",
            "<psf:Feature name=\"qxdm:PageQXdmWatermarkFirstPageOnly\">\n      <psf:Option name=\"qxdm:ON\"/>");
    return t;
}

ComPtr<IPartPrintTicket> Ticket(const std::string& xml) { return AdoptRef<IPartPrintTicket>(new FakeTicketPart(xml)); }

// Stands in for the job's root part. Only its ticket carries test data; a handler that tried to
// read the part's own stream would get E_NOTIMPL and a null stream.
class FakeSequence : public ComObjectBase<IFixedDocumentSequence> {
public:
    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/FixedDocumentSequence.fdseq").CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }
    HRESULT GetPrintTicket(IPartPrintTicket** out) override { return HandOutTicket(ticket, out); }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return S_OK; }
    // Stays null when the test gives no ticket text, which stands for a part that brings no delta
    // of its own.
    ComPtr<IPartPrintTicket> ticket;
};

// The document-level counterpart of FakeSequence: the ticket is again the only thing a test
// varies.
class FakeDocument : public ComObjectBase<IFixedDocument> {
public:
    HRESULT GetUri(BSTR* uri) override { return Bstr(u"/Documents/1/FixedDocument.fdoc").CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }
    HRESULT GetPrintTicket(IPartPrintTicket** out) override { return HandOutTicket(ticket, out); }
    HRESULT SetPrintTicket(IPartPrintTicket*) override { return S_OK; }
    ComPtr<IPartPrintTicket> ticket;
};

// A resource part the consumer hands out: answers its own interface and
// IPartBase.
template <class Interface>
class FakeResourcePart : public ComObject<Interface, IPartBase> {
public:
    explicit FakeResourcePart(std::u16string uri) : uri_(std::move(uri)) {}
    HRESULT GetUri(BSTR* uri) override { return Bstr(uri_).CopyTo(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions* c) override
    {
        *c = Compression_Normal;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return S_OK; }

private:
    std::u16string uri_;
};

class FakeFontPart : public FakeResourcePart<IPartFont> {
public:
    using FakeResourcePart::FakeResourcePart;
    // Succeeds with a null content type, so only the options are meaningful to a caller. They are
    // whatever SetFontOptions stored last, or Font_Normal before that.
    HRESULT GetFontProperties(BSTR* contentType, EXpsFontOptions* options) override
    {
        *contentType = nullptr;
        *options = options_;
        return S_OK;
    }
    HRESULT SetFontContent(BSTR) override { return S_OK; }
    HRESULT SetFontOptions(EXpsFontOptions options) override
    {
        options_ = options;
        return S_OK;
    }

private:
    EXpsFontOptions options_ = Font_Normal;
};

// Plays the next stage of the pipeline. It logs the kind of each part sent, in order, and makes
// font and dictionary parts on request, so tests can check both what was passed on and how many
// resources were created.
class FakeConsumer : public ComObjectBase<IXpsDocumentConsumer> {
public:
    HRESULT SendXpsUnknown(IUnknown*) override { return Record("unknown"); }
    HRESULT SendXpsDocument(IXpsDocument*) override { return Record("xps"); }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence*) override { return Record("sequence"); }
    HRESULT SendFixedDocument(IFixedDocument*) override { return Record("document"); }
    HRESULT SendFixedPage(IFixedPage*) override { return Record("page"); }
    HRESULT CloseSender() override { return S_OK; }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** newPart, IPrintWriteStream** writeStream) override
    {
        *newPart = nullptr;
        *writeStream = nullptr;
        // Injected failures return before anything is created or counted, with both out pointers
        // already null.
        if (newPartResult != S_OK)
            return newPartResult;
        // The cast to the requested interface matters because the result goes through a void
        // pointer: the part has more than one base, and the caller will use the address as exactly
        // that interface.
        if (riid == IPartFont::iid) {
            *newPart = static_cast<IPartFont*>(new FakeFontPart(uri));
            ++fonts;
        } else if (riid == IPartResourceDictionary::iid) {
            *newPart = static_cast<IPartResourceDictionary*>(new FakeResourcePart<IPartResourceDictionary>(uri));
            ++dictionaries;
        } else {
            // Fonts and dictionaries are the two kinds of part on offer; a request for another
            // kind fails with both out pointers null.
            return E_NOINTERFACE;
        }
        *writeStream = new RecordingWriteStream();
        return S_OK;
    }

    HRESULT Record(const char* what)
    {
        // Parts are logged by kind and not kept, so a test that needs the page itself uses
        // lastPage.
        sent.emplace_back(what);
        return S_OK;
    }

    std::vector<std::string> sent;
    int fonts = 0;
    int dictionaries = 0;
    // Set to a failure to make GetNewEmptyPart fail; the Send methods are not affected.
    HRESULT newPartResult = S_OK;
};

// One job's state, driven part by part.
class Handlers : public ::testing::Test {
protected:
    // COM has to be up before the default ticket is loaded. SUCCEEDED also accepts S_FALSE, which
    // means the thread was initialised already and still needs its matching CoUninitialize in
    // TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ComPtr<StringReadStream> stream = AdoptRef(new StringReadStream(DeviceDefaultTicket()));
        ASSERT_EQ(tickets.InitDefaultTicket(stream.Get(), u"Printer"), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // Sends a job part through the handler and returns its result. An empty string means no ticket
    // at all, so a broken ticket has to be given as non-empty text.
    HRESULT Sequence(const std::string& ticket = "")
    {
        ComPtr<FakeSequence> seq = AdoptRef(new FakeSequence());
        if (!ticket.empty())
            seq->ticket = Ticket(ticket);
        return handlers.HandleFixedDocumentSequence(tickets, consumer.Get(), seq.Get());
    }
    HRESULT Document(const std::string& ticket = "")
    {
        ComPtr<FakeDocument> doc = AdoptRef(new FakeDocument());
        if (!ticket.empty())
            doc->ticket = Ticket(ticket);
        return handlers.HandleFixedDocument(tickets, consumer.Get(), doc.Get());
    }
    // Handles a page; true when its content was replaced.
    bool Page(HRESULT* hr, const std::string& ticket = "", const char* markup = kPage)
    {
        ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(markup));
        if (!ticket.empty())
            page->ticket = Ticket(ticket);
        *hr = handlers.HandleFixedPage(tickets, registry, consumer.Get(), page.Get());
        // Kept so that a test can look at the written bytes and attached parts after the handler
        // has returned.
        lastPage = page;
        // Closing the write stream is what counts as replacing the content. This is independent of
        // the result: a malformed page gives true together with a failure.
        return page->Written().closeCount > 0;
    }

    // Tickets, registry and handlers live through the whole test, so calls build on each other as
    // in a job: Sequence first, then Document, then its pages.
    PartTickets tickets;
    ResourceRegistry registry;
    WatermarkPartHandlers handlers;
    ComPtr<FakeConsumer> consumer = AdoptRef(new FakeConsumer());
    ComPtr<FakeFixedPage> lastPage;
};

// Neither the document nor the pages bring a ticket here, so the marks can come only from the
// job's delta.
TEST_F(Handlers, JobTicketOnMarksEveryPageAndWritesResourcesOnce)
{
    ASSERT_EQ(Sequence(WatermarkOnTicket()), S_OK);
    ASSERT_EQ(Document(), S_OK);
    for (int i = 0; i < 3; ++i) {
        HRESULT hr = E_FAIL;
        EXPECT_TRUE(Page(&hr)) << i;
        EXPECT_EQ(hr, S_OK);
        const std::string& bytes = lastPage->Written().bytes;
        EXPECT_NE(bytes.find("<Path Data=\"M 10,10 L 100,10 100,100 Z\" Fill=\"#FF0000FF\"/>"), std::string::npos);
        // The closing tag is 12 characters long, so this says that nothing follows it and the
        // watermark went inside the page element.
        EXPECT_EQ(bytes.rfind("</FixedPage>"), bytes.size() - 12);
        const std::size_t watermark = bytes.find("{StaticResource QXdmWatermarkKey}");
        EXPECT_NE(watermark, std::string::npos);
        // In XPS later elements are painted over earlier ones, so a watermark after the path lies
        // on top of the page's content.
        EXPECT_GT(watermark, bytes.find("<Path Data=\"M 10,10"));
        EXPECT_EQ(lastPage->attached.size(), 2u); // the font and the dictionary
    }
    // Three pages were marked and each had both parts attached, yet each part was created once:
    // later pages reuse the first page's resources.
    EXPECT_EQ(consumer->fonts, 1);
    EXPECT_EQ(consumer->dictionaries, 1);
    EXPECT_EQ(consumer->sent, (std::vector<std::string>{"sequence", "document", "page", "page", "page"}));
}

TEST_F(Handlers, DefaultTicketAloneNeverMarks)
{
    // Even a default ticket that switches the watermark on does not count:
    // only a delta of the job asks for it.
    ComPtr<StringReadStream> stream = AdoptRef(new StringReadStream(WatermarkOnTicket()));
    // Loads a second default over the one from SetUp, this time with the watermark on, while no
    // part brings a delta.
    ASSERT_EQ(tickets.InitDefaultTicket(stream.Get(), u"Printer"), S_OK);
    ASSERT_EQ(Sequence(), S_OK);
    ASSERT_EQ(Document(), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Page(&hr));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(consumer->fonts + consumer->dictionaries, 0);
    EXPECT_EQ(consumer->sent.back(), "page");
}

// The first page is counted per document, not per job: every Document call starts the count again.
TEST_F(Handlers, FirstPageOnlyMarksTheFirstPageOfEachDocument)
{
    ASSERT_EQ(Sequence(WatermarkOnTicket(true)), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Page(&hr)) << "a page before any document is no first page";
    std::vector<bool> marked;
    for (int d = 0; d < 2; ++d) {
        ASSERT_EQ(Document(), S_OK);
        for (int p = 0; p < 3; ++p) {
            marked.push_back(Page(&hr));
            EXPECT_EQ(hr, S_OK);
        }
    }
    EXPECT_EQ(marked, (std::vector<bool>{true, false, false, true, false, false}));
    // One sequence, seven pages (the early one plus two times three) and two documents make ten.
    // Unmarked pages are sent as well.
    EXPECT_EQ(consumer->sent.size(), 1u + 7u + 2u);
}

// A page's delta ends with that page: the pages before and after it, without tickets, stay
// unmarked.
TEST_F(Handlers, PageDeltaMarksItsPageOnly)
{
    ASSERT_EQ(Sequence(), S_OK);
    ASSERT_EQ(Document(), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Page(&hr));
    EXPECT_TRUE(Page(&hr, WatermarkOnTicket()));
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(Page(&hr));
    EXPECT_EQ(hr, S_OK);
}

// Failures of the consumer while the resources are made: the five passing
// ones stop the job with the page unsent, any other leaves the page as it
// was and sends it.
struct ResourceFailure {
    const char* name;
    HRESULT hr;
    // True when the code must come back from the page handler unchanged, false when it is softened
    // and the page goes out unmarked.
    bool passes;
};
XPSWM_CASE_NAMES(ResourceFailure)

class ResourceFailures : public Handlers, public ::testing::WithParamInterface<ResourceFailure> {};

TEST_P(ResourceFailures, AreSoftenedUnlessOneOfTheFive)
{
    const ResourceFailure f = GetParam();
    ASSERT_EQ(Sequence(WatermarkOnTicket()), S_OK);
    ASSERT_EQ(Document(), S_OK);
    // Set after the job and document have been handled, so the failure first meets the page, which
    // is where the resources are requested.
    consumer->newPartResult = f.hr;
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Page(&hr));
    if (f.passes) {
        EXPECT_EQ(hr, f.hr);
        EXPECT_EQ(consumer->sent.back(), "document");
    } else {
        EXPECT_EQ(hr, S_OK); // the result of the send
        EXPECT_EQ(consumer->sent.back(), "page");
    }
    // A later page tries again.
    consumer->newPartResult = S_OK;
    // A failed attempt must not be remembered as done: with the same handlers and registry, the
    // next page gets its resources and its mark.
    EXPECT_TRUE(Page(&hr));
    EXPECT_EQ(hr, S_OK);
}

// Five codes pass and five are softened. The Win32 "not supported" error is a different HRESULT
// from E_NOTIMPL, so it falls in the second group, and so does a full storage medium.
INSTANTIATE_TEST_SUITE_P(
    Codes, ResourceFailures,
    ::testing::Values(ResourceFailure{"OutOfMemory", E_OUTOFMEMORY, true}, ResourceFailure{"Pointer", E_POINTER, true},
                      ResourceFailure{"Unexpected", E_UNEXPECTED, true}, ResourceFailure{"Handle", E_HANDLE, true},
                      ResourceFailure{"NotImplemented", E_NOTIMPL, true},
                      ResourceFailure{"AccessDenied", E_ACCESSDENIED, false},
                      ResourceFailure{"FileNotFound", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
                      ResourceFailure{"NotSupported", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), false},
                      ResourceFailure{"Fail", E_FAIL, false}, ResourceFailure{"MediumFull", STG_E_MEDIUMFULL, false}),
    CaseName());

// The Path element is never closed, so the error appears only once parsing is under way. By then
// the page can no longer be sent as it was, and the job stops.
TEST_F(Handlers, MalformedPageStopsTheJob)
{
    ASSERT_EQ(Sequence(WatermarkOnTicket()), S_OK);
    ASSERT_EQ(Document(), S_OK);
    // Starts as a success so that the FAILED check below cannot pass on the initial value; tests
    // that expect S_OK start from E_FAIL for the same reason.
    HRESULT hr = S_OK;
    EXPECT_TRUE(Page(&hr, "", "<FixedPage><Path></FixedPage>")); // attempted: the stream was closed
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(consumer->sent.back(), "document");
}

// A page whose markup cannot even be opened was never parsed: a passing
// failure stops the job, any other sends the page as it was, with its write
// stream never closed (closing it would replace the page by nothing).
TEST_F(Handlers, PageWhoseStreamFailsIsSentUnchangedOrNotAtAll)
{
    struct Row {
        HRESULT getStream;
        HRESULT expected;
        const char* lastSent;
    };
    const Row rows[] = {
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, "page"},
        {STG_E_READFAULT, S_OK, "page"},
        {E_OUTOFMEMORY, E_OUTOFMEMORY, "document"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(HresultName(row.getStream));
        // A fresh consumer for each row, so that the last entry sent belongs to this row and not
        // to the one before.
        consumer = AdoptRef(new FakeConsumer());
        ASSERT_EQ(Sequence(WatermarkOnTicket()), S_OK);
        ASSERT_EQ(Document(), S_OK);
        // Built by hand because Page has no way to make GetStream fail.
        ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(kPage));
        page->getStreamResult = row.getStream;
        EXPECT_EQ(handlers.HandleFixedPage(tickets, registry, consumer.Get(), page.Get()), row.expected);
        EXPECT_EQ(consumer->sent.back(), row.lastSent);
        EXPECT_EQ(page->Written().closeCount, 0);
        EXPECT_TRUE(page->Written().bytes.empty());
    }
}

// The job asks for the watermark, but a page ticket that cannot be read costs only that page its
// mark; the page is still sent and the job continues.
TEST_F(Handlers, BrokenPageTicketLeavesThePageUnchanged)
{
    ASSERT_EQ(Sequence(WatermarkOnTicket()), S_OK);
    ASSERT_EQ(Document(), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Page(&hr, "<psf:PrintTicket"));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(consumer->sent.back(), "page");
}

// Unlike a page's ticket, a broken one at job or document level returns a failure and its part is
// not sent. A good sequence afterwards is accepted by the same handlers.
TEST_F(Handlers, BrokenJobOrDocumentTicketStopsTheJob)
{
    EXPECT_TRUE(FAILED(Sequence("not a ticket")));
    EXPECT_TRUE(consumer->sent.empty());
    ASSERT_EQ(Sequence(), S_OK);
    EXPECT_TRUE(FAILED(Document("<broken")));
    EXPECT_EQ(consumer->sent, std::vector<std::string>{"sequence"});
}

// A null part gives E_POINTER and leaves no entry in the log. A null page still uses up the
// document's first-page place, so the real page after it is unmarked.
TEST_F(Handlers, NullPartsSendNothingAndEndTheFirstPage)
{
    ASSERT_EQ(Sequence(WatermarkOnTicket(true)), S_OK);
    EXPECT_EQ(handlers.HandleFixedDocumentSequence(tickets, consumer.Get(), nullptr), E_POINTER);
    EXPECT_EQ(handlers.HandleFixedDocument(tickets, consumer.Get(), nullptr), E_POINTER);
    ASSERT_EQ(Document(), S_OK);
    EXPECT_EQ(handlers.HandleFixedPage(tickets, registry, consumer.Get(), nullptr), E_POINTER);
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(Page(&hr)) << "the null page was the document's first";
    EXPECT_EQ(consumer->sent, (std::vector<std::string>{"sequence", "document", "page"}));
}

// The index is 1 for 1200dpi and 0 for 600dpi. The second sequence shows that it is set anew for
// each job ticket and does not stick.
TEST_F(Handlers, ResolutionIsReadFromTheJobTicket)
{
    std::string ticket = WatermarkOnTicket();
    ReplaceFirst(ticket, "<psf:Option name=\"qxdm:600dpi\"/>", "<psf:Option name=\"qxdm:1200dpi\"/>");
    ASSERT_EQ(Sequence(ticket), S_OK);
    EXPECT_EQ(handlers.resolutionIndex, 1);
    ASSERT_EQ(Sequence(WatermarkOnTicket()), S_OK);
    EXPECT_EQ(handlers.resolutionIndex, 0);
}

// Counts are compared with the value at the start, so sessions opened elsewhere in the process do
// not matter. The drop after the inner block also shows that the pointer held the filter's last
// reference.
TEST(WatermarkFilter, KeepsGdiplusStartedWhileItLives)
{
    const int before = GdiplusOpenSessionCount();
    {
        ComPtr<WatermarkFilter> filter = AdoptRef(new WatermarkFilter());
        EXPECT_EQ(GdiplusOpenSessionCount(), before + 1);
    }
    EXPECT_EQ(GdiplusOpenSessionCount(), before);
}

TEST(SoftenFailure, KeepsOnlyTheFivePassingFailures)
{
    for (HRESULT hr : {E_NOTIMPL, E_POINTER, E_UNEXPECTED, E_HANDLE, E_OUTOFMEMORY})
        EXPECT_EQ(SoftenFailure(hr), hr);
    // Softened failures become S_FALSE, which still passes SUCCEEDED but differs from S_OK, so a
    // caller can carry on and yet tell that something was skipped.
    for (HRESULT hr : {E_FAIL, E_INVALIDARG, E_ACCESSDENIED, E_NOINTERFACE, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)})
        EXPECT_EQ(SoftenFailure(hr), S_FALSE);
    // Success codes come back as they are. An S_FALSE result can therefore mean either a softened
    // failure or an S_FALSE that was passed in.
    for (HRESULT hr : {S_OK, S_FALSE})
        EXPECT_EQ(SoftenFailure(hr), hr);
}

} // namespace
