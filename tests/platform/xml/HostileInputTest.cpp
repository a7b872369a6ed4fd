// Input the engine refuses, through both the DOM and the SAX reader: every
// case fails with a parse error that says why and where, reads no file and
// returns promptly.
#include "XmlTestSupport.h"

#include <fstream>

using namespace xmltest;

namespace {

// Lives on the test's stack.
class NullHandler final : public ScopedComObject<ISAXContentHandler> {
public:
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    // The flag records that the parser announced a complete document, which must not happen for
    // refused input, however much was reported before the error.
    HRESULT endDocument() override
    {
        ended = true;
        return S_OK;
    }
    HRESULT startPrefixMapping(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT endPrefixMapping(const char16_t*, INT) override { return S_OK; }
    HRESULT startElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT, ISAXAttributes*) override
    {
        return S_OK;
    }
    HRESULT endElement(const char16_t*, INT, const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    // The characters come with a length and need no terminator. They are appended across calls, so
    // a search also finds text that arrived in several parts.
    HRESULT characters(const char16_t* chars, INT length) override
    {
        text.append(chars, static_cast<size_t>(length));
        return S_OK;
    }
    HRESULT ignorableWhitespace(const char16_t*, INT) override { return S_OK; }
    HRESULT processingInstruction(const char16_t*, INT, const char16_t*, INT) override { return S_OK; }
    HRESULT skippedEntity(const char16_t*, INT) override { return S_OK; }

    bool ended = false;
    std::u16string text;
};

// Gives exactly depth levels with nothing else in them: Nested(2) is "<e><e></e></e>".
std::string Nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<e>";
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

std::string SecretFile()
{
    std::string path = std::string(XPSWM_BINARY_DIR) + "/xml-hostile-secret.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a parser can be pointed at it. The marker occurs in no test input, so seeing it
    // in a reason or in reported text proves that the file was read.
    std::ofstream(path) << "SECRET-MARKER";
    return path;
}

struct Case {
    const char* name;
    // A std::string and not a C string, because the UTF-16 inputs contain zero bytes; those are
    // built with an explicit length for the same reason.
    std::string text;
    HRESULT code;         // 0: any parse error
    // An empty word accepts any reason, since find returns 0 for it.
    const char* inReason; // a word the reason must hold
};

std::vector<Case> Cases()
{
    std::string secret = SecretFile();
    // Expanded, the entity bomb would grow tenfold per level: a is 10 characters, b 100, c 1,000,
    // d 10,000, and the root 100,000. Of the byte sequences, C3 28 is a lead byte without its
    // continuation, C0 AF is a two-byte form of the slash, which UTF-8 forbids, and the UTF-16
    // unit DB00 is a high surrogate with no low one after it.
    return {
        {"doctype", "<!DOCTYPE r><r/>", XML_E_DTD_PROHIBITED, "DOCTYPE"},
        {"external entity", "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + secret + "\">]><r>&s;</r>",
         XML_E_DTD_PROHIBITED, "DOCTYPE"},
        {"external dtd", "<!DOCTYPE r SYSTEM \"" + secret + "\"><r/>", XML_E_DTD_PROHIBITED, "DOCTYPE"},
        {"entity bomb",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
         "<r>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</r>",
         XML_E_DTD_PROHIBITED, "DOCTYPE"},
        {"undeclared entity", "<r>&nope;</r>", 0, "nope"},
        {"invalid utf-8", "<r>\n<a>\xC3\x28</a></r>", 0, "UTF-8"},
        {"overlong utf-8", "<r>\xC0\xAF</r>", 0, "UTF-8"},
        // A lone surrogate inside the root: the parser halts there, and the
        // cut-off document must not pass as complete.
        {"invalid utf-16 before the root", std::string("\xFF\xFE \0\x00\xDB<\0r\0/\0>\0", 12), 0, "encod"},
        {"invalid utf-16", std::string("\xFF\xFE<\0r\0>\0x\0\x00\xDB \0<\0/\0r\0>\0", 18), 0, "encoding"},
        {"too deep", Nested(257), XML_E_NESTING_TOO_DEEP, "nested"},
        {"undeclared prefix", "<p:r/>", 0, "p"},
        {"mismatched tag", "<a><b></a>", 0, "line 1"},
        {"truncated", "<a><b>", 0, "line"},
        {"empty", "", 0, ""},
        {"text after root", "<a/>junk", 0, "line 1"},
        {"duplicate attribute", "<a x=\"1\" x=\"2\"/>", 0, "x"},
        {"empty prefixed declaration", "<a xmlns:p=\"\"/>", 0, ""},
    };
}

// Streams hand the input over in pieces of these sizes: a refusal must not
// depend on where the reads split the input.
constexpr ULONG kPieces[] = {65536, 3};

TEST(HostileInput, DomRefusesWithAParseError)
{
    // The list of cases is built anew for each piece size, which also writes the marker file
    // again.
    for (ULONG piece : kPieces)
        for (const Case& c : Cases()) {
            SCOPED_TRACE(c.name + std::string(" in pieces of ") + std::to_string(piece));
            auto doc = NewDocument();
            VARIANT_BOOL ok = VARIANT_TRUE;
            EXPECT_EQ(LoadText(doc.Get(), c.text, &ok, piece), S_FALSE);
            EXPECT_EQ(ok, VARIANT_FALSE);
            ComPtr<IXMLDOMParseError> err;
            ASSERT_EQ(doc->get_parseError(err.Put()), S_OK);
            LONG code = 0;
            err->get_errorCode(&code);
            // Without an exact code, the mask keeps the upper 20 bits, so any value from C00CE000
            // to C00CEFFF passes as a parse error. The cast to unsigned is needed because the code
            // is negative as a LONG.
            if (c.code)
                EXPECT_EQ(code, c.code);
            else
                EXPECT_EQ(static_cast<std::uint32_t>(code) & 0xFFFFF000u, 0xC00CE000u);
            Bstr reason;
            err->get_reason(reason.Put());
            EXPECT_FALSE(reason.Empty());
            EXPECT_NE(reason.Utf8().find(c.inReason), std::string::npos) << reason.Utf8();
            EXPECT_EQ(reason.Utf8().find("SECRET-MARKER"), std::string::npos);
            ComPtr<IXMLDOMElement> root;
            // Elements read before the error must not stay behind: for the truncated input a and b
            // were already open, yet there is no root.
            EXPECT_EQ(doc->get_documentElement(root.Put()), S_FALSE);
        }
}

TEST(HostileInput, SaxRefusesWithAParseError)
{
    for (ULONG piece : kPieces)
        for (const Case& c : Cases()) {
            SCOPED_TRACE(c.name + std::string(" in pieces of ") + std::to_string(piece));
            ComPtr<ISAXXMLReader> reader;
            ASSERT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid()),
                      S_OK);
            NullHandler handler;
            reader->putContentHandler(&handler);
            auto stream = MakeStream(c.text, piece);
            Variant input(static_cast<IUnknown*>(stream.Get()));
            // Unlike load on the DOM, parse returns the parse error itself as its HRESULT, with no
            // S_FALSE and no flag.
            HRESULT hr = reader->parse(input.Get());
            if (c.code)
                EXPECT_EQ(hr, c.code);
            else
                EXPECT_EQ(static_cast<std::uint32_t>(hr) & 0xFFFFF000u, 0xC00CE000u) << std::hex << hr;
            EXPECT_FALSE(handler.ended);
            EXPECT_EQ(Utf16ToUtf8(handler.text).find("SECRET"), std::string::npos);
            Bstr reason;
            reader->getErrorReason(reason.Put());
            EXPECT_NE(reason.Utf8().find(c.inReason), std::string::npos) << reason.Utf8();
            // Locals are destroyed in reverse order, so the handler goes before the reader that
            // points to it. Clearing the pointer first leaves the reader with no dangling handler.
            reader->putContentHandler(nullptr);
        }
}

// Comments outside the root whose text starts with '>' or "->" look ended at
// their start to a parser fed in pieces; DOM and SAX take them whole.
TEST(HostileInput, CommentsAroundTheRootInAnyPieces)
{
    // In the second text the first comment is just ">" and the next one "->x"; a read of five
    // bytes ends exactly after "<!-->", which looks like a finished comment. The third text has a
    // double hyphen inside a comment, which XML forbids, so it must be refused in any pieces.
    const std::string texts[] = {
        "<?xml version=\"1.0\"?>\n<!--> still a comment -->\n<r a=\"1\"><!--> inside --></r>\n<!---> after -->",
        "<!-->--><!--->x--><r/><!--> a --> <!--\n-->",
        "<!-- a --><!-- b -- -> c --><r/>",
    };
    for (const std::string& text : texts) {
        for (ULONG piece : {1u, 2u, 3u, 5u, 7u, 65536u}) {
            SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
            auto doc = NewDocument();
            VARIANT_BOOL ok = VARIANT_FALSE;
            EXPECT_EQ(LoadText(doc.Get(), text, &ok, piece), text.find("-- ->") == std::string::npos ? S_OK : S_FALSE);
            ComPtr<ISAXXMLReader> reader;
            ASSERT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, reader.PutVoid()),
                      S_OK);
            NullHandler handler;
            reader->putContentHandler(&handler);
            auto stream = MakeStream(text, piece);
            Variant input(static_cast<IUnknown*>(stream.Get()));
            // Ties the two readers together: SAX has to accept exactly what the DOM accepted for
            // the same text and piece size.
            EXPECT_EQ(SUCCEEDED(reader->parse(input.Get())), ok == VARIANT_TRUE);
            reader->putContentHandler(nullptr);
        }
    }
}

TEST(HostileInput, OversizedTextAndValuesAreRefused)
{
    // One character more than ten million. It is tried as element text and as an attribute value,
    // and both must give the same code.
    const std::string big(10'000'001, 'x');
    for (const std::string& text : {"<a>" + big + "</a>", "<a v=\"" + big + "\"/>"}) {
        auto doc = NewDocument();
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(LoadText(doc.Get(), text, &ok), S_FALSE);
        ComPtr<IXMLDOMParseError> err;
        doc->get_parseError(err.Put());
        LONG code = 0;
        err->get_errorCode(&code);
        EXPECT_EQ(code, XML_E_TEXT_TOO_LONG);
    }
    // Just below the bound a text loads.
    auto doc = Loaded("<a>" + std::string(9'000'000, 'x') + "</a>");
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc->get_documentElement(root.Put()), S_OK);
}

TEST(HostileInput, NestingAtTheLimitIsAccepted)
{
    // Together with the refused case of 257 levels this fixes the limit at exactly 256.
    auto doc = Loaded(Nested(256));
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(doc->selectNodes(Bstr(u"//e"), list.Put()), S_OK);
    LONG n = 0;
    list->get_length(&n);
    // Counting the elements shows that all levels reached the tree and that the query can walk
    // that deep.
    EXPECT_EQ(n, 256);
}

TEST(HostileInput, InvalidUtf8ReasonNamesTheLine)
{
    auto doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(LoadText(doc.Get(), "<r>\n\n<a>\xFF</a></r>", &ok), S_FALSE);
    ComPtr<IXMLDOMParseError> err;
    doc->get_parseError(err.Put());
    LONG line = 0;
    err->get_line(&line);
    EXPECT_EQ(line, 3);
    Bstr reason;
    err->get_reason(reason.Put());
    EXPECT_NE(reason.Utf8().find("line 3"), std::string::npos) << reason.Utf8();
}

} // namespace
