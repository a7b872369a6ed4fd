// PartTickets over a job's parts: the default ticket, effective tickets per
// scope, deltas, the watermark level, and the default-ticket step.
#include "xps/filter/PartTickets.h"

#include "ticket/TicketTestSupport.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <map>

using namespace ticket_test;

namespace {

constexpr HRESULT kNoTicket = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr const char16_t* kWatermark = u"PageQXdmWatermark";

std::string WatermarkDelta(const char* option)
{
    return Ticket(std::string("<psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:") + option +
                  "\"/></psf:Feature>");
}

const std::string kLandscape =
    Ticket("<psf:Feature name=\"qxdm:PageQXdmPaperOrientation\"><psf:Option name=\"qxdm:Landscape\"/></psf:Feature>");

std::string OptionOf(IXMLDOMDocument2* dom, const char16_t* feature)
{
    TicketDocument doc(dom, u"PrintTicket");
    Bstr out;
    HRESULT hr = doc.GetFeatureOption(feature, out.Put());
    return SUCCEEDED(hr) ? out.Utf8() : HresultName(hr);
}

class PartTicketsTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        defaultXml_ = DeviceDefaultTicket();
        ASSERT_EQ(tickets_.InitDefaultTicket(ReadStreamOf(defaultXml_).Get(), u"Printer"), S_OK);
    }

    std::string Effective(std::int32_t scope, const char16_t* feature)
    {
        IXMLDOMDocument2* dom = nullptr;
        HRESULT hr = tickets_.GetEffectiveTicket(scope, &dom);
        if (FAILED(hr))
            return HresultName(hr);
        return OptionOf(dom, feature);
    }
    std::string EffectiveXml(std::int32_t scope)
    {
        IXMLDOMDocument2* dom = nullptr;
        EXPECT_EQ(tickets_.GetEffectiveTicket(scope, &dom), S_OK);
        return dom ? XmlOf(dom) : std::string();
    }
    int Requested(std::int32_t scope)
    {
        int flag = -1;
        EXPECT_EQ(tickets_.NoteWatermarkRequest(kWatermark, scope, &flag), S_OK);
        return flag;
    }

    std::string defaultXml_;
    PartTickets tickets_;
};

TEST_F(PartTicketsTest, PartsWithoutTicketsCopyTheDefault)
{
    const std::string expected = XmlOf(tickets_.DefaultTicket());
    auto seq = MakeCarrier<FakeSequence>(nullptr);
    auto doc = MakeCarrier<FakeDocument>(nullptr);
    auto page = MakeCarrier<FakePage>(nullptr);
    ASSERT_EQ(tickets_.UpdateJobTicket(seq.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeJob), 0);
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeDocument), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(tickets_.UpdatePageTicket(page.Get()), S_OK);
        EXPECT_EQ(Requested(TicketScopePage), 0);
    }
    for (std::int32_t scope : {0, 1, 2})
        EXPECT_EQ(EffectiveXml(scope), expected) << scope;
    EXPECT_EQ(tickets_.WatermarkLevel(), 0u);
    for (std::int32_t scope : {0, 1, 2})
        EXPECT_EQ(tickets_.DeltaTicket(scope), nullptr);
}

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
    EXPECT_EQ(Effective(TicketScopeDocument, u"PageQXdmPaperOrientation"), "Portrait");

    // A page without a ticket is the document's ticket again.
    ASSERT_EQ(tickets_.UpdatePageTicket(page2.Get()), S_OK);
    EXPECT_EQ(EffectiveXml(TicketScopePage), EffectiveXml(TicketScopeDocument));
    // The page delta still holds page 1's ticket.
    ASSERT_NE(tickets_.DeltaTicket(TicketScopePage), nullptr);
    EXPECT_EQ(OptionOf(tickets_.DeltaTicket(TicketScopePage), u"PageQXdmPaperOrientation"), "Landscape");
}

TEST_F(PartTicketsTest, WatermarkLevelOnlyRises)
{
    const std::string on = WatermarkDelta("ON");
    const std::string other = kLandscape;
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
    auto doc2 = MakeCarrier<FakeDocument>(&off);
    ASSERT_EQ(tickets_.UpdateDocumentTicket(doc2.Get()), S_OK);
    EXPECT_EQ(Requested(TicketScopeDocument), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 2u);
    // Narrower scopes no longer look at their deltas and cannot lower it.
    EXPECT_EQ(Requested(TicketScopePage), 1);
    EXPECT_EQ(tickets_.WatermarkLevel(), 2u);
}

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
    const std::string before = EffectiveXml(TicketScopeJob);
    const std::string broken = "<psf:PrintTicket";
    const std::string qxRoot = TicketWith(Decl("qx", kPsf), "<qx:Feature name=\"psk:A\"/>", "qx:PrintTicket");
    auto bad = MakeCarrier<FakeSequence>(&broken);
    auto refused = MakeCarrier<FakeSequence>(&qxRoot);
    EXPECT_EQ(tickets_.UpdateJobTicket(bad.Get()), E_FAIL);
    EXPECT_EQ(tickets_.UpdateJobTicket(refused.Get()), E_FAIL);
    EXPECT_EQ(EffectiveXml(TicketScopeJob), before);

    auto failing = AdoptRef(new FakeDocument(ComPtr<IPartPrintTicket>(), E_ACCESSDENIED));
    EXPECT_EQ(tickets_.UpdateDocumentTicket(failing.Get()), E_ACCESSDENIED);
    EXPECT_EQ(tickets_.UpdateJobTicket(nullptr), E_POINTER);
    EXPECT_EQ(tickets_.UpdateDocumentTicket(nullptr), E_POINTER);
    EXPECT_EQ(tickets_.UpdatePageTicket(nullptr), E_POINTER);
    IXMLDOMDocument2* dom = nullptr;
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
    const Step steps[] = {{&on, &kLandscape}, {&on, &kLandscape}, {&on, &off}, {&on, &kLandscape},
                          {&on, nullptr},     {&on, &kLandscape}, {&off, &kLandscape}, {&off, &kLandscape},
                          {&on, &kLandscape}};
    auto seq = MakeCarrier<FakeSequence>(nullptr);
    ASSERT_EQ(tickets_.UpdateJobTicket(seq.Get()), S_OK);
    const std::string* current = nullptr;
    int index = 0;
    for (const Step& step : steps) {
        if (step.document != current) {
            auto doc = MakeCarrier<FakeDocument>(step.document);
            ASSERT_EQ(tickets_.UpdateDocumentTicket(doc.Get()), S_OK);
            current = step.document;
        }
        auto page = MakeCarrier<FakePage>(step.page);
        ASSERT_EQ(tickets_.UpdatePageTicket(page.Get()), S_OK);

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
    EXPECT_EQ(Effective(TicketScopePage, kWatermark), "ON");
}

TEST(PartTicketsOrderTest, ParentsMustExistForAPartWithATicket)
{
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    {
        PartTickets tickets;
        IXMLDOMDocument2* dom = nullptr;
        EXPECT_EQ(tickets.GetEffectiveTicket(0, &dom), E_PENDING);
        EXPECT_EQ(tickets.EnsureEffective(2), E_PENDING);
        ASSERT_EQ(tickets.InitDefaultTicket(ReadStreamOf(DeviceDefaultTicket()).Get(), u"P"), S_OK);
        // A page with a ticket before any document: no parent to merge into.
        auto page = MakeCarrier<FakePage>(&kLandscape);
        EXPECT_EQ(tickets.UpdatePageTicket(page.Get()), E_PENDING);
        // A page without one rebuilds its parents from the default.
        auto plain = MakeCarrier<FakePage>(nullptr);
        EXPECT_EQ(tickets.UpdatePageTicket(plain.Get()), S_OK);
        EXPECT_EQ(tickets.UpdatePageTicket(page.Get()), S_OK);
        EXPECT_EQ(tickets.GetEffectiveTicket(0, &dom), S_OK);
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
        Variant& slot = items_[std::u16string(name)];
        return VariantCopy(slot.Put(), value);
    }
    HRESULT GetProperty(LPCWSTR name, VARIANT* value) override
    {
        auto it = items_.find(std::u16string(name));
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
    HRESULT GetStream(IPrintReadStream** stream) override { return ReadStreamOf(xml_).CopyTo(stream); }

private:
    std::string xml_;
};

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
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), kNoTicket);  // no printer name yet

        Variant emptyName(u"");
        ASSERT_EQ(bag->AddProperty(u"PrinterName", &emptyName), S_OK);
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), E_INVALIDARG);
        EXPECT_EQ(tickets.DefaultTicket(), nullptr);

        Variant name(u"Office printer");
        ASSERT_EQ(bag->AddProperty(u"PrinterName", &name), S_OK);
        ASSERT_EQ(ReadDefaultTicket(bag.Get(), tickets), S_OK);
        ASSERT_NE(tickets.DefaultTicket(), nullptr);
        EXPECT_EQ(OptionOf(tickets.DefaultTicket(), u"PageQXdmWatermark"), "OFF");

        Variant notAnObject(u"text");
        ASSERT_EQ(bag->AddProperty(u"PerUserPrintTicket", &notAnObject), S_OK);
        EXPECT_EQ(ReadDefaultTicket(bag.Get(), tickets), E_NOINTERFACE);
    }
    CoUninitialize();
}

} // namespace
