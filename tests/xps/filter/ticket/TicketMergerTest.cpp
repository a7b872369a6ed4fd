// MergeAndValidate and its steps, over real tickets: the pair states, each
// merge rule, the scope filter, malformed input, and generated ticket pairs.
#include "xps/filter/ticket/TicketMerger.h"

#include "TicketTestSupport.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/NamespaceNormalisation.h"

#include <cstdint>
#include <map>
#include <vector>

using namespace ticket_test;

namespace {

// The defaults matter: a result that was never filled in holds E_UNEXPECTED, which equals none of
// the codes the tests expect, so it cannot pass for a merge.
struct MergeResult {
    HRESULT hr = E_UNEXPECTED;
    std::string out;
    std::string error;
};

// Runs one merge from text to text. The default scope 2 is one at which the scope filter drops
// nothing, so tests about other rules see both tickets whole. The output and the error text are
// collected whatever the result code is, which lets the failure tests require that nothing was
// written.
MergeResult Merge(const std::string& base, const std::string& delta, std::int32_t scope = 2)
{
    MergeResult r;
    auto b = StreamOf(base);
    auto d = StreamOf(delta);
    ComPtr<IStream> out;
    // TRUE hands the memory to the stream, which frees it on its last release. EXPECT is used
    // because ASSERT returns without a value and does not compile in a function that returns one.
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, out.Put()), S_OK);
    Bstr error;
    r.hr = MergeAndValidate(b.Get(), d.Get(), scope, out.Get(), error.Put());
    r.out = TextOf(out.Get());
    r.error = error.Utf8();
    return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts occurrences in serialized XML, so callers include the delimiters that end a name.
// Searching for name="qxdm:F1" with its closing quote does not also count qxdm:F1Sub.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // The search resumes one character after each hit, not after the whole match, so overlapping
    // matches count as well: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Reads a merged ticket back as the filter would.
class Reader {
public:
    explicit Reader(const std::string& xml) : dom_(ParseTicket(xml)), doc_(dom_.Get(), u"PrintTicket") {}
    // A failed lookup yields the name of its HRESULT instead of an empty string, so a failing
    // comparison shows why the option was not found. Features are asked for without a prefix, and
    // the answer has none either: qxdm:ON reads as "ON".
    std::string Option(const char16_t* feature)
    {
        Bstr out;
        HRESULT hr = doc_.GetFeatureOption(feature, out.Put());
        return SUCCEEDED(hr) ? out.Utf8() : HresultName(hr);
    }
    std::string Sub(const char16_t* feature, const char16_t* sub)
    {
        Bstr out;
        HRESULT hr = doc_.GetSubFeatureOption(feature, sub, out.Put());
        return SUCCEEDED(hr) ? out.Utf8() : HresultName(hr);
    }
    // The tests also use this for parameters: with the property Ref, the text of the ParameterInit
    // that belongs to the feature comes back.
    std::string Value(const char16_t* feature, const char16_t* property)
    {
        Bstr out;
        HRESULT hr = doc_.GetScoredPropertyValue(feature, property, out.Put());
        return SUCCEEDED(hr) ? out.Utf8() : HresultName(hr);
    }

private:
    // Must stay declared before doc_. Members are initialised in declaration order, and doc_ is
    // built from this pointer.
    ComPtr<IXMLDOMDocument2> dom_;
    TicketDocument doc_;
};

class MergeTest : public ComTest {};

// A ticket body with one feature, its option and a typed value. It gives a base some content, and
// a delta can replace it visibly: OFF by ON, and level 1 by 2.
const std::string kWatermarkOff = "<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:OFF\">"
                                  "<psf:ScoredProperty name=\"qxdm:Level\"><psf:Value xsi:type=\"xsd:integer\">1"
                                  "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";

TEST_F(MergeTest, ChoosesTheResultByWhichRootsHaveContent)
{
    // One page-scoped and one job-scoped feature, so that scope 0 has something to keep and
    // something to drop even though there is nothing to merge.
    const std::string full = Ticket(kWatermarkOff + "<psf:Feature name=\"psk:JobCollate\"/>");
    const std::string empty = Ticket("");

    // Base only: the base, filtered by scope.
    MergeResult r = Merge(full, empty, 0);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT);
    EXPECT_TRUE(Has(r.out, "qxdm:PageQXdmWatermark"));
    EXPECT_FALSE(Has(r.out, "psk:JobCollate")) << r.out;

    // Delta only: the delta with its own prefixes, filtered, with the private
    // namespaces declared.
    r = Merge(
        empty,
        TicketWith(Decl("p", kPsf), "<p:Feature name=\"psk:PageX\"/><p:Feature name=\"psk:JobY\"/>", "p:PrintTicket"),
        1);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT);
    EXPECT_TRUE(Has(r.out, "<p:Feature name=\"psk:PageX\"/>")) << r.out;
    EXPECT_FALSE(Has(r.out, "psk:JobY")) << r.out;
    // The delta declared only what its own names need, so finding the qxdm declaration here shows
    // that the merge added it.
    EXPECT_TRUE(Has(r.out, Decl("qxdm", DevmodeUri()))) << r.out;

    // Neither: the base as it was, not even given the private declarations.
    const std::string bare = TicketWith(Decl("psf", kPsf), "");
    // The same bare ticket serves as base and delta, and neither has a child under its root. It
    // declares only psf, so an added declaration would show in the exact comparison below.
    r = Merge(bare, bare, 0);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT);
    // The expected text goes through the parser and serializer too, because the merge writes what
    // the DOM serializes and not the bytes it was given.
    EXPECT_EQ(r.out, XmlOf(ParseTicket(bare).Get()));
}

TEST_F(MergeTest, DeltaOptionReplacesTheFirstOptionOfItsFeature)
{
    const std::string base = Ticket(kWatermarkOff + "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option "
                                                    "name=\"psk:ISOA4\"/></psf:Feature>");
    // Names the same feature as the base with another option and another level. The replacement
    // has to take the whole option subtree, not just the option's name.
    const std::string delta = Ticket("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:ON\">"
                                     "<psf:ScoredProperty name=\"qxdm:Level\"><psf:Value xsi:type=\"xsd:integer\">2"
                                     "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>");
    MergeResult r = Merge(base, delta);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
    EXPECT_FALSE(Has(r.out, "qxdm:OFF")) << r.out;
    // One occurrence means that the delta's feature was matched with the base's and not appended
    // beside it.
    EXPECT_EQ(Count(r.out, "name=\"qxdm:PageQXdmWatermark\""), 1u) << r.out;
    EXPECT_TRUE(Has(r.out, "<psf:Option name=\"qxdm:ON\"><psf:ScoredProperty name=\"qxdm:Level\"><psf:Value "
                           "xsi:type=\"xsd:integer\">2</psf:Value></psf:ScoredProperty></psf:Option>"))
        << r.out;
    // A feature the delta does not mention keeps its option.
    EXPECT_TRUE(Has(r.out, "psk:ISOA4"));
    Reader read(r.out);
    EXPECT_EQ(read.Option(u"PageQXdmWatermark"), "ON");
    EXPECT_EQ(read.Value(u"PageQXdmWatermark", u"Level"), "2");
}

TEST_F(MergeTest, AppendsWhatTheBaseLacks)
{
    const std::string base = Ticket(kWatermarkOff);
    // Three kinds of addition: a sub-feature under a feature the base has, a feature it lacks, and
    // a parameter it lacks. The watermark feature here has no option of its own, so the base's OFF
    // must survive although the feature is matched.
    const std::string delta = Ticket(
        "<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Feature name=\"qxdm:PageQXdmWatermarkRepeat\">"
        "<psf:Option name=\"qxdm:ON\"/></psf:Feature></psf:Feature>"
        "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
        "<psf:ParameterInit name=\"qxdm:T\"><psf:Value xsi:type=\"xsd:string\">Hi</psf:Value></psf:ParameterInit>");
    MergeResult r = Merge(base, delta);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
    Reader read(r.out);
    EXPECT_EQ(read.Option(u"PageQXdmWatermark"), "OFF");
    EXPECT_EQ(read.Sub(u"PageQXdmWatermark", u"PageQXdmWatermarkRepeat"), "ON");
    EXPECT_TRUE(Has(r.out, "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/>"
                           "</psf:Feature>"))
        << r.out;
    // The expected text runs on into the root's closing tag, so it also fixes the place: the new
    // parameter becomes the last child of the root.
    EXPECT_TRUE(Has(r.out, "<psf:ParameterInit name=\"qxdm:T\"><psf:Value xsi:type=\"xsd:string\">Hi</psf:Value>"
                           "</psf:ParameterInit></psf:PrintTicket>"))
        << r.out;
}

// A subtree copied from the delta keeps the namespaces of its attributes even
// when the base declares none of them: the merged ticket loads again.
TEST_F(MergeTest, CopiedAttributesKeepNamespacesTheBaseLacks)
{
    const std::string framework = std::string("xmlns:psf=\"") + kPsf + "\"";
    const std::string base = TicketWith(framework, "<psf:Feature name=\"A\"><psf:Option name=\"B\"/></psf:Feature>");
    // The second URI binds the usual xsi prefix to an unrelated namespace. A merge that supplied
    // the well-known declaration for that prefix would pass the first round and fail this one.
    for (const char* uri : {"http://www.w3.org/2001/XMLSchema-instance", "urn:odd"}) {
        SCOPED_TRACE(uri);
        const std::string delta =
            TicketWith(framework + " xmlns:xsi=\"" + uri + "\"",
                       "<psf:ParameterInit name=\"P\"><psf:Value xsi:type=\"s\">V</psf:Value></psf:ParameterInit>");
        MergeResult r = Merge(base, delta);
        ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
        // Loading the output again is the first check: a namespace-aware parser rejects an
        // attribute whose prefix is not declared.
        auto merged = ParseTicket(r.out);
        ASSERT_TRUE(merged) << r.out;
        // The query uses its own prefixes, f and i, which match by URI and not by spelling. The
        // test therefore holds whichever prefix the merged ticket gives the copied attribute.
        const std::string map = std::string("xmlns:f='") + kPsf + "' xmlns:i='" + uri + "'";
        ASSERT_EQ(merged->setProperty(Bstr(u"SelectionNamespaces"), Variant(Utf8ToUtf16(map).c_str()).Get()), S_OK);
        ComPtr<IXMLDOMNode> type;
        EXPECT_EQ(merged->selectSingleNode(Bstr(u"//f:ParameterInit/f:Value/@i:type"), type.Put()), S_OK) << r.out;
    }
}

TEST_F(MergeTest, ValuesAreReplacedOnlyWhenTheyDiffer)
{
    const std::string init = "<psf:ParameterInit name=\"qxdm:N\"><psf:Value xsi:type=\"xsd:integer\">5</psf:Value>"
                             "</psf:ParameterInit>";
    const std::string base = Ticket(init + "<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:B\"/></psf:Feature>");
    // The base as the DOM writes it, for the cases in which the merge must leave no trace at all.
    const std::string baseXml = XmlOf(ParseTicket(base).Get());
    struct Case {
        const char* what;
        std::string delta;
        std::string expected; // the ParameterInit after the merge
    };
    // A value counts as changed if either its text or its type differs. The text 5 as an integer
    // is replaced by 5 as a string, and also by 5 with no type. The last case repeats an option
    // that has no children, which changes nothing.
    const Case cases[] = {
        {"same value", init, init},
        {"other value",
         "<psf:ParameterInit name=\"qxdm:N\"><psf:Value xsi:type=\"xsd:integer\">6</psf:Value>"
         "</psf:ParameterInit>",
         "<psf:ParameterInit name=\"qxdm:N\"><psf:Value xsi:type=\"xsd:integer\">6</psf:Value></psf:ParameterInit>"},
        {"other type",
         "<psf:ParameterInit name=\"qxdm:N\"><psf:Value xsi:type=\"xsd:string\">5</psf:Value>"
         "</psf:ParameterInit>",
         "<psf:ParameterInit name=\"qxdm:N\"><psf:Value xsi:type=\"xsd:string\">5</psf:Value></psf:ParameterInit>"},
        {"no type", "<psf:ParameterInit name=\"qxdm:N\"><psf:Value>5</psf:Value></psf:ParameterInit>",
         "<psf:ParameterInit name=\"qxdm:N\"><psf:Value>5</psf:Value></psf:ParameterInit>"},
        {"same option, no children", "<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:B\"/></psf:Feature>", init},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MergeResult r = Merge(base, Ticket(c.delta));
        ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
        EXPECT_TRUE(Has(r.out, c.expected)) << r.out;
        // A changed value takes the place of the old one. A second Value element under the
        // parameter would make this 2.
        EXPECT_EQ(Count(r.out, "<psf:Value"), 1u) << r.out;
        // The cases that expect the original parameter are those whose delta says nothing new. For
        // them the whole output is compared, so that not even a declaration or the order of
        // elements may change.
        if (c.expected == init) {
            EXPECT_EQ(r.out, baseXml);
        }
    }
}

TEST_F(MergeTest, ScopeDropsBroaderElements)
{
    // Broader names sit at the top level, as a parameter and as a feature, and also inside an
    // option: psk:JobInner lies below a page-scoped feature, so the filter has to descend to find
    // it.
    const std::string base =
        Ticket("<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value>1</psf:Value></psf:ParameterInit>"
               "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>"
               "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\">"
               "<psf:ScoredProperty name=\"psk:JobInner\"><psf:Value>1</psf:Value></psf:ScoredProperty>"
               "</psf:Option></psf:Feature>"
               "<psf:Feature name=\"JobX\"><psf:Option name=\"psk:Job\"/></psf:Feature>");
    struct Case {
        std::int32_t scope;
        bool job, document, inner;
    };
    // Scope 0 drops job and document names, scope 1 drops job names only, and scope 2 keeps
    // everything. The value 7 shows that a number above 2 is treated like 2 and is not refused.
    const Case cases[] = {
        {0, false, false, false},
        {1, false, true, false},
        {2, true, true, true},
        {7, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        MergeResult r = Merge(base, Ticket(""), c.scope);
        ASSERT_EQ(r.hr, S_PT_NO_CONFLICT);
        EXPECT_EQ(Has(r.out, "psk:JobCopiesAllDocuments"), c.job) << r.out;
        EXPECT_EQ(Has(r.out, "psk:DocumentCollate"), c.document) << r.out;
        EXPECT_EQ(Has(r.out, "psk:JobInner"), c.inner) << r.out;
        EXPECT_TRUE(Has(r.out, "psk:PageMediaSize"));
        // No prefix before "Job", or ":Job" at the very start, keeps it.
        EXPECT_TRUE(Has(r.out, "name=\"JobX\""));
    }
}

// The filter's rules at their edges: duplicates, attributes other than the
// name, elements of the right name in another namespace, nested scopes. The
// walk that FilterByScope runs must agree with the step-by-step lookups of
// FilterChildren on every one of them.
TEST_F(MergeTest, ScopeFilterEdgesAgreeWithPlainLookups)
{
    // In order: adjacent duplicates, where removing one must not skip the next; a job name in an
    // attribute other than name; framework element names in a foreign namespace; a nested document
    // scope and an option without attributes; names that contain a double quote; and job names in
    // value text, in a property and below an option whose name is a bare prefix.
    const std::string bodies[] = {
        "<psf:Feature name=\"psk:JobA\"/><psf:Feature name=\"psk:JobA\"/><psf:Feature name=\"psk:PageB\"/>",
        "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:A\" constrained=\"psk:JobFoo\"/>"
        "<psf:Option name=\"psk:JobFoo\"/><psf:Option name=\"psk:C\"/></psf:Feature>",
        "<f:Feature xmlns:f=\"urn:not-the-framework\" name=\"psk:JobX\"/><psf:Feature name=\"psk:PageY\">"
        "<f:Option xmlns:f=\"urn:not-the-framework\" name=\"psk:DocumentZ\"/></psf:Feature>",
        "<psf:Feature name=\"psk:PageA\"><psf:Feature name=\"psk:DocumentB\"><psf:Option name=\"psk:C\"/>"
        "</psf:Feature><psf:Option><psf:ScoredProperty name=\"psk:JobD\"><psf:Value xsi:type=\"psk:JobType\">1"
        "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>",
        "<psf:Feature name='psk:Job\"Quoted'/><psf:Feature name=\"psk:PageQ\"><psf:Option name='a\"b'>"
        "<psf:ScoredProperty name=\"psk:DocumentE\"/></psf:Option></psf:Feature>",
        "<psf:ParameterInit name=\"psk:PageP\"><psf:Value xsi:type=\"xsd:string\">psk:JobText</psf:Value>"
        "</psf:ParameterInit><psf:Property name=\"psk:DocumentProp\"/><psf:Feature name=\"psk:PageR\">"
        "<psf:Option name=\"psk:\"><psf:ScoredProperty name=\"psk:JobS\"><psf:ParameterRef name=\"psk:JobT\"/>"
        "</psf:ScoredProperty></psf:Option></psf:Feature>",
    };
    for (const auto& body : bodies) {
        for (std::int32_t scope : {0, 1}) {
            SCOPED_TRACE(testing::Message() << scope << " " << body);
            // Both filters edit their document in place, so each gets its own parse of the same
            // text.
            auto walked = ParseTicket(Ticket(body));
            auto stepped = ParseTicket(Ticket(body));
            {
                ScopeFilter a(walked.Get());
                a.SetMarkers(u":Job", u":Document");
                // The walk takes the scope number and derives the mode from it. The lookups below
                // have to be given the matching mode by hand.
                ASSERT_TRUE(SUCCEEDED(FilterByScope(a, scope)));
                ScopeFilter b(stepped.Get());
                b.SetMarkers(u":Job", u":Document");
                // Scope 1 corresponds to dropping job names, and scope 0 to dropping both. These
                // are the only scopes run here, since at the others nothing is removed and there
                // is nothing to compare.
                b.SetMode(scope == 1 ? ScopeModeDropJob : ScopeModeDropJobAndDocument);
                ComPtr<IXMLDOMNode> root;
                ASSERT_EQ(b.SelectNode(u"psf:PrintTicket", root.Put()), S_OK);
                // The node and the path must denote the same element: the path is the prefix from
                // which the lookups of the children are built.
                ASSERT_TRUE(SUCCEEDED(FilterChildren(b, root.Get(), u"/psf:PrintTicket")));
            }
            const std::string out = XmlOf(walked.Get());
            // The main check. The ones after it guard against both routes being wrong in the same
            // way.
            EXPECT_EQ(out, XmlOf(stepped.Get()));
            EXPECT_FALSE(Has(out, "psk:JobA")) << out;
            EXPECT_FALSE(Has(out, "<psf:Option name=\"psk:JobFoo\"/>")) << out;
            // An implication written as an or: if the body holds psk:JobX, it must still be there.
            // That element is a Feature only by local name, as its namespace is not the
            // framework's.
            EXPECT_TRUE(Has(out, "name=\"psk:JobX\"") || !Has(body, "psk:JobX")) << out;
            // The name survives only at scope 1, and only in the body that has it. For the other
            // bodies both sides are false.
            EXPECT_EQ(Has(out, "psk:DocumentB"), scope == 1 && Has(body, "psk:DocumentB")) << out;
            EXPECT_EQ(Has(out, "psk:DocumentProp"), scope == 1 && Has(body, "psk:DocumentProp")) << out;
            // What no lookup can name is left alone: the subtree of an
            // element without attributes, and names that cannot be quoted.
            EXPECT_EQ(Has(out, "psk:JobD"), Has(body, "psk:JobD")) << out;
            // The two searches spell the name differently because the serializer writes a double
            // quote inside an attribute as an entity, while the body has it literally between
            // single quotes.
            EXPECT_EQ(Has(out, "Job&quot;Quoted"), Has(body, "Job\"Quoted")) << out;
            // Its parent option does have a name attribute, only with nothing after the prefix.
            // Unlike the option without attributes, it is still entered, and the job name below it
            // is removed.
            EXPECT_FALSE(Has(out, "psk:JobS")) << out;
            // The text of a value never is.
            EXPECT_EQ(Has(out, "psk:JobText"), Has(body, "psk:JobText")) << out;
        }
    }
}

// Calls the predicate directly, without a tree walk, and switches one filter between its modes to
// show that the mode is read on each call.
TEST(ScopeFilterTest, KeepInScopeByMode)
{
    // This test does not use the fixture, so it initialises COM itself. Comparing with 0 also
    // accepts S_FALSE, which means that COM was already initialised on the thread.
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    {
        // The inner block releases the document and the filter before CoUninitialize. COM pointers
        // released after it would call into a library that may already be unloaded.
        auto dom = ParseTicket(Ticket(""));
        ScopeFilter filter(dom.Get());
        filter.SetMarkers(u":Job", u":Document");
        struct Case {
            const char16_t* value;
            bool keepAll, keepDocument, keepPage;
        };
        // A marker counts only when something precedes it. In psk:JobCopiesAllDocuments ":Job"
        // stands at index 3 and the name is dropped; in :JobX it stands at index 0 and the name is
        // kept. A value with both markers is already dropped by the job mode, and an empty value
        // is always kept.
        const Case cases[] = {
            {u"psk:JobCopiesAllDocuments", true, false, false},
            {u"psk:DocumentCollate", true, true, false},
            {u"psk:PageMediaSize", true, true, true},
            {u"JobX", true, true, true},
            {u":JobX", true, true, true},
            {u"a:Job:Document", true, false, false},
            {u"", true, true, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(U8(c.value));
            filter.SetMode(ScopeModeKeepAll);
            EXPECT_EQ(filter.KeepInScope(c.value), c.keepAll);
            filter.SetMode(ScopeModeDropJob);
            EXPECT_EQ(filter.KeepInScope(c.value), c.keepDocument);
            filter.SetMode(ScopeModeDropJobAndDocument);
            EXPECT_EQ(filter.KeepInScope(c.value), c.keepPage);
        }
    }
    CoUninitialize();
}

TEST_F(MergeTest, BuildsChildStepsByKindAndName)
{
    auto dom = ParseTicket(Ticket(""));
    MergeTicketDocument doc(dom.Get());
    struct Case {
        const char16_t* name;
        int kind;
        HRESULT hr;
        const char* step;
    };
    // The strings are compared exactly, down to the spaces around the equals sign, which features,
    // parameters and properties have and the other kinds do not. A name that is null or has
    // nothing after its prefix counts as missing. Options and parameter references then get a step
    // without a condition, while features and scored properties fail. A value's step ignores the
    // name.
    const Case cases[] = {
        {u"psk:A", KindFeature, S_OK, "/psf:Feature[@name = \"psk:A\"]"},
        {u"psk:A", KindParameterInit, S_OK, "/psf:ParameterInit[@name = \"psk:A\"]"},
        {u"psk:A", KindProperty, S_OK, "/psf:Property[@name = \"psk:A\"]"},
        {u"psk:A", KindOption, S_OK, "/psf:Option[@name=\"psk:A\"]"},
        {u"psk:A", KindScoredProperty, S_OK, "/psf:ScoredProperty[@name=\"psk:A\"]"},
        {u"psk:A", KindParameterRef, S_OK, "/psf:ParameterRef[@name=\"psk:A\"]"},
        {u"psk:A", KindValue, S_OK, "/psf:Value"},
        {nullptr, KindOption, S_OK, "/psf:Option"},
        {u"psk:", KindParameterRef, S_OK, "/psf:ParameterRef"},
        {nullptr, KindValue, S_OK, "/psf:Value"},
        {u"Plain", KindFeature, S_OK, "/psf:Feature[@name = \"Plain\"]"},
        {nullptr, KindFeature, E_INVALIDARG, ""},
        {u"psk:", KindScoredProperty, E_INVALIDARG, ""},
        {u"a\"b", KindOption, S_OK, "/psf:Option[false()]"},
        {u"a\"b", KindFeature, S_OK, "/psf:Feature[false()]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? U8(c.name) : "null");
        Bstr path(u"/psf:PrintTicket");
        // BuildNodePath takes the string in and out and may put another one in its place. Detach
        // gives up ownership first, and Attach takes over whatever pointer comes back, so the
        // string is freed exactly once, also after a failure.
        BSTR raw = path.Detach();
        EXPECT_EQ(BuildNodePath(doc, c.name, c.kind, &raw), c.hr);
        path.Attach(raw);
        // On success the step is appended to the path passed in. On failure the path must come
        // back unchanged, so that a caller can still use it.
        if (c.hr == S_OK)
            EXPECT_EQ(path.Utf8(), std::string("/psf:PrintTicket") + c.step);
        else
            EXPECT_EQ(path.Utf8(), "/psf:PrintTicket");
    }
    // With an empty path there is no parent to append to, and the step gets a double slash, which
    // in XPath finds the feature at any depth.
    Bstr empty;
    BSTR raw = empty.Detach();
    ASSERT_EQ(BuildNodePath(doc, u"psk:A", KindFeature, &raw), S_OK);
    empty.Attach(raw);
    EXPECT_EQ(empty.Utf8(), "//psf:Feature[@name = \"psk:A\"]");
}

TEST_F(MergeTest, ComparesValuesByTextAndType)
{
    // The cases below refer to these values by index: 0 and 1 are the integer 1, 2 is the string
    // 1, 3 and 4 have no type, 5 is the integer 2, and 6 and 7 are empty.
    auto dom = ParseTicket(Ticket("<psf:Value xsi:type=\"xsd:integer\">1</psf:Value>"
                                  "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value>"
                                  "<psf:Value xsi:type=\"xsd:string\">1</psf:Value>"
                                  "<psf:Value>1</psf:Value><psf:Value>1</psf:Value>"
                                  "<psf:Value xsi:type=\"xsd:integer\">2</psf:Value><psf:Value/><psf:Value/>"));
    MergeTicketDocument doc(dom.Get());
    ComPtr<IXMLDOMNodeList> values;
    ASSERT_EQ(doc.SelectAllElements(u"Value", values.Put()), S_OK);
    // Returns an owning pointer. The temporaries at the call live until the end of the full
    // expression, so the raw pointers taken from them stay valid during the comparison.
    auto at = [&](LONG i) {
        ComPtr<IXMLDOMNode> n;
        EXPECT_EQ(values->get_item(i, n.Put()), S_OK);
        return n;
    };
    struct Case {
        LONG a, b;
        HRESULT expected;
    };
    // Equal text is not enough: 0 and 2 differ by type alone, and 0 and 3 by one having no type. 0
    // and 5 differ by text alone. Two values without a type, or without text, are the same.
    const Case cases[] = {{0, 1, S_SAME},      {0, 2, S_DIFFERENT}, {3, 4, S_SAME},
                          {0, 3, S_DIFFERENT}, {0, 5, S_DIFFERENT}, {6, 7, S_SAME}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(CompareValues(doc, at(c.a).Get(), at(c.b).Get()), c.expected);
    }
}

// The namespace of a name copied from the delta survives the merge: the
// merged root declares what the delta declared and the base did not.
TEST_F(MergeTest, NamesCopiedFromTheDeltaKeepTheirNamespace)
{
    struct Case {
        const char* what;
        std::string baseDeclarations, deltaDeclarations;
        const char* copied;   // the copied feature's name in the merged ticket
        const char* declared; // the declaration the merged root holds for it
    };
    const std::string both = Decl("psf", kPsf) + " " + Decl("psk", kPsk);
    // A free prefix is taken over with its declaration. A prefix that the base binds to another
    // URI cannot be, so a new one, ns0000, is made and the copied names are rewritten. If the base
    // already has the URI under another prefix, the names change to that prefix and no declaration
    // is added.
    const Case cases[] = {
        {"prefix free in the base", both, both + " " + Decl("z", "urn:z"), "z:PageNew", "xmlns:z=\"urn:z\""},
        {"prefix taken in the base", both + " " + Decl("z", "urn:other"), both + " " + Decl("z", "urn:z"),
         "ns0000:PageNew", "xmlns:ns0000=\"urn:z\""},
        {"declared by the base under another prefix", both + " " + Decl("y", "urn:z"), both + " " + Decl("z", "urn:z"),
         "y:PageNew", "xmlns:y=\"urn:z\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MergeResult r = Merge(TicketWith(c.baseDeclarations, "<psf:Feature name=\"psk:A\"/>"),
                              TicketWith(c.deltaDeclarations, "<psf:Feature name=\"z:PageNew\"><psf:Option "
                                                              "name=\"z:On\"/></psf:Feature>"));
        ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
        EXPECT_TRUE(Has(r.out, std::string("name=\"") + c.copied + "\"")) << r.out;
        // Everything up to the first closing bracket is the root's start tag, so a declaration
        // placed on the copied feature itself would not satisfy the check.
        const std::string root = r.out.substr(0, r.out.find('>'));
        EXPECT_TRUE(Has(root, c.declared)) << r.out;
        // One mention of the URI rules out a second declaration, on the root or on a copied
        // element.
        EXPECT_EQ(Count(r.out, "urn:z"), 1u) << r.out;
    }
}

// Generated pairs: every feature the delta adds is found in the merged
// ticket under a prefix the merged root binds to the feature's namespace,
// and a base that already declares every namespace of the delta gains no
// declaration.
TEST_F(MergeTest, GeneratedPairsKeepEveryNamespace)
{
    const char* uris[] = {"urn:a", "urn:b", "urn:c", kPsk};
    // Both sides draw from this one pool, so the same prefix often means different namespaces in
    // base and delta. ns0000 is included because the merge makes up that name itself and has to
    // cope with finding it taken.
    const char* prefixes[] = {"a", "b", "z", "psk", "ns0000"};
    // A fixed seed makes each run generate the same pairs, so a failing round can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        // A linear congruential step that relies on unsigned wraparound. The result is taken from
        // the upper half because the low bits of such a generator repeat after short cycles.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    // The prefix bound to uri in a start tag's declarations, or "".
    auto prefixOf = [](const std::string& tag, const std::string& uri) {
        // The equals sign and both quotes belong to the search, so one URI cannot match as part of
        // another. In xmlns:z="urn:z" the hit is the equals sign, and the text from after the
        // nearest "xmlns:" before it up to there is "z".
        const std::size_t at = tag.find("=\"" + uri + "\"");
        if (at == std::string::npos)
            return std::string();
        const std::size_t start = tag.rfind("xmlns:", at) + 6;
        return tag.substr(start, at - start);
    };
    int merged = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::string baseDecls = Decl("psf", kPsf), deltaDecls = Decl("psf", kPsf), deltaBody;
        std::vector<std::string> usedB, usedD;
        std::vector<std::pair<std::string, std::string>> features; // uri, local name
        bool baseHasAll = true;
        std::vector<std::string> baseUris;
        for (const char* uri : uris) {
            if (next(2)) {
                std::string p = prefixes[next(5)];
                // A start tag may not declare the same prefix twice, so when a prefix is drawn
                // again the URI is left undeclared. This also produces bases that lack some of the
                // delta's namespaces.
                if (std::find(usedB.begin(), usedB.end(), p) == usedB.end()) {
                    usedB.push_back(p);
                    baseDecls += " " + Decl(p, uri);
                    baseUris.push_back(uri);
                }
            }
        }
        for (const char* uri : uris) {
            if (!next(2))
                continue;
            std::string p = prefixes[next(5)];
            if (std::find(usedD.begin(), usedD.end(), p) != usedD.end())
                continue;
            usedD.push_back(p);
            deltaDecls += " " + Decl(p, uri);
            // Unique within the ticket: the second feature of round 12 is F12x2. It can be looked
            // up in the output without being mistaken for another feature.
            const std::string local = "F" + std::to_string(round) + "x" + std::to_string(usedD.size());
            deltaBody +=
                "<psf:Feature name=\"" + p + ":" + local + "\"><psf:Option name=\"" + p + ":On\"/></psf:Feature>";
            features.emplace_back(uri, local);
            // Remains true as long as each namespace the delta uses is among the base's, under
            // whatever prefix. With a delta that has no features it is true as well.
            baseHasAll = baseHasAll && std::find(baseUris.begin(), baseUris.end(), uri) != baseUris.end();
        }
        const std::string base = TicketWith(baseDecls, "<psf:Feature name=\"psf:Base\"/>");
        MergeResult r = Merge(base, TicketWith(deltaDecls, deltaBody));
        // A pair that does not merge is passed over without a failure. The count checked after the
        // loop keeps the test from succeeding with hardly any pair examined.
        if (r.hr != S_PT_NO_CONFLICT)
            continue;
        ++merged;
        const std::string root = r.out.substr(0, r.out.find('>'));
        for (const auto& [uri, local] : features) {
            // The prefix is read from the merged root and not assumed, since the merge may keep
            // it, reuse one of the base's or make a new one. Only the pair of prefix and local
            // name has to fit.
            const std::string p = prefixOf(root, uri);
            ASSERT_FALSE(p.empty()) << uri << " undeclared in " << r.out;
            EXPECT_TRUE(Has(r.out, "name=\"" + p + ":" + local + "\"")) << r.out;
        }
        // Beyond the device's two namespaces, which every merged ticket
        // declares, a base that had them all gains nothing.
        if (baseHasAll) {
            EXPECT_EQ(Count(root, "xmlns:"), Count(base.substr(0, base.find('>')), "xmlns:") + 2) << r.out;
        }
    }
    EXPECT_GT(merged, 200);
}

TEST_F(MergeTest, MalformedInputIsReportedAndNothingIsWritten)
{
    const std::string good = Ticket(kWatermarkOff);
    struct Case {
        const char* what;
        std::string base, delta;
        HRESULT hr;
        const char* rule; // the error text names the broken rule; null: a parse error text
    };
    // The code tells which input failed to parse, and the text tells which rule a parsed ticket
    // broke. The root must have the right local name, the print-schema namespace and a prefix, yet
    // qx: and qxdm: are refused even when bound to that namespace. A DOCTYPE is refused as a parse
    // failure although its entity is a plain letter.
    const Case cases[] = {
        {"base does not parse", "<psf:PrintTicket", good, E_PRINTTICKET_FORMAT, nullptr},
        {"delta does not parse", good, Ticket("<psf:Feature name=\"a\">"), E_DELTA_PRINTTICKET_FORMAT, nullptr},
        {"delta is empty", good, "", E_DELTA_PRINTTICKET_FORMAT, nullptr},
        {"delta has a DOCTYPE", good, "<!DOCTYPE x [<!ENTITY e \"e\">]>" + Ticket("<psf:Feature name=\"&e;\"/>"),
         E_DELTA_PRINTTICKET_FORMAT, nullptr},
        {"base root qx:PrintTicket", TicketWith(Decl("qx", kPsf), "<qx:Feature name=\"psk:A\"/>", "qx:PrintTicket"),
         good, E_FAIL, "the base's root is qx:PrintTicket; a base's root must be the print-schema PrintTicket"},
        {"delta root qxdm:PrintTicket", good,
         TicketWith(Decl("qxdm", kPsf), "<qxdm:Feature name=\"psk:A\"/>", "qxdm:PrintTicket"), E_FAIL,
         "the delta's root is qxdm:PrintTicket; a delta's root must be the print-schema PrintTicket"},
        {"delta root without prefix", good,
         "<PrintTicket xmlns=\"" + std::string(kPsf) + "\"><Feature name=\"psk:A\"/></PrintTicket>", E_FAIL,
         "the delta's root is PrintTicket; a delta's root must be the print-schema PrintTicket, named with a prefix"},
        {"delta root of another name", good, "<psf:JobTicket " + Decl("psf", kPsf) + "/>", E_FAIL,
         "the delta's root is psf:JobTicket;"},
        {"base root in another namespace",
         TicketWith(Decl("p", "httx://framework"), "<p:Feature name=\"psk:A\"/>", "p:PrintTicket"), good, E_FAIL,
         "the base's root p:PrintTicket is in the namespace \"httx://framework\"; a base's root must be the "
         "print-schema PrintTicket"},
        {"delta feature without a name", good, Ticket("<psf:Feature><psf:Option name=\"psk:A\"/></psf:Feature>"),
         E_INVALIDARG, "without a name"},
        {"delta scored property without a name", good,
         Ticket("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:OFF\"><psf:ScoredProperty>"
                "<psf:Value>1</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>"),
         E_INVALIDARG, "without a name"},
        {"base framework prefix only as default",
         "<PrintTicket xmlns=\"" + std::string(kPsf) + "\" " + Decl("psf", kPsf) +
             "><Feature name=\"psk:A\"/></PrintTicket>",
         good, E_FAIL, "the base's root is PrintTicket;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MergeResult r = Merge(c.base, c.delta);
        EXPECT_EQ(r.hr, c.hr) << HresultName(r.hr);
        // Holds for every case, including those found only while the delta is being merged: the
        // output stream receives nothing until the merge has succeeded.
        EXPECT_EQ(r.out, "");
        if (c.rule) {
            EXPECT_TRUE(Has(r.error, c.rule)) << r.error;
        } else {
            // Searching backwards from position 0 can only match at the very start, so this is a
            // starts-with test. The code and the reason that follow come from the parser and are
            // compared exactly in the next test.
            EXPECT_EQ(r.error.rfind("MergePrintTicket IXMLDOMParseError: (ErrCode)", 0), 0u) << r.error;
            EXPECT_TRUE(Has(r.error, " (Reason)"));
            EXPECT_EQ(r.error.back(), '\n');
        }
    }
}

TEST_F(MergeTest, ParseErrorTextCarriesTheDomsCodeAndReason)
{
    const std::string broken = Ticket("<psf:Feature name=\"a\">");
    // The same broken text is loaded through a separate DOM to obtain the expected code and
    // reason. The parser's wording is thus never written down in the test, where it could differ
    // between systems or languages.
    auto dom = NewDom();
    Bstr text = Bstr::FromUtf8(broken);
    VARIANT_BOOL ok = VARIANT_TRUE;
    // loadXML reports malformed text with S_FALSE, which is a success code. SUCCEEDED would accept
    // it, so the exact value is compared.
    ASSERT_EQ(dom->loadXML(text, &ok), S_FALSE);
    ComPtr<IXMLDOMParseError> error;
    ASSERT_EQ(dom->get_parseError(error.Put()), S_OK);
    LONG code = 0;
    Bstr reason;
    ASSERT_EQ(error->get_errorCode(&code), S_OK);
    ASSERT_EQ(error->get_reason(reason.Put()), S_OK);
    char hex[16];
    // Error codes of the parser are negative as a LONG. The cast prints them as at most eight
    // hexadecimal digits, in lower case and without 0x, which fits the buffer with its terminator.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));

    MergeResult r = Merge(Ticket(kWatermarkOff), broken);
    EXPECT_EQ(r.hr, E_DELTA_PRINTTICKET_FORMAT);
    EXPECT_EQ(r.error,
              std::string("MergePrintTicket IXMLDOMParseError: (ErrCode)") + hex + " (Reason)" + reason.Utf8() + "\n");
}

TEST_F(MergeTest, ChecksArguments)
{
    auto s = StreamOf(Ticket(""));
    ComPtr<IStream> out;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, out.Put()), S_OK);
    Bstr error;
    // A null error pointer fails the call by itself, although the streams are valid, because there
    // would be nowhere to put an error text.
    EXPECT_EQ(MergeAndValidate(s.Get(), s.Get(), 2, out.Get(), nullptr), E_POINTER);
    // A null input stream is reported with the same code as one that does not parse, and that code
    // tells base from delta. A null output stream gets E_POINTER instead.
    EXPECT_EQ(MergeAndValidate(nullptr, s.Get(), 2, out.Get(), error.Put()), E_PRINTTICKET_FORMAT);
    EXPECT_EQ(MergeAndValidate(s.Get(), nullptr, 2, out.Get(), error.Put()), E_DELTA_PRINTTICKET_FORMAT);
    EXPECT_EQ(MergeAndValidate(s.Get(), s.Get(), 2, nullptr, error.Put()), E_POINTER);
    EXPECT_TRUE(error.Empty());
}

// A root that binds the framework namespace under two prefixes makes the
// base's paths unusable; the merge must say so instead of dropping the delta.
TEST_F(MergeTest, UnusablePathFailsTheMerge)
{
    const std::string base =
        TicketWith(Decl("psf", kPsf) + " " + Decl("p1", kPsf) + " " + Decl("psk", kPsk),
                   "<p1:Feature name=\"psk:A\"><p1:Option name=\"psk:B\"/></p1:Feature>", "p1:PrintTicket");
    // The delta names a feature the base has, under the prefix p1. Treating the failed lookup as
    // not found would give a success code with the delta's choice misplaced or lost.
    MergeResult r = Merge(base, Ticket("<psf:Feature name=\"psk:A\"><psf:Option name=\"psk:C\"/></psf:Feature>"));
    EXPECT_TRUE(FAILED(r.hr)) << HresultName(r.hr) << "\n" << r.out;
    EXPECT_EQ(r.out, "");

    ComPtr<IXMLDOMDocument2> dom = ParseTicket(base);
    TicketDocument doc(dom.Get(), u"PrintTicket");
    // Three outcomes are kept apart: a path whose prefix cannot be resolved is a failure, a valid
    // path without a match is S_NOT_FOUND, and a match is S_FOUND. The last one finds the root
    // through psf although it is written p1:PrintTicket, since XPath compares namespaces.
    EXPECT_TRUE(FAILED(LookupPath(doc, nullptr, u"/p1:PrintTicket")));
    EXPECT_EQ(LookupPath(doc, nullptr, u"/psf:PrintTicket/psf:Option"), S_NOT_FOUND);
    EXPECT_EQ(LookupPath(doc, nullptr, u"/psf:PrintTicket"), S_FOUND);
}

TEST_F(MergeTest, QuotedNamesAreCopiedNotEvaluated)
{
    const std::string base = Ticket(kWatermarkOff);
    // Placed unchanged into a quoted XPath condition, this name would end the literal and add a
    // second path that selects other elements. Path building turns such a name into a condition
    // that is never true, so the option counts as absent from the base.
    const std::string delta = Ticket("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option "
                                     "name='qxdm:a\"] | //*[\"'/></psf:Feature>");
    MergeResult r = Merge(base, delta);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
    Reader read(r.out);
    // The option arrives with its quotes and brackets intact, as plain attribute text.
    EXPECT_EQ(read.Option(u"PageQXdmWatermark"), "a\"] | //*[\"");
}

// The delta's own Devmode prefix is d and its Vantage one v, declared before
// a foreign qx: the merged ticket must read exactly like the delta meant.
TEST_F(MergeTest, DeltaWithOddPrefixesMergesIntact)
{
    // None of these prefixes has the meaning the merged ticket gives it, and qx even stands for a
    // foreign namespace while the base uses it for the Vantage one. The name v:1200dpi must become
    // qx:1200dpi, and the foreign qx must move to another prefix without the two being mixed up.
    const std::string delta = TicketWith(
        Decl("f", kPsf) + " " + Decl("k", kPsk) + " " + Decl("i", kXsi) + " " + Decl("s", kXsd) + " " +
            Decl("d", DevmodeUri()) + " " + Decl("v", VantageUri()) + " " + Decl("qx", "urn:foreign"),
        "<f:Feature name=\"d:PageQXdmWatermark\"><f:Option name=\"d:ON\"/>"
        "<f:Feature name=\"d:PageQXdmWatermarkTextFontDensity\"><f:Option name=\"d:Dark\">"
        "<f:ScoredProperty name=\"d:PageQXdmWatermarkTextFontDensityPercent\"><f:Value i:type=\"s:integer\">60"
        "</f:Value></f:ScoredProperty></f:Option></f:Feature></f:Feature>"
        "<f:Feature name=\"k:PageResolution\"><f:Option name=\"v:1200dpi\"/></f:Feature>"
        "<f:Feature name=\"qx:Foreign\"><f:Option name=\"qx:Mine\"/></f:Feature>"
        "<f:ParameterInit name=\"d:PageQXdmWatermarkText\"><f:Value i:type=\"s:string\">d:Hold:On</f:Value>"
        "</f:ParameterInit>",
        "f:PrintTicket");
    MergeResult r = Merge(DeviceDefaultTicket(), delta, 0);
    ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
    // What a textual replacement of d: by qxdm: would leave behind: xsd: contains d: and would
    // become xsqxdm:, and Hold: would become Holqxdm:. Prefixes may be changed only where a whole
    // prefix stands.
    EXPECT_FALSE(Has(r.out, "xsqxdm")) << r.out;
    EXPECT_FALSE(Has(r.out, "Holqxdm")) << r.out;
    Reader read(r.out);
    EXPECT_EQ(read.Option(u"PageQXdmWatermark"), "ON");
    EXPECT_EQ(read.Sub(u"PageQXdmWatermark", u"PageQXdmWatermarkTextFontDensity"), "Dark");
    EXPECT_EQ(read.Value(u"PageQXdmWatermarkTextFontDensity", u"PageQXdmWatermarkTextFontDensityPercent"), "60");
    // The text of a string value is data. It starts with something that looks like the delta's
    // prefix and still must not be rewritten.
    EXPECT_EQ(read.Value(u"PageQXdmWatermarkText", u"Ref"), "d:Hold:On");
    EXPECT_TRUE(Has(r.out, "<psf:Option name=\"qx:1200dpi\"/>")) << r.out;
    // The delta's resolution replaces the device ticket's own, so the old option must be gone and
    // not stand beside the new one.
    EXPECT_FALSE(Has(r.out, "qx:600dpi")) << r.out;
    EXPECT_TRUE(Has(r.out, "name=\"ns0000:Foreign\"")) << r.out;
    EXPECT_TRUE(Has(r.out, Decl("ns0000", "urn:foreign"))) << r.out;
    EXPECT_TRUE(Has(r.out, "xsi:type=\"xsd:integer\">60<")) << r.out;
}

TEST_F(MergeTest, DeviceTicketWithEachDelta)
{
    struct Case {
        const char* fixture;
        std::int32_t scope;
        std::vector<std::pair<std::u16string, std::string>> options;
        // Feature, property and expected text, in that order.
        std::vector<std::tuple<std::u16string, std::u16string, std::string>> values;
    };
    const Case cases[] = {
        {"watermark-on.xml",
         2,
         {{u"PageQXdmWatermark", "ON"}},
         {{u"PageQXdmWatermarkText", u"Ref", "CONFIDENTIAL"},
          {u"PageQXdmWatermarkTextFontSizePoint", u"Ref", "72"},
          {u"PageQXdmWatermarkAngle", u"Ref", "45"}}},
        {"watermark-boxed.xml",
         1,
         {{u"PageQXdmWatermark", "ON"}},
         {{u"PageQXdmWatermarkText", u"Ref", "APPROVED"},
          {u"PageQXdmWatermarkTextFontDensity", u"PageQXdmWatermarkTextFontDensityPercent", "60"},
          {u"PageQXdmWatermarkPositionX", u"Ref", "20"}}},
        {"page-landscape.xml",
         0,
         {{u"PageQXdmPaperOrientation", "Landscape"}, {u"PageQXdmPaperSize", "A4"}},
         {{u"PageQXdmPaperSize", u"PageQXdmPaperSizeWidthDot", "4960"}}},
        {"page-letter.xml",
         0,
         {{u"PageQXdmPaperSize", "Letter"}, {u"PageQXdmOutputPaperSize", "UsePaperSize"}},
         {{u"PageQXdmPaperSize", u"PageQXdmPaperSizeWidthDot", "5100"},
          {u"PageQXdmPaperSize", u"PageQXdmPaperSizeHeightDot", "6600"},
          {u"PageQXdmPaperSize", u"QXDevicePrintTicketName", "psk:NorthAmericaLetter"},
          {u"PageQXdmOutputPaperSize", u"PageQXdmOutputPaperSizePrintableWidthDot", "4900"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string delta = Fixture(c.fixture);
        // Stops at an unreadable fixture here. An empty delta would otherwise show up later as a
        // parse failure of the merge, which hides the cause.
        ASSERT_FALSE(delta.empty());
        // The fixtures hold a token in place of the Devmode namespace. It must be replaced before
        // the merge, or the delta's names would lie in another namespace than the device ticket's
        // and match nothing there.
        ReplaceAll(delta, "@DEVMODE_NS@", DevmodeUri());
        MergeResult r = Merge(DeviceDefaultTicket(), delta, c.scope);
        ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error;
        Reader read(r.out);
        for (const auto& [feature, option] : c.options)
            EXPECT_EQ(read.Option(feature.c_str()), option) << U8(feature);
        for (const auto& [feature, property, value] : c.values)
            EXPECT_EQ(read.Value(feature.c_str(), property.c_str()), value) << U8(property);
        // The job-scoped keywords survive only at job scope.
        EXPECT_EQ(Has(r.out, "qxdm:JobQXdmPrintQualityResolutionForFilter"), c.scope == 2);
        EXPECT_EQ(Has(r.out, "psk:JobCopiesAllDocuments"), c.scope == 2);
    }
}

// Generated pairs: a base of features with options and values, a delta that
// selects other options, changes values and adds features, under prefixes of
// its own. Whatever the delta says must read back from the result, and
// whatever it does not touch must read as in the base.
TEST_F(MergeTest, GeneratedPairsKeepBothSides)
{
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    struct Spelling {
        const char* devmode;
        const char* extra; // extra declarations, possibly clashing
    };
    // Each spelling of the Devmode prefix has its own trap. d is also the end of xsd, dm comes
    // with qxdm bound to a foreign URI, ns0000 is the name the merge makes up itself, here with qx
    // bound to a foreign URI too, and xsd0 begins like a schema prefix.
    const Spelling spellings[] = {
        {"qxdm", ""}, {"d", ""}, {"dm", " xmlns:qxdm=\"urn:clash\""}, {"ns0000", " xmlns:qx=\"urn:clash\""},
        {"xsd0", ""},
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const Spelling& sp = spellings[round % 5];
        const std::string d = sp.devmode;
        // These maps are the model the result is checked against: what each side says about
        // feature and parameter number f, with no entry where it says nothing.
        std::map<int, int> baseOption, deltaOption;
        std::map<int, int> baseValue, deltaValue;
        std::string baseBody, deltaBody;
        const int features = 3 + static_cast<int>(next(5));
        for (int f = 0; f < features; ++f) {
            // With only three options, the delta often picks the one the base already has, so
            // unchanged and replaced options both occur.
            baseOption[f] = static_cast<int>(next(3));
            baseValue[f] = static_cast<int>(next(1000));
            baseBody += "<psf:Feature name=\"qxdm:F" + std::to_string(f) + "\"><psf:Option name=\"qxdm:O" +
                        std::to_string(baseOption[f]) + "\"/><psf:Feature name=\"qxdm:F" + std::to_string(f) +
                        "Sub\"><psf:Option name=\"qxdm:S\"/></psf:Feature></psf:Feature>"
                        "<psf:ParameterInit name=\"qxdm:P" +
                        std::to_string(f) + "\"><psf:Value xsi:type=\"xsd:integer\">" + std::to_string(baseValue[f]) +
                        "</psf:Value></psf:ParameterInit>";
        }
        // Runs two numbers past the base's features. With three features in the base, F3 and F4
        // can only come from the delta and have to be appended.
        for (int f = 0; f < features + 2; ++f) {
            if (next(2) == 0)
                continue;
            deltaOption[f] = static_cast<int>(next(3));
            deltaBody += "<f:Feature name=\"" + d + ":F" + std::to_string(f) + "\"><f:Option name=\"" + d + ":O" +
                         std::to_string(deltaOption[f]) + "\"/></f:Feature>";
            if (next(2)) {
                deltaValue[f] = static_cast<int>(next(1000));
                deltaBody += "<f:ParameterInit name=\"" + d + ":P" + std::to_string(f) +
                             "\"><f:Value i:type=\"s:integer\">" + std::to_string(deltaValue[f]) +
                             "</f:Value></f:ParameterInit>";
            }
        }
        // If every draw skipped its feature, the delta gets one feature, so that both sides have
        // content and are really merged. The comma joins both assignments under the if, which
        // keeps the model in step with the text.
        if (deltaBody.empty())
            deltaBody = "<f:Feature name=\"" + d + ":F0\"><f:Option name=\"" + d + ":O0\"/></f:Feature>",
            deltaOption[0] = 0;
        const std::string delta = TicketWith(Decl("f", kPsf) + " " + Decl("i", kXsi) + " " + Decl("s", kXsd) + " " +
                                                 Decl(d, DevmodeUri()) + sp.extra,
                                             deltaBody, "f:PrintTicket");
        // The same expectations hold at both scopes, since no generated name contains a job or
        // document marker.
        for (std::int32_t scope : {0, 2}) {
            MergeResult r = Merge(Ticket(baseBody), delta, scope);
            ASSERT_EQ(r.hr, S_PT_NO_CONFLICT) << r.error << "\n" << delta;
            Reader read(r.out);
            for (int f = 0; f < features + 2; ++f) {
                const std::u16string name = Utf8ToUtf16("F" + std::to_string(f));
                const std::u16string param = Utf8ToUtf16("P" + std::to_string(f));
                // The delta wins over the base, and -1 means that neither has the number. The
                // count comes first because operator[] on a map inserts a zero for a missing key,
                // which would look like option O0.
                auto o = deltaOption.count(f) ? deltaOption[f] : (baseOption.count(f) ? baseOption[f] : -1);
                if (o >= 0) {
                    EXPECT_EQ(read.Option(name.c_str()), "O" + std::to_string(o)) << r.out;
                }
                if (f < features) {
                    // The sub-feature lies beside the option, not inside it, so replacing the
                    // option must not take it away.
                    EXPECT_EQ(read.Sub(name.c_str(), (name + u"Sub").c_str()), "S") << r.out;
                }
                auto v = deltaValue.count(f) ? deltaValue[f] : (baseValue.count(f) ? baseValue[f] : -1);
                if (v >= 0) {
                    EXPECT_EQ(Count(r.out, "name=\"qxdm:P" + std::to_string(f) + "\""), 1u) << r.out;
                    EXPECT_TRUE(Has(r.out, "name=\"qxdm:P" + std::to_string(f) +
                                               "\"><psf:Value xsi:type=\"xsd:integer\">" + std::to_string(v) + "<"))
                        << r.out;
                }
                // At most one and not exactly one, because the two extra numbers may be absent
                // from both sides. The closing quote keeps F0Sub from counting as F0.
                EXPECT_LE(Count(r.out, "name=\"qxdm:F" + std::to_string(f) + "\""), 1u) << r.out;
            }
        }
    }
}

TEST_F(MergeTest, WritesUtf8FromTheStart)
{
    // The bytes C3 A9 are the UTF-8 form of an accented e. They must pass through the DOM's UTF-16
    // and come out as the same two bytes.
    auto b = StreamOf(Ticket("<psf:ParameterInit name=\"qxdm:T\"><psf:Value>\xC3\xA9t\xC3\xA9</psf:Value>"
                             "</psf:ParameterInit>"));
    auto d = StreamOf(Ticket("<psf:Feature name=\"psk:A\"/>"));
    // The stream already holds other bytes, so output written after them, and not from offset 0,
    // would be noticed.
    ComPtr<IStream> out = StreamOf("stale bytes that the merge overwrites from offset 0 .........................");
    Bstr error;
    ASSERT_EQ(MergeAndValidate(b.Get(), d.Get(), 2, out.Get(), error.Put()), S_PT_NO_CONFLICT);
    const std::string text = TextOf(out.Get());
    // The root's tag is the very first thing in the stream, which also rules out a byte order mark
    // or an XML declaration in front of it.
    EXPECT_EQ(text.rfind("<psf:PrintTicket", 0), 0u) << text;
    EXPECT_TRUE(Has(text, "\xC3\xA9t\xC3\xA9"));
}

} // namespace
