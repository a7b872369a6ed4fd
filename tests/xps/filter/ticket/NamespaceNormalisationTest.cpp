// Namespace harmonisation of a delta against a base: renamed declarations,
// rewritten QName prefixes, the reserved device prefixes, and root finding.
#include "xps/filter/ticket/NamespaceNormalisation.h"

#include "TicketTestSupport.h"

using namespace ticket_test;

namespace {

// Runs HarmoniseNamespaces on two parsed tickets and keeps the text of both, because a prefix
// clash changes declarations on the base as well as the delta. The tests look at the text, since
// prefixes and their declarations are what they are about.
class NamespaceTest : public ComTest {
protected:
    // Harmonises delta against base and keeps both serialised.
    HRESULT Harmonise(const std::string& base, const std::string& delta)
    {
        baseDom_ = ParseTicket(base);
        deltaDom_ = ParseTicket(delta);
        HRESULT hr = HarmoniseNamespaces(baseDom_.Get(), deltaDom_.Get());
        // Both documents are serialised whatever hr says, so that a failed check can print them.
        // The searches are plain substring matches, so an expected text needs enough around it:
        // name="psk:A" rather than psk:A.
        baseXml_ = XmlOf(baseDom_.Get());
        deltaXml_ = XmlOf(deltaDom_.Get());
        return hr;
    }
    bool DeltaHas(const std::string& text) const { return deltaXml_.find(text) != std::string::npos; }
    bool BaseHas(const std::string& text) const { return baseXml_.find(text) != std::string::npos; }

    ComPtr<IXMLDOMDocument2> baseDom_, deltaDom_;
    std::string baseXml_, deltaXml_;
};

// TicketWith takes the root's declarations as one string, so the framework declaration goes first
// and a space separates it from the rest.
std::string PsfAnd(const std::string& more) { return Decl("psf", kPsf) + " " + more; }

TEST(ElementKindTest, ClassifiesByExactLocalName)
{
    struct Case {
        const char16_t* name;
        int kind;
    };
    // The seven known names have the kinds 1 to 7, and 0 stands for anything else: a null or empty
    // name, another case (feature), or a longer name (Features). The numbers are compared as they
    // stand, so renumbering the kinds fails here.
    const Case cases[] = {
        {u"Feature", 1},        {u"ParameterInit", 2}, {u"Property", 3}, {u"Option", 4}, {u"Value", 5},
        {u"ScoredProperty", 6}, {u"ParameterRef", 7},  {u"feature", 0},  {u"#text", 0},  {u"", 0},
        {nullptr, 0},           {u"PrintTicket", 0},   {u"Features", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? U8(c.name) : "null");
        EXPECT_EQ(ElementKind(c.name), c.kind);
    }
}

TEST_F(NamespaceTest, FindsTheRootOrRefusesIt)
{
    struct Case {
        std::string xml;
        HRESULT hr;
    };
    // A root needs a prefix, the framework URI and the local name PrintTicket; a prolog and a
    // comment before it are passed over. The prefix p is accepted, but qx, qxdm and abqx are
    // refused even with the right URI, and abqx shows that the refusal is wider than the two exact
    // device prefixes.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><!-- c --><psf:PrintTicket " + Decl("psf", kPsf) + "/>", S_OK},
        {"<p:PrintTicket " + Decl("p", kPsf) + "/>", S_OK},
        {"<qx:PrintTicket " + Decl("qx", kPsf) + "/>", E_FAIL},
        {"<qxdm:PrintTicket " + Decl("qxdm", kPsf) + "/>", E_FAIL},
        {"<abqx:PrintTicket " + Decl("abqx", kPsf) + "/>", E_FAIL},
        {"<PrintTicket xmlns=\"" + std::string(kPsf) + "\"/>", E_FAIL},
        {"<psf:Other " + Decl("psf", kPsf) + "/>", E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        auto dom = ParseTicket(c.xml);
        ComPtr<IXMLDOMNode> root;
        EXPECT_EQ(FindTicketRoot(dom.Get(), root.Put()), c.hr);
        // The output is set exactly when the call succeeds, so a refused ticket leaves root null.
        EXPECT_EQ(root.Get() != nullptr, c.hr == S_OK);
    }
}

TEST_F(NamespaceTest, DeltaTakesTheBasesPrefixes)
{
    const std::string base = TicketWith(PsfAnd(Decl("psk", kPsk) + " " + Decl("xsi", kXsi) + " " + Decl("xs", kXsd) +
                                               " " + Decl("qxdm", DevmodeUri()) + " " + Decl("qx", VantageUri())),
                                        "<psf:Feature name=\"psk:PageMediaSize\"/>");
    // k, i and xsd are bound here to the URIs that the base calls psk, xsi and xs, so these three
    // have to change. psf, qxdm and qx are declared alike on both sides and stay.
    const std::string delta = TicketWith(
        PsfAnd(Decl("k", kPsk) + " " + Decl("i", kXsi) + " " + Decl("xsd", kXsd) + " " + Decl("qxdm", DevmodeUri()) +
               " " + Decl("qx", VantageUri())),
        "<psf:Feature name=\"k:PageMediaSize\"><psf:Option name=\"k:ISOA4\">"
        "<psf:ScoredProperty name=\"k:Name\"><psf:Value i:type=\"xsd:QName\">k:ISOA4</psf:Value></psf:ScoredProperty>"
        "<psf:ScoredProperty name=\"k:Text\"><psf:Value i:type=\"xsd:string\">k:ISOA4</psf:Value></psf:ScoredProperty>"
        "</psf:Option></psf:Feature>");
    ASSERT_EQ(Harmonise(base, delta), S_OK);
    EXPECT_TRUE(DeltaHas(Decl("psk", kPsk))) << deltaXml_;
    // The old declaration has to be replaced, not joined by a second one for the same URI.
    EXPECT_FALSE(DeltaHas("xmlns:k=")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"psk:PageMediaSize\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"psk:ISOA4\"")) << deltaXml_;
    // The type attribute is renamed (i: -> xsi:) with its value (xsd: -> xs:);
    // a QName-typed text follows its prefix, a string keeps its text.
    EXPECT_TRUE(DeltaHas("<psf:Value xsi:type=\"xs:QName\">psk:ISOA4</psf:Value>")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("<psf:Value xsi:type=\"xs:string\">k:ISOA4</psf:Value>")) << deltaXml_;
    // The base lacked nothing the renamed delta uses.
    EXPECT_FALSE(BaseHas("ns0000")) << baseXml_;
}

TEST_F(NamespaceTest, ClashingPrefixGetsAFreshNameOnBothSides)
{
    const std::string base = Ticket("<psf:Feature name=\"psk:A\"/>");
    // The delta uses psk for urn:other and k for the keywords URI, which the base calls psk. As k:
    // has to become psk:, the delta's own psk: must give way to a generated name, ns0000.
    const std::string delta = TicketWith(PsfAnd(Decl("psk", "urn:other") + " " + Decl("k", kPsk)),
                                         "<psf:Feature name=\"psk:Foreign\"/><psf:Feature name=\"k:A\"/>");
    ASSERT_EQ(Harmonise(base, delta), S_OK);
    EXPECT_TRUE(DeltaHas(Decl("ns0000", "urn:other"))) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"ns0000:Foreign\"")) << deltaXml_;
    // Renamed once, from what it was: k:A becomes psk:A, not ns0000:A.
    EXPECT_TRUE(DeltaHas("name=\"psk:A\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas(Decl("psk", kPsk))) << deltaXml_;
    // The base receives the same declaration, so ns0000: stands for the same URI in both
    // documents.
    EXPECT_TRUE(BaseHas(Decl("ns0000", "urn:other"))) << baseXml_;
}

TEST_F(NamespaceTest, FreshNamesSkipTakenOnes)
{
    const std::string base = TicketWith(PsfAnd(Decl("psk", kPsk) + " " + Decl("ns0000", "urn:a") + " " +
                                               Decl("qxdm", DevmodeUri()) + " " + Decl("qx", VantageUri())),
                                        "<psf:Feature name=\"psk:A\"/>");
    // psk clashes again and needs a new name. ns0000 is taken in the base and ns0001 in the delta,
    // so the search has to look at both lists and arrives at ns0002.
    const std::string delta = TicketWith(PsfAnd(Decl("psk", "urn:b") + " " + Decl("ns0001", "urn:c") + " " +
                                                Decl("qxdm", DevmodeUri()) + " " + Decl("qx", VantageUri())),
                                         "<psf:Feature name=\"psk:B\"/>");
    ASSERT_EQ(Harmonise(base, delta), S_OK);
    EXPECT_TRUE(DeltaHas(Decl("ns0002", "urn:b"))) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"ns0002:B\"")) << deltaXml_;
    // A free name for a URI the base lacks stays, and the base declares it too.
    EXPECT_TRUE(DeltaHas(Decl("ns0001", "urn:c")));
    EXPECT_TRUE(BaseHas(Decl("ns0001", "urn:c"))) << baseXml_;
}

TEST_F(NamespaceTest, RenamesOnlyThePrefixOfAQName)
{
    // d: is the delta's Devmode prefix; renaming it to qxdm: must not touch
    // "xsd:integer" or the second "d:" inside a value.
    const std::string delta =
        TicketWith(PsfAnd(Decl("psk", kPsk) + " " + Decl("xsi", kXsi) + " " + Decl("xsd", kXsd) + " " +
                          Decl("d", DevmodeUri()) + " " + Decl("qx", VantageUri())),
                   "<psf:Feature name=\"d:Hold:On\"><psf:Option name=\"d:ON\">"
                   "<psf:ScoredProperty name=\"d:N\"><psf:Value xsi:type=\"xsd:integer\">5</psf:Value>"
                   "</psf:ScoredProperty></psf:Option></psf:Feature>"
                   "<psf:Feature name=\"psk:Hold\"><psf:Option name=\"psk:d:X\"/></psf:Feature>");
    // A name is split at its first colon: in d:Hold:On the d: becomes qxdm: and Hold:On is kept,
    // while psk:d:X has the prefix psk: and stays whole.
    ASSERT_EQ(Harmonise(Ticket("<psf:Feature name=\"psk:A\"/>"), delta), S_OK);
    EXPECT_TRUE(DeltaHas("name=\"qxdm:Hold:On\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"qxdm:ON\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("xsi:type=\"xsd:integer\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"psk:d:X\"")) << deltaXml_;
    // This is what a plain text replacement of d: by qxdm: would make of the start of xsd:integer.
    EXPECT_FALSE(DeltaHas("xsqxdm")) << deltaXml_;
}

TEST_F(NamespaceTest, RenamesNeverChain)
{
    // v (Vantage) is declared before qx (a foreign URI): reserving qx for the
    // Vantage namespace moves v: to qx: and the foreign qx: to ns0000:, each
    // value once.
    const std::string delta =
        TicketWith(PsfAnd(Decl("psk", kPsk) + " " + Decl("v", VantageUri()) + " " + Decl("qx", "urn:foreign")),
                   "<psf:Feature name=\"psk:PageResolution\"><psf:Option name=\"v:600dpi\"/></psf:Feature>"
                   "<psf:Feature name=\"qx:Foreign\"/>");
    ASSERT_EQ(Harmonise(Ticket("<psf:Feature name=\"psk:A\"/>"), delta), S_OK);
    // Renames applied one after another would turn v:600dpi into qx:600dpi and then, when the
    // foreign qx moves away, into ns0000:600dpi.
    EXPECT_TRUE(DeltaHas("name=\"qx:600dpi\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas("name=\"ns0000:Foreign\"")) << deltaXml_;
    EXPECT_TRUE(DeltaHas(Decl("qx", VantageUri()))) << deltaXml_;
    EXPECT_TRUE(DeltaHas(Decl("ns0000", "urn:foreign"))) << deltaXml_;
    EXPECT_FALSE(DeltaHas("xmlns:v=")) << deltaXml_;
}

TEST_F(NamespaceTest, ReservesTheDevicePrefixes)
{
    struct Case {
        const char* what;
        std::string declarations;
        std::string body;
        // Texts that must appear in the serialised ticket. The first one is also looked up in the
        // list afterwards, so it should be a declaration; a first entry of another form skips that
        // lookup.
        std::vector<std::string> expected;
    };
    // If a device URI is missing, the declared one moves to its fixed prefix, qxdm or qx, and a
    // foreign holder of such a prefix is pushed to ns0000 and onwards. With both URIs declared,
    // even as d and v, nothing is renamed.
    const Case cases[] = {
        {"only Devmode, as d",
         Decl("d", DevmodeUri()),
         "<psf:Feature name=\"d:X\"/>",
         {Decl("qxdm", DevmodeUri()), "name=\"qxdm:X\""}},
        {"only Vantage, as v, with a foreign qx",
         Decl("v", VantageUri()) + " " + Decl("qx", "urn:f"),
         "<psf:Feature name=\"v:X\"/>",
         {Decl("qx", VantageUri()), Decl("ns0000", "urn:f"), "name=\"qx:X\""}},
        {"neither, qx and qxdm foreign",
         Decl("qx", "urn:f") + " " + Decl("qxdm", "urn:g"),
         "<psf:Feature name=\"qx:X\"/><psf:Feature name=\"qxdm:Y\"/>",
         {Decl("ns0000", "urn:f"), Decl("ns0001", "urn:g"), "name=\"ns0000:X\"", "name=\"ns0001:Y\""}},
        {"both, any prefixes",
         Decl("d", DevmodeUri()) + " " + Decl("v", VantageUri()),
         "<psf:Feature name=\"d:X\"/>",
         {Decl("d", DevmodeUri()), Decl("v", VantageUri()), "name=\"d:X\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dom = ParseTicket(TicketWith(PsfAnd(c.declarations), c.body));
        ComPtr<IXMLDOMNode> root;
        ASSERT_EQ(FindTicketRoot(dom.Get(), root.Put()), S_OK);
        NamespaceDeclarationList list;
        // The list is filled before the prefixes are reserved, because ReserveDevicePrefixes takes
        // it as input and keeps it in step with the changes it makes to the root.
        ASSERT_EQ(CollectNamespaceDeclarations(list, root.Get()), S_OK);
        ASSERT_EQ(ReserveDevicePrefixes(root.Get(), list), S_OK);
        const std::string xml = XmlOf(dom.Get());
        for (const auto& e : c.expected)
            EXPECT_NE(xml.find(e), std::string::npos) << e << "\n" << xml;
        // The list reads the changed declarations back.
        std::size_t at = 0;
        if (c.expected[0].rfind("xmlns:", 0) == 0) {
            // Entries are stored under the full attribute name, so the text is cut at the equals
            // sign and xmlns:qxdm is looked up, not qxdm.
            const std::string name = c.expected[0].substr(0, c.expected[0].find('='));
            EXPECT_EQ(list.FindName(Utf8ToUtf16(name), &at), S_FOUND) << name;
        }
    }
}

TEST(NamespaceListsTest, KeepOrderAndAcceptOnlyPrefixedDeclarations)
{
    NamespaceDeclarationList list;
    // A default declaration and an ordinary attribute are passed over with S_FALSE, which is a
    // success code, so a caller can offer such attributes without filtering them first. They take
    // no index: urn:b is the fourth Add but stands at 1.
    EXPECT_EQ(list.Add(u"xmlns", u"urn:default"), S_FALSE);
    EXPECT_EQ(list.Add(u"version", u"1"), S_FALSE);
    EXPECT_EQ(list.Add(u"xmlns:a", u"urn:a"), S_OK);
    EXPECT_EQ(list.Add(u"xmlns:b", u"urn:b"), S_OK);
    ASSERT_EQ(list.Count(), 2u);
    // 9 lies outside the list, so the 1 expected below must come from FindUri.
    std::size_t at = 9;
    EXPECT_EQ(list.FindUri(u"urn:b", &at), S_FOUND);
    EXPECT_EQ(at, 1u);
    EXPECT_EQ(list.FindName(u"xmlns:c", &at), S_NOT_FOUND);

    NamespaceDeclarationList reference;
    ASSERT_EQ(reference.Add(u"xmlns:a", u"urn:other"), S_OK);
    Bstr fresh;
    // The new name is returned and also written into entry 0 of the first list, replacing xmlns:a.
    // The second list supplies further names to avoid; ns0000 is free in both, so it is chosen.
    ASSERT_EQ(MakeFreshDeclarationName(list, 0, reference, fresh.Put()), S_OK);
    EXPECT_EQ(fresh.Utf8(), "xmlns:ns0000");
    EXPECT_EQ(list.At(0).name, u"xmlns:ns0000");

    Bstr prefix;
    // The prefix comes back with its colon, ready to be put in front of a local name. A bare xmlns
    // has no prefix to give, and a name without xmlns: is no declaration, so both fail.
    EXPECT_EQ(DeclarationPrefix(u"xmlns:psk", prefix.Put()), S_OK);
    EXPECT_EQ(prefix.Utf8(), "psk:");
    EXPECT_EQ(DeclarationPrefix(u"xmlns", prefix.Put()), E_FAIL);
    EXPECT_EQ(DeclarationPrefix(u"psk", prefix.Put()), E_FAIL);
}

TEST(NamespaceListsTest, FreshNamesRunOut)
{
    NamespaceDeclarationList adapted, reference;
    ASSERT_EQ(adapted.Add(u"xmlns:x", u"urn:x"), S_OK);
    // Takes ns0000 to nsFFFE, 65535 names, with the odd numbers in adapted and the even ones in
    // reference, so the call has to respect both lists to run out. nsFFFF stays free and the call
    // fails all the same, so FFFE is the last number tried.
    for (unsigned k = 0; k <= 0xFFFE; ++k) {
        std::string s = "xmlns:ns";
        const char* hex = "0123456789ABCDEF";
        // Four upper-case hexadecimal digits, highest first, as in the generated names: k = 0x1A2B
        // gives ns1A2B. Lower-case digits would make different names and block nothing.
        s += hex[(k >> 12) & 15];
        s += hex[(k >> 8) & 15];
        s += hex[(k >> 4) & 15];
        s += hex[k & 15];
        ASSERT_EQ((k % 2 ? adapted : reference).Add(Utf8ToUtf16(s), u"urn:taken"), S_OK);
    }
    Bstr fresh;
    EXPECT_EQ(MakeFreshDeclarationName(adapted, 0, reference, fresh.Put()), E_FAIL);
    // A failed search leaves entry 0 under its old name.
    EXPECT_EQ(adapted.At(0).name, u"xmlns:x");
}

TEST_F(NamespaceTest, RefusesTicketsWithoutAUsableRoot)
{
    // The unusable root is put in the delta first and in the base second, with a plain ticket on
    // the other side, so one bad document is enough to refuse the pair.
    EXPECT_EQ(
        Harmonise(Ticket(""), "<qx:PrintTicket " + Decl("qx", kPsf) + "><qx:Feature name=\"a\"/></qx:PrintTicket>"),
        E_FAIL);
    EXPECT_EQ(Harmonise("<PrintTicket xmlns=\"" + std::string(kPsf) + "\"><Feature/></PrintTicket>", Ticket("")),
              E_FAIL);
}

} // namespace
