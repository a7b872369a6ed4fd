/*
 * Checks that looking at the start of a page finds its size and dialect without losing any markup.
 * Each test puts markup in a fake page, lets a PageHead read it directly or from a bare stream,
 * and then drains the head's markup stream to compare it with the input byte for byte. One test
 * passes that stream on to RewritePage and expects the output of a rewrite that had no look
 * beforehand. Stream failures have to come back through the replayed markup at the same byte,
 * while a page that cannot give a stream fails the look itself.
 */
#include "xps/filter/filters/watermark/PageHead.h"

#include "FakePageParts.h"
#include "xps/filter/filters/watermark/PageRewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kXpsNs = "http://schemas.microsoft.com/xps/2005/06";

// The attributes follow the namespace declaration in the start tag, so the size comes as late in
// the tag as the caller's text puts it.
std::string Page(const std::string& attributes, const std::string& body = "<Path Data=\"M 0,0 L 9,9\"/>")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FixedPage xmlns=\"" + kXpsNs + "\" " + attributes + ">" +
           body + "</FixedPage>";
}

// Correct for ASCII only, since the high byte is always written as zero: "A" becomes 41 00 after
// the byte-order mark FF FE.
std::string Utf16Le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Everything the head's markup stream gives, in reads of the given size.
std::string ReadAll(ISequentialStream* stream, ULONG piece, HRESULT* last = nullptr)
{
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = stream->Read(buffer.data(), piece, &got);
        // Overwritten by each read, so it ends as the result that stopped the loop: S_OK at the
        // end of the stream, or the failure. The bytes read before a failure are still returned.
        if (last)
            *last = hr;
        if (FAILED(hr) || got == 0)
            return bytes;
        bytes.append(buffer.data(), got);
    }
}

TEST(PageHead, SizeOfTheFixedPageAndTheMarkupFromItsFirstByte)
{
    // Together the 300 declarations take 15,190 bytes, and the row that uses them puts Width and
    // Height after them.
    const std::string manyDeclarations = [] {
        std::string d;
        for (int i = 0; i < 300; ++i)
            d += " xmlns:n" + std::to_string(i) + "=\"urn:a-namespace-long-enough-to-matter\"";
        return d;
    }();
    struct Case {
        const char* what;
        std::string markup;
        double width, height; // 0: no size
        // Rows that name no dialect expect Xps, among them the empty page and the one that starts
        // with a Canvas.
        MarkupDialect dialect = MarkupDialect::Xps;
    };
    // The size counts only when both attributes are unprefixed, positive, finite numbers on an
    // unprefixed FixedPage. Spaces around a number are allowed and 4.194E2 reads as 419.4, but
    // "816px" is refused whole, and 1e400 is beyond the range of a double. The prefixed page
    // element has no size yet still tells its dialect.
    const std::vector<Case> cases = {
        {"plain", Page("Width=\"816\" Height=\"1056\""), 816, 1056},
        {"fractions and exponents", Page("Height=\"4.194E2\" Width=\" 987.6 \""), 987.6, 419.4},
        {"UTF-16 with a byte-order mark",
         Utf16Le("<?xml version=\"1.0\" encoding=\"utf-16\"?><FixedPage xmlns=\"" + kXpsNs +
                 "\" Width=\"1122.5\" Height=\"793.7\"></FixedPage>"),
         1122.5, 793.7},
        {"start tag longer than one look", Page(manyDeclarations + " Width=\"559.37\" Height=\"793.7\""), 559.37,
         793.7},
        {"OpenXPS page", "<FixedPage xmlns=\"http://schemas.openxps.org/oxps/v1.0\" Width=\"816\" Height=\"1056\"/>",
         816, 1056, MarkupDialect::OpenXps},
        {"prefixed page element",
         "<p:FixedPage xmlns:p=\"http://schemas.openxps.org/oxps/v1.0\" Width=\"816\" Height=\"1056\"/>", 0, 0,
         MarkupDialect::OpenXps},
        {"another first element", "<Canvas Width=\"816\" Height=\"1056\"/>", 0, 0},
        {"no height", Page("Width=\"816\""), 0, 0},
        {"prefixed size", Page("xmlns:x=\"urn:x\" x:Width=\"816\" x:Height=\"1056\""), 0, 0},
        {"zero", Page("Width=\"0\" Height=\"1056\""), 0, 0},
        {"negative", Page("Width=\"-816\" Height=\"1056\""), 0, 0},
        {"not a number", Page("Width=\"wide\" Height=\"1056\""), 0, 0},
        {"unit suffix", Page("Width=\"816px\" Height=\"1056\""), 0, 0},
        {"infinite", Page("Width=\"1e400\" Height=\"1056\""), 0, 0},
        {"malformed before the page", "<?xml version=\"1.0\"?><<FixedPage Width=\"816\" Height=\"1056\"/>", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        for (ULONG piece : {1u, 100u, 65536u}) {
            SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(piece));
            // The one-byte reads are paired with a source that gives at most 7 bytes at a time, so
            // tags and numbers arrive in pieces on the way in as well.
            ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(c.markup, piece == 1 ? 7 : 0));
            PageHead head;
            ASSERT_EQ(S_OK, head.Read(page.Get()));
            // A width of 0 in the table stands for "no size", and both getters must then give 0.
            EXPECT_EQ(c.width > 0, head.HasSize());
            EXPECT_DOUBLE_EQ(c.width, head.Width());
            EXPECT_DOUBLE_EQ(c.height, head.Height());
            EXPECT_EQ(c.dialect, head.Dialect());
            ASSERT_NE(nullptr, head.Markup());
            // Holds for malformed and empty pages too: whatever the look made of the markup, the
            // rewrite must get all of it.
            EXPECT_EQ(c.markup, ReadAll(head.Markup(), piece));
        }
    }
}

TEST(PageHead, RewriteOfTheReplayedMarkupIsTheRewriteOfThePage)
{
    // The 4000 paths make about 183,000 bytes, several times the rewriter's 65,536-byte buffer, so
    // the comparison covers many flushes.
    std::string body;
    for (int i = 0; i < 4000; ++i)
        body += "<Path Data=\"M 0,0 L " + std::to_string(i) + ",9\" Fill=\"#FF000000\"/>";
    const std::string markup = Page("Width=\"816\" Height=\"1056\"", body);
    for (ULONG chunk : {0u, 1u, 5000u}) {
        SCOPED_TRACE(chunk);
        FixedComposer direct(u"<Canvas/>");
        ComPtr<FakeFixedPage> plain = AdoptRef(new FakeFixedPage(markup, chunk));
        bool attempted = false;
        ASSERT_EQ(S_OK, RewritePage(plain.Get(), &direct, &attempted));

        FixedComposer replayed(u"<Canvas/>");
        // A second page is needed because the first one's read stream is already at its end.
        ComPtr<FakeFixedPage> looked = AdoptRef(new FakeFixedPage(markup, chunk));
        PageHead head;
        ASSERT_EQ(S_OK, head.Read(looked.Get()));
        ASSERT_TRUE(head.HasSize());
        // The look has taken bytes from the page's own stream, so the rewrite is given the head's
        // replay as its source.
        ASSERT_EQ(S_OK, RewritePage(looked.Get(), &replayed, &attempted, head.Markup()));
        EXPECT_TRUE(attempted);
        EXPECT_EQ(plain->Written().bytes, looked->Written().bytes);
        EXPECT_EQ(1, replayed.builds);
    }
}

// A page read ahead on another thread is looked at as the page itself is:
// the same size, dialect and markup, and a failure of its stream met by the
// rewrite after the same bytes, in the held part or past it.
TEST(PageHead, ReadAheadLooksAsTheReadDoes)
{
    // The body alone is more than 10,000 bytes longer than what is held ahead, so a failure at
    // kHeldAhead + 3000 falls inside the markup and past the held part.
    std::string large;
    while (large.size() <= PageHead::kHeldAhead + 10000)
        large += "<Path Data=\"M 0,0 L " + std::to_string(large.size()) + ",9\"/>";
    struct Case {
        const char* what;
        std::string markup;
        std::size_t failAfter; // npos: no failure
    };
    const std::size_t none = std::string::npos;
    // In the small page the 60th byte lies within the namespace of the start tag, before Width has
    // been seen, so that failure leaves the look without a size.
    const std::vector<Case> cases = {
        {"small page", Page("Width=\"816\" Height=\"1056\""), none},
        {"page larger than what is held", Page("Width=\"816\" Height=\"1056\"", large), none},
        {"malformed", "<FixedPage Width=\"8", none},
        {"failing at once", Page("Width=\"816\" Height=\"1056\""), 0},
        {"failing in the head", Page("Width=\"816\" Height=\"1056\""), 60},
        {"failing in the held part", Page("Width=\"816\" Height=\"1056\"", large), 5000},
        {"failing past the held part", Page("Width=\"816\" Height=\"1056\"", large), PageHead::kHeldAhead + 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the same page anew for each side, because a look uses up the read stream. Reads
        // give at most 4000 bytes, so the failure at 5000 comes after one full read and one short
        // one.
        auto make = [&] {
            ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(c.markup, 4000));
            if (c.failAfter != none) {
                page->Read().failWith = STG_E_READFAULT;
                page->Read().failAfter = c.failAfter;
            }
            return page;
        };
        ComPtr<FakeFixedPage> readPage = make();
        PageHead read;
        ASSERT_EQ(S_OK, read.Read(readPage.Get()));
        ComPtr<FakeFixedPage> aheadPage = make();
        ComPtr<IPrintReadStream> stream;
        ASSERT_EQ(S_OK, aheadPage->GetStream(stream.Put()));
        PageHead ahead;
        ASSERT_EQ(S_OK, ahead.ReadAhead(stream.Get()));
        // The test's own reference goes before the markup is drained; the page still holds the
        // stream.
        stream.Reset();
        EXPECT_EQ(read.HasSize(), ahead.HasSize());
        EXPECT_DOUBLE_EQ(read.Width(), ahead.Width());
        EXPECT_DOUBLE_EQ(read.Height(), ahead.Height());
        EXPECT_EQ(read.Dialect(), ahead.Dialect());
        HRESULT readLast = S_OK, aheadLast = S_OK;
        const std::string readBytes = ReadAll(read.Markup(), 65536, &readLast);
        // Compared as a bool so that a mismatch does not print the large pages.
        EXPECT_TRUE(readBytes == ReadAll(ahead.Markup(), 65536, &aheadLast));
        EXPECT_EQ(readLast, aheadLast);
        // All bytes ahead of the failure must come out, not just those up to the last full read.
        EXPECT_EQ(readBytes.size(), c.failAfter == none ? c.markup.size() : c.failAfter);
    }
    EXPECT_EQ(E_POINTER, PageHead().ReadAhead(nullptr));
}

TEST(PageHead, FailuresAreLeftToTheRewrite)
{
    // A stream that fails: no size, and the rewrite meets the same failure.
    ComPtr<FakeFixedPage> failing = AdoptRef(new FakeFixedPage(Page("Width=\"816\" Height=\"1056\"")));
    failing->Read().failWith = STG_E_READFAULT;
    PageHead head;
    // A read failure is not an error of the look. It is kept and given again by the markup stream,
    // where the rewrite will meet it.
    ASSERT_EQ(S_OK, head.Read(failing.Get()));
    EXPECT_FALSE(head.HasSize());
    HRESULT last = S_OK;
    EXPECT_EQ("", ReadAll(head.Markup(), 4096, &last));
    EXPECT_EQ(STG_E_READFAULT, last);

    ComPtr<FakeFixedPage> noStream = AdoptRef(new FakeFixedPage(Page("")));
    noStream->getStreamResult = E_ACCESSDENIED;
    // The same head is used again: a look that gets no stream returns the page's error and drops
    // the markup of the earlier look.
    EXPECT_EQ(E_ACCESSDENIED, head.Read(noStream.Get()));
    EXPECT_EQ(nullptr, head.Markup());
    EXPECT_EQ(E_POINTER, head.Read(nullptr));
}

} // namespace
