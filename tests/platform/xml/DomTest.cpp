// The DOM as the ticket code and the composer use it: loading, white space,
// serialisation, XPath with selection namespaces, attribute maps,
// declarations as attributes, building and changing trees.
#include "XmlTestSupport.h"

using namespace xmltest;

namespace {

// Several tests depend on this shape. The root writes version between two of its three
// declarations, so an attribute listing shows whether declarations are moved to the front. There
// is one Feature, one Option and one ParameterInit, which gives the union query three nodes. The
// xsd prefix is declared nowhere; that is allowed, because it stands inside an attribute value,
// which is plain text to an XML parser.
constexpr const char* kTicket =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<p1:PrintTicket xmlns:p1=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"\n"
    "    version=\"1\" xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "  <p1:Feature name=\"psk:PageMediaSize\">\n"
    "    <p1:Option name=\"psk:ISOA4\">\n"
    "      <p1:ScoredProperty name=\"psk:MediaSizeWidth\"><p1:Value xsi:type=\"xsd:integer\">210000</p1:Value>"
    "</p1:ScoredProperty>\n"
    "    </p1:Option>\n"
    "  </p1:Feature>\n"
    "  <p1:ParameterInit name=\"psk:JobCopies\"><p1:Value> 3 </p1:Value></p1:ParameterInit>\n"
    "</p1:PrintTicket>\n";

// Binds the URI that kTicket declares as p1 to a prefix the ticket does not contain, so a match
// through psf shows that queries compare URIs and not prefixes. The URI must stay equal to the one
// in kTicket.
constexpr const char* kFrameworkNs =
    "xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework'";

// The count starts at -1, so a call that fails without writing cannot pass for an empty list. The
// check is an EXPECT because ASSERT macros return without a value and do not compile in a function
// that returns one.
LONG Length(IXMLDOMNodeList* list)
{
    LONG n = -1;
    EXPECT_EQ(list->get_length(&n), S_OK);
    return n;
}

// Walks the map with nextNode and joins the names with single blanks, so one string comparison
// checks names, number and order together, as in "xmlns:x xmlns:qxdm plain". An element without
// attributes gives an empty string.
std::string AttributeNames(IXMLDOMNode* element)
{
    ComPtr<IXMLDOMNamedNodeMap> map;
    EXPECT_EQ(element->get_attributes(map.Put()), S_OK);
    std::string names;
    ComPtr<IXMLDOMNode> a;
    // The map has a cursor of its own; resetting it makes the walk start at the first attribute
    // whatever the map's initial position.
    map->reset();
    while (map->nextNode(a.Put()) == S_OK)
        names += (names.empty() ? "" : " ") + Name(a.Get());
    return names;
}

TEST(DomLoad, StreamLoadSucceedsAndKeepsTheTree)
{
    auto doc = Loaded(kTicket);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.Put()), S_OK);
    EXPECT_EQ(Name(root.Get()), "p1:PrintTicket");
    // The base name is the part after the colon: "p1:PrintTicket" gives "PrintTicket".
    Bstr base;
    ASSERT_EQ(root->get_baseName(base.Put()), S_OK);
    EXPECT_EQ(base.Utf8(), "PrintTicket");

    // The parse error object is there after a successful load too and then holds code 0. The
    // variable starts at -1, so the 0 must have been written by the call.
    ComPtr<IXMLDOMParseError> err;
    ASSERT_EQ(doc->get_parseError(err.Put()), S_OK);
    LONG code = -1;
    err->get_errorCode(&code);
    EXPECT_EQ(code, 0);
}

TEST(DomLoad, PiecewiseStreamsGiveTheSameDocument)
{
    // Multi-byte characters split across reads must come out whole.
    std::string text = "<r a=\"\xC3\xA9\xE2\x82\xAC\">\xF0\x9F\x98\x80 text</r>";
    auto whole = Loaded(text);
    // Counting from 0, the two-byte character is at bytes 6-7, the three-byte one at 8-10 and the
    // four-byte one at 13-16. Pieces of 1 cut all three, pieces of 2 and 3 cut the second and
    // third, and pieces of 7 cut the first (6|7) and the third (13|14).
    for (ULONG piece : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(piece);
        auto doc = NewDocument();
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(LoadText(doc.Get(), text, &ok, piece), S_OK);
        EXPECT_EQ(Xml(doc.Get()), Xml(whole.Get()));
    }
    // Comparing with the source as well matters: if whole and split loads damaged the text in the
    // same way, the loop above would still pass.
    EXPECT_EQ(Xml(whole.Get()), text);
}

TEST(DomLoad, WhiteSpaceOnlyTextIsDroppedUnlessPreserved)
{
    constexpr const char* text = "<r>\n  <a> x </a>\n  <b>  </b>\n  <c xml:space=\"preserve\">  </c>\n</r>";
    // Only text made up entirely of white space goes. The blanks around x stay because they share
    // a text node with it, b loses its only child and is written as an empty tag, and xml:space
    // protects the two blanks in c.
    auto dropped = Loaded(text, false);
    EXPECT_EQ(Xml(dropped.Get()), "<r><a> x </a><b/><c xml:space=\"preserve\">  </c></r>");
    ComPtr<IXMLDOMElement> root;
    dropped->get_documentElement(root.Put());
    ComPtr<IXMLDOMNodeList> kids;
    ASSERT_EQ(root->get_childNodes(kids.Put()), S_OK);
    // With white space kept, the root would have seven children: the three elements and the four
    // line-break runs before, between and after them.
    EXPECT_EQ(Length(kids.Get()), 3);

    auto kept = Loaded(text, true);
    EXPECT_EQ(Xml(kept.Get()), text);
}

TEST(DomLoad, LoadXmlIgnoresTheDeclaredEncoding)
{
    auto doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The text is a string already; a UTF-16 declaration must not matter.
    ASSERT_EQ(doc->loadXML(Bstr(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00e9</a>"), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    // The character U+00E9 went in as one UTF-16 unit and is compared here in its UTF-8 form, the
    // two bytes C3 A9.
    EXPECT_EQ(Text(root.Get()), "\xC3\xA9");
}

TEST(DomLoad, Utf16StreamWithByteOrderMark)
{
    std::u16string text = u"\xFEFF<a b=\"\u00e9\"/>";
    // Copies the units in the byte order of the machine. The mark at the front is stored in that
    // same order, so the parser can tell which one it is. The length is passed because every
    // second byte of the ASCII characters is zero and would end a C string.
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    auto doc = Loaded(bytes);
    EXPECT_EQ(Xml(doc.Get()), "<a b=\"\xC3\xA9\"/>");
}

TEST(DomLoad, FailedLoadReportsAndEmptiesTheDocument)
{
    // Starting from a document that loaded makes the later check mean something: the old root has
    // to be gone, not just never set.
    auto doc = Loaded("<a/>");
    VARIANT_BOOL ok = VARIANT_TRUE;
    // S_FALSE counts as success for the SUCCEEDED macro, so a caller must compare with S_OK or
    // look at the flag to notice malformed input. The flag starts as VARIANT_TRUE to prove that a
    // failed load resets it.
    EXPECT_EQ(LoadText(doc.Get(), "<a>\n<b></a>", &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc->get_documentElement(root.Put()), S_FALSE);
    EXPECT_EQ(root.Get(), nullptr);

    ComPtr<IXMLDOMParseError> err;
    ASSERT_EQ(doc->get_parseError(err.Put()), S_OK);
    LONG code = 0, line = 0;
    err->get_errorCode(&code);
    err->get_line(&line);
    Bstr reason;
    err->get_reason(reason.Put());
    // Parse error codes are failure HRESULTs and so negative as a LONG.
    EXPECT_LT(code, 0);
    EXPECT_EQ(line, 2);
    EXPECT_NE(reason.Utf8().find("line 2"), std::string::npos) << reason.Utf8();
}

TEST(DomLoad, FailingStreamGivesItsHresult)
{
    auto doc = NewDocument();
    auto stream = MakeStream("<a>", 65536, STG_E_READFAULT);
    Variant source(static_cast<IUnknown*>(stream.Get()));
    VARIANT_BOOL ok = VARIANT_TRUE;
    // A read failure is kept apart from malformed text: load returns the stream's own HRESULT and
    // not S_FALSE, and the parse error object carries the same code.
    EXPECT_EQ(doc->load(source.Get(), &ok), STG_E_READFAULT);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ComPtr<IXMLDOMParseError> err;
    doc->get_parseError(err.Put());
    LONG code = 0;
    err->get_errorCode(&code);
    EXPECT_EQ(code, STG_E_READFAULT);
}

TEST(DomLoad, OnlyStreamsAreAccepted)
{
    auto doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_TRUE;
    // A string source would be a file name or URL. It is refused as a bad argument, a different
    // result from the S_FALSE of text that does not parse.
    Variant fileName(u"/etc/hostname");
    EXPECT_EQ(doc->load(fileName.Get(), &ok), E_INVALIDARG);
    EXPECT_EQ(ok, VARIANT_FALSE);
    // An IStream that does not answer ISequentialStream itself still loads.
    ComPtr<IStream> memory;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, memory.Put()), S_OK);
    memory->Write("<m/>", 4, nullptr);
    // Write leaves the position behind the fourth byte. Without the seek, load would start at the
    // end of the stream and find no document.
    memory->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    Variant source(static_cast<IUnknown*>(memory.Get()));
    EXPECT_EQ(doc->load(source.Get(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
}

TEST(DomSerialise, XmlOfTheDocumentAndOfElements)
{
    // The second level is queried on its own further down. Neither p:b nor its attribute c, which
    // has no prefix, uses the default namespace, so the element's text carries xmlns:p and leaves
    // xmlns="urn:d" out. In the text of the whole document the XML declaration is followed by a CR
    // LF pair, though the source has a bare LF.
    auto doc = Loaded("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a xmlns=\"urn:d\" xmlns:p=\"urn:p\">"
                      "<p:b c=\"&lt;&amp;&quot;\">x &amp; y</p:b></a>");
    // The declaration keeps its version only: the text is no longer UTF-8
    // bytes once it is a string.
    EXPECT_EQ(Xml(doc.Get()), "<?xml version=\"1.0\"?>\r\n<a xmlns=\"urn:d\" xmlns:p=\"urn:p\">"
                              "<p:b c=\"&lt;&amp;&quot;\">x &amp; y</p:b></a>");
    // An element inside a tree carries the declarations it needs, and no
    // XML declaration.
    EXPECT_EQ(Xml(Select(doc.Get(), "/*/*").Get()), "<p:b xmlns:p=\"urn:p\" c=\"&lt;&amp;&quot;\">x &amp; y</p:b>");
}

TEST(DomSerialise, EveryValueIsEscapedNamespaceUrisToo)
{
    // Tab, LF and CR have to be written as character references in an attribute value, since a
    // parser turns the literal characters into blanks. In element text a literal CR would come
    // back as LF.
    constexpr const char* text = "<a xmlns:p=\"urn:x?a=1&amp;b=2\" v=\"&#9;&#10;&#13;&lt;&gt;&amp;&quot;\">"
                                 "<p:b>&#13;&lt;</p:b></a>";
    auto doc = Loaded(text);
    std::string xml = Xml(doc.Get());
    EXPECT_EQ(xml, text);
    auto again = Loaded(xml);
    // The selection text is not XML and takes the ampersand as it is. The query matches only if
    // the URI was escaped on output and unescaped on reading, so that both sides hold a=1&b=2.
    SetNamespaces(again.Get(), "xmlns:q='urn:x?a=1&b=2'");
    EXPECT_TRUE(Select(again.Get(), "/a/q:b"));
    Variant v;
    ASSERT_EQ(AsElement(Select(again.Get(), "/a"))->getAttribute(Bstr(u"v"), v.Put()), S_OK);
    EXPECT_EQ(S(v->bstrVal), "\t\n\r<>&\"");
}

TEST(DomSerialise, ElementOfLoadXmlHasNoDeclaration)
{
    auto doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(
        doc->loadXML(Bstr(u"<?xml version=\"1.0\"?><Canvas xmlns=\"urn:x\"><Path Data=\"M 0,0\"/></Canvas>"), &ok),
        S_OK);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(root.Put()), S_OK);
    // The XML declaration belongs to the document node, so the text of the root starts directly
    // with its own tag and can be embedded in other XML.
    EXPECT_EQ(Xml(root.Get()), "<Canvas xmlns=\"urn:x\"><Path Data=\"M 0,0\"/></Canvas>");
}

TEST(DomSerialise, DocumentStreamHoldsTheXmlAsUtf8)
{
    auto doc = Loaded("<a>\xE2\x82\xAC</a>");
    ComPtr<IStream> stream;
    // The document itself answers the query for IStream.
    ASSERT_EQ(doc.As(stream), S_OK);
    char buf[64] = {};
    ULONG got = 0;
    stream->Read(buf, sizeof buf, &got);
    // Building the string from the count and not from a terminator exposes extra bytes. The
    // expected text is ten bytes long: three for the start tag, three for the character, four for
    // the end tag, with no byte order mark.
    EXPECT_EQ(std::string(buf, got), "<a>\xE2\x82\xAC</a>");
    // Another document can load from it.
    auto copy = NewDocument();
    ComPtr<IStream> again;
    // The first stream has been read to its end by now. A new query must give one that starts at
    // the first byte again, or the load below would see empty input.
    ASSERT_EQ(doc.As(again), S_OK);
    Variant source(static_cast<IUnknown*>(again.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(copy->load(source.Get(), &ok), S_OK);
    EXPECT_EQ(Xml(copy.Get()), "<a>\xE2\x82\xAC</a>");
}

TEST(DomXPath, SelectionNamespacesWithTheTicketsOwnPrefix)
{
    auto doc = Loaded(kTicket);
    SetNamespaces(doc.Get(), "xmlns:p1='http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework'");
    // The value psk:PageMediaSize is compared as a plain string, so psk needs no selection
    // namespace; the element names do need p1.
    auto option = Select(doc.Get(), "//p1:Feature[@name='psk:PageMediaSize']/p1:Option");
    ASSERT_TRUE(option);
    Bstr name;
    ComPtr<IXMLDOMNamedNodeMap> map;
    ASSERT_EQ(option->get_attributes(map.Put()), S_OK);
    ComPtr<IXMLDOMNode> attr;
    ASSERT_EQ(map->getNamedItem(Bstr(u"name"), attr.Put()), S_OK);
    EXPECT_EQ(Text(attr.Get()), "psk:ISOA4");

    // A different selection prefix for the same namespace works too: the
    // document's prefixes do not matter to XPath.
    SetNamespaces(doc.Get(), kFrameworkNs);
    EXPECT_TRUE(Select(doc.Get(), "/psf:PrintTicket/psf:ParameterInit"));
    ComPtr<IXMLDOMNode> none;
    // Setting the property replaces the whole map, so p1, bound a moment ago, is now unknown
    // although the ticket still declares it. An unknown prefix is an error, while a valid query
    // without a match gives S_FALSE and a null pointer.
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"//p1:Feature"), none.Put()), XML_E_XPATH);
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"//psf:Missing"), none.Put()), S_FALSE);
    EXPECT_EQ(none.Get(), nullptr);
}

TEST(DomXPath, RelativeQueriesUnionsAndLists)
{
    auto doc = Loaded(kTicket);
    SetNamespaces(doc.Get(), kFrameworkNs);
    auto feature = Select(doc.Get(), "//psf:Feature");
    ASSERT_TRUE(feature);
    // Without a leading slash the path starts at the node that is asked, here the Feature, and the
    // namespaces set on the document apply there too.
    auto value = Select(feature.Get(), "psf:Option/psf:ScoredProperty/psf:Value");
    ASSERT_TRUE(value);
    EXPECT_EQ(Text(value.Get()), "210000");

    // A union comes back in document order whatever the order written.
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(doc->selectNodes(Bstr(u"//psf:ParameterInit | //psf:Option | //psf:Feature"), list.Put()), S_OK);
    ASSERT_EQ(Length(list.Get()), 3);
    std::string order;
    ComPtr<IXMLDOMNode> n;
    while (list->nextNode(n.Put()) == S_OK)
        order += Name(n.Get()) + ";";
    EXPECT_EQ(order, "p1:Feature;p1:Option;p1:ParameterInit;");
    // At the end nextNode keeps answering S_FALSE; reset is needed to walk the list again.
    EXPECT_EQ(list->nextNode(n.Put()), S_FALSE);
    list->reset();
    ASSERT_EQ(list->nextNode(n.Put()), S_OK);
    EXPECT_EQ(Name(n.Get()), "p1:Feature");
    // Indexes count from 0, so 3 is one past the last of three items. That is S_FALSE, not a
    // failure code.
    EXPECT_EQ(list->get_item(3, n.Put()), S_FALSE);

    // "/" is the document itself, whose children are its top-level nodes.
    auto top = Select(doc.Get(), "/");
    DOMNodeType type = NODE_INVALID;
    top->get_nodeType(&type);
    EXPECT_EQ(type, NODE_DOCUMENT);
    EXPECT_EQ(Name(top.Get()), "#document");
}

TEST(DomXPath, BadExpressionsAndNonNodeResults)
{
    auto doc = Loaded("<a/>");
    ComPtr<IXMLDOMNodeList> list;
    // In turn: a predicate left open, a valid expression whose result is a number and not a set of
    // nodes, an empty text, and a variable with no binding. They all give one error code and no
    // list.
    for (const char16_t* q : {u"//[", u"count(//a)", u"", u"$v"}) {
        SCOPED_TRACE(Utf16ToUtf8(q));
        EXPECT_EQ(doc->selectNodes(Bstr(q), list.Put()), XML_E_XPATH);
        EXPECT_EQ(list.Get(), nullptr);
    }
}

TEST(DomProperties, SelectionNamespacesText)
{
    // The accepted form is a series of declarations separated by white space, each with a closed
    // pair of single or double quotes. An empty text and a declaration without a prefix are fine.
    // An unclosed or missing quote, a missing colon, an empty prefix or two declarations run
    // together are refused.
    struct Case {
        const char* text;
        HRESULT hr;
    } cases[] = {
        {"xmlns:a='urn:a' xmlns:b=\"urn:b\"", S_OK},
        {"  xmlns:a='urn:a'\n\txmlns='urn:default'  ", S_OK},
        {"", S_OK},
        {"xmlns:a='urn:a", E_FAIL},
        {"xmlns:a=urn:a", E_FAIL},
        {"xmlnsa='urn:a'", E_FAIL},
        {"xmlns:='urn:a'", E_FAIL},
        {"xmlns:a='urn:a'xmlns:b='urn:b'", E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = NewDocument();
        Variant v(U(c.text).c_str());
        EXPECT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"), v.Get()), c.hr);
    }
    // The document uses a default namespace. XPath 1.0 takes names without a prefix to be in no
    // namespace, so the query has to reach these elements through b.
    auto doc = Loaded("<r xmlns='urn:b'><x/></r>");
    SetNamespaces(doc.Get(), "xmlns:a='urn:a' xmlns:b='urn:b'");
    EXPECT_TRUE(Select(doc.Get(), "/b:r/b:x"));
    // A malformed text keeps the old map.
    Variant bad(u"xmlns:b=");
    EXPECT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"), bad.Get()), E_FAIL);
    EXPECT_TRUE(Select(doc.Get(), "/b:r/b:x"));

    Variant xpath(u"XPath"), xslp(u"XSLPattern");
    EXPECT_EQ(doc->setProperty(Bstr(u"SelectionLanguage"), xpath.Get()), S_OK);
    // A known property with an unsupported value and an unknown property give the same code,
    // E_INVALIDARG; a malformed namespace text gives E_FAIL.
    EXPECT_EQ(doc->setProperty(Bstr(u"SelectionLanguage"), xslp.Get()), E_INVALIDARG);
    EXPECT_EQ(doc->setProperty(Bstr(u"NoSuchProperty"), xpath.Get()), E_INVALIDARG);
}

TEST(DomValues, TypedValueIsTheTextContentOfAnUntypedElement)
{
    // The text of v is split around a child element, so the expected "xyz" can only come from
    // joining all descendant text in document order.
    auto doc = Loaded("<r><pi><v>x<i>y</i>z</v></pi><e/></r>");
    auto pi = Select(doc.Get(), "/r/pi");
    Variant typed;
    ASSERT_EQ(pi->get_nodeTypedValue(typed.Put()), S_OK);
    ASSERT_EQ(typed->vt, VT_BSTR);
    EXPECT_EQ(S(typed->bstrVal), "xyz");
    EXPECT_EQ(Text(pi.Get()), "xyz");
    // An element has no nodeValue; a text node has.
    Variant value;
    EXPECT_EQ(pi->get_nodeValue(value.Put()), S_FALSE);
    // The variant is set to VT_NULL, so a caller that ignores S_FALSE finds no string in it.
    EXPECT_EQ(value->vt, VT_NULL);
    // The query picks the first of the two text children of v, which is "x"; "z" is the second.
    auto text = Select(doc.Get(), "/r/pi/v/text()[1]");
    ASSERT_EQ(text->get_nodeValue(value.Put()), S_OK);
    EXPECT_EQ(S(value->bstrVal), "x");
    EXPECT_EQ(Name(text.Get()), "#text");
    // An empty element's typed value is an empty string, not a failure.
    ASSERT_EQ(Select(doc.Get(), "/r/e")->get_nodeTypedValue(typed.Put()), S_OK);
    // The type needs its own check, because SysStringLen also gives 0 for a null pointer.
    EXPECT_EQ(typed->vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(typed->bstrVal), 0u);
}

TEST(DomAttributes, DeclarationsAreAttributesOfTheirElement)
{
    auto doc = Loaded(kTicket);
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    // Declarations first, then the ordinary attributes, each in document
    // order.
    EXPECT_EQ(AttributeNames(root.Get()), "xmlns:p1 xmlns:psk xmlns:xsi version");

    ComPtr<IXMLDOMNamedNodeMap> map;
    ASSERT_EQ(root->get_attributes(map.Put()), S_OK);
    LONG length = 0;
    map->get_length(&length);
    EXPECT_EQ(length, 4);
    ComPtr<IXMLDOMNode> decl;
    // Index 1 is xmlns:psk and not version, which comes second in the source, because the
    // declarations are listed first.
    ASSERT_EQ(map->get_item(1, decl.Put()), S_OK);
    Variant value;
    ASSERT_EQ(decl->get_nodeValue(value.Put()), S_OK);
    EXPECT_EQ(S(value->bstrVal), "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords");
    Bstr base;
    decl->get_baseName(base.Put());
    // The base name of a declaration is the prefix it declares.
    EXPECT_EQ(base.Utf8(), "psk");
    EXPECT_EQ(map->get_item(4, decl.Put()), S_FALSE);
    EXPECT_EQ(map->getNamedItem(Bstr(u"xmlns:nope"), decl.Put()), S_FALSE);

    Variant got;
    ASSERT_EQ(root->getAttribute(Bstr(u"xmlns:xsi"), got.Put()), S_OK);
    EXPECT_EQ(S(got->bstrVal), "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_EQ(root->getAttribute(Bstr(u"xmlns:none"), got.Put()), S_FALSE);
    // The variant held the xsi URI from the call before; a missing attribute must overwrite it
    // with VT_NULL and not leave the old value.
    EXPECT_EQ(got->vt, VT_NULL);
}

TEST(DomAttributes, RenamingADeclarationKeepsTheDocumentValid)
{
    // What namespace harmonisation does: drop xmlns:k, declare the same
    // URI as xmlns:psk, rewrite the values.
    auto doc = Loaded("<f:T xmlns:f=\"urn:f\" xmlns:k=\"urn:k\"><f:F name=\"k:A\" k:extra=\"1\"/></f:T>");
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    // k:extra still belongs to urn:k when its declaration goes. Removing the declaration is
    // accepted all the same, and a second removal reports S_FALSE since there is nothing left to
    // remove.
    ASSERT_EQ(root->removeAttribute(Bstr(u"xmlns:k")), S_OK);
    EXPECT_EQ(root->removeAttribute(Bstr(u"xmlns:k")), S_FALSE);
    ASSERT_EQ(root->setAttribute(Bstr(u"xmlns:psk"), Str("urn:k").Get()), S_OK);
    SetNamespaces(doc.Get(), "xmlns:f='urn:f'");
    auto f = AsElement(Select(doc.Get(), "/f:T/f:F"));
    // The k: inside the value is only text to the DOM. No namespace operation changes it, so the
    // caller has to rewrite k:A to psk:A itself.
    ASSERT_EQ(f->setAttribute(Bstr(u"name"), Str("psk:A").Get()), S_OK);
    EXPECT_EQ(AttributeNames(root.Get()), "xmlns:f xmlns:psk");

    // The output parses again and keeps every name in its namespace.
    std::string xml = Xml(doc.Get());
    auto again = Loaded(xml);
    SetNamespaces(again.Get(), "xmlns:f='urn:f' xmlns:k='urn:k'");
    // Looks the attribute up by its URI, so the check holds whichever prefix the serialiser chose,
    // as long as that prefix is declared and bound to urn:k.
    auto extra = Select(again.Get(), "/f:T/f:F/@k:extra");
    ASSERT_TRUE(extra) << xml;
    EXPECT_EQ(Text(Select(again.Get(), "/f:T/f:F/@name").Get()), "psk:A");
}

TEST(DomAttributes, SetGetRemoveAndAttributeNodes)
{
    auto doc = Loaded("<r xmlns:x=\"urn:x\"><e a=\"1\"/></r>");
    auto e = AsElement(Select(doc.Get(), "/r/e"));
    // A number is stored as its text: 42 goes in as an integer and comes back as the string "42".
    ASSERT_EQ(e->setAttribute(Bstr(u"a"), Variant(42).Get()), S_OK);
    ASSERT_EQ(e->setAttribute(Bstr(u"x:b"), Str("v<&\"").Get()), S_OK);
    Variant v;
    ASSERT_EQ(e->getAttribute(Bstr(u"a"), v.Put()), S_OK);
    EXPECT_EQ(S(v->bstrVal), "42");
    EXPECT_EQ(Xml(e.Get()), "<e xmlns:x=\"urn:x\" a=\"42\" x:b=\"v&lt;&amp;&quot;\"/>");
    // Binds q for queries only. A selection namespace declares nothing in the tree, which is why
    // setting q:c below is still refused, while x:b was accepted through the declaration on r.
    SetNamespaces(doc.Get(), "xmlns:q='urn:x'");
    EXPECT_TRUE(Select(doc.Get(), "/r/e/@q:b"));

    // A prefix declared nowhere would give a name that no parser reads
    // back: refused, and nothing added. xml: is always declared.
    EXPECT_EQ(e->setAttribute(Bstr(u"q:c"), Str("1").Get()), E_INVALIDARG);
    EXPECT_EQ(e->getAttribute(Bstr(u"q:c"), v.Put()), S_FALSE);
    ASSERT_EQ(e->setAttribute(Bstr(u"xml:lang"), Str("en").Get()), S_OK);
    EXPECT_EQ(Xml(e.Get()), "<e xmlns:x=\"urn:x\" a=\"42\" x:b=\"v&lt;&amp;&quot;\" xml:lang=\"en\"/>");
    ASSERT_EQ(e->removeAttribute(Bstr(u"xml:lang")), S_OK);

    ASSERT_EQ(e->removeAttribute(Bstr(u"a")), S_OK);
    EXPECT_EQ(e->removeAttribute(Bstr(u"a")), S_FALSE);
    EXPECT_EQ(e->getAttribute(Bstr(u"a"), v.Put()), S_FALSE);

    // createNode + put_value + setAttributeNode, as the ticket code adds a
    // declaration and an attribute.
    ComPtr<IXMLDOMNode> node;
    // The name alone makes this node a declaration; the namespace argument stays empty. The value
    // is set afterwards, before the node is attached.
    ASSERT_EQ(doc->createNode(Variant(NODE_ATTRIBUTE).Get(), Bstr(u"xmlns:qxdm"), Bstr(u""), node.Put()), S_OK);
    ComPtr<IXMLDOMAttribute> decl;
    ASSERT_EQ(node.As(decl), S_OK);
    ASSERT_EQ(decl->put_value(Str("urn:devmode").Get()), S_OK);
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    ASSERT_EQ(root->setAttributeNode(decl.Get(), nullptr), S_OK);
    ASSERT_EQ(doc->createNode(Variant(NODE_ATTRIBUTE).Get(), Bstr(u"plain"), Bstr(u""), node.Put()), S_OK);
    ComPtr<IXMLDOMAttribute> plain;
    ASSERT_EQ(node.As(plain), S_OK);
    plain->put_value(Str("p").Get());
    ASSERT_EQ(root->setAttributeNode(plain.Get(), nullptr), S_OK);
    // The new declaration is listed right after the existing one, with the ordinary attribute
    // last.
    EXPECT_EQ(AttributeNames(root.Get()), "xmlns:x xmlns:qxdm plain");
    // An attribute already in use elsewhere is refused.
    EXPECT_EQ(e->setAttributeNode(plain.Get(), nullptr), E_INVALIDARG);
    SetNamespaces(doc.Get(), "xmlns:d='urn:devmode'");
    // Feeds the document its own output. The flag pointer may be null, as S_OK already tells that
    // the text parsed. The variable root still refers to the old tree afterwards, so the check
    // below selects the element anew.
    ASSERT_EQ(doc->loadXML(Bstr(U(Xml(doc.Get()))), nullptr), S_OK);
    Variant got;
    ASSERT_EQ(AsElement(Select(doc.Get(), "/r"))->getAttribute(Bstr(u"xmlns:qxdm"), got.Put()), S_OK);
    EXPECT_EQ(S(got->bstrVal), "urn:devmode");
}

TEST(DomBuild, CreateNodeInANamespaceAndAppend)
{
    auto doc = Loaded("<psf:PrintTicket xmlns:psf=\"urn:f\" xmlns:xsi=\"urn:xsi\"><psf:Feature name=\"a\"/>"
                      "</psf:PrintTicket>");
    ComPtr<IXMLDOMNode> made;
    ASSERT_EQ(doc->createNode(Variant(NODE_ELEMENT).Get(), Bstr(u"psf:Value"), Bstr(u"urn:f"), made.Put()), S_OK);
    auto value = AsElement(made);
    // A prefix known only to the root is still used for a detached element.
    ASSERT_EQ(value->setAttribute(Bstr(u"xsi:type"), Str("xsd:string").Get()), S_OK);
    // The argument is text and not markup: the ampersand goes in bare and is escaped on output.
    ASSERT_EQ(value->put_text(Bstr(u"hello & bye")), S_OK);
    SetNamespaces(doc.Get(), "xmlns:f='urn:f' xmlns:i='urn:xsi'");
    auto feature = Select(doc.Get(), "/f:PrintTicket/f:Feature");
    ComPtr<IXMLDOMNode> appended;
    ASSERT_EQ(feature->appendChild(made.Get(), appended.Put()), S_OK);
    // The node handed back is the very one passed in, so references held before the append stay
    // valid for the attached element.
    EXPECT_EQ(appended.Get(), made.Get());
    EXPECT_TRUE(Select(doc.Get(), "/f:PrintTicket/f:Feature/f:Value[@i:type='xsd:string']"));
    // The new element takes the declarations of the tree, adds none.
    EXPECT_EQ(Xml(doc.Get()), "<psf:PrintTicket xmlns:psf=\"urn:f\" xmlns:xsi=\"urn:xsi\"><psf:Feature name=\"a\">"
                              "<psf:Value xsi:type=\"xsd:string\">hello &amp; bye</psf:Value></psf:Feature>"
                              "</psf:PrintTicket>");
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(feature->hasChildNodes(&has), S_OK);
    EXPECT_EQ(has, VARIANT_TRUE);

    // An element in a namespace the tree does not declare brings its own.
    ASSERT_EQ(doc->createNode(Variant(NODE_ELEMENT).Get(), Bstr(u"n:New"), Bstr(u"urn:n"), made.Put()), S_OK);
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    // The out pointer is optional here, unlike that of the getters, which answer E_POINTER to
    // null.
    ASSERT_EQ(root->appendChild(made.Get(), nullptr), S_OK);
    EXPECT_NE(Xml(doc.Get()).find("<n:New xmlns:n=\"urn:n\"/>"), std::string::npos) << Xml(doc.Get());

    // A prefixed name without a namespace is refused.
    EXPECT_EQ(doc->createNode(Variant(NODE_ELEMENT).Get(), Bstr(u"p:x"), Bstr(u""), made.Put()), E_INVALIDARG);
}

TEST(DomBuild, RemoveChildKeepsTheNodeUsableAndListsAreLive)
{
    auto doc = Loaded("<r><a/><b>t</b><c/></r>");
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    // Fetched once and used across the removal, so the later counts show whether the list reads
    // the tree or a snapshot.
    ComPtr<IXMLDOMNodeList> kids;
    root->get_childNodes(kids.Put());
    ASSERT_EQ(Length(kids.Get()), 3);
    auto b = Select(doc.Get(), "/r/b");
    ComPtr<IXMLDOMNode> removed;
    ASSERT_EQ(root->removeChild(b.Get(), removed.Put()), S_OK);
    EXPECT_EQ(Length(kids.Get()), 2);
    ComPtr<IXMLDOMNode> second;
    ASSERT_EQ(kids->get_item(1, second.Put()), S_OK);
    EXPECT_EQ(Name(second.Get()), "c");
    // Detached, the node is still whole and has no parent.
    EXPECT_EQ(Xml(removed.Get()), "<b>t</b>");
    ComPtr<IXMLDOMNode> parent;
    EXPECT_EQ(removed->get_parentNode(parent.Put()), S_FALSE);
    // Not a child (any more): refused.
    EXPECT_EQ(root->removeChild(b.Get(), nullptr), E_INVALIDARG);
    // And it can go back, before another child.
    auto a = Select(doc.Get(), "/r/a");
    // The reference node travels as an object inside a variant. It has to be a child of the node
    // that is asked; b then lands directly in front of it.
    Variant before(static_cast<IUnknown*>(a.Get()));
    ASSERT_EQ(root->insertBefore(b.Get(), before.Get(), nullptr), S_OK);
    EXPECT_EQ(Xml(root.Get()), "<r><b>t</b><a/><c/></r>");
    // A node cannot become its own descendant.
    EXPECT_EQ(b->appendChild(root.Get(), nullptr), E_INVALIDARG);
}

TEST(DomBuild, IndexWalksFollowChangesOfTheChildren)
{
    auto doc = Loaded("<r><a/><b/><c/><d/></r>");
    ComPtr<IXMLDOMElement> root;
    doc->get_documentElement(root.Put());
    ComPtr<IXMLDOMNodeList> kids;
    root->get_childNodes(kids.Put());
    // Every lookup goes through the one list fetched above, and "-" stands for an index past the
    // end.
    auto nameAt = [&](LONG i) {
        ComPtr<IXMLDOMNode> n;
        return kids->get_item(i, n.Put()) == S_OK ? Name(n.Get()) : std::string("-");
    };
    // Reading index 2 first gives the list a position it might remember. Once a is gone that
    // position would be stale: index 2 must then be d, not c, and index 3 must be empty.
    EXPECT_EQ(nameAt(2), "c");
    auto a = Select(doc.Get(), "/r/a");
    ASSERT_EQ(root->removeChild(a.Get(), nullptr), S_OK);
    EXPECT_EQ(nameAt(2), "d");
    EXPECT_EQ(nameAt(3), "-");
    EXPECT_EQ(Length(kids.Get()), 3);
    auto b = Select(doc.Get(), "/r/b");
    Variant before(static_cast<IUnknown*>(b.Get()));
    // Puts a back in front, so every index moves up by one: d returns to 3 and a is at 0 again.
    ASSERT_EQ(root->insertBefore(a.Get(), before.Get(), nullptr), S_OK);
    EXPECT_EQ(nameAt(3), "d");
    EXPECT_EQ(nameAt(0), "a");
    EXPECT_EQ(Length(kids.Get()), 4);
    // Replaces all four children by a single text node, so the list shrinks from 4 to 1.
    ASSERT_EQ(root->put_text(Bstr(u"x")), S_OK);
    EXPECT_EQ(nameAt(0), "#text");
    EXPECT_EQ(Length(kids.Get()), 1);
}

TEST(DomBuild, NodesOutliveTheirDocumentReferenceAndReloads)
{
    // Declared outside the block so that it outlives the only other reference to the document.
    ComPtr<IXMLDOMNode> kept;
    {
        auto doc = Loaded("<r><a>x</a></r>");
        kept = Select(doc.Get(), "/r/a");
        // A new load replaces the tree but not the nodes already handed out.
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(doc->loadXML(Bstr(u"<other/>"), &ok), S_OK);
    }
    EXPECT_EQ(Xml(kept.Get()), "<a>x</a>");
    // The owner is the document object and not the tree the node came from. It is still reachable
    // through the node after the block has ended, and it shows the content of the later load.
    ComPtr<IXMLDOMDocument> owner;
    ASSERT_EQ(kept->get_ownerDocument(owner.Put()), S_OK);
    EXPECT_EQ(Xml(owner.Get()), "<other/>");
}

TEST(DomBuild, PutTextReplacesChildren)
{
    auto doc = Loaded("<r><v>old<i/>more</v></r>");
    auto v = Select(doc.Get(), "/r/v");
    ASSERT_EQ(v->put_text(Bstr(u"a<b")), S_OK);
    EXPECT_EQ(Xml(v.Get()), "<v>a&lt;b</v>");
    // An empty text removes the children and adds no empty text node, so the element is written as
    // an empty tag.
    ASSERT_EQ(v->put_text(Bstr(u"")), S_OK);
    EXPECT_EQ(Xml(v.Get()), "<v/>");
    VARIANT_BOOL has = VARIANT_TRUE;
    // The answer comes twice, as S_FALSE and as the flag; with children present it is S_OK and
    // VARIANT_TRUE.
    EXPECT_EQ(v->hasChildNodes(&has), S_FALSE);
    EXPECT_EQ(has, VARIANT_FALSE);
}

TEST(DomCreate, NullOutPointersAndUnknownClasses)
{
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, nullptr), E_POINTER);
    // The class exists but has no such interface, so the failure is E_NOINTERFACE and not an
    // unknown class.
    ComPtr<ISAXXMLReader> wrong;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, ISAXXMLReader::iid, wrong.PutVoid()),
              E_NOINTERFACE);
    auto doc = NewDocument();
    EXPECT_EQ(doc->get_documentElement(nullptr), E_POINTER);
    EXPECT_EQ(doc->selectSingleNode(Bstr(u"/"), nullptr), E_POINTER);
    EXPECT_EQ(doc->get_xml(nullptr), E_POINTER);
    // A new document is empty.
    EXPECT_EQ(Xml(doc.Get()), "");
}

} // namespace
