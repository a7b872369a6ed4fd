/*
 * Checks the rewriting of a fixed page, from the bytes it writes to the errors it returns. Most
 * tests run RewritePage on a fake page and gather what the page's write stream recorded in a
 * Rewritten; the markup cases also drive a PageRewriter by hand with UTF-16 events only and parse
 * the output again to compare elements. The BufferedSaxWriter tests leave the parser out and work
 * on the 65,536-byte buffer and its UTF-8 encoding directly. The failure tests pin down which
 * error wins, whether parsing counts as attempted and whether the write stream gets closed.
 */
#include "xps/filter/filters/watermark/PageRewriter.h"

#include "FakePageParts.h"
#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/xml/Sax.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/StreamAdapters.h"
#include "xps/filter/text/XmlEscape.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The output starts with this declaration whatever the input had, be it UTF-16 or no declaration
// at all.
const std::string kDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";
// The same element in two encodings: the composer hands out this one and the output is compared
// with the other, so the two must change together.
const std::u16string kMarkU16 = u"<Canvas Name=\"WatermarkMark\"/>";
const std::string kMark = R"(<Canvas Name="WatermarkMark"/>)";

// The defaults are those of a rewrite that did not happen, so a field left unfilled does not look
// like success.
struct Rewritten {
    HRESULT hr = E_FAIL;
    bool attempted = false;
    std::string bytes;
    std::vector<ULONG> writes;
    int closeCount = 0;
    int builds = 0;
};

// The composer and the page come from the caller, who can set them to fail first. The bytes, write
// sizes and close count are copied from the page's recorder after RewritePage has returned,
// whether it succeeded or not.
Rewritten Rewrite(ComPtr<FakeFixedPage> page, FixedComposer& composer)
{
    Rewritten r;
    r.hr = RewritePage(page.Get(), &composer, &r.attempted);
    r.bytes = page->Written().bytes;
    r.writes = page->Written().writes;
    r.closeCount = page->Written().closeCount;
    r.builds = composer.builds;
    return r;
}

Rewritten Rewrite(const std::string& markup)
{
    FixedComposer composer(kMarkU16);
    return Rewrite(AdoptRef(new FakeFixedPage(markup)), composer);
}

// One element as a parser sees it: qualified name and attributes in order.
struct ElementSeen {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    // Compares the attributes in order, so a rewrite that only swapped two of them would count as
    // a difference.
    bool operator==(const ElementSeen&) const = default;
};

class CollectingHandler : public ComObjectBase<ISAXContentHandler> {
public:
    CollectingHandler() = default;
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT endPrefixMapping(const char16_t*, INT) override { return S_OK; }
    // The reader gives pointers with lengths, so each string is built from its length and not up
    // to a terminator. The strings are copied because they have to outlive the call.
    HRESULT startElement(const char16_t*, INT, const char16_t*, INT, const char16_t* q, INT ql,
                         ISAXAttributes* attributes) override
    {
        ElementSeen e{std::u16string(q, static_cast<std::size_t>(ql)), {}};
        INT n = 0;
        attributes->getLength(&n);
        for (INT i = 0; i < n; ++i) {
            const char16_t *name = nullptr, *value = nullptr;
            INT nl = 0, vl = 0;
            attributes->getQName(i, &name, &nl);
            attributes->getValue(i, &value, &vl);
            // An empty value may come as a null pointer, which std::u16string must not be given.
            e.attributes.emplace_back(std::u16string(name, static_cast<std::size_t>(nl)),
                                      std::u16string(value ? value : u"", static_cast<std::size_t>(vl)));
        }
        elements.push_back(std::move(e));
        return S_OK;
    }
    HRESULT endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT characters(const char16_t*, INT) override { return S_OK; }
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return S_OK; }
    HRESULT processingInstruction(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT skippedEntity(const char16_t*, INT) override { return S_OK; }

    std::vector<ElementSeen> elements;
};

// Every element of markup with its attribute values, as the reader reports them.
std::vector<ElementSeen> Parse(const std::string& markup)
{
    ComPtr<ISAXXMLReader> reader;
    EXPECT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid()), S_OK);
    // The ASSERT macros need a function that returns void, so this helper notes the failure with
    // EXPECT and leaves by hand before it would use a null reader.
    if (!reader)
        return {};
    ComPtr<CollectingHandler> handler = AdoptRef(new CollectingHandler());
    reader->putContentHandler(handler.Get());
    ComPtr<StringReadStream> stream = AdoptRef(new StringReadStream(markup));
    // The parser takes its input as an IUnknown in a VARIANT and reads it through
    // ISequentialStream, so the print stream is wrapped first.
    ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(stream.Get()));
    Variant input(static_cast<IUnknown*>(adapter.Get()));
    EXPECT_EQ(reader->parse(input.Get()), S_OK) << markup;
    reader->putContentHandler(nullptr);
    return handler->elements;
}

// Hands the rewriter only the UTF-16 events, as a reader without the UTF-8
// side would.
class Utf16Only final : public ComObjectBase<ISAXContentHandler> {
public:
    explicit Utf16Only(ISAXContentHandler* inner) { inner_.Assign(inner); }
    HRESULT putDocumentLocator(ISAXLocator* l) override { return inner_->putDocumentLocator(l); }
    HRESULT startDocument() override { return inner_->startDocument(); }
    HRESULT endDocument() override { return inner_->endDocument(); }
    HRESULT startPrefixMapping(const char16_t* p, INT pl, const char16_t* u, INT ul) override
    {
        return inner_->startPrefixMapping(p, pl, u, ul);
    }
    HRESULT endPrefixMapping(const char16_t* p, INT pl) override { return inner_->endPrefixMapping(p, pl); }
    HRESULT startElement(const char16_t* u, INT ul, const char16_t* l, INT ll, const char16_t* q, INT ql,
                         ISAXAttributes* a) override
    {
        return inner_->startElement(u, ul, l, ll, q, ql, a);
    }
    HRESULT endElement(const char16_t* u, INT ul, const char16_t* l, INT ll, const char16_t* q, INT ql) override
    {
        return inner_->endElement(u, ul, l, ll, q, ql);
    }
    HRESULT characters(const char16_t* c, INT n) override { return inner_->characters(c, n); }
    HRESULT ignorableWhitespace(const char16_t* c, INT n) override { return inner_->ignorableWhitespace(c, n); }
    HRESULT processingInstruction(const char16_t* t, INT tl, const char16_t* d, INT dl) override
    {
        return inner_->processingInstruction(t, tl, d, dl);
    }
    HRESULT skippedEntity(const char16_t* n, INT nl) override { return inner_->skippedEntity(n, nl); }

private:
    ComPtr<ISAXContentHandler> inner_;
};

// What the rewriter writes for markup when it gets UTF-16 events only.
std::string RewriteThroughUtf16(const std::string& markup)
{
    // Does by hand what RewritePage does for a good page: takes the write stream, puts a rewriter
    // on it, parses the page's markup and closes the stream. The forwarder stands between reader
    // and rewriter. Any failure on the way is a test failure, so this is for well-formed pages
    // only.
    FixedComposer composer(kMarkU16);
    ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(markup));
    ComPtr<IPrintWriteStream> out;
    EXPECT_EQ(page->GetWriteStream(out.Put()), S_OK);
    ComPtr<PageRewriter> rewriter = AdoptRef(new PageRewriter(out.Get(), &composer));
    ComPtr<Utf16Only> forward = AdoptRef(new Utf16Only(rewriter.Get()));
    ComPtr<ISAXXMLReader> reader;
    EXPECT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid()), S_OK);
    if (!reader)
        return {};
    reader->putContentHandler(forward.Get());
    ComPtr<IPrintReadStream> in;
    EXPECT_EQ(page->GetStream(in.Put()), S_OK);
    ComPtr<ISequentialStream> adapter = AdoptRef<ISequentialStream>(new SequentialReadAdapter(in.Get()));
    Variant input(static_cast<IUnknown*>(adapter.Get()));
    EXPECT_EQ(reader->parse(input.Get()), S_OK);
    // The handler is detached before the stream it writes to is closed.
    reader->putContentHandler(nullptr);
    out->Close();
    return page->Written().bytes;
}

struct MarkupCase {
    const char* name;
    std::string input;
    std::string expected; // after the declaration
};
// Supplies the CaseName() used where the suite is instantiated. Test names in gtest must be unique
// and made of letters, digits and underscores, which limits what the name field may hold.
XPSWM_CASE_NAMES(MarkupCase)

class RewriteOutput : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(RewriteOutput, WritesElementsAndWatermarkExactly)
{
    const MarkupCase& c = GetParam();
    const Rewritten r = Rewrite(c.input);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(r.closeCount, 1);
    EXPECT_EQ(r.bytes, kDeclaration + c.expected);
    // The reader takes the rewriter's UTF-8 side; its UTF-16 side writes
    // the same bytes.
    EXPECT_EQ(RewriteThroughUtf16(c.input), r.bytes);
}

// The rewritten page, read again, has the same elements with the same
// attribute values (the watermark element aside).
TEST_P(RewriteOutput, EveryElementAndValueSurvives)
{
    const MarkupCase& c = GetParam();
    const Rewritten r = Rewrite(c.input);
    ASSERT_EQ(r.hr, S_OK);
    std::vector<ElementSeen> after = Parse(r.bytes);
    // Only a Canvas whose sole attribute has the mark's value is removed, so the pages' own Canvas
    // elements stay in the comparison. A page that gets no watermark loses nothing here.
    std::erase_if(after, [](const ElementSeen& e) {
        return e.name == u"Canvas" && e.attributes.size() == 1 && e.attributes[0].second == u"WatermarkMark";
    });
    EXPECT_EQ(after, Parse(c.input));
}

std::string Utf16LeWithBom(const std::u16string& text)
{
    // Writes each code unit low byte first after the byte-order mark: U+00E9 becomes E9 00.
    // Surrogate pairs need no special care, as both units are written as they stand.
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// An element without child elements comes out as "/>", even if it had text, a comment or an end
// tag, because only elements are kept. The page element is different: the watermark goes in as its
// last child, so even <FixedPage/> gets a separate end tag. A raw tab or line feed in an attribute
// reaches the rewriter as a space, since XML normalises it, while one written as a character
// reference survives and is written as a reference again. A prefixed FixedPage is copied without a
// watermark and without an error.
INSTANTIATE_TEST_SUITE_P(
    Pages, RewriteOutput,
    ::testing::Values(
        MarkupCase{"PathWithEndTag", R"(<FixedPage Width="816"><Path Data="M 0,0 L 1,1"></Path></FixedPage>)",
                   R"(<FixedPage Width="816"><Path Data="M 0,0 L 1,1"/>)" + kMark + "</FixedPage>"},
        MarkupCase{"TextCommentsAndInstructionsDropped",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n<FixedPage Width=\"1\">\n"
                   "  <?render fast?>\n  <Canvas>\n    <Path Data=\"x\"/>\n  </Canvas>\n  <Canvas><![CDATA[text]]>"
                   "</Canvas>\n</FixedPage>\n",
                   R"(<FixedPage Width="1"><Canvas><Path Data="x"/></Canvas><Canvas/>)" + kMark + "</FixedPage>"},
        MarkupCase{"EmptyPageElementGetsEndTag", "<FixedPage/>", "<FixedPage>" + kMark + "</FixedPage>"},
        MarkupCase{
            "NamespaceDeclarationsInOrder",
            R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="10" xmlns:x="urn:x" xml:lang="en-US"><x:Thing x:a="1"/></FixedPage>)",
            R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="10" xmlns:x="urn:x" xml:lang="en-US"><x:Thing x:a="1"/>)" +
                kMark + "</FixedPage>"},
        MarkupCase{"EntitiesEscaped",
                   R"(<FixedPage><Glyphs UnicodeString="a&amp;b&lt;c&gt;d&quot;e&apos;f" Name='q"x'/></FixedPage>)",
                   R"(<FixedPage><Glyphs UnicodeString="a&amp;b&lt;c&gt;d&quot;e&apos;f" Name="q&quot;x"/>)" + kMark +
                       "</FixedPage>"},
        MarkupCase{"MarkupExtensionEscapeKept",
                   R"(<FixedPage><Glyphs UnicodeString="{}{literal}" Fill="{StaticResource B}"/></FixedPage>)",
                   R"(<FixedPage><Glyphs UnicodeString="{}{literal}" Fill="{StaticResource B}"/>)" + kMark +
                       "</FixedPage>"},
        MarkupCase{"TabLineFeedCarriageReturnKept",
                   "<FixedPage><Glyphs UnicodeString=\"a&#x9;b&#xA;c&#xD;d&#13;&#10;e\" Name=\"raw\nline\tend\"/>"
                   "</FixedPage>",
                   R"(<FixedPage><Glyphs UnicodeString="a&#x9;b&#xA;c&#xD;d&#xD;&#xA;e" Name="raw line end"/>)" +
                       kMark + "</FixedPage>"},
        MarkupCase{"PrefixedPageElementIsOrdinary", R"(<p:FixedPage xmlns:p="urn:p"><Path/></p:FixedPage>)",
                   R"(<p:FixedPage xmlns:p="urn:p"><Path/></p:FixedPage>)"},
        MarkupCase{"NonAsciiAsUtf8",
                   "<FixedPage><Glyphs UnicodeString=\"Gr\xC3\xB6\xC3\x9F"
                   "e \xE6\xBC\xA2 \xF0\x9F\x98\x80\"/></FixedPage>",
                   "<FixedPage><Glyphs UnicodeString=\"Gr\xC3\xB6\xC3\x9F"
                   "e \xE6\xBC\xA2 \xF0\x9F\x98\x80\"/>" +
                       kMark + "</FixedPage>"},
        MarkupCase{"Utf16InputBecomesUtf8",
                   Utf16LeWithBom(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><FixedPage Width=\"\u00e9\"/>"),
                   "<FixedPage Width=\"\xC3\xA9\">" + kMark + "</FixedPage>"},
        MarkupCase{"NestedSameName", "<FixedPage><Canvas><Canvas/></Canvas><Canvas></Canvas></FixedPage>",
                   "<FixedPage><Canvas><Canvas/></Canvas><Canvas/>" + kMark + "</FixedPage>"}),
    CaseName());

// Every character of text as a numeric character reference, so the reader
// reports exactly text, tabs and line breaks included.
std::string AsCharacterReferences(const std::u16string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // XML allows no reference to half a surrogate pair, so the two units are joined and the
        // index moves past the second. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written
        // as &#128512;. The second unit is not checked, so text must hold proper pairs.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{text[++i]} - 0xDC00);
        out += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
    }
    return out;
}

// Attribute values come out with the markup references: the five entities,
// and tab, line feed and carriage return as character references.
TEST(RewritePage, AttributeValuesAreEscapedForMarkup)
{
    // The value is the text the reader reports, not markup. That is why the value "&amp;" comes
    // out as "&amp;amp;": an ampersand is escaped whatever follows it. Braces are left alone, with
    // or without the leading "{}".
    const struct {
        std::u16string value;
        std::string expected;
    } values[] = {{u"plain", "plain"},
                  {u"a&b", "a&amp;b"},
                  {u"<>\"'", "&lt;&gt;&quot;&apos;"},
                  {u"tab\there", "tab&#x9;here"},
                  {u"\r\n", "&#xD;&#xA;"},
                  {u"&amp;", "&amp;amp;"},
                  {u"{}{x}", "{}{x}"},
                  {u"{x}", "{x}"},
                  {u"&\t<\n>\r\"'", "&amp;&#x9;&lt;&#xA;&gt;&#xD;&quot;&apos;"},
                  {u"\u00e9\u6f22", "\xC3\xA9\xE6\xBC\xA2"},
                  {u"\U0001F600", "\xF0\x9F\x98\x80"},
                  {u"  two  spaces", "  two  spaces"},
                  // Long plain runs with a replaced character on each side of an
                  // eight-byte step, and non-ASCII inside the runs.
                  {u"0123456&89abcdef<", "0123456&amp;89abcdef&lt;"},
                  {u"01234567&", "01234567&amp;"},
                  {u"012345678\"", "012345678&quot;"},
                  {u"\u00e9234567'9\u6f22bcdef\tX", "\xC3\xA9"
                                                    "234567&apos;9\xE6\xBC\xA2"
                                                    "bcdef&#x9;X"},
                  {u"0123456789abcdef0123456789abcdef&", "0123456789abcdef0123456789abcdef&amp;"},
                  {u"&0123456789abcdef", "&amp;0123456789abcdef"}};
    for (const auto& [value, expected] : values) {
        SCOPED_TRACE(Utf16ToUtf8(value));
        const Rewritten r =
            Rewrite("<FixedPage><Glyphs UnicodeString=\"" + AsCharacterReferences(value) + "\"/></FixedPage>");
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.bytes,
                  kDeclaration + "<FixedPage><Glyphs UnicodeString=\"" + expected + "\"/>" + kMark + "</FixedPage>");
    }
}

TEST(RewritePage, PrefixedPageElementAsksNoWatermark)
{
    const Rewritten r = Rewrite(R"(<p:FixedPage xmlns:p="urn:p"/>)");
    EXPECT_EQ(r.hr, S_OK);
    // The composer is not asked at all, so a page of this kind cannot fail because of the
    // watermark.
    EXPECT_EQ(r.builds, 0);
}

TEST(RewritePage, SmallReadsGiveTheSameOutput)
{
    const std::string markup =
        R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="816" Height="1056"><Canvas RenderTransform="1,0,0,1,0,0"><Path Data="M 1,1 L 2,2" Fill="#FF000000"/><Glyphs UnicodeString="Hello &amp; goodbye"/></Canvas></FixedPage>)";
    FixedComposer composer(kMarkU16);
    const Rewritten whole = Rewrite(AdoptRef(new FakeFixedPage(markup)), composer);
    FixedComposer composer2(kMarkU16);
    // With one byte per read, each tag, entity and value is split between reads at every possible
    // place.
    const Rewritten bytewise = Rewrite(AdoptRef(new FakeFixedPage(markup, 1)), composer2);
    ASSERT_EQ(whole.hr, S_OK);
    ASSERT_EQ(bytewise.hr, S_OK);
    EXPECT_EQ(whole.bytes, bytewise.bytes);
}

// ---- buffering ----

std::string PageWithAttributes(const std::vector<std::size_t>& lengths)
{
    std::string page = "<FixedPage>";
    for (std::size_t n : lengths)
        page += "<Path Data=\"" + std::string(n, 'a') + "\"/>";
    return page + "</FixedPage>";
}

TEST(RewritePage, TextLargerThanTheBufferIsWrittenDirectlyAfterTheBuffered)
{
    const Rewritten r = Rewrite(PageWithAttributes({70000}));
    ASSERT_EQ(r.hr, S_OK);
    // The declaration has 38 bytes and the page's start tag 11, so the first write is 49 bytes.
    // They must leave before the large text, or the output would be out of order.
    const ULONG pageStart = static_cast<ULONG>(kDeclaration.size() + std::string("<FixedPage>").size());
    // The third write comes at the end of the document and holds what was buffered after the large
    // text: "/>", the watermark and the page's end tag, 44 bytes in all.
    ASSERT_EQ(r.writes.size(), 3u);
    EXPECT_EQ(r.writes[0], pageStart);                                                         // flushed first
    // The text is 70,013 bytes and ends at the closing quote. Whether the element is closed by ">"
    // or "/>" depends on the event that follows, so that part is a later text.
    EXPECT_EQ(r.writes[1], static_cast<ULONG>(std::string("<Path Data=\"\"").size() + 70000)); // direct
    EXPECT_EQ(r.bytes, kDeclaration + "<FixedPage>" + "<Path Data=\"" + std::string(70000, 'a') + "\"/>" + kMark +
                           "</FixedPage>");
}

TEST(RewritePage, TwoHalfBufferTextsFlushOnceBeforeTheSecond)
{
    const Rewritten r = Rewrite(PageWithAttributes({33000, 33000}));
    ASSERT_EQ(r.hr, S_OK);
    // Each path is 33,013 bytes up to its closing quote, so either one fits in the buffer but the
    // two together do not.
    const std::size_t path = std::string("<Path Data=\"\"").size() + 33000;
    ASSERT_EQ(r.writes.size(), 2u);
    // The added 2 is the "/>" of the first path, written when that element ends and so ahead of
    // the second path. That makes 33,064 bytes buffered; another 33,013 would exceed 65,536, so
    // the flush comes first and the second path is buffered, not written directly.
    EXPECT_EQ(r.writes[0], kDeclaration.size() + std::string("<FixedPage>").size() + path + 2);
    EXPECT_EQ(r.bytes.size(),
              kDeclaration.size() + std::string("<FixedPage></FixedPage>").size() + 2 * (path + 2) + kMark.size());
}

// Gives the tests the buffer alone, without a parser or a composer.
class TestWriter : public BufferedSaxWriter {
public:
    TestWriter() = default;
    HRESULT Write(const std::u16string& text, IPrintWriteStream* stream)
    {
        HeapString s;
        // Assigned as a terminated string, so the text ends at its first null character.
        s.Assign(text.c_str());
        return WriteText(&s, stream);
    }
};

TEST(BufferedSaxWriter, TextThatFitsExactlyStaysBuffered)
{
    ComPtr<TestWriter> writer = AdoptRef(new TestWriter());
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
    // 65,535 bytes and one more fill the buffer to exactly 65,536, and that alone causes no write.
    // It is the next byte, which no longer fits, that pushes the full buffer out.
    EXPECT_EQ(writer->Write(std::u16string(65535, u'x'), stream.Get()), S_OK);
    EXPECT_EQ(writer->Write(u"y", stream.Get()), S_OK);
    EXPECT_TRUE(stream->writes.empty());
    EXPECT_EQ(writer->BufferedCount(), 65536u);
    EXPECT_EQ(writer->Write(u"z", stream.Get()), S_OK);
    EXPECT_EQ(stream->writes, std::vector<ULONG>{65536});
    // endDocument takes no stream; the rest goes to the stream that was given with the text.
    EXPECT_EQ(writer->endDocument(), S_OK);
    EXPECT_EQ(stream->writes, (std::vector<ULONG>{65536, 1}));
    EXPECT_EQ(writer->BufferedCount(), 0u);
}

TEST(BufferedSaxWriter, CountsEncodedBytesNotCharacters)
{
    ComPtr<TestWriter> writer = AdoptRef(new TestWriter());
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
    // 21,846 three-byte characters are 65,538 bytes: too many for the buffer.
    EXPECT_EQ(writer->Write(std::u16string(21846, u'\u6f22'), stream.Get()), S_OK);
    EXPECT_EQ(stream->writes, std::vector<ULONG>{65538});
    EXPECT_EQ(writer->BufferedCount(), 0u);
}

TEST(BufferedSaxWriter, RefusesMissingArgumentsAndEmptyText)
{
    ComPtr<TestWriter> writer = AdoptRef(new TestWriter());
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
    HeapString text;
    text.Assign(u"a");
    EXPECT_EQ(writer->WriteText(nullptr, stream.Get()), E_POINTER);
    EXPECT_EQ(writer->WriteText(&text, nullptr), E_POINTER);
    // Empty text is an error of its own kind, E_FAIL, while a missing text or stream is E_POINTER.
    EXPECT_EQ(writer->Write(u"", stream.Get()), E_FAIL);
    EXPECT_EQ(writer->BufferedCount(), 0u);
    // The refused calls left nothing behind, so the end of the document has nothing to write.
    EXPECT_EQ(writer->endDocument(), S_OK);
    EXPECT_TRUE(stream->writes.empty());
}

TEST(BufferedSaxWriter, EncodesEveryCodeUnitAsUtf8)
{
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    // U+07FF is the last character of two bytes, U+0800 the first of three and U+FFFF the last of
    // three. A surrogate without its partner becomes EF BF BD, the replacement character, whether
    // it stands first, last or before an ordinary letter. Low followed by high is no pair, so it
    // gives two replacements.
    const Case cases[] = {
        {u"a<b", "a<b"},
        {u"\u00e9\u07ff", "\xC3\xA9\xDF\xBF"},
        {u"\u0800\u6f22\uffff", "\xE0\xA0\x80\xE6\xBC\xA2\xEF\xBF\xBF"},
        {u"\U0001F600x", "\xF0\x9F\x98\x80x"},
        {std::u16string(1, char16_t(0xD800)) + u"a", "\xEF\xBF\xBD"
                                                     "a"},
        {std::u16string(1, char16_t(0xDC00)) + std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"x" + std::u16string(1, char16_t(0xDBFF)), "x\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        ComPtr<TestWriter> writer = AdoptRef(new TestWriter());
        ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
        ASSERT_EQ(writer->Write(c.text, stream.Get()), S_OK);
        // Both ways in must encode alike: the text goes in once as a HeapString and once as a
        // pointer with a length, hence the doubled expectation.
        ASSERT_EQ(writer->WriteChars(c.text.data(), c.text.size(), stream.Get()), S_OK);
        EXPECT_EQ(writer->endDocument(), S_OK);
        EXPECT_EQ(stream->bytes, c.utf8 + c.utf8) << c.utf8;
    }
    // Larger than the buffer, written directly, same bytes.
    ComPtr<TestWriter> writer = AdoptRef(new TestWriter());
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
    // 40,000 characters of two bytes and one of four make 80,004 bytes, more than the buffer
    // holds, so they go out as a single write. The surrogate pair at the very end must not be cut.
    const std::u16string big = std::u16string(40000, u'\u00e9') + u"\U0001F600";
    ASSERT_EQ(writer->WriteChars(big.data(), big.size(), stream.Get()), S_OK);
    std::string expected;
    for (int i = 0; i < 40000; ++i)
        expected += "\xC3\xA9";
    expected += "\xF0\x9F\x98\x80";
    EXPECT_EQ(stream->writes, std::vector<ULONG>{80004});
    EXPECT_TRUE(stream->bytes == expected);
    // A length of 0 is E_FAIL with or without a pointer, the same answer as for empty text above.
    EXPECT_EQ(writer->WriteChars(nullptr, 0, stream.Get()), E_FAIL);
    EXPECT_EQ(writer->WriteChars(big.data(), 0, stream.Get()), E_FAIL);
    EXPECT_EQ(writer->WriteChars(big.data(), 1, nullptr), E_POINTER);
}

TEST(BufferedSaxWriter, FailedFlushIsReported)
{
    ComPtr<TestWriter> writer = AdoptRef(new TestWriter());
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
    // All writes fail from the first on, yet the error shows only where a write is really made.
    stream->failFromWrite = 0;
    EXPECT_EQ(writer->Write(u"head", stream.Get()), S_OK);
    // "head" is merely buffered and so succeeds. This text does not fit, which forces a write, and
    // the stream's own error comes back.
    EXPECT_EQ(writer->Write(std::u16string(70000, u'x'), stream.Get()), STG_E_WRITEFAULT);
    // This fits in the buffer again, so no write is tried and the call succeeds although the
    // stream is broken. A caller must therefore also check endDocument, whose flush reports the
    // failure once more.
    EXPECT_EQ(writer->Write(u"tail", stream.Get()), S_OK);
    EXPECT_EQ(writer->endDocument(), STG_E_WRITEFAULT);
}

// ---- failures ----

TEST(RewritePage, ComposerFailureStopsThePageAndKeepsWhatWasWritten)
{
    FixedComposer composer(kMarkU16);
    // The composer is asked when the page element ends, after the large path has already gone to
    // the stream.
    composer.buildResult = E_FAIL;
    const Rewritten r = Rewrite(AdoptRef(new FakeFixedPage(PageWithAttributes({70000}))), composer);
    EXPECT_EQ(r.hr, E_FAIL);
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(r.closeCount, 1);
    // The output stops at the closing quote of the large text. Nothing is written after the
    // failure, not even the "/>" of the path, yet the stream has been closed.
    EXPECT_EQ(r.bytes, kDeclaration + "<FixedPage><Path Data=\"" + std::string(70000, 'a') + "\"");
}

TEST(RewritePage, MalformedPageFailsWithTheParserAfterParsing)
{
    // The pages break at different points: a wrong end tag, a cut start tag, no content, a second
    // root element and a DOCTYPE with an entity, which has to be refused as well.
    for (const char* markup : {"<FixedPage><Path></FixedPage>", "<FixedPage", "", "<FixedPage/><Other/>",
                               "<!DOCTYPE x [<!ENTITY e \"boom\">]><FixedPage Name=\"&e;\"/>"}) {
        SCOPED_TRACE(markup);
        const Rewritten r = Rewrite(markup);
        EXPECT_TRUE(FAILED(r.hr));
        EXPECT_TRUE(r.attempted);
        EXPECT_EQ(r.closeCount, 1);
        // A broken page must not look complete. This matters most for the second root element,
        // where the error comes after the page element has ended: text still in the buffer must
        // not be flushed then.
        EXPECT_EQ(r.bytes.find("</FixedPage>"), std::string::npos);
    }
}

TEST(RewritePage, WriteFailuresAreReturned)
{
    // 0: the flush before the large text; 1: the direct write; 2: the last
    // flush at the end of the document.
    for (int failing : {0, 1, 2}) {
        SCOPED_TRACE(failing);
        ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(PageWithAttributes({70000})));
        page->Written().failFromWrite = failing;
        FixedComposer composer(kMarkU16);
        const Rewritten r = Rewrite(page, composer);
        // The stream's own code has to come through the handler and the parser unchanged, and the
        // stream is closed even though it refused a write.
        EXPECT_EQ(r.hr, STG_E_WRITEFAULT);
        EXPECT_TRUE(r.attempted);
        EXPECT_EQ(r.closeCount, 1);
    }
}

TEST(RewritePage, ReadFailureIsReturnedAfterParsing)
{
    ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage("<FixedPage/>"));
    // failAfter stays 0, so the first read fails before the parser has seen a byte. Parsing has
    // begun all the same, hence attempted is true and the stream is closed.
    page->Read().failWith = STG_E_READFAULT;
    FixedComposer composer(kMarkU16);
    const Rewritten r = Rewrite(page, composer);
    EXPECT_EQ(r.hr, STG_E_READFAULT);
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(r.closeCount, 1);
}

// With attempted false the caller knows that no parsing took place and that the page was left as
// it was.
TEST(RewritePage, FailuresBeforeParsingAreMarkedSo)
{
    FixedComposer composer(kMarkU16);
    {
        ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage("<FixedPage/>"));
        // There is no write stream to close here.
        page->getWriteStreamResult = E_ACCESSDENIED;
        const Rewritten r = Rewrite(page, composer);
        EXPECT_EQ(r.hr, E_ACCESSDENIED);
        EXPECT_FALSE(r.attempted);
        EXPECT_EQ(r.closeCount, 0);
    }
    {
        ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage("<FixedPage/>"));
        page->getStreamResult = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        const Rewritten r = Rewrite(page, composer);
        EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_FALSE(r.attempted);
        // Let go unclosed, so that the page is not replaced by nothing.
        EXPECT_EQ(r.closeCount, 0);
        EXPECT_TRUE(r.bytes.empty());
    }
}

TEST(RewritePage, FailedCloseAfterAGoodParseIsReturned)
{
    ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage("<FixedPage/>"));
    // The parse succeeds and all writes go through, so the close is the only step that fails. Its
    // error must not be lost, because a full medium may show only there.
    page->Written().closeResult = STG_E_MEDIUMFULL;
    FixedComposer composer(kMarkU16);
    const Rewritten r = Rewrite(page, composer);
    EXPECT_EQ(r.hr, STG_E_MEDIUMFULL);
    EXPECT_TRUE(r.attempted);
}

TEST(RewritePage, MissingArguments)
{
    FixedComposer composer(kMarkU16);
    ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage("<FixedPage/>"));
    // Set to true beforehand, so the check proves that RewritePage clears the flag even when it
    // refuses its arguments.
    bool attempted = true;
    EXPECT_EQ(RewritePage(nullptr, &composer, &attempted), E_POINTER);
    EXPECT_FALSE(attempted);
    attempted = true;
    EXPECT_EQ(RewritePage(page.Get(), nullptr, &attempted), E_POINTER);
    EXPECT_FALSE(attempted);
    EXPECT_EQ(RewritePage(page.Get(), &composer, nullptr), E_POINTER);
    // None of the three refused calls may close the page's stream.
    EXPECT_EQ(page->Written().closeCount, 0);
}

// A constructor has no HRESULT to return, so a missing argument is reported by a CXDException that
// carries the code.
TEST(PageRewriter, ConstructionNeedsStreamAndComposer)
{
    FixedComposer composer(kMarkU16);
    ComPtr<RecordingWriteStream> stream = AdoptRef(new RecordingWriteStream());
    try {
        ComPtr<PageRewriter> r = AdoptRef(new PageRewriter(nullptr, &composer));
        // Reached only if the constructor did not throw; without this line the test would pass in
        // silence.
        ADD_FAILURE() << "no exception";
    } catch (const CXDException& e) {
        EXPECT_EQ(e.Hr(), E_POINTER);
    }
    try {
        ComPtr<PageRewriter> r = AdoptRef(new PageRewriter(stream.Get(), nullptr));
        ADD_FAILURE() << "no exception";
    } catch (const CXDException& e) {
        EXPECT_EQ(e.Hr(), E_POINTER);
    }
}

} // namespace
