// The direct evaluator of plain ticket paths against libxml2's XPath engine
// on the same tree, and the DOM's query caching against later changes.
#include "platform/xml/SimplePath.h"
#include "XmlTestSupport.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
constexpr const char* kK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";

// Nested features of one name, a second prefix for the framework, an
// element of another namespace with a framework name, a prefixed name
// attribute, character references and split text in values.
const char* const kTicket = R"(<?xml version="1.0"?>
<psf:PrintTicket xmlns:psf="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
    xmlns:f2="http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
    xmlns:psk="http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords" version="1">
  <psf:Feature name="psk:A">
    <psf:Option name="psk:On"/>
    <psf:Feature name="psk:A">
      <psf:Option name="psk:Inner"/>
      <psf:ScoredProperty name="psk:AOptionName"><psf:Value>v1</psf:Value></psf:ScoredProperty>
    </psf:Feature>
    <f2:Option name="psk:Second"/>
  </psf:Feature>
  <psf:Feature psk:name="psk:A"><psf:Option/></psf:Feature>
  <psk:Feature name="psk:A"><psf:Option name="psk:Foreign"/></psk:Feature>
  <psf:Feature name="psk:B&amp;&#x9;C"><psf:Option name=""/></psf:Feature>
  <psf:Feature name="psk:D"><psf:Option name="psk:x"/><!-- c --><psf:Option name="psk:y"/></psf:Feature>
  <psf:ParameterInit name="psk:P"><psf:Value>3</psf:Value></psf:ParameterInit>
</psf:PrintTicket>)";

// Frees the whole tree, so node pointers taken from a document are valid only as long as its owner
// lives.
struct DocDeleter {
    void operator()(xmlDocPtr d) const noexcept { xmlFreeDoc(d); }
};

// Supplies the reference answer: evaluates expr with libxml2 from the given context node and
// returns the matches in document order. A result that is not a node set marks the test as failed
// and gives an empty vector.
std::vector<xmlNodePtr> ByXPath(xmlDocPtr doc, xmlNodePtr context, const std::string& expr,
                                const std::vector<std::pair<std::string, std::string>>& ns)
{
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc), &xmlXPathFreeContext);
    // Relative paths start at this node; absolute ones go to the root of its document.
    ctx->node = context;
    for (const auto& [p, u] : ns)
        xmlXPathRegisterNs(ctx.get(), BAD_CAST p.c_str(), BAD_CAST u.c_str());
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> r(
        xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx.get()), &xmlXPathFreeObject);
    EXPECT_TRUE(r && r->type == XPATH_NODESET) << expr;
    std::vector<xmlNodePtr> out;
    // libxml2 may leave nodesetval null when nothing matches, so that case has to count as an
    // empty answer.
    if (r && r->nodesetval) {
        // A node set is not sure to be in document order, least of all after a union. The callers
        // compare vectors element by element, so order counts.
        xmlXPathNodeSetSort(r->nodesetval);
        for (int i = 0; i < r->nodesetval->nodeNr; ++i)
            out.push_back(r->nodesetval->nodeTab[i]);
    }
    // The pointers outlive the result object and the context freed here, as the nodes belong to
    // the document.
    return out;
}

TEST(SimplePath, GivesTheNodesOfTheXPathEngineInItsOrder)
{
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(kTicket, static_cast<int>(strlen(kTicket)), nullptr, nullptr, XML_PARSE_NONET));
    ASSERT_TRUE(doc);
    // The map differs from the ticket's own prefixes: k stands for psk, and f2 is absent. Names
    // must match by URI, so psf:Option also finds the element written as f2:Option. The prefix
    // "other" is mapped but matches nothing in the ticket.
    const std::vector<std::pair<std::string, std::string>> ns{{"psf", kF}, {"k", kK}, {"other", "urn:x"}};
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    // Walks by position: outer is the first psk:A feature, inner the feature nested in it after
    // its first option, and scored the property after inner's option. The assertion below catches
    // a ticket edit that shifts them.
    xmlNodePtr outer = xmlFirstElementChild(root);
    xmlNodePtr inner = xmlNextElementSibling(xmlFirstElementChild(outer));
    xmlNodePtr scored = xmlNextElementSibling(xmlFirstElementChild(inner));
    ASSERT_TRUE(scored && xmlStrEqual(scored->name, BAD_CAST "ScoredProperty"));
    // Overlaps are the hard part. From psk:A, //psf:Option reaches psk:Inner through both the
    // outer and the inner feature, yet it must appear once, giving On, Inner and Second. In the
    // psk:D union, y is on both sides and the answer is x, then y. "psk:B&" with tab and space
    // matches nothing, while the form with the tab alone matches.
    const char* const absolute[] = {
        "//psf:Feature",
        "//psf:Feature[@name = \"psk:A\"]",
        "//psf:Feature[@name=\"psk:A\"]//psf:Option",
        "//psf:Feature[@name = \"psk:A\"]//psf:Feature[@name = \"psk:A\"]/psf:Option",
        ("//psf:Feature[@name = \"psk:A\"]/psf:Option | //psf:Feature[@name = \"psk:A\"]/psf:ScoredProperty"
         "[@name = \"psk:AOptionName\"]/psf:Value"),
        "//psf:Feature[@name = \"psk:B&\t C\"]",
        "//psf:Feature[@name = \"psk:B&\tC\"]/psf:Option[@name = \"\"]",
        "//psf:Feature[false()]/psf:Option",
        "//psf:Option | //psf:Feature | //psf:ParameterInit",
        "//psf:Feature[@name = \"psk:D\"]/psf:Option[@name = \"psk:y\"] | //psf:Feature[@name = \"psk:D\"]/psf:Option",
        "//k:Feature/psf:Option",
        "/psf:PrintTicket/psf:Feature[@name = \"psk:A\"]",
        "/psf:Feature",
        "//other:Feature",
        "//psf:PrintTicket",
    };
    for (const char* q : absolute) {
        xmlengine::SimpleQuery plan;
        ASSERT_TRUE(xmlengine::ParseSimpleQuery(q, plan)) << q;
        // An absolute path must give the same nodes from every start. The cast for the document
        // works because libxml2 lays out the leading fields of xmlDoc like those of xmlNode.
        for (xmlNodePtr context : {reinterpret_cast<xmlNodePtr>(doc.get()), root, outer}) {
            std::vector<xmlNodePtr> fast;
            // True with an empty vector is a full answer, as for //other:Feature. False means that
            // the evaluator did not answer.
            ASSERT_TRUE(xmlengine::EvaluateSimpleQuery(plan, context, ns, fast)) << q;
            EXPECT_EQ(fast, ByXPath(doc.get(), context, q, ns)) << q;
        }
    }
    // These depend on the context: from outer, psf:Option gives On and Second but not Inner, which
    // is a grandchild.
    const char* const relative[] = {"psf:Option", "psf:Feature[@name = \"psk:A\"]/psf:Option", "psf:Value",
                                    "psf:Option[@name = \"psk:On\"] | psf:Feature//psf:Value"};
    for (const char* q : relative) {
        xmlengine::SimpleQuery plan;
        ASSERT_TRUE(xmlengine::ParseSimpleQuery(q, plan)) << q;
        // The last context is a text node, there because the document is parsed with its white
        // space kept. It has no children, so every path must come back empty from it.
        for (xmlNodePtr context : {root, outer, inner, scored, outer->children /* white space */}) {
            std::vector<xmlNodePtr> fast;
            ASSERT_TRUE(xmlengine::EvaluateSimpleQuery(plan, context, ns, fast)) << q;
            EXPECT_EQ(fast, ByXPath(doc.get(), context, q, ns)) << q;
        }
    }
}

TEST(SimplePath, LeavesEverythingElseToTheXPathEngine)
{
    // Valid XPath such as [1], single quotes or a space after the bracket is turned down just like
    // broken text such as an unclosed string or a trailing bar. Refusal is no verdict on the
    // query; it only says that the plain form does not cover it.
    const char* const others[] = {
        "/",
        "//psf:Feature[1]",
        "//Feature",
        "//psf:Feature[@name = 'psk:A']",
        "//psf:Feature[@name != \"a\"]",
        "//psf:Feature/@name",
        "//psf:Feature/..",
        "//psf:*",
        "count(//psf:Feature)",
        "//xml:Feature",
        "//psf:Feature[@name = \"a\"][@name = \"b\"]",
        "//psf:Feature[@name = \"a]",
        "//psf:Feature |",
        "child::psf:Feature",
        "//psf:Feature[ @name = \"a\"]",
        "//psf:Feat\xC3\xA9re",
        "",
    };
    for (const char* q : others) {
        xmlengine::SimpleQuery plan;
        EXPECT_FALSE(xmlengine::ParseSimpleQuery(q, plan)) << q;
    }

    // A prefix that is not mapped is the engine's error to report.
    xmlengine::SimpleQuery plan;
    // Parsing looks at syntax alone, so an unmapped prefix passes here and is noticed only at
    // evaluation, when the map is known.
    ASSERT_TRUE(xmlengine::ParseSimpleQuery("//nope:Feature", plan));
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(kTicket, static_cast<int>(strlen(kTicket)), nullptr, nullptr, XML_PARSE_NONET));
    std::vector<xmlNodePtr> nodes;
    // Failure must also leave the output empty, so no partial answer can be mistaken for a result.
    EXPECT_FALSE(xmlengine::EvaluateSimpleQuery(plan, xmlDocGetRootElement(doc.get()), {{"psf", kF}}, nodes));
    EXPECT_TRUE(nodes.empty());
}

// Goes through loadXML, so the document gets its text as a UTF-16 string and not as a byte stream.
ComPtr<IXMLDOMDocument2> Loaded(const char* text)
{
    ComPtr<IXMLDOMDocument2> doc;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, doc.PutVoid()), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(doc->loadXML(Bstr(std::u16string_view(Utf8ToUtf16(text))), &ok), S_OK);
    return doc;
}

// Returns -1 for a query that fails, which keeps an error apart from 0, a valid query without
// matches.
LONG Count(IXMLDOMDocument2* doc, const char16_t* query)
{
    ComPtr<IXMLDOMNodeList> list;
    if (FAILED(doc->selectNodes(Bstr(query), list.Put())))
        return -1;
    LONG n = -1;
    list->get_length(&n);
    return n;
}

TEST(DomXPathCache, RepeatedQueriesFollowChangesOfTheTreeAndOfTheMap)
{
    ComPtr<IXMLDOMDocument2> doc = Loaded(kTicket);
    const char16_t* q = u"//psf:Feature[@name = \"psk:D\"]/psf:Option";
    // position() > 0 holds for every node, so this text selects the same two options as q. It only
    // makes the path more than names and @name tests, and both forms have to follow each change
    // below.
    const char16_t* full = u"//psf:Feature[@name = \"psk:D\"]/psf:Option[position() > 0]";
    ASSERT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"),
                               Variant((u"xmlns:psf='" + Utf8ToUtf16(kF) + u"'").c_str()).Get()),
              S_OK);
    // These first calls also give a cache the chance to store both texts before anything changes.
    EXPECT_EQ(Count(doc.Get(), q), 2);
    EXPECT_EQ(Count(doc.Get(), full), 2);

    // Renamed feature: the same texts no longer match.
    ComPtr<IXMLDOMNode> node;
    ASSERT_EQ(doc->selectSingleNode(Bstr(u"//psf:Feature[@name = \"psk:D\"]"), node.Put()), S_OK);
    ComPtr<IXMLDOMElement> feature;
    ASSERT_EQ(node.As(feature), S_OK);
    // The query texts stay the same while the tree changes, so an answer kept from before would
    // still say 2.
    ASSERT_EQ(feature->setAttribute(Bstr(u"name"), Variant(u"psk:E").Get()), S_OK);
    EXPECT_EQ(Count(doc.Get(), q), 0);
    EXPECT_EQ(Count(doc.Get(), full), 0);
    // Changing the name back must bring both options back; the empty answer must not stick either.
    ASSERT_EQ(feature->setAttribute(Bstr(u"name"), Variant(u"psk:D").Get()), S_OK);
    EXPECT_EQ(Count(doc.Get(), q), 2);

    // A prefix that leaves the map makes the same text an error, and a
    // prefix bound to another URI finds other nodes.
    ASSERT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"), Variant(u"xmlns:x='urn:x'").Get()), S_OK);
    // psf is no longer mapped. A plan or result kept from the earlier map would give 2 here in
    // place of an error.
    EXPECT_EQ(Count(doc.Get(), q), -1);
    EXPECT_EQ(Count(doc.Get(), full), -1);
    ASSERT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"),
                               Variant((u"xmlns:psf='" + Utf8ToUtf16(kK) + u"'").c_str()).Get()),
              S_OK);
    // With psf bound to the keywords URI, the one element written as psk:Feature matches and the
    // framework features do not.
    EXPECT_EQ(Count(doc.Get(), u"//psf:Feature"), 1);

    // A reload answers from the new tree.
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc->loadXML(Bstr(std::u16string_view(u"<a:Feature xmlns:a='" + Utf8ToUtf16(kK) + u"'/>")), &ok), S_OK);
    // The namespace map set before the reload still applies, and // takes in the root element,
    // which is the single match.
    EXPECT_EQ(Count(doc.Get(), u"//psf:Feature"), 1);
    EXPECT_EQ(Count(doc.Get(), u"//psf:Feature/psf:Option"), 0);
}

// Runs 700 different texts, then all of them again, so the second round asks for texts after
// hundreds of others have gone by. Whatever is kept or dropped in between, the counts must hold:
// only i == 500 names the existing psk:D, with 2 options, and the rest find none.
TEST(DomXPathCache, ManyDistinctQueriesStayCorrect)
{
    ComPtr<IXMLDOMDocument2> doc = Loaded(kTicket);
    ASSERT_EQ(doc->setProperty(Bstr(u"SelectionNamespaces"),
                               Variant((u"xmlns:psf='" + Utf8ToUtf16(kF) + u"'").c_str()).Get()),
              S_OK);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 700; ++i) {
            const std::u16string name = Utf8ToUtf16(i == 500 ? "psk:D" : "psk:N" + std::to_string(i));
            const std::u16string q = u"//psf:Feature[@name = \"" + name + u"\"]/psf:Option";
            // ASSERT stops at the first wrong count, so one defect does not print up to 1400
            // failures.
            ASSERT_EQ(Count(doc.Get(), q.c_str()), i == 500 ? 2 : 0) << i;
        }
    }
}

} // namespace
