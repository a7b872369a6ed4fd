// DocumentVersion: every way of changing a document through the DOM gives it
// a new number, reads do not, and no two documents share one. Callers keep
// parsed tickets by this number, so a missed change serves a stale ticket.
#include "XmlTestSupport.h"

#include <functional>
#include <set>

using namespace xmltest;

namespace {

// Holds one of each thing the cases change: a declaration and a plain attribute on r, a plain and
// a prefixed attribute on e, then text, a comment and a processing instruction as children of e,
// and f as a sibling to move or remove. The cases find these by name and position, so an edit here
// can break them.
constexpr const char* kText =
    "<r xmlns:x=\"urn:x\" a=\"1\"><e b=\"2\" x:c=\"3\">text<!--note--><?pi data?></e><f/></r>";

using Op = std::function<void(IXMLDOMDocument2*)>;

// One row of a table: what names the row in failure traces, and op is run on a loaded document,
// after which the loop compares version numbers.
struct Case {
    const char* what;
    Op op;
};

// Reports a failure with EXPECT, because ASSERT cannot be used in a function that returns a value;
// a caller then gets an empty pointer.
ComPtr<IXMLDOMElement> Root(IXMLDOMDocument2* doc)
{
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc->get_documentElement(root.Put()), S_OK);
    return root;
}

ComPtr<IXMLDOMElement> E(IXMLDOMDocument2* doc) { return AsElement(Select(doc, "/r/e")); }

ComPtr<IXMLDOMAttribute> AttributeNode(IXMLDOMElement* element, const char16_t* name)
{
    ComPtr<IXMLDOMAttribute> a;
    EXPECT_EQ(element->getAttributeNode(Bstr(name), a.Put()), S_OK);
    return a;
}

// Creates a node that belongs to doc but is not in its tree. The node type travels as a 32-bit
// integer in a VARIANT, as createNode wants it.
ComPtr<IXMLDOMNode> Made(IXMLDOMDocument2* doc, DOMNodeType type, const char16_t* name, const char16_t* uri = u"")
{
    ComPtr<IXMLDOMNode> n;
    EXPECT_EQ(doc->createNode(Variant(static_cast<std::int32_t>(type)).Get(), Bstr(name), Bstr(uri), n.Put()), S_OK);
    return n;
}

// Asks the node for another of its interfaces, for instance IXMLDOMAttribute on a node that
// createNode returned as a plain IXMLDOMNode.
template <class I>
ComPtr<I> As(const ComPtr<IXMLDOMNode>& n)
{
    ComPtr<I> out;
    EXPECT_EQ(n.As(out), S_OK);
    return out;
}

TEST(DocumentVersion, EveryMutatingCallGivesANewVersion)
{
    const Case cases[] = {
        {"load from a stream, same text",
         [](IXMLDOMDocument2* d) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             ASSERT_EQ(LoadText(d, kText, &ok), S_OK);
         }},
        {"loadXML", [](IXMLDOMDocument2* d) { ASSERT_EQ(d->loadXML(Bstr(u"<r/>"), nullptr), S_OK); }},
        {"a load that fails",
         [](IXMLDOMDocument2* d) {
             VARIANT_BOOL ok = VARIANT_TRUE;
             // The failed load answers S_FALSE, which is a success code, so it must be compared
             // exactly. It counts as a change because it empties the document.
             ASSERT_EQ(LoadText(d, "<r", &ok), S_FALSE);
         }},
        {"document appendChild",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(d->appendChild(Made(d, NODE_COMMENT, u"").Get(), nullptr), S_OK); }},
        {"document insertBefore",
         [](IXMLDOMDocument2* d) {
             // insertBefore takes its reference child as a VARIANT holding an IUnknown, hence the
             // cast.
             Variant before(static_cast<IUnknown*>(Root(d).Get()));
             ASSERT_EQ(d->insertBefore(Made(d, NODE_COMMENT, u"").Get(), before.Get(), nullptr), S_OK);
         }},
        {"document removeChild", [](IXMLDOMDocument2* d) { ASSERT_EQ(d->removeChild(Root(d).Get(), nullptr), S_OK); }},
        {"element appendChild",
         [](IXMLDOMDocument2* d) {
             ASSERT_EQ(Root(d)->appendChild(Made(d, NODE_ELEMENT, u"g").Get(), nullptr), S_OK);
         }},
        {"element insertBefore, moving a child",
         [](IXMLDOMDocument2* d) {
             // f already follows e in the tree, so inserting it before e moves it from second to
             // first place without creating a node.
             Variant before(static_cast<IUnknown*>(E(d).Get()));
             ASSERT_EQ(Root(d)->insertBefore(Select(d, "/r/f").Get(), before.Get(), nullptr), S_OK);
         }},
        {"element removeChild",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Root(d)->removeChild(Select(d, "/r/f").Get(), nullptr), S_OK); }},
        {"element put_text", [](IXMLDOMDocument2* d) { ASSERT_EQ(E(d)->put_text(Bstr(u"new")), S_OK); }},
        {"text node put_nodeValue",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Select(d, "/r/e/text()")->put_nodeValue(Str("t").Get()), S_OK); }},
        {"text node put_text",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Select(d, "/r/e/text()")->put_text(Bstr(u"t")), S_OK); }},
        {"comment put_nodeValue",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Select(d, "/r/e/comment()")->put_nodeValue(Str("c").Get()), S_OK); }},
        {"processing instruction put_nodeValue",
         [](IXMLDOMDocument2* d) {
             ASSERT_EQ(Select(d, "/r/e/processing-instruction()")->put_nodeValue(Str("p").Get()), S_OK);
         }},
        {"setAttribute, a new one",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(E(d)->setAttribute(Bstr(u"n"), Str("v").Get()), S_OK); }},
        {"setAttribute, an existing one",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(E(d)->setAttribute(Bstr(u"b"), Variant(7).Get()), S_OK); }},
        {"setAttribute, the same value again",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(E(d)->setAttribute(Bstr(u"b"), Str("2").Get()), S_OK); }},
        {"setAttribute, a new declaration",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Root(d)->setAttribute(Bstr(u"xmlns:y"), Str("urn:y").Get()), S_OK); }},
        {"setAttribute, a changed declaration",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Root(d)->setAttribute(Bstr(u"xmlns:x"), Str("urn:z").Get()), S_OK); }},
        {"removeAttribute", [](IXMLDOMDocument2* d) { ASSERT_EQ(E(d)->removeAttribute(Bstr(u"b")), S_OK); }},
        {"removeAttribute of a declaration",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Root(d)->removeAttribute(Bstr(u"xmlns:x")), S_OK); }},
        {"attribute node put_value",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(AttributeNode(E(d).Get(), u"b")->put_value(Str("v").Get()), S_OK); }},
        {"attribute node put_nodeValue",
         [](IXMLDOMDocument2* d) {
             ASSERT_EQ(AttributeNode(E(d).Get(), u"x:c")->put_nodeValue(Str("v").Get()), S_OK);
         }},
        {"attribute node put_text",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(AttributeNode(Root(d).Get(), u"a")->put_text(Bstr(u"v")), S_OK); }},
        {"declaration node put_value",
         [](IXMLDOMDocument2* d) {
             ASSERT_EQ(AttributeNode(Root(d).Get(), u"xmlns:x")->put_value(Str("urn:w").Get()), S_OK);
         }},
        {"setAttributeNode, an attribute",
         [](IXMLDOMDocument2* d) {
             ComPtr<IXMLDOMAttribute> a;
             // e already has an attribute b, so setting this node replaces that one; the null
             // second argument declines the old node.
             ASSERT_EQ(d->createAttribute(Bstr(u"b"), a.Put()), S_OK);
             ASSERT_EQ(E(d)->setAttributeNode(a.Get(), nullptr), S_OK);
         }},
        {"setAttributeNode, a declaration",
         [](IXMLDOMDocument2* d) {
             auto decl = As<IXMLDOMAttribute>(Made(d, NODE_ATTRIBUTE, u"xmlns:q"));
             ASSERT_EQ(decl->put_value(Str("urn:q").Get()), S_OK);
             // Taken after put_value, so that the check below measures setAttributeNode alone. The
             // loop's own comparison starts earlier and would also be satisfied by a change that
             // put_value made.
             const std::uint64_t made = DocumentVersion(d);
             ASSERT_EQ(Root(d)->setAttributeNode(decl.Get(), nullptr), S_OK);
             EXPECT_NE(DocumentVersion(d), made);
         }},
        {"removeAttributeNode, an attribute",
         [](IXMLDOMDocument2* d) {
             auto e = E(d);
             ASSERT_EQ(e->removeAttributeNode(AttributeNode(e.Get(), u"b").Get(), nullptr), S_OK);
         }},
        {"removeAttributeNode, a declaration",
         [](IXMLDOMDocument2* d) {
             auto root = Root(d);
             ASSERT_EQ(root->removeAttributeNode(AttributeNode(root.Get(), u"xmlns:x").Get(), nullptr), S_OK);
         }},
        {"a declaration from the attribute map, put_value",
         [](IXMLDOMDocument2* d) {
             ComPtr<IXMLDOMNamedNodeMap> map;
             ASSERT_EQ(Root(d)->get_attributes(map.Put()), S_OK);
             ComPtr<IXMLDOMNode> first;
             // Declarations come first in the map, so item 0 of the root is xmlns:x, not the
             // attribute a.
             ASSERT_EQ(map->get_item(0, first.Put()), S_OK);
             ASSERT_EQ(As<IXMLDOMAttribute>(first)->put_value(Str("urn:m").Get()), S_OK);
         }},
        {"an attribute from the attribute map, put_text",
         [](IXMLDOMDocument2* d) {
             ComPtr<IXMLDOMNamedNodeMap> map;
             ASSERT_EQ(E(d)->get_attributes(map.Put()), S_OK);
             ComPtr<IXMLDOMNode> b;
             // Here the node is reached through the map and changed through the plain IXMLDOMNode
             // interface, a different route from getAttributeNode and put_value.
             ASSERT_EQ(map->getNamedItem(Bstr(u"b"), b.Put()), S_OK);
             ASSERT_EQ(b->put_text(Bstr(u"m")), S_OK);
         }},
        {"an element not yet inserted, put_text",
         [](IXMLDOMDocument2* d) { ASSERT_EQ(Made(d, NODE_ELEMENT, u"g")->put_text(Bstr(u"t")), S_OK); }},
        {"a refused appendChild",
         [](IXMLDOMDocument2* d) {
             auto other = Loaded("<o/>");
             ComPtr<IXMLDOMElement> foreign;
             ASSERT_EQ(other->get_documentElement(foreign.Put()), S_OK);
             // The append is refused, yet the loop still expects a new number. A number too many
             // costs a caller one more parse, whereas one too few would leave it with an old
             // ticket.
             ASSERT_EQ(Root(d)->appendChild(foreign.Get(), nullptr), E_INVALIDARG);
         }},
    };
    // An ASSERT inside an op leaves only that lambda, so the loop goes on to the other rows; the
    // trace tells which row failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh document, since rows such as removing the root would leave nothing
        // for the next one to work on.
        auto doc = Loaded(kText);
        const std::uint64_t before = DocumentVersion(doc.Get());
        // 0 is the answer for a null document, so a real one must not have it.
        ASSERT_NE(before, 0u);
        c.op(doc.Get());
        EXPECT_NE(DocumentVersion(doc.Get()), before);
    }
}

TEST(DocumentVersion, ReadsAndSelectionsKeepTheVersion)
{
    // These rows share one document and so run in order on the same tree. None may alter it, and
    // the selection namespaces set by one row stay in force for the next.
    const Case reads[] = {
        {"xml of the document", [](IXMLDOMDocument2* d) { Xml(d); }},
        {"xml of an element", [](IXMLDOMDocument2* d) { Xml(E(d).Get()); }},
        {"the document as a stream",
         [](IXMLDOMDocument2* d) {
             // The document answers for IStream with its serialised text, so asking for the
             // interface is itself a read of the whole tree.
             ComPtr<IStream> s;
             ASSERT_EQ(QueryInterfaceAs(d, s.Put()), S_OK);
         }},
        {"selection namespaces", [](IXMLDOMDocument2* d) { SetNamespaces(d, "xmlns:p='urn:x'"); }},
        {"selectNodes",
         [](IXMLDOMDocument2* d) {
             ComPtr<IXMLDOMNodeList> list;
             // The union gathers elements that have a b attribute as well as the attributes
             // themselves, so attribute nodes are handed out without counting as a change.
             ASSERT_EQ(d->selectNodes(Bstr(u"//*[@b] | //@*"), list.Put()), S_OK);
         }},
        {"selectSingleNode with a prefix",
         [](IXMLDOMDocument2* d) {
             SetNamespaces(d, "xmlns:p='urn:x'");
             // The document writes this attribute as x:c; it is found as p:c because both prefixes
             // stand for urn:x.
             EXPECT_TRUE(Select(d, "/r/e/@p:c"));
         }},
        {"getAttribute and attribute nodes",
         [](IXMLDOMDocument2* d) {
             Variant v;
             ASSERT_EQ(E(d)->getAttribute(Bstr(u"b"), v.Put()), S_OK);
             ASSERT_EQ(AttributeNode(Root(d).Get(), u"xmlns:x")->get_value(v.Put()), S_OK);
         }},
        {"a walk of an attribute map",
         [](IXMLDOMDocument2* d) {
             ComPtr<IXMLDOMNamedNodeMap> map;
             ASSERT_EQ(Root(d)->get_attributes(map.Put()), S_OK);
             ComPtr<IXMLDOMNode> a;
             // The loop ends at the first answer other than S_OK, which is how nextNode reports
             // the end of the map.
             while (map->nextNode(a.Put()) == S_OK)
                 Xml(a.Get());
         }},
        {"a walk of the children",
         [](IXMLDOMDocument2* d) {
             ComPtr<IXMLDOMNodeList> kids;
             ASSERT_EQ(E(d)->get_childNodes(kids.Put()), S_OK);
             LONG n = 0;
             kids->get_length(&n);
             ComPtr<IXMLDOMNode> k;
             for (LONG i = 0; i < n; ++i)
                 ASSERT_EQ(kids->get_item(i, k.Put()), S_OK);
         }},
        {"text and typed values",
         [](IXMLDOMDocument2* d) {
             Text(d);
             Variant v;
             ASSERT_EQ(E(d)->get_nodeTypedValue(v.Put()), S_OK);
         }},
        {"nodes made but not inserted",
         [](IXMLDOMDocument2* d) {
             // Creating detached nodes leaves the number alone. Giving such a node text does not:
             // the table of changes above has a row for that.
             Made(d, NODE_ELEMENT, u"p:g", u"urn:p");
             Made(d, NODE_ATTRIBUTE, u"xmlns:q");
         }},
        {"white space setting", [](IXMLDOMDocument2* d) { ASSERT_EQ(d->put_preserveWhiteSpace(VARIANT_FALSE), S_OK); }},
    };
    auto doc = Loaded(kText);
    const std::uint64_t version = DocumentVersion(doc.Get());
    for (const Case& r : reads) {
        SCOPED_TRACE(r.what);
        r.op(doc.Get());
        // Compared with the number from before the first row, so a read that changes it makes the
        // rows after it fail too; the first trace reported is the one to follow.
        EXPECT_EQ(DocumentVersion(doc.Get()), version);
    }
}

TEST(DocumentVersion, WritingOutWhatAnEditLeftUndeclaredCounts)
{
    auto doc = Loaded("<r/>");
    // The root declares nothing, so urn:n is known only to the new element and no xmlns:n
    // attribute exists in the tree yet.
    ASSERT_EQ(Root(doc.Get())->appendChild(Made(doc.Get(), NODE_ELEMENT, u"n:New", u"urn:n").Get(), nullptr), S_OK);
    SetNamespaces(doc.Get(), "xmlns:n='urn:n'");
    const auto made = Select(doc.Get(), "/r/n:New");
    ComPtr<IXMLDOMNamedNodeMap> map;
    ASSERT_EQ(made->get_attributes(map.Put()), S_OK);
    // Starts at -1 so that silent calls cannot pass: if neither get_length wrote a value, the
    // check would compare -1 with 0 and fail.
    LONG before = -1;
    map->get_length(&before);
    // Taken after the selection and the map have been fetched, so that only the write that follows
    // can explain a different number.
    const std::uint64_t edited = DocumentVersion(doc.Get());

    // The first write declares xmlns:n on the new element: the tree shows it.
    const std::string first = Xml(doc.Get());
    LONG after = -1;
    map->get_length(&after);
    // The map was fetched before the write and is not fetched again, so it has to show the added
    // declaration live.
    EXPECT_EQ(after, before + 1);
    const std::uint64_t written = DocumentVersion(doc.Get());
    // Serialising usually counts as a read, but here it added an attribute, and whoever kept
    // something under the old number must notice.
    EXPECT_NE(written, edited);
    // Nothing is left to declare the next time.
    EXPECT_EQ(Xml(doc.Get()), first);
    EXPECT_EQ(DocumentVersion(doc.Get()), written);
}

TEST(DocumentVersion, NoTwoDocumentsShareANumber)
{
    EXPECT_EQ(DocumentVersion(nullptr), 0u);
    std::set<std::uint64_t> seen;
    // Keeps the documents alive to the end, so that the numbers compared belong to documents that
    // exist side by side.
    std::vector<ComPtr<IXMLDOMDocument2>> docs;
    for (int i = 0; i < 4; ++i) {
        docs.push_back(NewDocument());
        // insert reports false in second when the number is already in the set. Four documents
        // give two numbers each, one when new and one after loading, so eight different ones are
        // required.
        EXPECT_TRUE(seen.insert(DocumentVersion(docs.back().Get())).second);
        // Loading the same text into each gives each its own number still.
        ASSERT_EQ(docs.back()->loadXML(Bstr(u"<same/>"), nullptr), S_OK);
        EXPECT_TRUE(seen.insert(DocumentVersion(docs.back().Get())).second);
    }
    EXPECT_EQ(seen.count(0), 0u);
}

} // namespace
