// The SAX reader as the page rewriter uses it: events in document order,
// names as written, declarations among the attributes, values resolved,
// failures that stop the parse.
#include "XmlTestSupport.h"

#include <functional>

using namespace xmltest;

namespace {

// The count, not a terminator, ends the text, so the pointer may lead into the middle of a larger
// buffer. n must not be negative, as the cast would turn it into a huge size.
std::string Str16(const char16_t* s, INT n) { return Utf16ToUtf8(std::u16string_view(s, static_cast<size_t>(n))); }

// Writes every event as one line of text; lives on the test's stack.
class Recorder : public ScopedComObject<ISAXContentHandler> {
public:
    // Keeps a borrowed pointer and takes no reference. The tests read it only from inside onStart,
    // while the parse that supplied it is still running.
    HRESULT putDocumentLocator(ISAXLocator* l) override
    {
        locator = l;
        return S_OK;
    }
    HRESULT startDocument() override { return Log("startDocument"); }
    HRESULT endDocument() override { return Log("endDocument"); }
    // The default namespace has an empty prefix, so its line reads "map =uri" with nothing before
    // the equals sign.
    HRESULT startPrefixMapping(const char16_t* p, INT pn, const char16_t* u, INT un) override
    {
        return Log("map " + Str16(p, pn) + "=" + Str16(u, un));
    }
    HRESULT endPrefixMapping(const char16_t* p, INT pn) override { return Log("unmap " + Str16(p, pn)); }
    HRESULT startElement(const char16_t* uri, INT un, const char16_t* local, INT ln, const char16_t* q, INT qn,
                         ISAXAttributes* atts) override
    {
        // The line has no closing ">", and the namespace URI stands in braces, so an element in no
        // namespace reads "<b {}b". Expected strings in the tests depend on this exact form.
        std::string s = "<" + Str16(q, qn) + " {" + Str16(uri, un) + "}" + Str16(local, ln);
        INT count = 0;
        atts->getLength(&count);
        // Each attribute is added as qualified name, URI in braces, local name and value in
        // brackets, in the reader's index order. x:Key="k" becomes "
        // x:Key{...resourcedictionary-key}Key=[k]".
        for (INT i = 0; i < count; ++i) {
            const char16_t *au, *al, *aq, *av;
            INT aun, aln, aqn, avn;
            if (FAILED(atts->getName(i, &au, &aun, &al, &aln, &aq, &aqn)) || FAILED(atts->getValue(i, &av, &avn)))
                return E_FAIL;
            s += " " + Str16(aq, aqn) + "{" + Str16(au, aun) + "}" + Str16(al, aln) + "=[" + Str16(av, avn) + "]";
        }
        // The hook runs before the line is logged, so an element whose hook fails leaves no trace
        // in events. FailingHandlerStopsTheParseWithItsResult counts on that.
        if (onStart) {
            HRESULT hr = onStart(Str16(q, qn));
            if (FAILED(hr))
                return hr;
        }
        return Log(s);
    }
    HRESULT endElement(const char16_t*, INT, const char16_t*, INT, const char16_t* q, INT qn) override
    {
        return Log("</" + Str16(q, qn));
    }
    // Text is gathered apart from events because a reader may deliver one run in several calls.
    // Joined up, it compares equal however the run was split.
    HRESULT characters(const char16_t* chars, INT n) override
    {
        text += Str16(chars, n);
        return S_OK;
    }
    // Logged although no expected text contains it, so a single call would make a comparison of
    // the full event list fail.
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return Log("ignorable"); }
    HRESULT processingInstruction(const char16_t* t, INT tn, const char16_t* d, INT dn) override
    {
        return Log("pi " + Str16(t, tn) + " " + Str16(d, dn));
    }
    HRESULT skippedEntity(const char16_t*, INT) override { return Log("skipped"); }

    // Gives S_OK every time, so a callback can log its line and tell the reader to go on in one
    // return statement.
    HRESULT Log(std::string line)
    {
        events += line + "\n";
        return S_OK;
    }

    ISAXLocator* locator = nullptr;
    std::string events;
    std::string text;
    // Optional hook, given the element's qualified name. A failing result is returned from the
    // start-element callback in place of S_OK; an empty function is skipped.
    std::function<HRESULT(const std::string&)> onStart;
};

// The same lines from the UTF-8 events, for a handler that answers both
// interfaces; the other events still come through Recorder.
class Utf8Recorder final : public Recorder, public ISAXContentHandlerUtf8 {
public:
    // The cast matters: the two bases are separate subobjects, and a void pointer to the wrong one
    // would send calls through the wrong table. Other interfaces are left to Recorder. As COM
    // requires, the reference is added before the pointer is handed out.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == ISAXContentHandlerUtf8::iid) {
            *ppv = static_cast<ISAXContentHandlerUtf8*>(this);
            AddRef();
            return S_OK;
        }
        return Recorder::QueryInterface(riid, ppv);
    }
    // One override serves both bases, so a reference taken through either interface lands in
    // Recorder's single count.
    ULONG AddRef() override { return Recorder::AddRef(); }
    ULONG Release() override { return Recorder::Release(); }

    // Must build exactly the line that Recorder::startElement builds, down to spaces and brackets,
    // since Utf8EventsMatchUtf16Events compares the two event lists as strings. Here the
    // attributes come as a plain array with a count and not through ISAXAttributes.
    HRESULT startElementUtf8(std::string_view uri, std::string_view local, std::string_view q,
                             const SaxAttributeUtf8* atts, size_t count) override
    {
        std::string s = "<" + std::string(q) + " {" + std::string(uri) + "}" + std::string(local);
        for (size_t i = 0; i < count; ++i)
            s += " " + std::string(atts[i].qName) + "{" + std::string(atts[i].uri) + "}" +
                 std::string(atts[i].localName) + "=[" + std::string(atts[i].value) + "]";
        // Same place as in Recorder: before the line is logged, so a failing hook has the same
        // effect on both recorders.
        if (onStart) {
            HRESULT hr = onStart(std::string(q));
            if (FAILED(hr))
                return hr;
        }
        return Log(s);
    }
    HRESULT endElementUtf8(std::string_view, std::string_view, std::string_view q) override
    {
        return Log("</" + std::string(q));
    }
    HRESULT charactersUtf8(std::string_view chars) override
    {
        text += chars;
        return S_OK;
    }
    // The UTF-16 forms must not be called when the UTF-8 ones are there.
    HRESULT startElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT, ISAXAttributes*) override
    {
        // Logs a marker and lets the parse go on. Utf8EventsMatchUtf16Events then searches events
        // for "UTF-16" to find any such call.
        return Log("UTF-16 startElement");
    }
    HRESULT endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT) override
    {
        return Log("UTF-16 endElement");
    }
    HRESULT characters(const char16_t*, INT) override { return Log("UTF-16 characters"); }
};

// Uses EXPECT because ASSERT cannot return from a function with a result. If creation fails, the
// test is marked as failed but still gets whatever the pointer holds.
ComPtr<ISAXXMLReader> NewReader()
{
    ComPtr<ISAXXMLReader> reader;
    EXPECT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid()), S_OK);
    return reader;
}

// piece caps the bytes handed over by each read, so small values cut tags, references and
// multi-byte characters at awkward places. The stream and the variant both live until parse has
// returned.
HRESULT Parse(ISAXXMLReader* reader, const std::string& text, ULONG piece = 65536)
{
    auto stream = MakeStream(text, piece);
    Variant input(static_cast<IUnknown*>(stream.Get()));
    return reader->parse(input.Get());
}

// Declarations are mixed in between ordinary attributes on purpose for the order check: Width, the
// default namespace, Height, the x prefix, then xml:lang.
constexpr const char* kPage =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- a comment -->\n"
    "<FixedPage Width=\"816\" xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Height=\"1056\"\n"
    "   xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" xml:lang=\"en-US\">\n"
    "  <Path x:Key=\"k\" Data=\"M 0,0 L 10,10\"></Path>\n"
    "  <?app data?>\n"
    "</FixedPage>\n";

// Mappings come before the element that declares them and end after its end tag, here in the same
// order both times, default namespace first. The declarations also keep their places among the
// attributes. Width has empty braces because a default namespace does not apply to attributes.
// "unmap " ends in a space since its prefix is empty.
constexpr const char* kPageEvents =
    "startDocument\n"
    "map =http://schemas.microsoft.com/xps/2005/06\n"
    "map x=http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\n"
    "<FixedPage {http://schemas.microsoft.com/xps/2005/06}FixedPage Width{}Width=[816]"
    " xmlns{http://www.w3.org/2000/xmlns/}xmlns=[http://schemas.microsoft.com/xps/2005/06] Height{}Height=[1056]"
    " xmlns:x{http://www.w3.org/2000/xmlns/}x=[http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key]"
    " xml:lang{http://www.w3.org/XML/1998/namespace}lang=[en-US]\n"
    "<Path {http://schemas.microsoft.com/xps/2005/06}Path"
    " x:Key{http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key}Key=[k] Data{}Data=[M 0,0 L 10,10]\n"
    "</Path\n"
    "pi app data\n"
    "</FixedPage\n"
    "unmap \n"
    "unmap x\n"
    "endDocument\n";

TEST(SaxReader, EventsInDocumentOrderWithDeclarationsAmongAttributes)
{
    // The large size gives the page in one read, 1 gives every byte on its own, and 5 puts the
    // cuts at shifting places. The events must be the same for all three.
    for (ULONG piece : {65536u, 1u, 5u}) {
        SCOPED_TRACE(piece);
        auto reader = NewReader();
        Recorder rec;
        ASSERT_EQ(reader->putContentHandler(&rec), S_OK);
        ASSERT_EQ(Parse(reader.Get(), kPage, piece), S_OK);
        EXPECT_EQ(rec.events, kPageEvents);
        // White space between elements arrives as characters; the
        // comment and the declaration do not arrive at all.
        EXPECT_EQ(rec.text, "\n  \n  \n");
        // rec is declared after reader and so is destroyed first. Clearing the handler makes the
        // reader let go of it while it still exists; the other tests end the same way for this
        // reason.
        reader->putContentHandler(nullptr);
    }
}

TEST(SaxReader, AttributeValuesArriveResolvedAndNormalised)
{
    auto reader = NewReader();
    Recorder rec;
    reader->putContentHandler(&rec);
    // The tab in v is written as a character reference and stays a tab, while the literal newline
    // and tab in w are normalised to spaces, giving "a b c". &#65; becomes "A".
    ASSERT_EQ(Parse(reader.Get(), "<a v=\"&amp;&lt;&gt;&quot;&apos;&#x9;&#65;{}x\" w=\"a\nb\tc\"/>"), S_OK);
    EXPECT_NE(rec.events.find("v{}v=[&<>\"'\tA{}x] w{}w=[a b c]"), std::string::npos) << rec.events;
    reader->putContentHandler(nullptr);
}

TEST(SaxReader, CharactersCdataAndNonAscii)
{
    auto reader = NewReader();
    Recorder rec;
    reader->putContentHandler(&rec);
    // In reads of three bytes the euro sign starts at offset 29 and the emoji at 32. The reads
    // cover 27 to 29, 30 to 32 and 33 to 35, so each character is cut after its first byte and has
    // to be put together again.
    ASSERT_EQ(Parse(reader.Get(), "<a>x &amp; <![CDATA[<raw>]]> \xE2\x82\xAC\xF0\x9F\x98\x80</a>", 3), S_OK);
    EXPECT_EQ(rec.text, "x & <raw> \xE2\x82\xAC\xF0\x9F\x98\x80");
    reader->putContentHandler(nullptr);
}

TEST(SaxReader, TextInputAndLocator)
{
    auto reader = NewReader();
    Recorder rec;
    int line = 0;
    // The locator is asked during the callback, when its position belongs to the element being
    // reported.
    rec.onStart = [&](const std::string& name) {
        if (name == "b" && rec.locator)
            rec.locator->getLineNumber(&line);
        return S_OK;
    };
    reader->putContentHandler(&rec);
    Variant text(u"<a>\n\n<b/></a>");
    ASSERT_EQ(reader->parse(text.Get()), S_OK);
    EXPECT_EQ(line, 3);
    EXPECT_NE(rec.events.find("<b {}b"), std::string::npos);
    reader->putContentHandler(nullptr);
}

TEST(SaxReader, FailingHandlerStopsTheParseWithItsResult)
{
    auto reader = NewReader();
    Recorder rec;
    constexpr HRESULT kWriteFailed = MakeHresult(0x8007001D);
    // Only c fails, so the parse has to get through a and b first and must never reach d.
    rec.onStart = [&](const std::string& name) { return name == "c" ? kWriteFailed : S_OK; };
    reader->putContentHandler(&rec);
    EXPECT_EQ(Parse(reader.Get(), "<a><b/><c/><d/></a>"), kWriteFailed);
    // There is no line for c, because the hook fails before logging, and neither </a nor
    // endDocument follows: after a failure no closing events are sent.
    EXPECT_EQ(rec.events, "startDocument\n<a {}a\n<b {}b\n</b\n");
    Bstr reason;
    // The reason has to name the callback that failed, so a caller can tell a handler's refusal
    // from bad XML.
    reader->getErrorReason(reason.Put());
    EXPECT_NE(reason.Utf8().find("startElement"), std::string::npos) << reason.Utf8();
    reader->putContentHandler(nullptr);
}

TEST(SaxReader, NamespaceErrorsOfStartTags)
{
    // Each row is one document and the result its parse must give. In the duplicate row p:x and
    // q:x differ as written but both resolve to x in urn:p. One literal is split before "a"
    // because a hex escape takes in every hex digit after it, and "a" is one.
    struct Case {
        const char* text;
        HRESULT code;
    } cases[] = {
        {"<p:a/>", XML_E_UNDECLARED_PREFIX},
        {"<a p:x=\"1\"/>", XML_E_UNDECLARED_PREFIX},
        {"<a xmlns:p=\"urn:p\" xmlns:q=\"urn:p\" p:x=\"1\" q:x=\"2\"/>", XML_E_DUPLICATE_ATTRIBUTE},
        {"<a xmlns:p=\"\"/>", XML_E_BAD_NAMESPACE_DECL},
        {"<a xmlns:xmlns=\"urn:x\"/>", XML_E_BAD_NAMESPACE_DECL},
        {"<a xmlns:xml=\"urn:x\"/>", XML_E_BAD_NAMESPACE_DECL},
        {"<a xmlns:=\"urn:x\"/>", XML_E_BAD_NAMESPACE_DECL},
        {"<a xmlns:p=\"urn:&lt;x\"/>", XML_E_BAD_NAMESPACE_DECL},
        {"<a xmlns=\"http://www.w3.org/XML/1998/namespace\"/>", XML_E_BAD_NAMESPACE_DECL},
        {"<a:b:c xmlns:a=\"urn:a\"/>", XML_E_BAD_QNAME},
        {"<a xmlns:p=\"urn:a\" p:1x=\"1\"/>", XML_E_BAD_QNAME},
        {"<a xmlns:0p=\"urn:q\"/>", XML_E_BAD_NAMESPACE_DECL},
        // Characters that may go on a name but not start its local part.
        {"<a xmlns:p=\"urn:a\" p:\xC2\xB7x=\"1\"/>", XML_E_BAD_QNAME},
        {"<a xmlns:p=\"urn:a\" p:\xCC\x80x=\"1\"/>", XML_E_BAD_QNAME},
        {"<a xmlns:p=\"urn:a\" p:\xCD\xAFx=\"1\"/>", XML_E_BAD_QNAME},
        {"<a xmlns:p=\"urn:a\" p:\xE2\x81\x80x=\"1\"/>", XML_E_BAD_QNAME},
        {"<p:\xE2\x80\xBF"
         "a xmlns:p=\"urn:a\"/>",
         XML_E_BAD_QNAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto reader = NewReader();
        Recorder rec;
        reader->putContentHandler(&rec);
        EXPECT_EQ(Parse(reader.Get(), c.text), c.code);
        // A parse that ends in an error must not announce the end of the document.
        EXPECT_EQ(rec.events.find("endDocument"), std::string::npos);
        reader->putContentHandler(nullptr);
    }
    // A prefix declared on an ancestor is in scope; one declared on a
    // sibling is not.
    auto reader = NewReader();
    Recorder rec;
    reader->putContentHandler(&rec);
    EXPECT_EQ(Parse(reader.Get(), "<a xmlns:p=\"urn:p\"><p:b/></a>"), S_OK);
    // U+00C0 and U+0370 may start a name. The second lies directly after U+036F, which the table
    // above expects to be refused, so the two together pin the edge of that range.
    EXPECT_EQ(Parse(reader.Get(), "<a xmlns:p=\"urn:a\" p:\xC3\x80x=\"1\" p:\xCD\xB0=\"2\"/>"), S_OK);
    // The same reader has just parsed two documents that declare p. The error therefore also shows
    // that declarations do not carry over from one parse to the next.
    EXPECT_EQ(Parse(reader.Get(), "<a><b xmlns:p=\"urn:p\"/><p:c/></a>"), XML_E_UNDECLARED_PREFIX);
    reader->putContentHandler(nullptr);
}

// A handler that takes UTF-8 sees the same events, names, values, failures
// and reasons as one that takes UTF-16, whatever the input's encoding.
TEST(SaxReader, Utf8EventsMatchUtf16Events)
{
    // Holds well-formed and failing documents alike. The one starting with a byte order mark is
    // UTF-16 little-endian and contains zero bytes, so its length of 22 is given; without it the
    // string would end at the first zero.
    const std::string documents[] = {
        kPage,
        "<a v=\"&amp;&lt;&gt;&quot;&apos;&#x9;&#65;{}x\" w=\"a\nb\tc\"/>",
        "<a>x &amp; <![CDATA[<raw>]]> \xE2\x82\xAC\xF0\x9F\x98\x80</a>",
        "<\xC3\xA9l\xC3\xA9 xmlns:\xE2\x82\xAC=\"urn:e\" "
        "\xE2\x82\xAC:\xC3\xA0=\"\xF0\x9F\x98\x80\"><\xE2\x82\xAC:b/></\xC3\xA9l\xC3\xA9>",
        "<a xmlns:p=\"urn:p\"><b xmlns=\"urn:d\" p:x=\"1\"><c xmlns=\"\"/></b><p:d xml:space=\"preserve\"/></a>",
        std::string("\xFF\xFE<\0a\0 \0v\0=\0\"\0\xAC\x20\"\0/\0>\0", 22),
        "<p:a/>",
        "<a xmlns:p=\"urn:p\" xmlns:q=\"urn:p\" p:x=\"1\" q:x=\"2\"/>",
        "<a xmlns:p=\"\"/>",
        "<a xmlns:xml=\"urn:x\"/>",
        "<a xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" b=\"1\"/>",
        "<a:b:c xmlns:a=\"urn:a\"/>",
        "<a xmlns:p=\"urn:a\" p:\xCC\x80x=\"1\"/>",
        "<a xmlns:p=\"urn:a\" p:\xC2\xB7x=\"1\"/>",
        "<a xmlns:p=\"urn:a\" p:\xE2\x80\xBFx=\"1\"/>",
        "<a xmlns:p=\"urn:a\" p:\xC3\x80x=\"1\"/>",
        "<a><b></a>",
        "<a xmlns:p=\"urn:p\"><b xmlns:p=\"urn:p\" p:x=\"1\"/><p:c xmlns:q=\"urn:p\" q:y=\"2\"/></a>",
        "<a><b q:x=\"1\"/></a>",
        "<a>\n<b\r\n  x=\"1\r\n2\"\ty='&lt;&#xD;'\n/></a>",
        "<a xmlns=\"urn:d\"><b xmlns=\"\" c=\"xmlns\"/></a>",
    };
    for (const std::string& doc : documents) {
        for (ULONG piece : {65536u, 3u}) {
            SCOPED_TRACE(testing::Message() << doc << " / " << piece);
            Recorder wide;
            Utf8Recorder narrow;
            auto reader = NewReader();
            reader->putContentHandler(&wide);
            // The result is not checked against a fixed value. This test only demands that both
            // handler kinds agree; what a given document should yield is settled by the tests
            // above.
            const HRESULT wideResult = Parse(reader.Get(), doc, piece);
            Bstr wideReason;
            // Fetched before the second parse, because the same reader is used again and its
            // reason will then be about that run.
            reader->getErrorReason(wideReason.Put());
            reader->putContentHandler(&narrow);
            EXPECT_EQ(Parse(reader.Get(), doc, piece), wideResult);
            Bstr narrowReason;
            reader->getErrorReason(narrowReason.Put());
            reader->putContentHandler(nullptr);
            EXPECT_EQ(narrow.events, wide.events);
            EXPECT_EQ(narrow.text, wide.text);
            EXPECT_EQ(narrowReason.Utf8(), wideReason.Utf8());
            EXPECT_EQ(narrow.events.find("UTF-16"), std::string::npos);
        }
    }
}

TEST(SaxReader, CallErrors)
{
    auto reader = NewReader();
    Variant text(u"<a/>");
    EXPECT_EQ(reader->parse(text.Get()), E_FAIL); // no handler
    Recorder rec;
    reader->putContentHandler(&rec);
    // An integer is neither text nor a stream, so it is refused as an argument and not parsed.
    EXPECT_EQ(reader->parse(Variant(7).Get()), E_INVALIDARG);
    // A failing stream gives its own HRESULT.
    auto failing = MakeStream("<a>", 65536, STG_E_READFAULT);
    Variant input(static_cast<IUnknown*>(failing.Get()));
    // The stream delivers "<a>" and fails on the read after it. The stream's own code must come
    // back, not an XML error about the unclosed element.
    EXPECT_EQ(reader->parse(input.Get()), STG_E_READFAULT);
    // A parse from inside a handler of the same reader is refused.
    HRESULT inner = S_OK;
    // Runs inside the outer parse. It stores the inner result and returns S_OK, so the outer parse
    // can go on and show that the refused call did not disturb it.
    rec.onStart = [&](const std::string&) {
        Variant again(u"<b/>");
        inner = reader->parse(again.Get());
        return S_OK;
    };
    EXPECT_EQ(reader->parse(text.Get()), S_OK);
    EXPECT_EQ(inner, E_UNEXPECTED);
    // The reader holds its handler until it lets go of it.
    ULONG held = rec.References();
    reader->putContentHandler(nullptr);
    EXPECT_EQ(rec.References(), held - 1);
}

} // namespace
