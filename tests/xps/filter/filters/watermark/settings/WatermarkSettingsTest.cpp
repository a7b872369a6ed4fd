/*
 * Tests that ReadWatermarkSettings turns a print ticket into a WatermarkSettings record with the
 * right result code. A test edits a default WatermarkTicket, renders it to XML, loads that as a
 * DOM and reads it through a TicketDocument view. The tables pair an edit with the expected
 * HRESULT and fields, covering defaults, clamping, case-sensitive names and the fields kept after
 * a failed read. Further tests check which keyword is reported on failure, copying of the
 * parameter record, and a ticket crowded with similar features.
 */
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"

#include "platform/com/Utf.h"
#include "tests/CaseNames.h"
#include "tests/xps/filter/filters/watermark/settings/WatermarkTicket.h"
#include "xps/filter/ticket/TicketDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace wmtest;

// Expected when a needed keyword is absent from the ticket or its text is empty. A keyword that is
// present with an option name the reader refuses gives E_FAIL instead.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Runs the whole path from ticket record to settings. The helper returns a value, so it cannot use
// ASSERT_TRUE, which needs a void function; it records the failure and returns E_UNEXPECTED, a
// code that no table here expects.
HRESULT Read(const WatermarkTicket& ticket, WatermarkSettings* settings)
{
    auto dom = LoadTicket(ticket.Xml());
    EXPECT_TRUE(dom) << ticket.Xml();
    if (!dom)
        return E_UNEXPECTED;
    // The view is built on the raw DOM pointer, and dom stays in scope until the read has
    // returned.
    TicketDocument view(dom.Get(), u"PrintTicket");
    return ReadWatermarkSettings(view, settings);
}

// The option and the property suffix are separate arguments so that a case can make them disagree.
// Option "Custom" with an empty suffix writes channels under the plain names, which the reader
// must then not find.
std::string Colour(const std::string& option, const std::string& suffix, long long r, long long g, long long b)
{
    return Feature("PageQXdmWatermarkTextFontColor", option,
                   IntProperty("PageQXdmWatermarkTextFontColorR" + suffix, r) +
                       IntProperty("PageQXdmWatermarkTextFontColorG" + suffix, g) +
                       IntProperty("PageQXdmWatermarkTextFontColorB" + suffix, b));
}

TEST(WatermarkSettings, FullTicketIsRead)
{
    // Only the members set below differ from the defaults. The angle 45, text DRAFT, size 48,
    // density 30 and transparency 50 expected further down come from WatermarkTicket itself.
    WatermarkTicket t;
    t.parameters["PageQXdmWatermarkPositionX"] = "-50";
    t.parameters["PageQXdmWatermarkPositionY"] = "25";
    t.firstPageOnly = "ON";
    t.repeat = "ON";
    t.fontBox = "ON";
    t.boxType = "Square";
    t.style = "BoldItalic";
    WatermarkSettings s;
    ASSERT_EQ(S_OK, Read(t, &s));
    EXPECT_EQ(1, s.enabled);
    EXPECT_EQ(-50, s.positionX);
    EXPECT_EQ(25, s.positionY);
    EXPECT_EQ(45, s.angle);
    EXPECT_EQ(u"DRAFT", s.text.View());
    EXPECT_EQ(48, s.fontSizePoint);
    EXPECT_EQ(1, s.firstPageOnly);
    EXPECT_EQ(1, s.repeat);
    // The default colour feature selects Gray without any R, G or B property, so the read falls
    // back to density and the font colour stays "#FFFFFF".
    EXPECT_EQ(ColorModeDensity, s.colorMode);
    EXPECT_EQ(30, s.densityPercent);
    EXPECT_EQ(u"#FFFFFF", s.fontColor.View());
    EXPECT_EQ(50, s.transparentPercent);
    EXPECT_EQ(FontBoxSquare, s.fontBox);
    EXPECT_EQ(WatermarkStyleBoldItalic, s.fontStyle);
    EXPECT_EQ(u"DejaVu Sans", s.fontName.View());
}

// A watermark that is switched off is a successful read with enabled 0, while a ticket without the
// feature gives kNotFound. Both must leave the rest of the record at its initial values.
TEST(WatermarkSettings, WatermarkOffOrAbsent)
{
    struct Case {
        const char* what;
        std::function<void(WatermarkTicket&)> edit;
        HRESULT result;
    };
    const Case cases[] = {
        {"OFF", [](WatermarkTicket& t) { t.watermark = "OFF"; }, S_OK},
        {"lower-case on is not ON", [](WatermarkTicket& t) { t.watermark = "on"; }, S_OK},
        {"no watermark feature", [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermark"); }, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatermarkTicket t;
        c.edit(t);
        WatermarkSettings s;
        EXPECT_EQ(c.result, Read(t, &s));
        EXPECT_EQ(0, s.enabled);
        // Nothing else is read.
        EXPECT_EQ(u"Undefined", s.text.View());
        // The ticket holds angle 45 and font DejaVu Sans, so 0 and Arial can only be the record's
        // initial values and show that the read stopped early.
        EXPECT_EQ(0, s.angle);
        EXPECT_EQ(u"Arial", s.fontName.View());
    }
}

// Colour wins when all three channels are found, and density is then left at 100. Otherwise the
// density is read and colorMode becomes 1. With neither available the read gives kNotFound and the
// record keeps colorMode 0, white and 100.
TEST(WatermarkSettings, ColourAndDensity)
{
    struct Case {
        const char* what;
        std::string colour, density;
        HRESULT result;
        int colorMode;
        const char16_t* fontColor;
        int densityPercent;
    };
    // Shared by most rows so that a usable density is present even when a colour should win. A
    // result of 100 then shows that the 30 was not taken.
    const std::string light30 = Feature("PageQXdmWatermarkTextFontDensity", "Light",
                                        IntProperty("PageQXdmWatermarkTextFontDensityPercent", 30));
    // Channels are written as two hex digits each: 200, 16, 1 becomes "#C81001". Out of range, 300
    // and 511 become FF and -5 becomes 00, but 4294967296 + 16 comes out as 16, hence "#100000".
    // Density is limited to 0..100, so 150 reads as 100 and -10 as 0.
    const Case cases[] = {
        {"custom colour", Colour("Custom", "Custom", 255, 0, 128), light30, S_OK, 0, u"#FF0080", 100},
        {"named colour reads the plain properties", Colour("Red", "", 200, 16, 1), light30, S_OK, 0, u"#C81001", 100},
        {"custom option ignores the plain properties", Colour("Custom", "", 200, 16, 1), light30, S_OK, 1, u"#FFFFFF",
         30},
        {"no colour feature: density", "", light30, S_OK, 1, u"#FFFFFF", 30},
        {"colour without B: density",
         Feature("PageQXdmWatermarkTextFontColor", "Custom",
                 IntProperty("PageQXdmWatermarkTextFontColorRCustom", 1) +
                     IntProperty("PageQXdmWatermarkTextFontColorGCustom", 2)),
         light30, S_OK, 1, u"#FFFFFF", 30},
        {"custom density", "",
         Feature("PageQXdmWatermarkTextFontDensity", "Custom",
                 IntProperty("PageQXdmWatermarkTextFontDensityPercentCustom", 75)),
         S_OK, 1, u"#FFFFFF", 75},
        {"Dark reads the same property as Light", "",
         Feature("PageQXdmWatermarkTextFontDensity", "Dark",
                 IntProperty("PageQXdmWatermarkTextFontDensityPercent", 80)),
         S_OK, 1, u"#FFFFFF", 80},
        {"neither colour nor density", "", "", kNotFound, 0, u"#FFFFFF", 100},
        {"colour without B and no density",
         Feature("PageQXdmWatermarkTextFontColor", "Custom", IntProperty("PageQXdmWatermarkTextFontColorRCustom", 1)),
         "", kNotFound, 0, u"#FFFFFF", 100},
        // Values that "%02X" or a grey level cannot carry are brought into range.
        {"channels beyond 0..255 are clamped", Colour("Custom", "Custom", 300, -5, 511), light30, S_OK, 0, u"#FF00FF",
         100},
        {"channel wrapping past 2^32", Colour("Custom", "Custom", 4294967296LL + 16, 0, 0), light30, S_OK, 0,
         u"#100000", 100},
        {"density above 100", "",
         Feature("PageQXdmWatermarkTextFontDensity", "Light",
                 IntProperty("PageQXdmWatermarkTextFontDensityPercent", 150)),
         S_OK, 1, u"#FFFFFF", 100},
        {"negative density", "",
         Feature("PageQXdmWatermarkTextFontDensity", "Light",
                 IntProperty("PageQXdmWatermarkTextFontDensityPercent", -10)),
         S_OK, 1, u"#FFFFFF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatermarkTicket t;
        // Both members are replaced outright, so an empty string in a row removes the default Gray
        // or Light feature from the ticket.
        t.colour = c.colour;
        t.density = c.density;
        WatermarkSettings s;
        EXPECT_EQ(c.result, Read(t, &s));
        EXPECT_EQ(c.colorMode, s.colorMode);
        // The view makes this a comparison of characters; comparing with the raw char16_t pointer
        // would depend on the overloads of the string type.
        EXPECT_EQ(std::u16string_view(c.fontColor), s.fontColor.View());
        EXPECT_EQ(c.densityPercent, s.densityPercent);
    }
}

// Each row changes one aspect of a ticket that otherwise reads with S_OK, so the result can be put
// down to that edit. Rows with an empty edit pin down what a ticket without the optional keywords
// means.
TEST(WatermarkSettings, OptionsAndFailures)
{
    struct Case {
        const char* what;
        std::function<void(WatermarkTicket&)> edit;
        HRESULT result;
        // May be null, in which case only the result code is checked. When set, it also runs after
        // a failed read, to see which fields were filled in.
        std::function<void(const WatermarkSettings&)> check;
    };
    const Case cases[] = {
        {"empty text", [](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkText"] = ""; }, kNotFound,
         [](const WatermarkSettings& s) { EXPECT_EQ(48, s.fontSizePoint); }},
        {"empty text and no font size",
         [](WatermarkTicket& t) {
             t.parameters["PageQXdmWatermarkText"] = "";
             t.omit.insert("PageQXdmWatermarkTextFontSizePoint");
         },
         kNotFound, nullptr},
        {"no font size keeps the fields read before",
         [](WatermarkTicket& t) {
             // The angle differs from the default 45 so that finding -30 after the failure proves
             // it was read from this ticket.
             t.parameters["PageQXdmWatermarkAngle"] = "-30";
             t.omit.insert("PageQXdmWatermarkTextFontSizePoint");
         },
         kNotFound,
         [](const WatermarkSettings& s) {
             // The angle and the text are read before the font size, and a failure does not roll
             // them back. A change in reading order would break this row.
             EXPECT_EQ(-30, s.angle);
             EXPECT_EQ(u"DRAFT", s.text.View());
         }},
        {"no position", [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermarkPositionY"); }, kNotFound, nullptr},
        {"no first-page-only", [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermarkFirstPageOnly"); }, kNotFound,
         nullptr},
        {"no repeat", [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermarkRepeat"); }, kNotFound, nullptr},
        {"transparency off ignores the percent", [](WatermarkTicket& t) { t.transparent = "OFF"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(0, s.transparentPercent); }},
        {"transparency on without percent",
         [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermarkTransparentPercent"); }, kNotFound, nullptr},
        {"transparency above 100 is clamped",
         [](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkTransparentPercent"] = "250"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(100, s.transparentPercent); }},
        {"negative transparency is clamped",
         [](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkTransparentPercent"] = "-40"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(0, s.transparentPercent); }},
        {"box circle",
         [](WatermarkTicket& t) {
             // The type counts only while the box is ON, so both members have to be set to reach a
             // shape.
             t.fontBox = "ON";
             t.boxType = "Circle";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(FontBoxCircle, s.fontBox); }},
        {"box of another shape",
         [](WatermarkTicket& t) {
             t.fontBox = "ON";
             // A shape other than Square or Circle is an error, unlike an unknown font style,
             // which falls back to regular.
             t.boxType = "Triangle";
         },
         E_FAIL, nullptr},
        {"box off does not read the type",
         [](WatermarkTicket& t) {
             t.fontBox = "OFF";
             // The same refused shape as in the row above, now harmless because the box is off and
             // the type is not consulted.
             t.boxType = "Triangle";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(FontBoxNone, s.fontBox); }},
        {"style italic", [](WatermarkTicket& t) { t.style = "Italic"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(WatermarkStyleItalic, s.fontStyle); }},
        {"style bold", [](WatermarkTicket& t) { t.style = "Bold"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(WatermarkStyleBold, s.fontStyle); }},
        {"unknown style stays regular", [](WatermarkTicket& t) { t.style = "Oblique"; }, S_OK,
         [](const WatermarkSettings& s) {
             EXPECT_EQ(WatermarkStyleRegular, s.fontStyle);
             // The font name still arrives, so an unknown style neither fails the read nor ends it
             // early.
             EXPECT_EQ(u"DejaVu Sans", s.fontName.View());
         }},
        {"style names are case-sensitive", [](WatermarkTicket& t) { t.style = "bold"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(WatermarkStyleRegular, s.fontStyle); }},
        {"no font name leaves no name", [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermarkTextFontName"); },
         kNotFound, [](const WatermarkSettings& s) { EXPECT_EQ(nullptr, s.fontName.Get()); }},
        // A size the em size cannot be made from leaves the page without a watermark.
        {"font size 0", [](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkTextFontSizePoint"] = "0"; }, E_FAIL,
         nullptr},
        {"negative font size", [](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkTextFontSizePoint"] = "-12"; },
         E_FAIL, nullptr},
        {"no layer is the foreground", [](WatermarkTicket&) {}, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(LayerForeground, s.layer); }},
        {"layer foreground", [](WatermarkTicket& t) { t.layer = "Foreground"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(LayerForeground, s.layer); }},
        {"layer background", [](WatermarkTicket& t) { t.layer = "Background"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(LayerBackground, s.layer); }},
        {"layer of another name", [](WatermarkTicket& t) { t.layer = "Middle"; }, E_FAIL, nullptr},
        {"no anchor keeps the percentages", [](WatermarkTicket&) {}, S_OK,
         [](const WatermarkSettings& s) {
             // AnchorNone leaves the placing to the position percentages, and the margin is then
             // 0.
             EXPECT_EQ(AnchorNone, s.anchor);
             EXPECT_EQ(0, s.anchorMargin);
         }},
        {"anchor with its margin",
         [](WatermarkTicket& t) {
             t.anchor = "BottomRight";
             // The margin is a property of the anchor's option, so it is written only together
             // with an anchor.
             t.anchorMargin = "1250";
         },
         S_OK,
         [](const WatermarkSettings& s) {
             EXPECT_EQ(AnchorBottomRight, s.anchor);
             EXPECT_EQ(1250, s.anchorMargin);
         }},
        {"anchor without a margin", [](WatermarkTicket& t) { t.anchor = "TopLeft"; }, S_OK,
         [](const WatermarkSettings& s) {
             EXPECT_EQ(AnchorTopLeft, s.anchor);
             // The margin is optional: leaving it out gives 0 and S_OK, whereas the fit percent
             // below is required once fit is ON.
             EXPECT_EQ(0, s.anchorMargin);
         }},
        {"negative margin is clamped",
         [](WatermarkTicket& t) {
             t.anchor = "Centre";
             t.anchorMargin = "-500";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(0, s.anchorMargin); }},
        {"anchor None ignores the margin",
         [](WatermarkTicket& t) {
             t.anchor = "None";
             // A margin other than 0 is needed here, since 0 would be expected whether or not the
             // reader had looked at it.
             t.anchorMargin = "900";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(0, s.anchorMargin); }},
        {"anchor of another name", [](WatermarkTicket& t) { t.anchor = "Middle"; }, E_FAIL, nullptr},
        // A text written before fields existed may hold braces: absent is Off.
        {"no fields keyword draws the text as it is", [](WatermarkTicket&) {}, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(0, s.fields); }},
        {"fields ON", [](WatermarkTicket& t) { t.fields = "ON"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(1, s.fields); }},
        {"fields OFF", [](WatermarkTicket& t) { t.fields = "OFF"; }, S_OK,
         [](const WatermarkSettings& s) { EXPECT_EQ(0, s.fields); }},
        {"fields of another name", [](WatermarkTicket& t) { t.fields = "Yes"; }, E_FAIL, nullptr},
        {"no fit keeps the font size", [](WatermarkTicket&) {}, S_OK,
         [](const WatermarkSettings& s) {
             // A fitPercent of 0 means no fitting.
             EXPECT_EQ(0, s.fitPercent);
             EXPECT_EQ(48, s.fontSizePoint);
         }},
        {"fit with its percent",
         [](WatermarkTicket& t) {
             t.fit = "ON";
             t.fitPercent = "60";
         },
         S_OK,
         [](const WatermarkSettings& s) {
             EXPECT_EQ(60, s.fitPercent);
             // Fitting does not replace the size at this stage: the record carries both the
             // percent and the ticket's 48 points.
             EXPECT_EQ(48, s.fontSizePoint);
         }},
        {"fit OFF ignores the percent",
         [](WatermarkTicket& t) {
             t.fit = "OFF";
             // The percent is present but must not be read, which is why 0 and not 60 is expected.
             t.fitPercent = "60";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(0, s.fitPercent); }},
        {"fit above 100 is clamped",
         [](WatermarkTicket& t) {
             t.fit = "ON";
             // The upper limit is 100, so 250 reads as 100.
             t.fitPercent = "250";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(100, s.fitPercent); }},
        {"fit of 0 or less is clamped to 1",
         [](WatermarkTicket& t) {
             t.fit = "ON";
             // The lower limit is 1 and not 0, because 0 is the value for fit being off. With -5
             // clamped to 0, a ticket that asks for fitting would look like one that does not.
             t.fitPercent = "-5";
         },
         S_OK, [](const WatermarkSettings& s) { EXPECT_EQ(1, s.fitPercent); }},
        {"fit ON without a percent", [](WatermarkTicket& t) { t.fit = "ON"; }, kNotFound, nullptr},
        {"fit of another name", [](WatermarkTicket& t) { t.fit = "Page"; }, E_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ticket and settings are built anew for each row, so no edit or field leaks into the next
        // one.
        WatermarkTicket t;
        c.edit(t);
        WatermarkSettings s;
        EXPECT_EQ(c.result, Read(t, &s));
        if (c.check)
            c.check(s);
    }
}

// The tool's report and --explain name the keyword that stopped the read.
struct FailedKeywordCase {
    const char* name;
    std::function<void(WatermarkTicket&)> edit;
    // The expected name without a namespace prefix, held as UTF-8 and compared after the reported
    // UTF-16 name is converted.
    const char* keyword;
};
XPSWM_CASE_NAMES(FailedKeywordCase)

class FailedKeyword : public ::testing::TestWithParam<FailedKeywordCase> {};

// Reads with the optional third argument, which the other tests leave out, and checks the keyword
// it reports.
TEST_P(FailedKeyword, IsTheOneRead)
{
    WatermarkTicket t;
    GetParam().edit(t);
    auto dom = LoadTicket(t.Xml());
    ASSERT_TRUE(dom);
    TicketDocument view(dom.Get(), u"PrintTicket");
    WatermarkSettings s;
    // Starts as null so that the assertion after the read proves the reader set it. That assertion
    // must come before the conversion, which needs a real string.
    const char16_t* failed = nullptr;
    EXPECT_TRUE(FAILED(ReadWatermarkSettings(view, &s, &failed)));
    ASSERT_NE(nullptr, failed);
    EXPECT_EQ(GetParam().keyword, Utf16ToUtf8(failed));
}

// The name is that of the innermost keyword that stopped the read. A fit ON without its percent
// reports PageQXdmWatermarkFitPercent and not the fit feature, and a refused shape reports the box
// type and not the box.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedKeyword,
    ::testing::Values(
        FailedKeywordCase{"layer", [](WatermarkTicket& t) { t.layer = "Middle"; }, "PageQXdmWatermarkLayer"},
        FailedKeywordCase{"anchor", [](WatermarkTicket& t) { t.anchor = "Middle"; }, "PageQXdmWatermarkAnchor"},
        FailedKeywordCase{"fields", [](WatermarkTicket& t) { t.fields = "Yes"; }, "PageQXdmWatermarkFields"},
        FailedKeywordCase{"fit", [](WatermarkTicket& t) { t.fit = "Page"; }, "PageQXdmWatermarkFit"},
        FailedKeywordCase{"fit percent", [](WatermarkTicket& t) { t.fit = "ON"; }, "PageQXdmWatermarkFitPercent"},
        FailedKeywordCase{"frame type",
                          [](WatermarkTicket& t) {
                              t.fontBox = "ON";
                              t.boxType = "Triangle";
                          },
                          "PageQXdmWatermarkTextFontBoxType"}),
    CaseName());

TEST(WatermarkSettings, NullRecordIsRefused)
{
    // The ticket is a complete default one, so E_POINTER can only come from the null record.
    auto dom = LoadTicket(WatermarkTicket().Xml());
    ASSERT_TRUE(dom);
    TicketDocument view(dom.Get(), u"PrintTicket");
    EXPECT_EQ(E_POINTER, ReadWatermarkSettings(view, nullptr));
}

TEST(WatermarkSettings, ParametersCopyStringsByValue)
{
    WatermarkParameters a;
    a.settings.text = Bstr(u"ORIGINAL");
    // The copy is taken before the original's text is replaced. If both shared one string object,
    // the change to a would show in b.
    WatermarkParameters b = a;
    a.settings.text = Bstr(u"CHANGED");
    EXPECT_EQ(u"ORIGINAL", b.settings.text.View());
    EXPECT_NE(a.settings.text.Get(), b.settings.text.Get());
}

} // namespace

namespace {

// The ticket with count more features around the watermark's: half before,
// half after, in the device's namespace and the keywords' namespace, with
// names that share the watermark's prefix.
std::string Crowded(const WatermarkTicket& ticket, int count)
{
    std::string before, after;
    for (int i = 0; i < count; ++i) {
        // The number makes each added name unique and different from the real keyword:
        // "PageQXdmWatermark0" starts like the watermark feature but must not be taken for it. A
        // reader that matched by prefix would pick up the wrong feature or font size.
        const std::string n = std::to_string(i);
        std::string feature =
            i % 2 ? "<psf:Feature name=\"psk:JobFeature" + n + "\"><psf:Option name=\"psk:On\"/></psf:Feature>"
                  : Feature("PageQXdmWatermark" + n, "ON", IntProperty("PageQXdmWatermarkTextFontSizePoint" + n, i));
        (i < count / 2 ? before : after) += feature;
    }
    std::string xml = ticket.Xml();
    // The first block goes right after the root's start tag, whose attributes hold no '>' that
    // could end the search too soon.
    xml.insert(xml.find('>', xml.find("<psf:PrintTicket")) + 1, before);
    // The end tag is looked up after the first insertion, so the shifted offset is correct.
    xml.insert(xml.rfind("</psf:PrintTicket>"), after);
    return xml;
}

} // namespace

// Adds 5000 features on each side of the real ones, and expects the same result as from the ticket
// alone.
TEST(WatermarkSettings, ATicketOfTenThousandFeaturesReadsAsItsOwnKeywords)
{
    WatermarkTicket t;
    // Bold and CROWDED differ from the ticket's defaults, Regular and DRAFT, so the values checked
    // below must come from this ticket's own keywords.
    t.style = "Bold";
    t.parameters["PageQXdmWatermarkText"] = "CROWDED";
    auto dom = LoadTicket(Crowded(t, 10000));
    ASSERT_TRUE(dom);
    TicketDocument view(dom.Get(), u"PrintTicket");
    WatermarkSettings s;
    ASSERT_EQ(S_OK, ReadWatermarkSettings(view, &s));
    EXPECT_EQ(u"CROWDED", s.text.View());
    EXPECT_EQ(48, s.fontSizePoint);
    EXPECT_EQ(WatermarkStyleBold, s.fontStyle);
    EXPECT_EQ(45, s.angle);
    // The paper is read from the same view, to show that its keywords are found among the added
    // features too.
    PaperGeometry g;
    ASSERT_EQ(S_OK, ReadPaperGeometry(view, &g));
    EXPECT_EQ(4960, g.paper.widthDot);
    // Agrees with kA4: a height of 7015 dots less 6815 printable and 100 at the top leaves 100 at
    // the bottom.
    EXPECT_EQ(100, g.paper.marginDotBottom);
}
