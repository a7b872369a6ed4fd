// The job ticket delta of xps-watermark, read back the way the filter reads
// it: merged into the device's default ticket at job scope, then through
// ReadWatermarkSettings.
#include "tools/xps-watermark/JobTicket.h"

#include "pipeline/JobError.h"
#include "platform/com/Apartment.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "tools/common/ToolError.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketMerger.h"
#include "xps/filter/ticket/TicketNamespaces.h"

#include <gtest/gtest.h>

#include <functional>

using namespace xpswm::cli;

namespace {

// Gives each test COM and a chain of helpers: Delta writes a request as ticket text, SettingsFor
// merges it over a base ticket, and Settings loads the result and reads it. The tests can so
// compare what was asked with what a page would get, without depending on how the XML is written.
class JobTicketTest : public ::testing::Test {
protected:
    // COM must be running on the thread before a DOM or stream is made. TearDown runs after the
    // test body has ended, so the ComPtrs held there are released before CoUninitialize.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    static std::string Delta(const WatermarkRequest& w) { return BuildJobTicketDelta(w); }

    // Puts the text into a stream in memory and loads the DOM from it. The checks are EXPECT and
    // not ASSERT because ASSERT cannot be used in a function that returns a value; after a failed
    // load the caller gets whatever the pointer holds and must test it.
    static ComPtr<IXMLDOMDocument2> Load(const std::string& text)
    {
        ComPtr<IStream> stream;
        // With a null handle the stream allocates its own memory, and TRUE makes it free that
        // memory with its last release.
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
        ULONG written = 0;
        stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
        LARGE_INTEGER zero{};
        // Writing leaves the position at the end. Without going back to the start, the load would
        // find nothing to read.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ComPtr<IXMLDOMDocument2> dom;
        Bstr error;
        EXPECT_EQ(LoadTicketFromStream(stream.Get(), dom.Put(), error.Put()), S_OK) << error.Utf8() << "\n" << text;
        return dom;
    }

    // The settings a page gets when the job carries this delta.
    static HRESULT Settings(const std::string& ticket, WatermarkSettings& s)
    {
        ComPtr<IXMLDOMDocument2> dom = Load(ticket);
        // Load has already recorded the failure. Returning here keeps a null DOM out of
        // TicketDocument.
        if (!dom)
            return E_FAIL;
        return ComBoundary([&] {
            TicketDocument doc(dom.Get(), u"PrintTicket");
            return ReadWatermarkSettings(doc, &s);
        });
    }

    // The base defaults to the built-in ticket, whose watermark is off. A test that needs earlier
    // settings in place passes a ticket it has merged itself.
    static HRESULT SettingsFor(const WatermarkRequest& w, WatermarkSettings& s,
                               const std::string& base = BuiltInDefaultTicket())
    {
        // The order of the arguments matters: the base comes first and the delta second, and where
        // both set the same thing the second wins.
        return Settings(MergeTicketsAtJobScope(base, Delta(w), "test"), s);
    }
};

TEST_F(JobTicketTest, BuiltInTicketHasTheWatermarkOff)
{
    const std::string& ticket = BuiltInDefaultTicket();
    // The namespace names stand in the ticket's source as marks between @ signs. None may be left,
    // and the real names must be there, or the keywords would not be found in their namespaces.
    EXPECT_EQ(ticket.find("@DEVMODE_NS@"), std::string::npos);
    EXPECT_EQ(ticket.find("@VANTAGE_NS@"), std::string::npos);
    EXPECT_NE(ticket.find(Utf16ToUtf8(kDevmodeNamespace)), std::string::npos);
    EXPECT_NE(ticket.find(Utf16ToUtf8(kVantageNamespace)), std::string::npos);
    WatermarkSettings s;
    // Off is a setting like others and not an error: the ticket reads with S_OK and enabled is 0.
    EXPECT_EQ(Settings(ticket, s), S_OK);
    EXPECT_EQ(s.enabled, 0);
}

TEST_F(JobTicketTest, TextAloneWatermarksWithTheDeviceDefaults)
{
    WatermarkRequest w;
    // Sets one field and leaves the rest empty, so what is read back beyond the text shows what
    // the delta left alone.
    w.text = "SAMPLE";
    WatermarkSettings s;
    ASSERT_EQ(SettingsFor(w, s), S_OK);
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ(s.text.Utf8(), "SAMPLE");
    // Everything else is the device's.
    EXPECT_EQ(s.angle, 45);
    EXPECT_EQ(s.fontSizePoint, 48);
    EXPECT_EQ(s.fontName.Utf8(), "Arial");
    // With no colour in the request the device's colour mode stands, and the density of 30 counts.
    EXPECT_EQ(s.colorMode, ColorModeDensity);
    EXPECT_EQ(s.densityPercent, 30);
    EXPECT_EQ(s.transparentPercent, 50);
    EXPECT_EQ(s.fontBox, FontBoxNone);
    EXPECT_EQ(s.fontStyle, WatermarkStyleRegular);
    EXPECT_EQ(s.repeat, 0);
    EXPECT_EQ(s.firstPageOnly, 0);
}

// One option followed from the request to the setting. The set function changes a request that
// already has a text, and check looks at the settings this option is meant to reach.
struct OptionRow {
    const char* name;
    std::function<void(WatermarkRequest&)> set;
    std::function<void(const WatermarkSettings&)> check;
};

TEST_F(JobTicketTest, EveryOptionReachesItsSetting)
{
    // The rows with zero and none matter as much as the others: a transparency of 0 must be
    // written, since leaving it out would give the device's 50. The style numbers combine, italic
    // 1 and bold 2 making bold-italic 3. The lambdas take auto& and are fitted to the exact types
    // by the std::function members.
    const OptionRow rows[] = {
        {"font", [](auto& w) { w.font = "DejaVu Sans"; }, [](auto& s) { EXPECT_EQ(s.fontName.Utf8(), "DejaVu Sans"); }},
        {"size", [](auto& w) { w.size = 72; }, [](auto& s) { EXPECT_EQ(s.fontSizePoint, 72); }},
        {"style regular", [](auto& w) { w.style = "Regular"; }, [](auto& s) { EXPECT_EQ(s.fontStyle, 0); }},
        {"style italic", [](auto& w) { w.style = "Italic"; }, [](auto& s) { EXPECT_EQ(s.fontStyle, 1); }},
        {"style bold", [](auto& w) { w.style = "Bold"; }, [](auto& s) { EXPECT_EQ(s.fontStyle, 2); }},
        {"style bold-italic", [](auto& w) { w.style = "BoldItalic"; }, [](auto& s) { EXPECT_EQ(s.fontStyle, 3); }},
        {"color",
         [](auto& w) {
             w.color = Rgb{255, 0, 128};
         },
         [](auto& s) {
             // Giving a colour must also switch the mode, because the built-in ticket is in
             // density mode and the colour would otherwise not count.
             EXPECT_EQ(s.colorMode, ColorModeFontColor);
             // The numbers are written as two upper-case hex digits each: 255 is FF, 0 is 00 and
             // 128 is 80.
             EXPECT_EQ(s.fontColor.Utf8(), "#FF0080");
         }},
        {"density", [](auto& w) { w.density = 85; },
         [](auto& s) {
             EXPECT_EQ(s.colorMode, ColorModeDensity);
             EXPECT_EQ(s.densityPercent, 85);
         }},
        {"transparency", [](auto& w) { w.transparency = 70; }, [](auto& s) { EXPECT_EQ(s.transparentPercent, 70); }},
        {"transparency 0", [](auto& w) { w.transparency = 0; }, [](auto& s) { EXPECT_EQ(s.transparentPercent, 0); }},
        {"angle", [](auto& w) { w.angle = -30; }, [](auto& s) { EXPECT_EQ(s.angle, -30); }},
        {"position", [](auto& w) { w.positionX = 10, w.positionY = -20; },
         [](auto& s) {
             EXPECT_EQ(s.positionX, 10);
             EXPECT_EQ(s.positionY, -20);
         }},
        {"frame none", [](auto& w) { w.frame = FrameKind::None; }, [](auto& s) { EXPECT_EQ(s.fontBox, FontBoxNone); }},
        {"frame circle", [](auto& w) { w.frame = FrameKind::Circle; },
         [](auto& s) { EXPECT_EQ(s.fontBox, FontBoxCircle); }},
        {"frame square", [](auto& w) { w.frame = FrameKind::Square; },
         [](auto& s) { EXPECT_EQ(s.fontBox, FontBoxSquare); }},
        {"tile", [](auto& w) { w.tile = true; }, [](auto& s) { EXPECT_EQ(s.repeat, 1); }},
        {"layer background", [](auto& w) { w.layer = "Background"; },
         [](auto& s) { EXPECT_EQ(s.layer, LayerBackground); }},
        {"layer foreground", [](auto& w) { w.layer = "Foreground"; },
         [](auto& s) { EXPECT_EQ(s.layer, LayerForeground); }},
        {"anchor and margin", [](auto& w) { w.anchor = "TopRight", w.margin = 1500; },
         [](auto& s) {
             EXPECT_EQ(s.anchor, AnchorTopRight);
             // The margin is in hundredths of a millimetre on both sides, so 1500 passes through
             // unchanged.
             EXPECT_EQ(s.anchorMargin, 1500);
         }},
        {"first page only", [](auto& w) { w.firstPageOnly = true; }, [](auto& s) { EXPECT_EQ(s.firstPageOnly, 1); }},
        {"fields", [](auto& w) { w.fields = true; }, [](auto& s) { EXPECT_EQ(s.fields, 1); }},
        {"no fields leaves them off", [](auto&) {}, [](auto& s) { EXPECT_EQ(s.fields, 0); }},
        {"fit", [](auto& w) { w.fit = 60; }, [](auto& s) { EXPECT_EQ(s.fitPercent, 60); }},
    };
    for (const OptionRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Request and settings are made anew for each row, so no option carries over to the next.
        WatermarkRequest w;
        // The text is what turns the watermark on over the built-in ticket, which has it off; the
        // rows add their option to it.
        w.text = "X";
        row.set(w);
        WatermarkSettings s;
        ASSERT_EQ(SettingsFor(w, s), S_OK);
        EXPECT_EQ(s.enabled, 1);
        row.check(s);
    }
}

// --fit none over a ticket that fits (an earlier run's, merged into the
// job's ticket) takes the fit off: the size counts again.
TEST_F(JobTicketTest, FitNoneTakesAnEarlierFitOff)
{
    WatermarkRequest fitted;
    fitted.text = "X";
    fitted.fit = 80;
    // Stands for the ticket that an earlier run left in the job: watermark on, fitted at 80.
    const std::string earlier = MergeTicketsAtJobScope(BuiltInDefaultTicket(), Delta(fitted), "test");
    WatermarkSettings s;
    WatermarkRequest sized;
    // This request has neither text nor fit. The merge keeps both from the earlier ticket, and a
    // size alone does not take the fit off, so 80 is still read.
    sized.size = 30;
    ASSERT_EQ(SettingsFor(sized, s, earlier), S_OK);
    EXPECT_EQ(s.fitPercent, 80);
    WatermarkRequest none = sized;
    // The one change from the request before is the zero, which must reach the ticket as an
    // explicit off; leaving it out would give 80 again.
    none.fit = 0;
    ASSERT_EQ(SettingsFor(none, s, earlier), S_OK);
    EXPECT_EQ(s.fitPercent, 0);
    EXPECT_EQ(s.fontSizePoint, 30);
}

TEST_F(JobTicketTest, DensityWinsOverACustomColourOfTheDefaultTicket)
{
    WatermarkRequest red;
    red.text = "X";
    red.color = Rgb{255, 0, 0};
    // A default ticket that is already in colour mode, as a user might have saved it.
    const std::string userDefault = MergeTicketsAtJobScope(BuiltInDefaultTicket(), Delta(red), "test");
    WatermarkRequest grey;
    grey.text = "Y";
    // Writing the percentage alone would not be enough: the delta must also set the mode back to
    // density, or the red of the base ticket would still be drawn.
    grey.density = 60;
    WatermarkSettings s;
    ASSERT_EQ(SettingsFor(grey, s, userDefault), S_OK);
    EXPECT_EQ(s.colorMode, ColorModeDensity);
    EXPECT_EQ(s.densityPercent, 60);
}

TEST_F(JobTicketTest, ValuesCannotChangeTheTicketStructure)
{
    // The first text would close the value and add a Feature of its own if it went in unescaped.
    // The second has a CDATA section, entities and both kinds of quote, the third multi-byte
    // characters and a tab.
    const std::string texts[] = {
        "</psf:Value></psf:ParameterInit><psf:Feature name=\"qxdm:PageQXdmWatermark\"><psf:Option name=\"qxdm:OFF\"/>",
        "<![CDATA[x]]> &amp; &lt; ]]> \"quoted\" 'single'",
        "\xE2\x82\xAC \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80 tab\there",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        WatermarkRequest w;
        w.text = text;
        // The font takes the same text, so both places where free text enters the ticket are
        // tried.
        w.font = text;
        const std::string delta = Delta(w);
        // Loads the delta alone, before any merge, so that the counts below cover just the
        // elements the delta brought.
        ComPtr<IXMLDOMDocument2> dom = Load(delta);
        ASSERT_TRUE(dom);
        ComPtr<IXMLDOMNodeList> features;
        ComPtr<IXMLDOMNodeList> inits;
        ASSERT_EQ(ComBoundary([&] {
                      TicketDocument doc(dom.Get(), u"PrintTicket");
                      ThrowIfFailed(doc.SelectAllElements(u"Feature", features.Put()));
                      return doc.SelectAllElements(u"ParameterInit", inits.Put());
                  }),
                  S_OK);
        LONG n = 0;
        features->get_length(&n);
        // One Feature, the watermark's own. Unescaped, the first text would bring in another.
        EXPECT_EQ(n, 1);
        inits->get_length(&n);
        // Two parameters, the text and the font. A value that broke out of its element would
        // change this number or keep the ticket from loading.
        EXPECT_EQ(n, 2);
        WatermarkSettings s;
        ASSERT_EQ(SettingsFor(w, s), S_OK);
        EXPECT_EQ(s.enabled, 1);
        // Reading undoes the escaping, so the text must come back equal to the byte, entities
        // included: "&amp;" stays those five characters.
        EXPECT_EQ(s.text.Utf8(), text);
        EXPECT_EQ(s.fontName.Utf8(), text);
    }
}

TEST_F(JobTicketTest, FileDeltaAndOptionsMergeWithOptionsWinning)
{
    WatermarkRequest fromFile;
    fromFile.text = "FILE";
    fromFile.angle = 10;
    WatermarkRequest fromOptions;
    fromOptions.text = "OPTIONS";
    // The file's delta is the base and the options go over it. Both set the text, so OPTIONS wins;
    // the angle of 10 is set by the file alone and survives.
    const std::string delta = MergeTicketsAtJobScope(Delta(fromFile), Delta(fromOptions), "job.xml");
    WatermarkSettings s;
    ASSERT_EQ(Settings(MergeTicketsAtJobScope(BuiltInDefaultTicket(), delta, "test"), s), S_OK);
    EXPECT_EQ(s.text.Utf8(), "OPTIONS");
    EXPECT_EQ(s.angle, 10);
}

TEST_F(JobTicketTest, OffRequestTurnsOffAWatermarkTheJobAskedFor)
{
    WatermarkRequest on;
    on.text = "ASKED";
    // A ticket in which the watermark is already on, so that off has something to change; the
    // built-in ticket is off to begin with.
    const std::string asked = MergeTicketsAtJobScope(BuiltInDefaultTicket(), Delta(on), "job");
    WatermarkRequest off;
    off.off = true;
    const std::string delta = Delta(off);
    // The off delta must carry no text parameter, just what turns the watermark off.
    EXPECT_EQ(delta.find("PageQXdmWatermarkText"), std::string::npos) << delta;
    WatermarkSettings s;
    EXPECT_EQ(Settings(MergeTicketsAtJobScope(asked, delta, "test"), s), S_OK);
    EXPECT_EQ(s.enabled, 0);
}

TEST_F(JobTicketTest, SequenceTicketGetsTheDeltaOrIsTheDelta)
{
    WatermarkRequest w;
    w.text = "SEQ";
    const std::string delta = Delta(w);
    // A null pointer means that the sequence has no ticket of its own. The delta then becomes its
    // ticket, unchanged.
    EXPECT_EQ(MergeIntoSequenceTicket(nullptr, delta), delta);

    // A ticket with a single parameter that has nothing to do with watermarks. It must come
    // through the merge beside the delta.
    const std::string own =
        "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
        "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "version=\"1\"><psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value "
        "xsi:type=\"xsd:integer\">3</psf:Value></psf:ParameterInit></psf:PrintTicket>";
    const std::string merged = MergeIntoSequenceTicket(&own, delta);
    EXPECT_NE(merged.find("JobCopiesAllDocuments"), std::string::npos);
    WatermarkSettings s;
    // The merged sequence ticket is itself merged over the device's default, to show that the
    // delta still works after passing through both merges.
    ASSERT_EQ(Settings(MergeTicketsAtJobScope(BuiltInDefaultTicket(), merged, "test"), s), S_OK);
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ(s.text.Utf8(), "SEQ");
}

TEST_F(JobTicketTest, BrokenTicketsAreBadInputWithTheParseError)
{
    WatermarkRequest w;
    w.text = "X";
    const std::string delta = Delta(w);
    // The Feature is opened and not closed, so the text is not well-formed XML.
    const std::string broken = "<psf:PrintTicket xmlns:psf=\"urn:x\"><psf:Feature></psf:PrintTicket>";
    // Catches by hand because the fields of the failure are checked, not just its type.
    // ADD_FAILURE makes the test fail when nothing is thrown.
    try {
        MergeIntoSequenceTicket(&broken, delta);
        ADD_FAILURE() << "no error";
    } catch (const pipeline::PipelineError& e) {
        EXPECT_EQ(e.Failure().kind, pipeline::FailureKind::BadInput);
        // The part tells which ticket was bad. A job's ticket is reported as a PipelineError,
        // while CheckTicketText below throws a ToolFailure that names the file.
        EXPECT_EQ(e.Failure().part, "the job's sequence print ticket");
        EXPECT_NE(e.Failure().reason.find("does not load"), std::string::npos) << e.Failure().reason;
    }

    // Three ways to be bad: an element left open, text that is no XML, and a document type with an
    // entity, which is refused even though it is well-formed.
    for (const std::string& text :
         {broken, std::string("not xml at all"),
          std::string("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><x>&e;</x>")}) {
        SCOPED_TRACE(text);
        try {
            CheckTicketText(text, "t.xml");
            ADD_FAILURE() << "no error";
        } catch (const xpswm::tools::ToolFailure& e) {
            EXPECT_EQ(e.Error().cause, xpswm::tools::Cause::BadInput);
            EXPECT_EQ(e.Error().subject, "t.xml");
            EXPECT_FALSE(e.Error().words.empty());
        }
    }
    // The counterpart to the refusals: a good ticket passes the same check.
    EXPECT_NO_THROW(CheckTicketText(BuiltInDefaultTicket(), "t.xml"));
}

} // namespace

// Prefixes are free in XML, so the keywords must be known by the namespace their prefix is bound
// to and not by the prefix itself.
TEST_F(JobTicketTest, WatermarkKeywordsComeOutWhateverTheirPrefix)
{
    const std::string devmode = Bstr(kDevmodeNamespace).Utf8();
    const std::string psf = Bstr(kFrameworkNamespace).Utf8();
    // Builds a ticket that binds the given prefix to the given namespace. The body must use that
    // same prefix in its names.
    auto ticket = [&](const std::string& prefix, const std::string& uri, const std::string& body) {
        return "<psf:PrintTicket xmlns:psf=\"" + psf + "\" xmlns:" + prefix + "=\"" + uri + "\" version=\"1\">" + body +
               "</psf:PrintTicket>";
    };
    auto feature = [](const std::string& name) {
        return "<psf:Feature name=\"" + name + "\"><psf:Option name=\"d:ON\"/></psf:Feature>";
    };
    auto parameter = [](const std::string& name) {
        return "<psf:ParameterInit name=\"" + name + "\"><psf:Value>1</psf:Value></psf:ParameterInit>";
    };
    // Two keywords of the same namespace that are not about watermarks, to be kept beside the two
    // that must go. Each pair has a feature and a parameter, since both kinds are removed.
    const std::string others = feature("d:PageOutputColor") + parameter("d:JobCopies");
    const std::string ours = feature("d:PageQXdmWatermark") + parameter("d:PageQXdmWatermarkAngle");

    // Ours and others: only ours go, under any prefix bound to the namespace.
    for (const std::string prefix : {"d", "other"}) {
        SCOPED_TRACE(prefix);
        auto rename = [&](std::string text) {
            // Looks for a quote followed by d: and replaces the letter after the quote, so
            // "d:JobCopies" becomes "other:JobCopies". Names that do not follow a quote stay as
            // they are. The step by the prefix's length moves past the replaced text, so the
            // search goes on.
            for (std::size_t at = 0; (at = text.find("\"d:", at)) != std::string::npos; at += prefix.size())
                text.replace(at + 1, 1, prefix);
            return text;
        };
        // The result has three forms: no value when there was nothing to remove, an empty string
        // when nothing is left, and otherwise the ticket without the watermark keywords. Callers
        // must keep the first two apart, since one means to leave the ticket as it is.
        const std::optional<std::string> left =
            WithoutWatermarkKeywords(ticket(prefix, devmode, rename(ours + others)), "t");
        ASSERT_TRUE(left);
        EXPECT_EQ(left->find("PageQXdmWatermark"), std::string::npos) << *left;
        // The kept keywords still have the prefix they came with.
        EXPECT_NE(left->find(prefix + ":PageOutputColor"), std::string::npos) << *left;
        EXPECT_NE(left->find(prefix + ":JobCopies"), std::string::npos) << *left;
    }
    // Nothing else in it: nothing is left.
    EXPECT_EQ(WithoutWatermarkKeywords(ticket("d", devmode, ours), "t"), std::string());
    // None of ours: the ticket stays as it is.
    EXPECT_FALSE(WithoutWatermarkKeywords(ticket("d", devmode, others), "t"));
    // The same names in another namespace are someone else's.
    EXPECT_FALSE(WithoutWatermarkKeywords(ticket("d", "urn:other", ours + others), "t"));
    // A ticket that breaks off cannot be searched, so it is an error and not reported as having
    // none of the keywords.
    EXPECT_THROW(WithoutWatermarkKeywords("<psf:PrintTicket", "t"), pipeline::PipelineError);
}
