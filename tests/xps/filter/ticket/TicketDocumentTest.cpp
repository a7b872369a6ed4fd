// TicketDocument: prefixes found at construction, the keyword queries, the
// DOM helpers, and TicketQuery's expressions, over real DOMs.
#include "xps/filter/ticket/TicketDocument.h"

#include "TicketTestSupport.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/TicketQuery.h"

#include <optional>

using namespace ticket_test;

namespace {

// The queries answer with this code when nothing matches, which keeps a missing feature or
// property apart from a bad argument (E_INVALIDARG or E_POINTER).
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class TicketDocumentTest : public ComTest {};

// Construction's HRESULT, or S_OK.
HRESULT ConstructionResult(IXMLDOMDocument2* dom)
{
    // The constructor has no return value and reports failure by throwing, so the exception is
    // turned back into an HRESULT that a table can compare.
    try {
        TicketDocument doc(dom, u"PrintTicket");
        return S_OK;
    } catch (const CXDException& e) {
        return e.Hr();
    }
}

// Lets a test compare the option's text in one expression. The text alone does not show whether
// the call failed, so tests that care pass hr as well.
std::string Option(TicketDocument& doc, const char16_t* feature, HRESULT* hr = nullptr)
{
    Bstr out;
    HRESULT r = doc.GetFeatureOption(feature, out.Put());
    if (hr)
        *hr = r;
    return out.Utf8();
}

TEST_F(TicketDocumentTest, FindsTheTicketsOwnPrefixes)
{
    // The six namespaces are bound to prefixes other than the customary psf, psk, xsi, xsd, qxdm
    // and qx, so a prefix fixed in the code, in place of one read from the ticket, would fail
    // here.
    const std::string declarations = std::string("xmlns:p1=\"") + kPsf + "\" xmlns:k=\"" + kPsk + "\" xmlns:i=\"" +
                                     kXsi + "\" xmlns:s=\"" + kXsd + "\" xmlns:d=\"" + DevmodeUri() + "\" xmlns:v=\"" +
                                     VantageUri() + "\"";
    auto dom = ParseTicket(
        TicketWith(declarations, "<p1:Feature name=\"d:PageQXdmWatermark\"><p1:Option name=\"d:ON\"/></p1:Feature>",
                   "p1:PrintTicket"));
    TicketDocument doc(dom.Get(), u"PrintTicket");
    // Prefixes are kept with their colon, ready to be joined to a local name: d: and
    // PageQXdmWatermark give the name the query below looks for. Its option, d:ON in the ticket,
    // comes back as ON.
    EXPECT_EQ(doc.FrameworkPrefix().View(), u"p1:");
    EXPECT_EQ(doc.KeywordsPrefix().View(), u"k:");
    EXPECT_EQ(doc.SchemaInstancePrefix().View(), u"i:");
    EXPECT_EQ(doc.SchemaPrefix().View(), u"s:");
    EXPECT_EQ(doc.DevmodePrefix().View(), u"d:");
    EXPECT_EQ(doc.VantagePrefix().View(), u"v:");
    EXPECT_EQ(Option(doc, u"PageQXdmWatermark"), "ON");

    Variant map;
    // Construction sets this property on the document, because MSXML resolves the prefixes of an
    // XPath expression through it and not through the ticket's own declarations. Mapping the
    // framework prefix is enough: the other prefixes occur inside name values, which XPath
    // compares as plain text.
    ASSERT_EQ(dom->getProperty(Bstr(u"SelectionNamespaces"), map.Put()), S_OK);
    ASSERT_EQ(map->vt, VT_BSTR);
    EXPECT_EQ(Bstr(map->bstrVal).Utf8(), std::string("xmlns:p1='") + kPsf + "'");
    // The ticket's prefixes are kept: nothing is declared twice.
    EXPECT_EQ(XmlOf(dom.Get()).find("xmlns:qxdm"), std::string::npos);
}

TEST_F(TicketDocumentTest, DeclaresMissingPrivateNamespaces)
{
    // Only the framework and keywords namespaces are declared. Construction adds the two device
    // namespaces under qxdm and qx, while the missing schema namespace just leaves its prefix
    // empty.
    const std::string declarations = std::string("xmlns:psf=\"") + kPsf + "\" xmlns:psk=\"" + kPsk + "\"";
    auto dom = ParseTicket(TicketWith(declarations, "<psf:Feature name=\"psk:PageMediaSize\"/>"));
    {
        TicketDocument doc(dom.Get(), u"PrintTicket");
        EXPECT_EQ(doc.DevmodePrefix().View(), u"qxdm:");
        EXPECT_EQ(doc.VantagePrefix().View(), u"qx:");
        EXPECT_TRUE(doc.SchemaPrefix().Empty());
    }
    // The declarations outlive the object.
    const std::string xml = XmlOf(dom.Get());
    EXPECT_NE(xml.find("xmlns:qxdm=\"" + DevmodeUri() + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("xmlns:qx=\"" + VantageUri() + "\""), std::string::npos) << xml;
    // A second object over the same DOM finds the declarations that the first one wrote and
    // arrives at the same prefix.
    TicketDocument again(dom.Get(), u"PrintTicket");
    EXPECT_EQ(again.DevmodePrefix().View(), u"qxdm:");
}

TEST_F(TicketDocumentTest, RefusesTicketsWithoutAPrefixedFrameworkRoot)
{
    struct Case {
        const char* what;
        std::string xml;
        HRESULT expected;
    };
    // The first case has the right namespace and local name and is refused for want of a prefix.
    // The last has a proper root and fails because the Devmode URI is the value of note, an
    // attribute that declares no prefix.
    const Case cases[] = {
        {"framework as default namespace",
         std::string("<PrintTicket xmlns=\"") + kPsf + "\" version=\"1\"><Feature name=\"x\"/></PrintTicket>", E_FAIL},
        {"root of another local name", std::string("<psf:PrintCapabilities xmlns:psf=\"") + kPsf + "\"/>", E_FAIL},
        {"root in another namespace", "<p:PrintTicket xmlns:p=\"urn:other\"/>", E_FAIL},
        {"Devmode URI held by an ordinary attribute",
         std::string("<psf:PrintTicket xmlns:psf=\"") + kPsf + "\" note=\"" + DevmodeUri() + "\"/>", E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dom = ParseTicket(c.xml);
        EXPECT_EQ(ConstructionResult(dom.Get()), c.expected);
    }
    // Having no document at all gives a code of its own, apart from that of a refused ticket.
    EXPECT_EQ(ConstructionResult(nullptr), E_PENDING);
}

// Gives each test a fresh DOM of the built-in device ticket and a TicketDocument over it. doc_ is
// optional because it can be built only once SetUp has parsed dom_.
class DeviceTicketTest : public TicketDocumentTest {
protected:
    void SetUp() override
    {
        TicketDocumentTest::SetUp();
        dom_ = ParseTicket(DeviceDefaultTicket(), true);
        doc_.emplace(dom_.Get(), u"PrintTicket");
    }
    void TearDown() override
    {
        // Reverses SetUp: the document goes before the DOM it was built on, and both before the
        // base fixture cleans up, so that no DOM pointer is still held by then.
        doc_.reset();
        dom_.Reset();
        TicketDocumentTest::TearDown();
    }
    ComPtr<IXMLDOMDocument2> dom_;
    std::optional<TicketDocument> doc_;
};

// What the watermark settings and paper geometry read from the built-in
// device ticket.
TEST_F(DeviceTicketTest, AnswersEveryQueryTheFilterMakes)
{
    struct Feature {
        const char16_t* name;
        const char* option;
    };
    // Names are passed without a prefix. The document adds the Devmode prefix it found in the
    // ticket, so callers do not depend on how the ticket spells it.
    const Feature features[] = {
        {u"PageQXdmWatermark", "OFF"},
        {u"PageQXdmPaperSize", "A4"},
        {u"PageQXdmOutputPaperSize", "UsePaperSize"},
        {u"PageQXdmPaperOrientation", "Portrait"},
        {u"JobQXdmPrintQualityResolutionForFilter", "600dpi"},
    };
    for (const auto& f : features) {
        SCOPED_TRACE(U8(f.name));
        HRESULT hr = E_FAIL;
        EXPECT_EQ(Option(*doc_, f.name, &hr), f.option);
        EXPECT_EQ(hr, S_OK);
    }

    struct Sub {
        const char16_t* feature;
        const char16_t* sub;
        const char* option;
    };
    const Sub subs[] = {
        {u"PageQXdmWatermark", u"PageQXdmWatermarkFirstPageOnly", "OFF"},
        {u"PageQXdmWatermark", u"PageQXdmWatermarkRepeat", "OFF"},
        {u"PageQXdmWatermark", u"PageQXdmWatermarkTextFontColor", "Gray"},
        {u"PageQXdmWatermark", u"PageQXdmWatermarkTextFontDensity", "Light"},
        {u"PageQXdmWatermark", u"PageQXdmWatermarkTransparent", "ON"},
        {u"PageQXdmWatermark", u"PageQXdmWatermarkTextFontBox", "OFF"},
        {u"PageQXdmWatermark", u"PageQXdmWatermarkTextFontStyle", "Regular"},
        {u"PageQXdmWatermarkTextFontBox", u"PageQXdmWatermarkTextFontBoxType", "Circle"},
        // Nested anywhere below: the box type is found from the top feature too.
        {u"PageQXdmWatermark", u"PageQXdmWatermarkTextFontBoxType", "Circle"},
    };
    for (const auto& s : subs) {
        SCOPED_TRACE(U8(s.sub));
        Bstr out;
        EXPECT_EQ(doc_->GetSubFeatureOption(s.feature, s.sub, out.Put()), S_OK);
        EXPECT_EQ(out.Utf8(), s.option);
    }

    struct Integer {
        const char16_t* feature;
        const char16_t* property;
        std::uint32_t value;
    };
    // The paper rows depend on one another. A4 is 210 by 297 mm, held here as 21000 by 29700. At
    // 600 dpi the width is 210 / 25.4 * 600 = 4960.6, cut to 4960, and the height is 7015.7, cut
    // to 7015. A margin of 100 dots on both sides leaves 4960 - 200 = 4760 and 7015 - 200 = 6815
    // printable. A change to one of these in the ticket means working out the others again.
    const Integer integers[] = {
        {u"PageQXdmWatermarkPositionX", u"Ref", 0},
        {u"PageQXdmWatermarkPositionY", u"Ref", 0},
        {u"PageQXdmWatermarkAngle", u"Ref", 45},
        {u"PageQXdmWatermarkTextFontSizePoint", u"Ref", 48},
        {u"PageQXdmWatermarkTransparentPercent", u"Ref", 50},
        {u"PageQXdmWatermarkTextFontDensity", u"PageQXdmWatermarkTextFontDensityPercent", 30},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizeWidth", 21000},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizeHeight", 29700},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizeWidthDot", 4960},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizeHeightDot", 7015},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizePrintableWidthDot", 4760},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizePrintableHeightDot", 6815},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizeMarginDotX", 100},
        {u"PageQXdmPaperSize", u"PageQXdmPaperSizeMarginDotY", 100},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizeWidth", 21000},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizeHeight", 29700},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizeWidthDot", 4960},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizeHeightDot", 7015},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizePrintableWidthDot", 4760},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizePrintableHeightDot", 6815},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizeMarginDotX", 100},
        {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizeMarginDotY", 100},
    };
    for (const auto& i : integers) {
        SCOPED_TRACE(U8(i.property));
        // No row expects 0xDEAD, so an output that the call did not write shows up as a mismatch.
        std::uint32_t value = 0xDEAD;
        EXPECT_EQ(doc_->GetScoredPropertyInteger(i.feature, i.property, &value), S_OK);
        EXPECT_EQ(value, i.value);
    }

    struct Text {
        const char16_t* feature;
        const char16_t* property;
        const char* value;
    };
    // A property's text keeps a keywords prefix, as psk:ISOA4 shows; a caller that wants the bare
    // name has to strip it, for instance with StripPrefix.
    const Text texts[] = {
        {u"PageQXdmWatermarkText", u"Ref", "DRAFT"},
        {u"PageQXdmWatermarkTextFontName", u"PageQXdmWatermarkTextFontNameText", "Arial"},
        {u"PageQXdmPaperSize", u"QXDevicePrintTicketName", "psk:ISOA4"},
        {u"PageQXdmOutputPaperSize", u"QXDevicePrintTicketName", "psk:ISOA4"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(U8(t.property));
        Bstr out;
        EXPECT_EQ(doc_->GetScoredPropertyValue(t.feature, t.property, out.Put()), S_OK);
        EXPECT_EQ(out.Utf8(), t.value);
    }
}

TEST_F(DeviceTicketTest, ReportsWhatIsMissing)
{
    Bstr out;
    EXPECT_EQ(doc_->GetFeatureOption(u"PageQXdmNoSuchFeature", out.Put()), kNotFound);
    EXPECT_EQ(doc_->GetSubFeatureOption(u"PageQXdmWatermark", u"PageQXdmNoSuch", out.Put()), kNotFound);
    EXPECT_EQ(doc_->GetScoredPropertyValue(u"PageQXdmPaperSize", u"NoSuchProperty", out.Put()), kNotFound);
    // A failed lookup must not write to the output, so a default that a caller stored beforehand,
    // here 7, survives.
    std::uint32_t value = 7;
    EXPECT_EQ(doc_->GetScoredPropertyInteger(u"PageQXdmPaperSize", u"NoSuchProperty", &value), kNotFound);
    EXPECT_EQ(value, 7u);
    // Standard features are not private keywords.
    EXPECT_EQ(doc_->GetFeatureOption(u"PageMediaSize", out.Put()), kNotFound);
}

TEST_F(DeviceTicketTest, ChecksArguments)
{
    Bstr out;
    PrefixClass cls = 0;
    // In the queries a null output gives E_POINTER, and a name that is empty or null gives
    // E_INVALIDARG.
    EXPECT_EQ(doc_->GetFeatureOption(u"PageQXdmWatermark", nullptr), E_POINTER);
    EXPECT_EQ(doc_->GetFeatureOption(u"", out.Put()), E_INVALIDARG);
    EXPECT_EQ(doc_->GetSubFeatureOption(u"PageQXdmWatermark", nullptr, out.Put()), E_INVALIDARG);
    EXPECT_EQ(doc_->GetScoredPropertyValue(u"", u"Ref", out.Put()), E_INVALIDARG);
    EXPECT_EQ(doc_->GetScoredPropertyInteger(u"PageQXdmWatermarkAngle", u"Ref", nullptr), E_POINTER);
    EXPECT_EQ(doc_->ClassifyPrefix(u"", &cls), E_INVALIDARG);
    // Both arguments are wrong here and the null output wins; with a proper output, the same empty
    // expression gives E_INVALIDARG below.
    EXPECT_EQ(doc_->SelectNode(u"", nullptr), E_POINTER);
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(doc_->SelectNode(u"", node.Put()), E_INVALIDARG);
    ComPtr<IXMLDOMNodeList> list;
    // An empty name is E_FAIL for this helper, not the E_INVALIDARG that the queries give.
    EXPECT_EQ(doc_->SelectAllElements(u"", list.Put()), E_FAIL);
    EXPECT_EQ(doc_->RemoveNode(nullptr), E_POINTER);
    EXPECT_EQ(doc_->AddAttribute(nullptr, u"a", u"b"), E_INVALIDARG);
    // Name and output are both null, and the name decides the code, the reverse of SelectNode
    // above.
    EXPECT_EQ(doc_->CreateFrameworkElement(nullptr, u"urn:x", nullptr), E_INVALIDARG);
    // A malformed expression is the DOM's error, passed on.
    EXPECT_TRUE(FAILED(doc_->SelectNode(u"//psf:Feature[", node.Put())));
}

TEST_F(TicketDocumentTest, ReadsOptionsWrittenEitherWay)
{
    // A feature can state its option through the name of an Option element (ByOption) or through
    // the text of a ScoredProperty called OptionName (ByValue). The Devmode prefix is removed in
    // both forms, so qxdm:Custom gives Custom, while psk:Keep keeps its prefix.
    auto dom = ParseTicket(Ticket(R"(
        <psf:Feature name="qxdm:ByOption"><psf:Option name="qxdm:ON"/></psf:Feature>
        <psf:Feature name="qxdm:ByValue">
          <psf:ScoredProperty name="qxdm:OptionName"><psf:Value xsi:type="xsd:string">qxdm:Custom</psf:Value></psf:ScoredProperty>
        </psf:Feature>
        <psf:Feature name="qxdm:Empty"><psf:Option name=""/></psf:Feature>
        <psf:Feature name="qxdm:Outer">
          <psf:Feature name="qxdm:Inner">
            <psf:ScoredProperty name="qxdm:OptionName"><psf:Value>qxdm:Deep</psf:Value></psf:ScoredProperty>
          </psf:Feature>
        </psf:Feature>
        <psf:Feature name="qxdm:Other"><psf:Option name="psk:Keep"/></psf:Feature>)"));
    TicketDocument doc(dom.Get(), u"PrintTicket");
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Option(doc, u"ByOption", &hr), "ON");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Option(doc, u"ByValue", &hr), "Custom");
    EXPECT_EQ(hr, S_OK);
    // The Option element exists but its name is empty, which is reported as E_INVALIDARG and not
    // as a missing feature.
    Option(doc, u"Empty", &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(Option(doc, u"Other", &hr), "psk:Keep");
    EXPECT_EQ(hr, S_OK);
    Bstr out;
    // A sub-feature's option must be a named Option element.
    EXPECT_EQ(doc.GetSubFeatureOption(u"Outer", u"Inner", out.Put()), kNotFound);
    // Inner states its option only through OptionName, the form that was accepted for ByValue. For
    // a sub-feature it counts as not found, and the output stays null.
    EXPECT_EQ(out.Get(), nullptr);
}

TEST_F(TicketDocumentTest, ResolvesParameterReferences)
{
    // Ref takes its value from the ParameterInit whose name equals that of its ParameterRef. Q
    // stands before P on purpose: code that took the first ParameterInit in the ticket would
    // return "not this".
    auto dom = ParseTicket(Ticket(R"(
        <psf:Feature name="qxdm:F">
          <psf:Option>
            <psf:ScoredProperty name="qxdm:Literal"><psf:Value xsi:type="xsd:integer">12</psf:Value></psf:ScoredProperty>
            <psf:ScoredProperty name="qxdm:Ref"><psf:ParameterRef name="qxdm:P"/></psf:ScoredProperty>
            <psf:ScoredProperty name="qxdm:Dangling"><psf:ParameterRef name="qxdm:Missing"/></psf:ScoredProperty>
            <psf:ScoredProperty name="qxdm:Bare"/>
            <psf:ScoredProperty name="qxdm:Blank"><psf:Value xsi:type="xsd:string"></psf:Value></psf:ScoredProperty>
          </psf:Option>
        </psf:Feature>
        <psf:ParameterInit name="qxdm:Q"><psf:Value xsi:type="xsd:string">not this</psf:Value></psf:ParameterInit>
        <psf:ParameterInit name="qxdm:P"><psf:Value xsi:type="xsd:string">from the parameter</psf:Value></psf:ParameterInit>)"));
    TicketDocument doc(dom.Get(), u"PrintTicket");
    struct Case {
        const char16_t* property;
        HRESULT hr;
        const char* value;
    };
    // A reference without a matching ParameterInit and a property with neither a Value nor a
    // reference are both not found. A Value that is present but empty is a success with empty
    // text.
    const Case cases[] = {
        {u"Literal", S_OK, "12"},     {u"Ref", S_OK, "from the parameter"},
        {u"Dangling", kNotFound, ""}, {u"Bare", kNotFound, ""},
        {u"Blank", S_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.property));
        Bstr out;
        EXPECT_EQ(doc.GetScoredPropertyValue(u"F", c.property, out.Put()), c.hr);
        EXPECT_EQ(out.Utf8(), c.value);
    }
    Bstr blank;
    ASSERT_EQ(doc.GetScoredPropertyValue(u"F", u"Blank", blank.Put()), S_OK);
    // An empty value is returned as a null BSTR with S_OK, so a caller has to look at the HRESULT,
    // not the pointer, to learn whether the property exists.
    EXPECT_EQ(blank.Get(), nullptr);
}

TEST_F(TicketDocumentTest, ConvertsIntegersLikeTheCLibrary)
{
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // Leading white space and one sign are accepted, then digits are read up to the first other
    // character: 42abc gives 42, but "- 5" gives 0 because a space follows the sign. Text without
    // digits is 0 with S_OK, so a caller cannot tell it from a real zero. Large values wrap modulo
    // 2^32: 4294967297 is 2^32 + 1 and gives 1, and -1 gives 0xFFFFFFFF.
    const Case cases[] = {
        {"  42abc", 42}, {"-1", 0xFFFFFFFFu}, {"", 0},    {"abc", 0},   {"4294967297", 1},
        {"+7", 7},       {"\t\n13", 13},      {"- 5", 0}, {"0012", 12}, {"-2147483648", 0x80000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto dom = ParseTicket(Ticket(std::string("<psf:Feature name=\"qxdm:F\"><psf:Option><psf:ScoredProperty "
                                                  "name=\"qxdm:N\"><psf:Value>") +
                                      c.text + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>"),
                               true);
        TicketDocument doc(dom.Get(), u"PrintTicket");
        std::uint32_t value = 0xDEAD;
        EXPECT_EQ(doc.GetScoredPropertyInteger(u"F", u"N", &value), S_OK);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(TicketDocumentTest, ClassifiesAndStripsPrefixes)
{
    auto dom = ParseTicket(Ticket(""));
    TicketDocument doc(dom.Get(), u"PrintTicket");
    struct Case {
        const char16_t* value;
        PrefixClass cls;
    };
    // Keywords is also the class for whatever is not recognised: other:X and plain both land
    // there, so PrefixKeywords does not prove that the value starts with psk:.
    const Case cases[] = {
        {u"psf:X", PrefixFramework}, {u"psk:ISOA4", PrefixKeywords}, {u"other:X", PrefixKeywords},
        {u"qxdm:Y", PrefixDevmode},  {u"qx:Z", PrefixVantage},       {u"plain", PrefixKeywords},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.value));
        PrefixClass cls = 99;
        EXPECT_EQ(doc.ClassifyPrefix(c.value, &cls), S_OK);
        EXPECT_EQ(cls, c.cls);
    }

    struct Strip {
        const char16_t* in;
        const char* prefix;  // StripPrefix
        const char* devmode; // StripDevmodePrefix
    };
    // StripPrefix cuts after the first colon, whatever the prefix, so a:b:c gives b:c.
    // StripDevmodePrefix takes out the text qxdm: even where it does not stand at the start, so
    // x-qxdm:ON gives x-ON, and it leaves other prefixes alone.
    const Strip strips[] = {
        {u"psk:ISOA4", "ISOA4", "psk:ISOA4"}, {u"a:b:c", "b:c", "a:b:c"},
        {u"plain", "plain", "plain"},         {u"qxdm:ON", "ON", "ON"},
        {u"x-qxdm:ON", "ON", "x-ON"},
    };
    for (const auto& s : strips) {
        SCOPED_TRACE(U8(s.in));
        // Two copies are needed because both calls edit the string they are given. The wrappers
        // release their pointers for the calls and take back whatever ra and rb hold afterwards.
        Bstr a(s.in), b(s.in);
        BSTR ra = a.Detach(), rb = b.Detach();
        EXPECT_EQ(doc.StripPrefix(&ra), S_OK);
        EXPECT_EQ(doc.StripDevmodePrefix(&rb), S_OK);
        a.Attach(ra);
        b.Attach(rb);
        EXPECT_EQ(a.Utf8(), s.prefix);
        EXPECT_EQ(b.Utf8(), s.devmode);
    }
    BSTR empty = nullptr;
    // The address is valid but the string behind it is null, which is E_INVALIDARG; a null
    // address, as in the next check, is E_POINTER.
    EXPECT_EQ(doc.StripPrefix(&empty), E_INVALIDARG);
    EXPECT_EQ(doc.StripDevmodePrefix(nullptr), E_POINTER);
}

TEST_F(TicketDocumentTest, KeywordsPrefixMissingClassifiesEverythingAsKeywords)
{
    // With no psk declaration the keywords prefix is empty, and qxdm:Y falls into the keywords
    // class although Devmode is declared. psf:Y is still recognised, so the order of the
    // comparisons matters: the framework prefix has to come before the keywords one.
    const std::string declarations = std::string("xmlns:psf=\"") + kPsf + "\" xmlns:qxdm=\"" + DevmodeUri() + "\"";
    auto dom = ParseTicket(TicketWith(declarations, ""));
    TicketDocument doc(dom.Get(), u"PrintTicket");
    PrefixClass cls = 99;
    ASSERT_EQ(doc.ClassifyPrefix(u"qxdm:Y", &cls), S_OK);
    EXPECT_EQ(cls, PrefixKeywords);
    ASSERT_EQ(doc.ClassifyPrefix(u"psf:Y", &cls), S_OK);
    EXPECT_EQ(cls, PrefixFramework);
}

TEST_F(TicketDocumentTest, NamesWithQuotesNeverChangeAnExpression)
{
    auto dom = ParseTicket(Ticket(R"(<psf:Feature name="qxdm:A"><psf:Option name="qxdm:ON"/></psf:Feature>)"));
    TicketDocument doc(dom.Get(), u"PrintTicket");
    // These names contain the double quote that delimits strings in the built expressions. Joined
    // in unchanged, the first would close the string and add a branch that selects feature A, and
    // the third would make the condition true for any feature. Such names have to match nothing,
    // and the call has to report that as an ordinary miss, not as a syntax error.
    const char16_t* hostile[] = {u"A\"] | //psf:Feature[@name = \"qxdm:A", u"\"", u"A\" or \"1\"=\"1"};
    for (const char16_t* name : hostile) {
        SCOPED_TRACE(U8(name));
        Bstr out;
        EXPECT_EQ(doc.GetFeatureOption(name, out.Put()), kNotFound);
        EXPECT_EQ(doc.GetSubFeatureOption(u"A", name, out.Put()), kNotFound);
        EXPECT_EQ(doc.GetScoredPropertyValue(name, u"Ref", out.Put()), kNotFound);
    }

    // Steps are appended in path order. The option selector then writes the whole path twice,
    // since both sides of the union operator need a full path: one ends in Option, the other in
    // the Value of OptionName. These are the two ways in which a ticket can state an option.
    TicketQuery query(u"psf:");
    ASSERT_EQ(query.AppendFeatureStep(u"qxdm:", u"PageQXdmWatermark"), S_OK);
    ASSERT_EQ(query.AppendOptionSelector(u"qxdm:"), S_OK);
    Bstr text;
    ASSERT_EQ(query.GetQueryText(text.Put()), S_OK);
    EXPECT_EQ(text.Utf8(), "//psf:Feature[@name = \"qxdm:PageQXdmWatermark\"]/psf:Option | "
                           "//psf:Feature[@name = \"qxdm:PageQXdmWatermark\"]/psf:ScoredProperty"
                           "[@name = \"qxdm:OptionName\"]/psf:Value");

    // An XPath name without a prefix selects elements in no namespace, so it could not match a
    // ticket's elements. The steps fail at once instead of building such an expression.
    TicketQuery noPrefix(u"");
    EXPECT_EQ(noPrefix.AppendPropertyStep(u"", u"X"), E_FAIL);
    EXPECT_EQ(noPrefix.AppendOptionSelector(u""), E_FAIL);
}

TEST_F(TicketDocumentTest, HelpersWorkOnTheDom)
{
    auto dom = ParseTicket(Ticket(R"(<psf:Feature name="psk:A"/><psf:Feature name="psk:B"/>)"));
    TicketDocument doc(dom.Get(), u"PrintTicket");

    ComPtr<IXMLDOMNode> node;
    ASSERT_EQ(doc.SelectNode(u"//psf:Feature[@name = \"psk:B\"]", node.Put()), S_OK);
    Bstr text;
    EXPECT_EQ(doc.GetAttributeText(node.Get(), u"name", text.Put()), S_OK);
    EXPECT_EQ(text.Utf8(), "psk:B");
    // A missing attribute, like an expression without a match below, gives S_FALSE. SUCCEEDED
    // accepts that code, so callers have to compare with S_OK before they use the output.
    EXPECT_EQ(doc.GetAttributeText(node.Get(), u"missing", text.Put()), S_FALSE);
    EXPECT_EQ(doc.SelectNode(u"//psf:Option", node.Put()), S_FALSE);
    // node held psk:B before the last call; after a miss it is null and not the earlier match.
    EXPECT_EQ(node.Get(), nullptr);

    ComPtr<IXMLDOMNodeList> list;
    // Takes a local name and supplies the framework prefix itself, so Feature finds both
    // psf:Feature elements.
    ASSERT_EQ(doc.SelectAllElements(u"Feature", list.Put()), S_OK);
    LONG length = 0;
    ASSERT_EQ(list->get_length(&length), S_OK);
    EXPECT_EQ(length, 2);

    ComPtr<IXMLDOMElement> element;
    // The new element belongs to the document but has no parent until appendChild below, so
    // RemoveNode has nothing to detach at first and says so with S_FALSE.
    ASSERT_EQ(doc.CreateFrameworkElement(u"psf:Option", kFrameworkNamespace, element.Put()), S_OK);
    EXPECT_EQ(doc.AddAttribute(element.Get(), u"name", u"psk:New"), S_OK);
    EXPECT_EQ(doc.RemoveNode(element.Get()), S_FALSE); // not in the tree yet
    ASSERT_EQ(doc.SelectNode(u"//psf:Feature[@name = \"psk:A\"]", node.Put()), S_OK);
    ASSERT_EQ(node->appendChild(element.Get(), nullptr), S_OK);
    EXPECT_NE(XmlOf(dom.Get()).find("<psf:Option name=\"psk:New\"/>"), std::string::npos);
    // element holds a reference of its own, so the node outlives its removal from the tree.
    EXPECT_EQ(doc.RemoveNode(element.Get()), S_OK);
    EXPECT_EQ(XmlOf(dom.Get()).find("psk:New"), std::string::npos);
}

TEST_F(TicketDocumentTest, LoadsPartTicketsWithWhiteSpace)
{
    // The newline and two spaces before the end tag are a text node of white space alone, which
    // MSXML drops by default. Finding them again in the serialised text shows that loading kept
    // them.
    auto part = TicketPartOf(Ticket("<psf:ParameterInit name=\"qxdm:T\"><psf:Value> spaced </psf:Value>"
                                    "</psf:ParameterInit>\n  "));
    ComPtr<IXMLDOMDocument2> dom;
    ASSERT_EQ(LoadTicketFromPart(part.Get(), dom.Put()), S_OK);
    ASSERT_TRUE(dom);
    VARIANT_BOOL preserve = VARIANT_FALSE;
    ASSERT_EQ(dom->get_preserveWhiteSpace(&preserve), S_OK);
    EXPECT_EQ(preserve, VARIANT_TRUE);
    EXPECT_NE(XmlOf(dom.Get()).find("</psf:ParameterInit>\n  </psf:PrintTicket>"), std::string::npos);

    ComPtr<IXMLDOMDocument2> none;
    EXPECT_EQ(LoadTicketFromPart(nullptr, none.Put()), E_POINTER);
    EXPECT_EQ(LoadTicketFromPart(part.Get(), nullptr), E_POINTER);
    auto broken = TicketPartOf("<psf:PrintTicket");
    // Text that is not well-formed gives E_FAIL and no document, so none stays null.
    EXPECT_EQ(LoadTicketFromPart(broken.Get(), none.Put()), E_FAIL);
    EXPECT_EQ(none.Get(), nullptr);
}

TEST(AppendTextTest, GrowsAndChecks)
{
    Bstr s(u"ab");
    // AppendText may replace the string behind the address, so s gives up its pointer for the
    // calls and takes the final one back at the end.
    BSTR raw = s.Detach();
    EXPECT_EQ(AppendText(&raw, u"cde", 3), S_OK);
    // Null text is accepted as long as its length is 0; with a length of 1 it is refused.
    EXPECT_EQ(AppendText(&raw, nullptr, 0), S_OK);
    EXPECT_EQ(AppendText(&raw, nullptr, 1), E_INVALIDARG);
    // At two bytes a character, 0xFFFFFFF0 more characters exceed what a BSTR's 32-bit byte length
    // can hold. The request has to be refused before the text is read, as u"x" is far shorter than
    // the length claims. The last check shows that the refused calls left abcde as it was.
    EXPECT_EQ(AppendText(&raw, u"x", 0xFFFFFFF0u), E_OUTOFMEMORY);
    s.Attach(raw);
    EXPECT_EQ(s.Utf8(), "abcde");
}

} // namespace
