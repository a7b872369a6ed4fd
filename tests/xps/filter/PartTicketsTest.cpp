// PartTickets over a job's parts: the default ticket, effective tickets per
// scope, deltas, the watermark level, and the default-ticket step.
#include "xps/filter/PartTickets.h"

#include "ticket/TicketTestSupport.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>

using namespace ticket_test;

namespace {

// Stands for two lookups that find nothing: GetFeatureOption on a ticket without the feature, and
// FakeBag::GetProperty for a name the bag does not hold. The tests compare against this exact
// code.
constexpr HRESULT kNoTicket = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr const char16_t* kWatermark = u"PageQXdmWatermark";

// Builds a ticket that names the watermark feature and nothing else, so whatever else an effective
// ticket holds must come from its parent. The option is passed without its prefix: "ON" is written
// as qxdm:ON, and OptionOf gives back "ON".
std::string WatermarkDelta(const char* option)
{
    return Ticket(std::string("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:") + option +
                  "\"/></psf:Feature>");
}

// Landscape differs from the device default, which is Portrait, so a page ticket that was really
// merged can be told from one that merely inherited.
const std::string kLandscape =
    Ticket("<psf:Feature name=\"qxdm:PageQXdmPaperOrientation\"><psf:Option name=\"qxdm:Landscape\"/></psf:Feature>");

// A failed lookup gives the name of its HRESULT in place of the option. One string comparison then
// covers both outcomes, and a test can expect a missing feature by comparing with
// HresultName(kNoTicket).
std::string OptionOf(IXMLDOMDocument2* dom, const char16_t* feature)
{
    TicketDocument doc(dom, u"PrintTicket");
    Bstr out;
    HRESULT hr = doc.GetFeatureOption(feature, out.Put());
    return SUCCEEDED(hr) ? out.Utf8() : HresultName(hr);
}

// Starts each test with the default ticket loaded and no job part seen. Tests that need a second,
// independent PartTickets load it from defaultXml_, so that both sides start from the same bytes.
class PartTicketsTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        defaultXml_ = DeviceDefaultTicket();
        ASSERT_EQ(tickets_.InitDefaultTicket(ReadStreamOf(defaultXml_).Get(), u"Printer"), S_OK);
    }

    // The document pointer is borrowed from tickets_: it is not released here, and it is read at
    // once, before another update can replace the ticket.
    std::string Effective(std::int32_t scope, const char16_t* feature)
    {
        IXMLDOMDocument2* dom = nullptr;
        HRESULT hr = tickets_.GetEffectiveTicket(scope, &dom);
        if (FAILED(hr))
            return HresultName(hr);
        return OptionOf(dom, feature);
    }
    // A failure is recorded with EXPECT and the text comes back empty, since ASSERT cannot be used
    // in a function that returns a value. The null check keeps the failed case from being
    // dereferenced.
    std::string EffectiveXml(std::int32_t scope)
    {
        IXMLDOMDocument2* dom = nullptr;
        EXPECT_EQ(tickets_.GetEffectiveTicket(scope, &dom), S_OK);
        return dom ? XmlOf(dom) : std::string();
    }
    int Requested(std::int32_t scope)
    {
        // Starts at -1 so that a call that succeeds without writing the flag shows up: the callers
        // compare with 0 or 1, and neither matches.
        int flag = -1;
        EXPECT_EQ(tickets_.NoteWatermarkRequest(kWatermark, scope, &flag), S_OK);
        return flag;
    }

    std::string defaultXml_;
    PartTickets tickets_;
};

// With no ticket on any part, all three scopes hand out the default ticket's own DOM object. An
// edit made through one of those pointers would therefore show in the other scopes and in the
// default as well.
TEST_F(PartTicketsTest, PartsWithoutTicketsShareTheDefault)
{
    const std::string expected = XmlOf(tickets_.DefaultTicket());
    auto seq = MakeCarrier<FakeSequence>(nullptr);
    auto doc = MakeCarrier<FakeDocument>(nullptr);
    auto page = MakeCarrier<FakePage>(nullptr);
    ASSERT_EQ(tickets_.UpdateJobTicket(seq.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeJob), 0);
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeDocument), 0);
    // The page is sent twice, because a second page without a ticket must give the same answer as
    // the first.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(tickets_.UpdatePageTicket(page.Get()), S_OK);
        EXPECT_EQ(Requested(TicketScopePage), 0);
    }
    for (std::int32_t scope : {0, 1, 2}) {
        EXPECT_EQ(EffectiveXml(scope), expected) << scope;
        IXMLDOMDocument2* dom = nullptr;
        ASSERT_EQ(tickets_.GetEffectiveTicket(scope, &dom), S_OK);
        EXPECT_EQ(dom, tickets_.DefaultTicket()) << "shared, not copied: " << scope;
    }
    EXPECT_EQ(tickets_.WatermarkLevel(), 0u);
    // Without a part ticket there is no delta at all, null rather than an empty ticket, so users
    // of DeltaTicket have to check for null.
    for (std::int32_t scope : {0, 1, 2})
        EXPECT_EQ(tickets_.DeltaTicket(scope), nullptr);
}

// The sequence switches the watermark on, the document adds nothing, and page 1 adds Landscape.
// The page must end up with both: ON handed down through the document, and Landscape from its own
// ticket.
TEST_F(PartTicketsTest, DeltasMergeDownTheScopes)
{
    const std::string on = WatermarkDelta("ON");
    auto seq = MakeCarrier<FakeSequence>(&on);
    auto doc = MakeCarrier<FakeDocument>(nullptr);
    auto page1 = MakeCarrier<FakePage>(&kLandscape);
    auto page2 = MakeCarrier<FakePage>(nullptr);

    ASSERT_EQ(tickets_.UpdateJobTicket(seq.Get()), S_OK);
    EXPECT_EQ(Effective(TicketScopeJob, kWatermark), "ON");
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
    EXPECT_EQ(Effective(TicketScopeDocument, kWatermark), "ON");
    // The job-scoped keywords stay in the job ticket only.
    EXPECT_NE(EffectiveXml(TicketScopeJob).find("JobQXdmPrintQualityResolutionForFilter"), std::string::npos);

    ASSERT_EQ(tickets_.UpdatePageTicket(page1.Get()), S_OK);
    EXPECT_EQ(Effective(TicketScopePage, u"PageQXdmPaperOrientation"), "Landscape");
    EXPECT_EQ(Effective(TicketScopePage, kWatermark), "ON");
    EXPECT_EQ(EffectiveXml(TicketScopePage).find("JobQXdmPrintQualityResolutionForFilter"), std::string::npos);
    // The page merge works on its own copy. If it wrote into its parent, the document would now
    // say Landscape and hand that to the pages that follow.
    EXPECT_EQ(Effective(TicketScopeDocument, u"PageQXdmPaperOrientation"), "Portrait");

    // A page without a ticket is the document's ticket again.
    ASSERT_EQ(tickets_.UpdatePageTicket(page2.Get()), S_OK);
    EXPECT_EQ(EffectiveXml(TicketScopePage), EffectiveXml(TicketScopeDocument));
    // Equal text would also be true of a copy. Comparing the pointers shows that a page without a
    // ticket gets the document's own object, with no merge made for it.
    IXMLDOMDocument2* pageDom = nullptr;
    IXMLDOMDocument2* documentDom = nullptr;
    ASSERT_EQ(tickets_.GetEffectiveTicket(TicketScopePage, &pageDom), S_OK);
    ASSERT_EQ(tickets_.GetEffectiveTicket(TicketScopeDocument, &documentDom), S_OK);
    EXPECT_EQ(pageDom, documentDom);
    // The page delta still holds page 1's ticket.
    ASSERT_NE(tickets_.DeltaTicket(TicketScopePage), nullptr);
    // A page delta that is not null therefore does not mean that the current page has a ticket:
    // page 2 has none, and page 1's delta is still handed out.
    EXPECT_EQ(OptionOf(tickets_.DeltaTicket(TicketScopePage), u"PageQXdmPaperOrientation"), "Landscape");
}

// The level tells how wide a scope has named the feature: 0 none, 1 a page, 2 a document, 3 the
// sequence. Here page 1 takes it from 0 to 1 and the second document from 1 to 2. The flag stays 1
// for pages 2 and 3, although neither names the feature.
TEST_F(PartTicketsTest, WatermarkLevelOnlyRises)
{
    const std::string on = WatermarkDelta("ON");
    const std::string other = kLandscape;
    // This sequence has a ticket, but one that names another feature. Having a delta is not enough
    // to count as a request, so the flag must stay 0.
    auto seqPlain = MakeCarrier<FakeSequence>(&other);
    auto doc = MakeCarrier<FakeDocument>(nullptr);
    auto page1 = MakeCarrier<FakePage>(&on);
    auto page2 = MakeCarrier<FakePage>(nullptr);
    auto page3 = MakeCarrier<FakePage>(&other);

    ASSERT_EQ(tickets_.UpdateJobTicket(seqPlain.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeJob), 0);
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeDocument), 0);

    ASSERT_EQ(tickets_.UpdatePageTicket(page1.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopePage), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 1u);
    ASSERT_EQ(tickets_.UpdatePageTicket(page2.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopePage), 1);
    ASSERT_EQ(tickets_.UpdatePageTicket(page3.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopePage), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 1u);

    // A wider delta is still examined and raises the level.
    const std::string off = WatermarkDelta("OFF");
    // The option here is OFF and it still counts. A request means that the ticket names the
    // feature, whatever value it gives, so the level goes to 2.
    auto doc2 = MakeCarrier<FakeDocument>(&off);
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc2.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeDocument), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 2u);
    // Narrower scopes no longer look at their deltas and cannot lower it.
    EXPECT_EQ(Requested(TicketScopePage), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 2u);
}

// The level goes to 3 in one step, without passing through 1 and 2. From then on the document and
// the page answer 1 although neither has a ticket to look at.
TEST_F(PartTicketsTest, SequenceNamingTheFeatureCoversTheJob)
{
    const std::string on = WatermarkDelta("ON");
    auto seq = MakeCarrier<FakeSequence>(&on);
    auto doc = MakeCarrier<FakeDocument>(nullptr);
    auto page = MakeCarrier<FakePage>(nullptr);
    ASSERT_EQ(tickets_.UpdateJobTicket(seq.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeJob), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 3u);
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeDocument), 1);
    ASSERT_EQ(tickets_.UpdatePageTicket(page.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopePage), 1);
}

// The flag is traced through the calls. An empty feature name succeeds and leaves it at -1, so
// callers must set it beforehand; scope 3 is out of range and fails, but sets the flag to 0; and a
// null flag pointer is accepted.
TEST_F(PartTicketsTest, NoteWatermarkRequestArguments)
{
    int flag = -1;
    EXPECT_EQ(tickets_.NoteWatermarkRequest(u"", TicketScopePage, &flag), S_OK);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(tickets_.NoteWatermarkRequest(kWatermark, 3, &flag), E_INVALIDARG);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(tickets_.NoteWatermarkRequest(kWatermark, TicketScopeJob, nullptr), S_OK);
}

TEST_F(PartTicketsTest, FailuresAreReturnedAndKeepTheLastGoodTickets)
{
    // The job ticket can be read before any part has arrived, since the default ticket stands in
    // for it. This text is what the failed updates below must leave in place.
    const std::string before = EffectiveXml(TicketScopeJob);
    const std::string broken = "<psf:PrintTicket";
    // The root is written with the prefix qx where the other tickets have psf. It must be refused
    // with the same E_FAIL as the text that breaks off in the middle of a tag.
    const std::string qxRoot = TicketWith(Decl("qx", kPsf), "<qx:Feature name=\"psk:A\"/>", "qx:PrintTicket");
    auto bad = MakeCarrier<FakeSequence>(&broken);
    auto refused = MakeCarrier<FakeSequence>(&qxRoot);
    EXPECT_EQ(tickets_.UpdateJobTicket(bad.Get()), E_FAIL);
    EXPECT_EQ(tickets_.UpdateJobTicket(refused.Get()), E_FAIL);
    EXPECT_EQ(EffectiveXml(TicketScopeJob), before);

    // This document fails when asked for its ticket. The part's own code comes back unchanged,
    // unlike a ticket that cannot be used, which is reported as E_FAIL.
    auto failing = AdoptRef(new FakeDocument(ComPtr<IPartPrintTicket>(), E_ACCESSDENIED));
    EXPECT_EQ(tickets_.UpdateDocumentTicket(failing.Get()), E_ACCESSDENIED);
    EXPECT_EQ(tickets_.UpdateJobTicket(nullptr), E_POINTER);
    EXPECT_EQ(tickets_.UpdateDocumentTicket(nullptr), E_POINTER);
    EXPECT_EQ(tickets_.UpdatePageTicket(nullptr), E_POINTER);
    IXMLDOMDocument2* dom = nullptr;
    // A scope out of range is E_FAIL here but E_INVALIDARG from NoteWatermarkRequest. Callers that
    // look at the code must not treat the two alike.
    EXPECT_EQ(tickets_.GetEffectiveTicket(5, &dom), E_FAIL);
    EXPECT_EQ(tickets_.GetEffectiveTicket(0, nullptr), E_POINTER);
}

// Pages mostly repeat one ticket and a repeated merge is skipped: every
// effective page ticket must still be what a fresh merge of that page gives.
TEST_F(PartTicketsTest, RepeatedPageTicketsGiveWhatAFreshMergeGives)
{
    const std::string on = WatermarkDelta("ON");
    const std::string off = WatermarkDelta("OFF");
    struct Step {
        const std::string* document; // the document ticket in force
        const std::string* page;     // null: the page has none
    };
    // Counting from 0, steps 1 and 7 repeat the step before. Steps 3 and 5 return to Landscape
    // after another ticket and after none. Step 6 keeps the page's bytes but changes the document
    // to OFF, so a skip that looked at the page alone would wrongly keep ON; step 8 changes it
    // back.
    const Step steps[] = {{&on, &kLandscape},  {&on, &kLandscape},  {&on, &off},
                          {&on, &kLandscape},  {&on, nullptr},      {&on, &kLandscape},
                          {&off, &kLandscape}, {&off, &kLandscape}, {&on, &kLandscape}};
    auto seq = MakeCarrier<FakeSequence>(nullptr);
    ASSERT_EQ(tickets_.UpdateJobTicket(seq.Get()), S_OK);
    const std::string* current = nullptr;
    int index = 0;
    for (const Step& step : steps) {
        // The document is updated when its ticket changes, not for each page, so that consecutive
        // pages share a parent and the repeated merge can be skipped. The first step always
        // updates, because current starts null and each step names a document ticket.
        if (step.document != current) {
            auto doc = MakeCarrier<FakeDocument>(step.document);
            ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
            current = step.document;
        }
        auto page = MakeCarrier<FakePage>(step.page);
        ASSERT_EQ(tickets_.UpdatePageTicket(page.Get()), S_OK);

        // Created anew for each step, this one has seen no earlier page, so it has nothing it
        // could reuse. Its result is the reference for the long-lived tickets_.
        PartTickets fresh;
        ASSERT_EQ(fresh.InitDefaultTicket(ReadStreamOf(defaultXml_).Get(), u"Printer"), S_OK);
        auto freshSeq = MakeCarrier<FakeSequence>(nullptr);
        auto freshDoc = MakeCarrier<FakeDocument>(step.document);
        auto freshPage = MakeCarrier<FakePage>(step.page);
        ASSERT_EQ(fresh.UpdateJobTicket(freshSeq.Get()), S_OK);
        ASSERT_EQ(fresh.UpdateDocumentTicket(freshDoc.Get()), S_OK);
        ASSERT_EQ(fresh.UpdatePageTicket(freshPage.Get()), S_OK);
        IXMLDOMDocument2* expected = nullptr;
        ASSERT_EQ(fresh.GetEffectiveTicket(TicketScopePage, &expected), S_OK);
        EXPECT_EQ(EffectiveXml(TicketScopePage), XmlOf(expected)) << "step " << index;
        ++index;
    }
    // The loop compares two PartTickets with each other and would not notice a mistake that both
    // make. This pins the last step to a known value: the document says ON and the page does not
    // name the watermark.
    EXPECT_EQ(Effective(TicketScopePage, kWatermark), "ON");
}

// White space between the elements, so that the delta (kept) and the merge
// input (dropped) load differently.
const std::string kSpacedLandscape =
    Ticket("\n  <psf:Feature name=\"qxdm:PageQXdmPaperOrientation\">\n    <psf:Option name=\"qxdm:Landscape\"/>\n"
           "  </psf:Feature>\n");

// A job whose sequence switches the watermark on and whose document has no
// ticket of its own, as the filter sees it.
void StartJob(PartTickets& tickets, const std::string& defaultXml, const std::string& jobTicket)
{
    // The order is that of a job: the default ticket first, then the sequence, then the document.
    // The function returns void because the ASSERT macros need that. The carriers are temporaries
    // that the caller lets go of after each call, and the tickets are read later without them.
    ASSERT_EQ(tickets.InitDefaultTicket(ReadStreamOf(defaultXml).Get(), u"Printer"), S_OK);
    ASSERT_EQ(tickets.UpdateJobTicket(MakeCarrier<FakeSequence>(&jobTicket).Get()), S_OK);
    ASSERT_EQ(tickets.UpdateDocumentTicket(MakeCarrier<FakeDocument>(nullptr).Get()), S_OK);
}

// The counterpart of the fixture's helper for tests that hold several PartTickets. After a failure
// it returns null, and the pointer it returns is borrowed, so callers must not release it.
IXMLDOMDocument2* EffectiveOf(PartTickets& tickets, std::int32_t scope)
{
    IXMLDOMDocument2* dom = nullptr;
    EXPECT_EQ(tickets.GetEffectiveTicket(scope, &dom), S_OK);
    return dom;
}

ComPtr<IXMLDOMElement> TicketElement(IXMLDOMDocument2* dom, const char16_t* xpath)
{
    Variant map(u"xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework'");
    // MSXML resolves the prefixes of an XPath query through this property and not through the
    // declarations in the document. It has to be set before selectSingleNode, or the prefix psf is
    // unknown to the query.
    EXPECT_EQ(dom->setProperty(Bstr(u"SelectionNamespaces"), map.Get()), S_OK);
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(dom->selectSingleNode(Bstr(xpath), node.Put()), S_OK) << U8(xpath);
    ComPtr<IXMLDOMElement> element;
    // When nothing matches, the node stays null and so does the returned element. Callers check it
    // before they use it.
    if (node) {
        EXPECT_EQ(node.As(element), S_OK);
    }
    return element;
}

// The qxdm: inside the quotes is compared as plain text with the attribute's value, so it needs no
// entry in the namespace map. Only psf, which is part of the element names, does.
constexpr const char16_t* kWatermarkOption = u"/psf:PrintTicket/psf:Feature[@name='qxdm:PageQXdmWatermark']/psf:Option";
constexpr const char16_t* kOrientationOption =
    u"/psf:PrintTicket/psf:Feature[@name='qxdm:PageQXdmPaperOrientation']/psf:Option";

// Pages repeating one ticket's bytes skip the merge: each page must still
// get what merging it from scratch gives, its delta included, also when a
// new document brings a new copy of the same parent.
TEST_F(PartTicketsTest, PagesRepeatingTicketBytesGetWhatAFreshMergeGives)
{
    const std::string on = WatermarkDelta("ON");
    const std::string off = WatermarkDelta("OFF");
    struct Page {
        bool newDocument;
        const std::string* ticket;
        bool sameTicketObject; // the effective ticket of the page before is handed out again
    };
    // Pages 1 to 3 have the bytes of the page before, so they get the same object, also across the
    // new document at page 2, whose content is the same. Page 4 brings other bytes. Page 5 has
    // page 0's bytes again, but it is compared with page 4's ticket and must differ.
    const Page pages[] = {{false, &kSpacedLandscape, false},
                          {false, &kSpacedLandscape, true},
                          {true, &kSpacedLandscape, true},
                          {false, &kSpacedLandscape, true},
                          {false, &off, false},
                          {false, &kSpacedLandscape, false}};
    PartTickets tickets;
    StartJob(tickets, defaultXml_, on);
    // Kept for comparing addresses and never dereferenced, because the update for the next page
    // may replace the ticket it points to.
    IXMLDOMDocument2* previous = nullptr;
    for (size_t i = 0; i < std::size(pages); ++i) {
        SCOPED_TRACE(i);
        const Page& page = pages[i];
        if (page.newDocument) {
            ASSERT_EQ(tickets.UpdateDocumentTicket(MakeCarrier<FakeDocument>(nullptr).Get()), S_OK);
        }
        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(page.ticket).Get()), S_OK);
        PartTickets fresh;
        StartJob(fresh, defaultXml_, on);
        ASSERT_EQ(fresh.UpdatePageTicket(MakeCarrier<FakePage>(page.ticket).Get()), S_OK);

        IXMLDOMDocument2* effective = EffectiveOf(tickets, TicketScopePage);
        ASSERT_NE(effective, nullptr);
        EXPECT_EQ(XmlOf(effective), XmlOf(EffectiveOf(fresh, TicketScopePage)));
        // The delta is compared apart from the effective ticket, because a page that skips the
        // merge must still hand out its own ticket as written, white space included.
        ASSERT_NE(tickets.DeltaTicket(TicketScopePage), nullptr);
        EXPECT_EQ(XmlOf(tickets.DeltaTicket(TicketScopePage)), XmlOf(fresh.DeltaTicket(TicketScopePage)));
        EXPECT_EQ(page.sameTicketObject, effective == previous);
        // What the filter does with each page between the updates.
        int requested = 0;
        // Noting the request belongs in the loop: pages 1 to 3 must still get the same object
        // after it, so the call may not count as a change to the ticket.
        ASSERT_EQ(tickets.NoteWatermarkRequest(kWatermark, TicketScopePage, &requested), S_OK);
        // The page's own OFF wins over the ON that the sequence hands down; the other pages do not
        // name the watermark and inherit ON.
        EXPECT_EQ(OptionOf(effective, kWatermark), page.ticket == &off ? "OFF" : "ON");
        previous = effective;
    }
}

// The parent is known by its content version: an edit of it made through
// the DOM between two pages is in the next page's merge.
TEST_F(PartTicketsTest, AnEditOfTheParentTicketReachesTheNextPage)
{
    struct Case {
        const char* what;
        std::function<void(IXMLDOMDocument2*)> edit;
        std::string watermark; // the page's option after the edit
    };
    // Each edit is applied to the document ticket of both the tested and the fresh PartTickets.
    // The ASSERTs inside end the edit, not the test, so the comparison with the expected option
    // also catches an edit that was not made.
    const Case cases[] = {
        {"an option renamed",
         [](IXMLDOMDocument2* dom) {
             auto option = TicketElement(dom, kWatermarkOption);
             ASSERT_TRUE(option);
             ASSERT_EQ(option->setAttribute(Bstr(u"name"), Variant(u"qxdm:OFF").Get()), S_OK);
         },
         "OFF"},
        {"a feature removed",
         [](IXMLDOMDocument2* dom) {
             // After the removal the page must have no watermark at all. The default ticket says
             // OFF, so getting OFF here would mean that the merge had gone back to the default
             // instead of using the edited document ticket.
             auto option = TicketElement(dom, kWatermarkOption);
             ASSERT_TRUE(option);
             ComPtr<IXMLDOMNode> feature, root;
             ASSERT_EQ(option->get_parentNode(feature.Put()), S_OK);
             ASSERT_EQ(feature->get_parentNode(root.Put()), S_OK);
             ASSERT_EQ(root->removeChild(feature.Get(), nullptr), S_OK);
         },
         HresultName(kNoTicket)},
        {"the same option written again",
         [](IXMLDOMDocument2* dom) {
             // Writing the same value leaves the text as it was. Whether or not that counts as an
             // edit, the next page must still come out as ON; the test does not ask which of the
             // two happened.
             auto option = TicketElement(dom, kWatermarkOption);
             ASSERT_TRUE(option);
             ASSERT_EQ(option->setAttribute(Bstr(u"name"), Variant(u"qxdm:ON").Get()), S_OK);
         },
         "ON"},
    };
    const std::string on = WatermarkDelta("ON");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartTickets tickets;
        StartJob(tickets, defaultXml_, on);
        // The first page is needed so that there is a merge to reuse. The second one has the same
        // bytes, so the edited parent is the one thing that tells the two apart.
        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);
        ASSERT_EQ(OptionOf(EffectiveOf(tickets, TicketScopePage), kWatermark), "ON");
        c.edit(EffectiveOf(tickets, TicketScopeDocument));
        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);

        PartTickets fresh;
        StartJob(fresh, defaultXml_, on);
        // The fresh document ticket is edited before its first page, so this merge sees the edit
        // with no earlier result in the way.
        c.edit(EffectiveOf(fresh, TicketScopeDocument));
        ASSERT_EQ(fresh.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);
        EXPECT_EQ(XmlOf(EffectiveOf(tickets, TicketScopePage)), XmlOf(EffectiveOf(fresh, TicketScopePage)));
        EXPECT_EQ(OptionOf(EffectiveOf(tickets, TicketScopePage), kWatermark), c.watermark);
    }
}

// The tickets handed out for a page are the caller's to change; the next
// page of the same bytes gets them as the part has them.
TEST_F(PartTicketsTest, EditsOfAPagesTicketsDoNotReachTheNextPage)
{
    struct Case {
        const char* what;
        // A function rather than a pointer, because the ticket has to be fetched again after each
        // update: the next page may be given another object.
        std::function<IXMLDOMDocument2*(PartTickets&)> ticket;
    };
    const Case cases[] = {
        {"the effective page ticket", [](PartTickets& t) { return EffectiveOf(t, TicketScopePage); }},
        {"the page delta", [](PartTickets& t) { return t.DeltaTicket(TicketScopePage); }},
    };
    const std::string on = WatermarkDelta("ON");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartTickets tickets;
        StartJob(tickets, defaultXml_, on);
        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);
        IXMLDOMDocument2* first = c.ticket(tickets);
        ASSERT_NE(first, nullptr);
        // Taken before the edit, because first is changed in place below and can no longer serve
        // as the reference.
        const std::string original = XmlOf(first);
        // The edit hits the very option that the page ticket sets, Landscape to Portrait. Were the
        // edited object handed out again, the next page would read Portrait.
        auto option = TicketElement(first, kOrientationOption);
        ASSERT_TRUE(option);
        ASSERT_EQ(option->setAttribute(Bstr(u"name"), Variant(u"qxdm:Portrait").Get()), S_OK);
        // Makes sure that the edit took effect. Without it the checks below would pass even if
        // nothing had been changed.
        ASSERT_NE(XmlOf(first), original);

        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);
        IXMLDOMDocument2* next = c.ticket(tickets);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(XmlOf(next), original);
        EXPECT_EQ(OptionOf(next, u"PageQXdmPaperOrientation"), "Landscape");
        // A third page of the same bytes finds the reloaded one unchanged.
        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);
        EXPECT_EQ(XmlOf(c.ticket(tickets)), original);
    }
}

// A part stream that hands out its bytes and then fails with failure
// (S_OK: ends there).
class EndingReadStream final : public ComObjectBase<IPrintReadStream> {
public:
    EndingReadStream(std::string bytes, HRESULT failure) : bytes_(std::move(bytes)), failure_(failure) {}
    // The stream can only be read forward. Whoever reads some of it to compare the bytes cannot
    // rewind and has to keep what was read for the load that follows.
    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override
    {
        const std::size_t n = std::min<std::size_t>(cb, bytes_.size() - pos_);
        // The failure comes after the last byte, not with it. With 40 bytes and a read of 64, the
        // first call returns 40 bytes, S_OK and eof TRUE; the next finds n at 0 and returns the
        // failure without writing the count or eof. A reader that stops at eof never sees it.
        if (n == 0 && FAILED(failure_))
            return failure_;
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        *read = static_cast<ULONG>(n);
        *eof = pos_ == bytes_.size() ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
    HRESULT failure_;
};

class EndingPart final : public ComObjectBase<IPartPrintTicket> {
public:
    EndingPart(std::string xml, HRESULT failure) : xml_(std::move(xml)), failure_(failure) {}
    HRESULT GetUri(BSTR* uri) override
    {
        *uri = SysAllocString(u"/Metadata/Ticket.xml");
        return S_OK;
    }
    // Each call opens a new stream at the first byte with the same ending, so the part behaves
    // alike however often it is opened. The caller owns the stream it gets.
    HRESULT GetStream(IPrintReadStream** stream) override
    {
        *stream = new EndingReadStream(xml_, failure_);
        return S_OK;
    }
    HRESULT GetPartCompression(EXpsCompressionOptions*) override { return E_NOTIMPL; }
    HRESULT SetPartCompression(EXpsCompressionOptions) override { return E_NOTIMPL; }

private:
    std::string xml_;
    HRESULT failure_;
};

// Streams that fail or are too long to hold are loaded as they are read:
// the failure is the stream's, a long ticket merges as any other.
TEST_F(PartTicketsTest, PartStreamsThatFailOrRunLongLoadAsTheyRead)
{
    // The comment in the ticket is 1536 * 1024 = 1572864 characters long and stands before the
    // feature. The orientation is therefore found only if the whole stream is read and none of its
    // start is lost.
    const std::string longTicket =
        Ticket("<!--" + std::string(1536 * 1024, 'x') +
               "--><psf:Feature name=\"qxdm:PageQXdmPaperOrientation\"><psf:Option name=\"qxdm:Landscape\"/>"
               "</psf:Feature>");
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT failure;
        HRESULT expected;
    };
    // In the first case the XML is complete before the stream fails, and the failure must still
    // win over a ticket that would parse. In the second the text is cut after 40 bytes, and the
    // result must be the read fault rather than the E_FAIL of a broken ticket.
    const Case cases[] = {
        {"a stream failing at its end", kSpacedLandscape, E_ACCESSDENIED, E_ACCESSDENIED},
        {"a stream failing half way", kSpacedLandscape.substr(0, 40), STG_E_READFAULT, STG_E_READFAULT},
        {"a ticket past what is held", longTicket, S_OK, S_OK},
    };
    const std::string on = WatermarkDelta("ON");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartTickets tickets;
        StartJob(tickets, defaultXml_, on);
        // Two pages with the same bytes: the second must fail as the first did, and may not be
        // taken for a repeat of a ticket that was loaded.
        for (int page = 0; page < 2; ++page) {
            auto part = AdoptRef<IPartPrintTicket>(new EndingPart(c.bytes, c.failure));
            EXPECT_EQ(tickets.UpdatePageTicket(AdoptRef(new FakePage(part)).Get()), c.expected);
        }
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(OptionOf(EffectiveOf(tickets, TicketScopePage), u"PageQXdmPaperOrientation"), "Landscape");
            EXPECT_EQ(OptionOf(tickets.DeltaTicket(TicketScopePage), u"PageQXdmPaperOrientation"), "Landscape");
        }
        // The next good page merges as usual.
        ASSERT_EQ(tickets.UpdatePageTicket(MakeCarrier<FakePage>(&kSpacedLandscape).Get()), S_OK);
        EXPECT_EQ(OptionOf(EffectiveOf(tickets, TicketScopePage), u"PageQXdmPaperOrientation"), "Landscape");
    }
}

TEST(PartTicketsOrderTest, ParentsMustExistForAPartWithATicket)
{
    // Not less than 0 rather than equal to S_OK, because S_FALSE, COM already being initialised on
    // this thread, is a success too and needs the same CoUninitialize.
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    {
        // Lives in an inner block so that it and the DOM objects it holds are gone before
        // CoUninitialize runs.
        PartTickets tickets;
        IXMLDOMDocument2* dom = nullptr;
        // Before InitDefaultTicket the answer is E_PENDING, a state that a later call can end, and
        // not the E_FAIL that a wrong scope gives.
        EXPECT_EQ(tickets.GetEffectiveTicket(0, &dom), E_PENDING);
        EXPECT_EQ(tickets.EnsureEffective(2), E_PENDING);
        ASSERT_EQ(tickets.InitDefaultTicket(ReadStreamOf(DeviceDefaultTicket()).Get(), u"P"), S_OK);
        // A page with a ticket before any document: no parent to merge into.
        auto page = MakeCarrier<FakePage>(&kLandscape);
        EXPECT_EQ(tickets.UpdatePageTicket(page.Get()), E_PENDING);
        // A page without one rebuilds its parents from the default.
        auto plain = MakeCarrier<FakePage>(nullptr);
        EXPECT_EQ(tickets.UpdatePageTicket(plain.Get()), S_OK);
        // The page that was refused above is accepted now that its parents exist, so the failed
        // update left nothing behind that stands in the way of a retry.
        EXPECT_EQ(tickets.UpdatePageTicket(page.Get()), S_OK);
        EXPECT_EQ(tickets.GetEffectiveTicket(0, &dom), S_OK);
        // Scope 0 is the page: Landscape is named by the page ticket alone, and a merge does not
        // write into its parents.
        EXPECT_EQ(OptionOf(dom, u"PageQXdmPaperOrientation"), "Landscape");

        EXPECT_EQ(tickets.InitDefaultTicket(nullptr, u"P"), E_POINTER);
        EXPECT_EQ(tickets.InitDefaultTicket(ReadStreamOf("<x/>").Get(), u""), E_INVALIDARG);
        EXPECT_EQ(tickets.InitDefaultTicket(ReadStreamOf("<x/>").Get(), nullptr), E_INVALIDARG);
    }
    CoUninitialize();
}

// A property bag with fixed items.
class FakeBag final : public ComObjectBase<IPrintPipelinePropertyBag> {
public:
    HRESULT AddProperty(LPCWSTR name, const VARIANT* value) override
    {
        // Adding a name that is already there replaces its value. The test below relies on this
        // when it puts a real printer name over the empty one.
        Variant& slot = items_[std::u16string(name)];
        return VariantCopy(slot.Put(), value);
    }
    HRESULT GetProperty(LPCWSTR name, VARIANT* value) override
    {
        auto it = items_.find(std::u16string(name));
        // Done before the lookup, so that the caller gets an empty variant when the name is
        // missing. VariantCopy also needs it, since it clears its target first and must not find
        // garbage there.
        VariantInit(value);
        if (it == items_.end())
            return kNoTicket;
        return VariantCopy(value, &it->second.Get());
    }
    BOOL DeleteProperty(LPCWSTR name) override { return items_.erase(std::u16string(name)) ? TRUE : FALSE; }

private:
    std::map<std::u16string, Variant> items_;
};

class StreamFactory final : public ComObjectBase<IPrintReadStreamFactory> {
public:
    explicit StreamFactory(std::string xml) : xml_(std::move(xml)) {}
    // Each call gives a new stream at the start of the ticket, so ReadDefaultTicket can be called
    // again after a failure and still read the whole of it. CopyTo gives the caller its own
    // reference, which outlives the temporary.
    HRESULT GetStream(IPrintReadStream** stream) override { return ReadStreamOf(xml_).CopyTo(stream); }

private:
    std::string xml_;
};

// Fills the bag one item at a time, so that each call fails for a different reason: no bag, no
// ticket, no printer name, an empty name. Only then does it succeed, and at last the ticket item
// has the wrong type.
TEST(ReadDefaultTicketTest, ReadsTheBagsTicketAndPrinterName)
{
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    {
        PartTickets tickets;
        EXPECT_EQ(ReadDefaultTicket(nullptr, tickets), E_PENDING);

        auto bag = AdoptRef(new FakeBag());
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), kNoTicket);
        auto factory = AdoptRef<IPrintReadStreamFactory>(new StreamFactory(DeviceDefaultTicket()));
        Variant ticketItem(static_cast<IUnknown*>(factory.Get()));
        ASSERT_EQ(bag->AddProperty(u"PerUserPrintTicket", &ticketItem), S_OK);
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), kNoTicket); // no printer name yet

        Variant emptyName(u"");
        ASSERT_EQ(bag->AddProperty(u"PrinterName", &emptyName), S_OK);
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), E_INVALIDARG);
        // The empty name was refused although the ticket itself was there; no default ticket may
        // be left behind by that call.
        EXPECT_EQ(tickets.DefaultTicket(), nullptr);

        Variant name(u"Office printer");
        ASSERT_EQ(bag->AddProperty(u"PrinterName", &name), S_OK);
        ASSERT_EQ(ReadDefaultTicket(bag.Get(), tickets), S_OK);
        ASSERT_NE(tickets.DefaultTicket(), nullptr);
        EXPECT_EQ(OptionOf(tickets.DefaultTicket(), u"PageQXdmWatermark"), "OFF");

        // A string where an object is expected gives E_NOINTERFACE, not the code for a missing
        // item, so a caller can tell a wrong item from an absent one.
        Variant notAnObject(u"text");
        ASSERT_EQ(bag->AddProperty(u"PerUserPrintTicket", &notAnObject), S_OK);
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), E_NOINTERFACE);
    }
    CoUninitialize();
}

} // namespace
