/*
 * Runs watermark composers from print ticket to finished parts and reads the XML back with a DOM.
 * A WatermarkTicket becomes a document through LoadTicket, the factory makes a composer from it,
 * and PrepareResources writes a font and a dictionary part to the recording consumer and attaches
 * them to the recording page. Job holds what pages of one job share, so it must outlive the
 * composers made with it. The page element is built after the resources, since it names the
 * dictionary part. Further tests cover fitted text, outsized and odd input, and the cache that
 * keeps the last ticket read.
 */
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include "tests/xps/filter/filters/watermark/composition/RecordingPipeline.h"
#include "tests/xps/filter/filters/watermark/settings/WatermarkTicket.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/composition/GlyphsElement.h"
#include "xps/filter/filters/watermark/fonts/FontService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace recording;
using namespace wmtest;

// The factory's answer for a page that gets no watermark, as opposed to the failure codes for a
// ticket it cannot use.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const char* kXpsNs = "http://schemas.microsoft.com/xps/2005/06";

// Markup parsed back with the DOM, queried with the prefix "x" for the XPS
// namespace and "k" for the resource-dictionary key namespace.
class Parsed {
public:
    explicit Parsed(const std::string& xml)
    {
        EXPECT_EQ(S_OK,
                  CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IXMLDOMDocument2::iid, dom_.PutVoid()));
        VARIANT_BOOL ok = VARIANT_FALSE;
        // The parser reports success through ok as well as its return value. The flag is kept so
        // that a test can check Loaded and print the markup that did not parse.
        dom_->loadXML(Bstr::FromUtf8(xml), &ok);
        loaded_ = ok == VARIANT_TRUE;
        // XPath has no default namespace: a name without a prefix matches only elements in no
        // namespace. The dictionary's elements must therefore be queried with x:, whatever prefix
        // the markup itself uses.
        Variant ns(u"xmlns:x='http://schemas.microsoft.com/xps/2005/06' "
                   u"xmlns:k='http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key'");
        dom_->setProperty(Bstr(u"SelectionNamespaces"), ns.Get());
    }
    bool Loaded() const { return loaded_; }

    long Count(const std::string& xpath) const
    {
        ComPtr<IXMLDOMNodeList> list;
        // Minus one keeps a query that failed apart from one that matched nothing, which gives
        // zero.
        if (FAILED(dom_->selectNodes(Bstr::FromUtf8(xpath), list.Put())) || !list)
            return -1;
        LONG n = 0;
        list->get_length(&n);
        return n;
    }
    // The attribute of the first node xpath selects; "<none>" when absent.
    std::string Attr(const std::string& xpath, const char* name) const
    {
        ComPtr<IXMLDOMNode> node;
        // MSXML answers S_FALSE when nothing matches, and FAILED would let that pass, hence the
        // comparison with S_OK. The bracketed return texts differ so that a failed comparison
        // shows which step went wrong.
        if (dom_->selectSingleNode(Bstr::FromUtf8(xpath), node.Put()) != S_OK || !node)
            return "<no node>";
        ComPtr<IXMLDOMElement> element;
        if (FAILED(node.As(element)))
            return "<not an element>";
        Variant value;
        // A missing attribute also gives S_FALSE, so it is told apart from one that is present but
        // empty, for which the result is an empty string.
        if (element->getAttribute(Bstr::FromUtf8(name), value.Put()) != S_OK || value->vt != VT_BSTR)
            return "<none>";
        return Utf16ToUtf8(value->bstrVal ? value->bstrVal : u"");
    }
    std::string RootNamespace() const
    {
        ComPtr<IXMLDOMElement> root;
        dom_->get_documentElement(root.Put());
        Bstr uri;
        if (root)
            root->get_namespaceURI(uri.Put());
        return uri.Utf8();
    }

private:
    ComPtr<IXMLDOMDocument2> dom_;
    bool loaded_ = false;
};

// One job: the filter's resolution, its registry and the consumer.
struct Job {
    // Its address goes into the parameters of the composers, so the job has to stay alive as long
    // as they do. Index 0 is 600 dpi.
    int resolutionIndex = 0;
    ResourceRegistry registry;
    ComPtr<RecordingConsumer> consumer = AdoptRef(new RecordingConsumer);

    // Without hr the creation is expected to succeed; with hr the caller receives the result and
    // judges it. On failure the function returns null.
    std::unique_ptr<WatermarkComposer> Compose(const WatermarkTicket& t, HRESULT* hr = nullptr)
    {
        auto dom = LoadTicket(t.Xml());
        EXPECT_TRUE(dom);
        // An address that cannot be real shows whether the factory resets its output on failure.
        // It must not reach the unique_ptr, which would try to delete it.
        WatermarkComposer* raw = reinterpret_cast<WatermarkComposer*>(0x1);
        const HRESULT result = CreateWatermarkComposer(&resolutionIndex, dom.Get(), &raw);
        if (hr)
            *hr = result;
        else
            EXPECT_EQ(S_OK, result);
        if (FAILED(result)) {
            EXPECT_EQ(nullptr, raw);
            return nullptr;
        }
        // The factory hands over a raw pointer that the caller owns; from here on the unique_ptr
        // deletes it.
        return std::unique_ptr<WatermarkComposer>(raw);
    }

    // Parts the consumer made, of one kind.
    std::vector<std::u16string> Names(REFIID iid) const
    {
        // Works because the consumer adds to names and iids together, so equal positions belong to
        // the same request.
        std::vector<std::u16string> names;
        for (size_t i = 0; i < consumer->iids.size(); ++i)
            if (consumer->iids[i] == iid)
                names.push_back(consumer->names[i]);
        return names;
    }
    std::string Content(const std::u16string& name) const
    {
        // The first part of that name counts. The check against streams is needed because a
        // refused request leaves a name without a stream.
        for (size_t i = 0; i < consumer->names.size(); ++i)
            if (consumer->names[i] == name && i < consumer->streams.size())
                return consumer->streams[i]->bytes;
        return {};
    }
};

std::string ElementXml(MarkupComposer& composer)
{
    Bstr xml;
    EXPECT_EQ(S_OK, composer.GetElementXml(xml.Put()));
    return xml.Utf8();
}

TEST(WatermarkComposer, FactoryReportsPagesWithoutWatermark)
{
    struct Case {
        const char* what;
        std::function<void(WatermarkTicket&)> edit;
        HRESULT result;
    };
    // Whatever the ticket lacks or switches off counts as a page without a watermark and gives
    // kNotFound. A value that is present but unknown, the box type Star, is an error and gives
    // E_FAIL.
    const Case cases[] = {
        {"watermark on", [](WatermarkTicket&) {}, S_OK},
        {"watermark off", [](WatermarkTicket& t) { t.watermark = "OFF"; }, kNotFound},
        {"no watermark feature", [](WatermarkTicket& t) { t.omit.insert("PageQXdmWatermark"); }, kNotFound},
        {"a paper keyword missing",
         [](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", kA4, "psk:ISOA4", "WidthDot"); },
         kNotFound},
        {"no orientation", [](WatermarkTicket& t) { t.omit.insert("PageQXdmPaperOrientation"); }, kNotFound},
        {"unknown box type",
         [](WatermarkTicket& t) {
             t.fontBox = "ON";
             t.boxType = "Star";
         },
         E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        WatermarkTicket t;
        c.edit(t);
        // Starts with a code that no case expects, so a result that was not written would show up.
        HRESULT hr = E_UNEXPECTED;
        auto composer = job.Compose(t, &hr);
        EXPECT_EQ(c.result, hr);
        EXPECT_EQ(SUCCEEDED(c.result), composer != nullptr);
    }
}

TEST(WatermarkComposer, FactoryArguments)
{
    auto dom = LoadTicket(WatermarkTicket().Xml());
    ASSERT_TRUE(dom);
    int resolution = 0;
    EXPECT_EQ(E_POINTER, CreateWatermarkComposer(&resolution, dom.Get(), nullptr));
    // The null ticket must be refused and the output reset, which a pointer that started out as
    // null could not show.
    WatermarkComposer* composer = reinterpret_cast<WatermarkComposer*>(0x1);
    EXPECT_EQ(E_POINTER, CreateWatermarkComposer(&resolution, nullptr, &composer));
    EXPECT_EQ(nullptr, composer);
}

TEST(WatermarkComposer, ConstructionRegistersTheTextWithTheRequestedStyle)
{
    struct Case {
        const char* style;
        std::string box;
        FontStyle registered;
        double frameScale;
    };
    // The requested style is recorded with the text as it stands in the ticket. A box adds nothing
    // to the style but raises the frame scale from 1.0 to 1.5.
    const Case cases[] = {
        {"Regular", "OFF", FontStyleRegular, 1.0},
        {"Italic", "OFF", FontStyleItalic, 1.0},
        {"Bold", "OFF", FontStyleBold, 1.0},
        {"BoldItalic", "ON", FontStyleBoldItalic, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        Job job;
        WatermarkTicket t;
        t.style = c.style;
        t.fontBox = c.box;
        auto composer = job.Compose(t);
        ASSERT_TRUE(composer);
        const TextEntry* entry = composer->Fonts()->Lookup(Bstr(kWatermarkTextKey));
        // An ASSERT, because the entry is dereferenced in the lines that follow.
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(c.registered, entry->requestedStyle);
        EXPECT_EQ(48, entry->pointSize);
        EXPECT_EQ(u"DRAFT", entry->text.View());
        EXPECT_EQ(c.frameScale, composer->FrameScale());
    }
}

// A constructor has no HRESULT to return, so it reports a refusal by throwing a CXDException that
// carries the code. The line after each construction is reached only when nothing was thrown.
TEST(WatermarkComposer, ConstructorRefusesWhatCannotBeDrawn)
{
    int resolution = 0;
    WatermarkParameters parameters;
    parameters.resolution = &resolution;
    parameters.settings.fontName = Bstr(u"DejaVu Sans");
    parameters.settings.enabled = 0;
    try {
        WatermarkComposer composer(Bstr(u"Watermark"), parameters);
        ADD_FAILURE() << "a watermark that is off was built";
    } catch (const CXDException& e) {
        EXPECT_EQ(E_INVALIDARG, e.Hr());
    }
    // Switched on again, so that the empty name is what the second construction is refused for.
    parameters.settings.enabled = 1;
    try {
        WatermarkComposer composer(Bstr(u""), parameters);
        ADD_FAILURE() << "a composer without a name was built";
    } catch (const CXDException& e) {
        EXPECT_EQ(E_INVALIDARG, e.Hr());
    }
}

TEST(WatermarkComposer, NothingIsBuiltBeforeAsked)
{
    Job job;
    auto composer = job.Compose(WatermarkTicket());
    ASSERT_TRUE(composer);
    Bstr xml(u"stale");
    // The element does not exist until BuildPageElement has run. E_PENDING says so, and the old
    // text in the output has to be cleared.
    EXPECT_EQ(E_PENDING, composer->GetElementXml(xml.Put()));
    EXPECT_EQ(nullptr, xml.Get());
    EXPECT_EQ(E_POINTER, composer->GetElementXml(nullptr));
    Bstr key;
    EXPECT_EQ(E_PENDING, composer->DictionaryWriter().GetKey(key.Put()));
    Bstr name;
    // The part name, unlike the key above, is available before anything has been built.
    EXPECT_EQ(S_OK, composer->DictionaryWriter().GetPartName(name.Put()));
    EXPECT_EQ(0u, name.Utf8().find("QXWatermark_RD_"));
    auto stream = AdoptRef(new RecordingStream);
    EXPECT_EQ(E_POINTER, composer->DictionaryWriter().WriteContent(nullptr, stream.Get()));
    EXPECT_EQ(E_POINTER, composer->PrepareResources(nullptr, nullptr, &job.registry));
}

TEST(WatermarkComposer, SettingsKeyAndFillColour)
{
    Job job;
    WatermarkTicket t;
    auto grey = job.Compose(t);
    ASSERT_TRUE(grey);
    Bstr key;
    ASSERT_EQ(S_OK, grey->MakeSettingsKey(key.Put()));
    // The key lists what the drawing depends on, so that pages with equal keys can share a
    // dictionary. It has the text, the size 48, the density 30 and the angle 45 in it, and also
    // the colour derived from the density: 255 * 0.7 rounds to 179, which is B3.
    EXPECT_EQ("1_DRAFT_48_30_0_0_50_45_#B3B3B3_0_0_0_4960_7015_100_1_4760_6815_100_0", key.Utf8());

    // A custom colour takes the place of the grey made from the density: 255, 0, 128 becomes
    // #FF0080, and the density field of the key changes from 30 to 100.
    t.colour = Feature("PageQXdmWatermarkTextFontColor", "Custom",
                       IntProperty("PageQXdmWatermarkTextFontColorRCustom", 255) +
                           IntProperty("PageQXdmWatermarkTextFontColorGCustom", 0) +
                           IntProperty("PageQXdmWatermarkTextFontColorBCustom", 128));
    t.orientation = "Landscape";
    // The two margins differ, 100 and 120, so that the key shows which of them was taken. The
    // array is a temporary that lives until the end of the statement, so the pointer is good for
    // this call only.
    t.paper = PaperFeature("PageQXdmPaperSize", "A4",
                           std::array<int, 8>{21000, 29700, 4960, 7015, 4760, 6815, 100, 120}.data());
    t.outputPaper = Feature("PageQXdmOutputPaperSize", "PaperSizeTwice");
    job.resolutionIndex = 1;
    auto coloured = job.Compose(t);
    ASSERT_TRUE(coloured);
    Bstr colour;
    ASSERT_EQ(S_OK, coloured->GetFillColor(colour.Put()));
    EXPECT_EQ("#FF0080", colour.Utf8());
    // Landscape keys the top margin instead of the left one.
    ASSERT_EQ(S_OK, coloured->MakeSettingsKey(key.Put()));
    EXPECT_EQ("1_DRAFT_48_100_0_0_50_45_#FF0080_0_0_0_4960_7015_120_0_4760_6815_100_1", key.Utf8());
}

TEST(WatermarkComposer, PreparedResourcesAndMarkup)
{
    Job job;
    auto page = AdoptRef(new RecordingPage);
    auto composer = job.Compose(WatermarkTicket());
    ASSERT_TRUE(composer);
    // One call makes both parts, the font first, and attaches them to the page. The URIs read from
    // the composer below are set by it.
    ASSERT_EQ(S_OK, composer->PrepareResources(job.consumer.Get(), page.Get(), &job.registry));

    const auto fonts = job.Names(IPartFont::iid);
    const auto dictionaries = job.Names(IPartResourceDictionary::iid);
    ASSERT_EQ(1u, fonts.size());
    ASSERT_EQ(1u, dictionaries.size());
    // One attachment is the font, the other the dictionary that refers to it.
    EXPECT_EQ(2u, page->attached.size());
    EXPECT_EQ(fonts[0], composer->FontUri().View());
    EXPECT_EQ(dictionaries[0], composer->DictionaryUri().View());
    EXPECT_NE(std::u16string::npos, fonts[0].find(u".odttf"));
    EXPECT_EQ(0u, dictionaries[0].find(u"QXWatermark_RD_"));

    // The dictionary part: a well-formed XAML resource dictionary with the
    // brush and the watermark visual, as UTF-8 without byte-order mark.
    const std::string content = job.Content(dictionaries[0]);
    ASSERT_FALSE(content.empty());
    // EF is the first byte of the UTF-8 byte-order mark.
    EXPECT_NE('\xEF', content[0]);
    const Parsed dictionary(content);
    ASSERT_TRUE(dictionary.Loaded()) << content;
    EXPECT_EQ(kXpsNs, dictionary.RootNamespace());
    const std::string brush = "/x:ResourceDictionary/x:VisualBrush";
    EXPECT_EQ(1, dictionary.Count(brush));
    // The attribute is looked up by the name written in the markup, where x stands for the key
    // namespace. In the XPath queries x means the XPS namespace instead, so the two prefixes must
    // not be confused.
    EXPECT_EQ("QXdmWatermarkKey", dictionary.Attr(brush, "x:Key"));
    EXPECT_EQ("None", dictionary.Attr(brush, "TileMode"));
    EXPECT_EQ("Absolute", dictionary.Attr(brush, "ViewboxUnits"));
    EXPECT_EQ("Absolute", dictionary.Attr(brush, "ViewportUnits"));
    const std::string visual = brush + "/x:VisualBrush.Visual/x:Canvas";
    // The ticket's transparency of 50 percent leaves an opacity of one half.
    EXPECT_EQ("0.500000", dictionary.Attr(visual, "Opacity"));
    // The sine and cosine of 45 degrees are both 0.707107. Only the start of the matrix is
    // compared, because the offsets after it depend on how the installed font measures the text.
    EXPECT_EQ(0u, dictionary.Attr(visual, "RenderTransform").find("0.707107,-0.707107,0.707107,0.707107,"));
    const std::string glyphs = visual + "/x:Glyphs";
    EXPECT_EQ(1, dictionary.Count(glyphs));
    EXPECT_EQ(Utf16ToUtf8(fonts[0]), dictionary.Attr(glyphs, "FontUri"));
    EXPECT_EQ("#B3B3B3", dictionary.Attr(glyphs, "Fill"));
    // 48 points times 96/72 are 64 units.
    EXPECT_EQ("64", dictionary.Attr(glyphs, "FontRenderingEmSize"));
    EXPECT_EQ("DRAFT", dictionary.Attr(glyphs, "UnicodeString"));
    EXPECT_EQ("false", dictionary.Attr(glyphs, "IsSideways"));
    EXPECT_EQ("<none>", dictionary.Attr(glyphs, "StyleSimulations"));
    const std::string indices = dictionary.Attr(glyphs, "Indices");
    // Five letters with a glyph each leave four separators. The glyph ids themselves depend on the
    // font and are not compared.
    EXPECT_EQ(4, std::count(indices.begin(), indices.end(), ';')) << indices;
    EXPECT_EQ(0u, dictionary.Attr(glyphs, "RenderTransform").find("1.000000,0.000000,0.000000,1.000000,"));
    EXPECT_EQ(0, dictionary.Count(visual + "/x:Path"));

    // The page element refers to the dictionary part by its name.
    ASSERT_EQ(S_OK, composer->BuildPageElement());
    const Parsed element(ElementXml(*composer));
    ASSERT_TRUE(element.Loaded());
    // The element is written without a namespace, so these queries use no prefix. Source is the
    // part name with a slash in front.
    EXPECT_EQ("/" + Utf16ToUtf8(dictionaries[0]),
              element.Attr("/Canvas/Canvas.Resources/ResourceDictionary", "Source"));
    EXPECT_EQ("{StaticResource QXdmWatermarkKey}", element.Attr("/Canvas/Path", "Fill"));
    // At 600 dpi the page of 4960 x 7015 dots measures 793.6 x 1122.4 units, as in 4960 * 96 /
    // 600.
    EXPECT_EQ("M 0,0 L 0,1122.400000 793.600000,1122.400000 793.600000,0 z", element.Attr("/Canvas/Path", "Data"));
}

TEST(WatermarkComposer, PagesWithEqualSettingsShareTheirParts)
{
    Job job;
    // Keeps the pages, and with them the attached parts, alive to the end, so that comparing part
    // addresses between pages is meaningful.
    std::vector<ComPtr<RecordingPage>> pages;
    // Each call uses a new page and a new composer but the same consumer and registry. Anything
    // shared between two calls can therefore come only from the job.
    auto prepare = [&](const WatermarkTicket& t) {
        pages.push_back(AdoptRef(new RecordingPage));
        auto composer = job.Compose(t);
        EXPECT_TRUE(composer);
        if (composer) {
            EXPECT_EQ(S_OK, composer->PrepareResources(job.consumer.Get(), pages.back().Get(), &job.registry));
        }
        return composer ? composer->DictionaryUri().Utf8() : std::string();
    };
    WatermarkTicket t;
    const std::string first = prepare(t);
    const std::string second = prepare(t);
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, job.Names(IPartFont::iid).size());
    EXPECT_EQ(1u, job.Names(IPartResourceDictionary::iid).size());
    ASSERT_EQ(2u, pages[0]->attached.size());
    ASSERT_EQ(2u, pages[1]->attached.size());
    // Equal names are not enough: the second page must be given the very part objects that the
    // first one got.
    EXPECT_EQ(pages[0]->attached[0].Get(), pages[1]->attached[0].Get());
    EXPECT_EQ(pages[0]->attached[1].Get(), pages[1]->attached[1].Get());

    // The text is part of the settings key, so another text needs another dictionary although the
    // rest of the ticket is the same.
    t.parameters["PageQXdmWatermarkText"] = "COPY";
    const std::string changedText = prepare(t);
    EXPECT_NE(first, changedText);
    EXPECT_EQ(2u, job.Names(IPartResourceDictionary::iid).size());

    // The printable area moves the watermark, so it keys a part of its own.
    t.paper = PaperFeature("PageQXdmPaperSize", "A4",
                           std::array<int, 8>{21000, 29700, 4960, 7015, 4000, 6815, 100, 100}.data());
    t.outputPaper = Feature("PageQXdmOutputPaperSize", "PaperSizeTwice");
    const std::string changedArea = prepare(t);
    EXPECT_NE(changedText, changedArea);
    EXPECT_EQ(3u, job.Names(IPartResourceDictionary::iid).size());
}

TEST(WatermarkComposer, TiledAndFramedVisuals)
{
    Job job;
    WatermarkTicket t;
    t.repeat = "ON";
    t.fontBox = "ON";
    t.boxType = "Square";
    t.parameters["PageQXdmWatermarkTextFontSizePoint"] = "24";
    auto composer = job.Compose(t);
    ASSERT_TRUE(composer);
    auto page = AdoptRef(new RecordingPage);
    ASSERT_EQ(S_OK, composer->PrepareResources(job.consumer.Get(), page.Get(), &job.registry));

    WatermarkLayout layout;
    ASSERT_EQ(S_OK, composer->MakeLayout(&layout));
    int columns = 0, rows = 0;
    ASSERT_EQ(S_OK, layout.GetTileCounts(&columns, &rows));
    // Makes sure that the settings really give a grid; with a single tile the counts below would
    // prove little.
    EXPECT_GT(columns * rows, 1);

    const Parsed dictionary(job.Content(job.Names(IPartResourceDictionary::iid).at(0)));
    ASSERT_TRUE(dictionary.Loaded());
    // The outer canvas is the visual as a whole and the inner ones are the tiles. Each of those
    // must hold its own copy of the glyphs and of the frame.
    const std::string tiles = "/x:ResourceDictionary/x:VisualBrush/x:VisualBrush.Visual/x:Canvas/x:Canvas";
    EXPECT_EQ(columns * rows, dictionary.Count(tiles));
    EXPECT_EQ(columns * rows, dictionary.Count(tiles + "/x:Glyphs"));
    EXPECT_EQ(columns * rows, dictionary.Count(tiles + "/x:Path"));
    EXPECT_EQ("Round", dictionary.Attr(tiles + "/x:Path", "StrokeLineJoin"));
    // The stroke grows with the point size at 0.16 units per point: 24 points give 3.84, just as
    // 50 points give 8.
    EXPECT_EQ("3.840000", dictionary.Attr(tiles + "/x:Path", "StrokeThickness"));
    // Text and frame share one colour.
    EXPECT_EQ(dictionary.Attr(tiles + "/x:Glyphs", "Fill"), dictionary.Attr(tiles + "/x:Path", "Stroke"));
    // The first tile sits at the grid origin and carries only the rotation.
    EXPECT_EQ(0u, dictionary.Attr(tiles, "RenderTransform")
                      .find("0.707107,-0.707107,0.707107,0.707107,0.000000,"
                            "0.000000"));
}

TEST(WatermarkComposer, PagesThatCannotBeDrawnGetNoDictionary)
{
    struct Case {
        const char* what;
        // The numbers are in the order that PaperFeature expects. The fourth is the page height in
        // dots, which is zero in the first case.
        std::array<int, 8> paper;
        const char* repeat;
        HRESULT result;
    };
    const Case cases[] = {
        {"no page height", {21000, 29700, 4960, 0, 4760, 6815, 100, 100}, "OFF", E_FAIL},
        {"a grid of millions of tiles",
         {21000, 29700, 2147483647, 2147483647, 4760, 6815, 100, 100},
         "ON",
         kTooManyTiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        WatermarkTicket t;
        t.repeat = c.repeat;
        t.paper = PaperFeature("PageQXdmPaperSize", "A4", c.paper.data());
        t.outputPaper = Feature("PageQXdmOutputPaperSize", "PaperSizeTwice");
        auto composer = job.Compose(t);
        ASSERT_TRUE(composer);
        auto page = AdoptRef(new RecordingPage);
        EXPECT_EQ(c.result, composer->PrepareResources(job.consumer.Get(), page.Get(), &job.registry));
        // A dictionary part may or may not have been requested before the failure showed; both are
        // accepted. What counts is that the composer reports no URI for it and that the page did
        // not receive it.
        EXPECT_TRUE(job.Names(IPartResourceDictionary::iid).size() <= 1);
        EXPECT_EQ(nullptr, composer->DictionaryUri().Get());
        // Only the font part reached the page.
        EXPECT_EQ(1u, page->attached.size());
    }
}

} // namespace

namespace {

// What every drawn page must hold up to: markup that parses, and numbers
// that a reader can take.
void ExpectReadableParts(Job& job, WatermarkComposer& composer)
{
    const auto dictionaries = job.Names(IPartResourceDictionary::iid);
    // An ASSERT in a helper leaves only the helper, and the calling test goes on with its next
    // line.
    ASSERT_EQ(1u, dictionaries.size());
    const std::string content = job.Content(dictionaries[0]);
    EXPECT_TRUE(Parsed(content).Loaded());
    // These are the words printf-style formatting writes for a number that is not finite. The
    // search covers the whole part including the watermark text, so a test text used with this
    // helper must not contain these letters itself.
    for (const char* bad : {"nan", "inf", "NAN", "INF"})
        EXPECT_EQ(std::string::npos, content.find(bad)) << bad;
    ASSERT_EQ(S_OK, composer.BuildPageElement());
    EXPECT_TRUE(Parsed(ElementXml(composer)).Loaded());
}

// Repeats piece and cuts the result to exactly length bytes: "Draft copy " at 460 is 41 full
// copies and then "Draft cop". The piece must not be empty, or the loop would not end, and should
// be ASCII so that the cut cannot split a character.
std::string Repeated(const std::string& piece, std::size_t length)
{
    std::string text;
    while (text.size() < length)
        text += piece;
    text.resize(length);
    return text;
}

// A kept composer is reused only for parameters that draw the same: any
// setting, the paper, the orientation or the resolution makes a new one.
TEST(SameComposition, EveryFieldThatChangesTheDrawingCounts)
{
    // Two variables with different addresses and different values, so that swapping the pointer
    // gives another resolution in both senses.
    int resolutionA = 0, resolutionB = 1;
    WatermarkParameters base;
    base.resolution = &resolutionA;
    struct Case {
        const char* name;
        std::function<void(WatermarkParameters&)> change;
    };
    const Case cases[] = {
        {"text", [](WatermarkParameters& p) { p.settings.text = Bstr(u"Other"); }},
        {"font", [](WatermarkParameters& p) { p.settings.fontName = Bstr(u"Courier"); }},
        {"angle", [](WatermarkParameters& p) { p.settings.angle = 45; }},
        {"colour", [](WatermarkParameters& p) { p.settings.fontColor = Bstr(u"#000000"); }},
        {"first_page_only", [](WatermarkParameters& p) { p.settings.firstPageOnly = 1; }},
        {"paper_width", [](WatermarkParameters& p) { p.paper.widthDot += 1; }},
        {"output_paper", [](WatermarkParameters& p) { p.outputPaper.marginDotBottom += 1; }},
        {"orientation", [](WatermarkParameters& p) { p.orientation = PaperOrientationLandscape; }},
        {"resolution", [&](WatermarkParameters& p) { p.resolution = &resolutionB; }},
        {"page_size", [](WatermarkParameters& p) { p.pageWidth = 816; }},
        {"anchor", [](WatermarkParameters& p) { p.settings.anchor = AnchorTopLeft; }},
        {"anchor_margin", [](WatermarkParameters& p) { p.settings.anchorMargin = 500; }},
        {"fit", [](WatermarkParameters& p) { p.settings.fitPercent = 50; }},
    };
    // The opposite check: without it a comparison that called everything different would pass.
    WatermarkParameters copy = base;
    EXPECT_TRUE(SameComposition(base, copy));
    for (const Case& c : cases) {
        // Starts from base again for each case, so the field named in the case is the one
        // difference.
        WatermarkParameters changed = base;
        c.change(changed);
        EXPECT_FALSE(SameComposition(base, changed)) << c.name;
    }
}

} // namespace

// A fitted text block measures the fitted width on every page size and
// whatever size the ticket names; lines, frame and glyphs follow it, each
// page size keys a dictionary of its own, and a text not fitted is drawn at
// the ticket's size in whole em units as ever.
TEST(WatermarkComposer, FittedTextMeasuresItsShareOfThePage)
{
    struct Case {
        const char* name;
        const char* text;
        int size, angle, percent;
        double pageWidth, pageHeight; // 0: the ticket's A4 paper
        bool framed;
    };
    const Case cases[] = {
        {"small size across A4", "DRAFT", 6, 0, 60, 0, 0, false},
        {"large size across A4", "DRAFT", 2000, 0, 60, 0, 0, false},
        {"A3 page of its own", "DRAFT", 48, 0, 60, 1122.5, 1587.4, false},
        {"A5 page, diagonal", "CONFIDENTIAL", 48, 55, 80, 559.4, 793.7, false},
        {"two lines, framed", "TOP\nSECRET MATTER", 48, 0, 40, 0, 0, true},
        {"a text of one glyph upright", "X", 48, 90, 10, 0, 0, false},
    };
    // One resolution index serves all cases. Apart from that, the job is used only for the text
    // without fitting at the end.
    Job job;
    std::vector<std::string> keys;
    std::vector<int> drawn; // the size drawn, in points
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatermarkTicket t;
        t.parameters["PageQXdmWatermarkText"] = c.text;
        t.parameters["PageQXdmWatermarkTextFontSizePoint"] = std::to_string(c.size);
        t.parameters["PageQXdmWatermarkAngle"] = std::to_string(c.angle);
        t.fit = "ON";
        t.fitPercent = std::to_string(c.percent);
        if (c.framed) {
            t.fontBox = "ON";
            t.boxType = "Square";
        }
        auto dom = LoadTicket(t.Xml());
        ASSERT_TRUE(dom);
        WatermarkParameters parameters;
        ASSERT_EQ(S_OK, ReadWatermarkParameters(&job.resolutionIndex, dom.Get(), &parameters));
        // The page size does not come from the ticket; it is set between reading the parameters
        // and creating the composer. Zero leaves the ticket's paper in charge.
        parameters.pageWidth = c.pageWidth;
        parameters.pageHeight = c.pageHeight;
        WatermarkComposer* raw = nullptr;
        ASSERT_EQ(S_OK, CreateWatermarkComposer(parameters, &raw));
        std::unique_ptr<WatermarkComposer> composer(raw);

        double target = 0;
        // The target width follows from the page and the settings, so a layout with an empty
        // measurement is enough to ask for it.
        ASSERT_EQ(S_OK, WatermarkLayout(&composer->Parameters(), 1.0, TextMeasurement{}).GetFitWidth(&target));
        WatermarkLayout layout;
        ASSERT_EQ(S_OK, composer->MakeLayout(&layout));
        // The tolerance is relative to the width, as the scaled measurement is a floating-point
        // product.
        EXPECT_NEAR(target, layout.Text().fullWidth, 1e-6 * target);
        drawn.push_back(layout.Text().pointSize);
        if (c.framed) {
            // The frame is scaled from the fitted text, not fitted itself, so it comes out one and
            // a half times as wide as the target.
            EXPECT_NEAR(1.5 * target, layout.GetSquareFrame().width, 1e-6 * target);
        }

        Bstr glyphs;
        ASSERT_EQ(S_OK, composer->BuildGlyphsElement(glyphs.Put()));
        const std::string markup = glyphs.Utf8();
        // The em size the text was measured at, scaled.
        int measured = 0;
        ASSERT_EQ(S_OK, GlyphsElement::EmSize(c.size, &measured));
        // The size is measured at whole em units and then scaled: 6 points are measured at 8 units
        // and drawn at 8 times the fit scale. Searching for the number up to two decimals, without
        // the closing quote, leaves out digits that may differ by rounding.
        const std::string em = std::to_string(measured * composer->FitScale());
        EXPECT_NE(std::string::npos, markup.find("FontRenderingEmSize=\"" + em.substr(0, em.find('.') + 3))) << markup;

        Bstr key;
        ASSERT_EQ(S_OK, composer->MakeSettingsKey(key.Put()));
        // The key has to carry the percentage, as otherwise pages with different fits would share
        // one dictionary.
        EXPECT_NE(std::string::npos, key.Utf8().find("_fit_" + std::to_string(c.percent))) << key.Utf8();
        keys.push_back(key.Utf8());
    }
    // The ticket's size does not count: those two are drawn at one size.
    ASSERT_EQ(std::size(cases), drawn.size());
    // Six and 2000 points with the same text, page and percentage end at the same size, because
    // the width of the page decides.
    EXPECT_EQ(drawn[0], drawn[1]);
    EXPECT_GT(drawn[2], drawn[0]); // A3 is wider than A4
    // unique drops only neighbours that are equal, so the keys are sorted first. If it returns the
    // old end, there were no duplicates.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::unique(keys.begin(), keys.end()));

    // Not fitted: the ticket's size, an em size in whole units.
    auto plain = job.Compose(WatermarkTicket());
    ASSERT_TRUE(plain);
    // A scale of exactly 1 keeps the em size whole: 48 points are written as 64, without decimals.
    EXPECT_EQ(1.0, plain->FitScale());
    Bstr glyphs;
    ASSERT_EQ(S_OK, plain->BuildGlyphsElement(glyphs.Put()));
    EXPECT_NE(std::string::npos, glyphs.Utf8().find("FontRenderingEmSize=\"64\"")) << glyphs.Utf8();
}

// A text of per-page fields is fitted page by page: page 10's longer text
// is drawn smaller to span the same width as page 9's.
TEST(WatermarkComposer, PerPageFieldsAreFittedPageByPage)
{
    WatermarkTicket t;
    t.parameters["PageQXdmWatermarkText"] = "PAGE {page}";
    t.parameters["PageQXdmWatermarkAngle"] = "0";
    t.fields = "ON";
    t.fit = "ON";
    t.fitPercent = "50";
    int resolution = 0;
    auto dom = LoadTicket(t.Xml());
    ASSERT_TRUE(dom);
    WatermarkParameters parameters;
    ASSERT_EQ(S_OK, ReadWatermarkParameters(&resolution, dom.Get(), &parameters));
    // Set by hand before creation; the placeholder in the text is then filled in through
    // SetPageFields for one page after another, on the same composer.
    parameters.perPageFields = true;
    WatermarkComposer* raw = nullptr;
    ASSERT_EQ(S_OK, CreateWatermarkComposer(parameters, &raw));
    std::unique_ptr<WatermarkComposer> composer(raw);
    double target = 0;
    ASSERT_EQ(S_OK, WatermarkLayout(&composer->Parameters(), 1.0, TextMeasurement{}).GetFitWidth(&target));
    std::vector<double> scales;
    // Page 9 comes round again after page 10 to show that the scale depends on the text of the
    // page and not on what was drawn before it.
    for (std::uint64_t page : {9u, 10u, 9u}) {
        SCOPED_TRACE(page);
        ASSERT_EQ(S_OK, composer->SetPageFields(PageFieldValues{page, 10, page}));
        // The drawn text is the one with the field replaced, such as PAGE 10, not the text of the
        // ticket.
        EXPECT_EQ("PAGE " + std::to_string(page), composer->DrawnText().Utf8());
        WatermarkLayout layout;
        ASSERT_EQ(S_OK, composer->MakeLayout(&layout));
        EXPECT_NEAR(target, layout.Text().fullWidth, 1e-6 * target);
        scales.push_back(composer->FitScale());
    }
    // A longer text needs a smaller scale to fill the same width. Going back to page 9 must give
    // exactly the first scale, so nothing may build up from page to page.
    EXPECT_LT(scales[1], scales[0]);
    EXPECT_EQ(scales[0], scales[2]);
}

TEST(WatermarkComposer, OutsizedSettingsGiveAPageOrAClearRefusal)
{
    struct Case {
        const char* what;
        std::function<void(WatermarkTicket&)> edit;
        // When the factory refuses, the second result is not looked at, so its value in such a
        // case has no meaning.
        HRESULT composed; // of the factory
        HRESULT prepared; // of PrepareResources
    };
    // One line of one script is shaped as one run, whose cluster map counts
    // glyphs in 16 bits: a longer run is refused, a shorter one is drawn.
    const std::string longText = Repeated("Confidential 0123 ", 60000);
    const std::string tooLongText = Repeated("Confidential 0123 ", 100000);
    // Close to the largest int, so that sums or products of these dots computed in int would
    // overflow. Without tiles the page can still be drawn; with tiles it is refused for their
    // number.
    const int nearLimit[8] = {21000, 29700, 2147483647, 2147483647, 2147483000, 2147483000, 100, 100};
    const int hugeMargins[8] = {21000, 29700, 4960, 7015, 4760, 6815, 2147483647, 2147483647};
    // The sign is not checked while the ticket is read: the composer is created, and the page is
    // refused when its resources are prepared.
    const int negative[8] = {21000, 29700, -4960, 7015, 4760, 6815, 100, 100};
    const Case cases[] = {
        {"a text of 60,000 characters", [&](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkText"] = longText; },
         S_OK, S_OK},
        {"a text of 60,000 characters, tiled and framed",
         [&](WatermarkTicket& t) {
             t.parameters["PageQXdmWatermarkText"] = longText;
             t.repeat = "ON";
             t.fontBox = "ON";
         },
         S_OK, S_OK},
        {"a text of 100,000 characters",
         [&](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkText"] = tooLongText; }, E_INVALIDARG, S_OK},
        {"a font size of 100,000 points",
         [](WatermarkTicket& t) { t.parameters["PageQXdmWatermarkTextFontSizePoint"] = "100000"; }, S_OK, S_OK},
        {"a font size of 100,000 points, tiled in a circle",
         [](WatermarkTicket& t) {
             t.parameters["PageQXdmWatermarkTextFontSizePoint"] = "100000";
             t.repeat = "ON";
             t.fontBox = "ON";
         },
         S_OK, S_OK},
        {"a paper of nearly 2^31 dots",
         [&](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", nearLimit); }, S_OK, S_OK},
        {"a paper of nearly 2^31 dots, tiled",
         [&](WatermarkTicket& t) {
             t.paper = PaperFeature("PageQXdmPaperSize", "A4", nearLimit);
             t.repeat = "ON";
         },
         S_OK, kTooManyTiles},
        {"margins of nearly 2^31 dots",
         [&](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", hugeMargins); }, S_OK, S_OK},
        {"a negative paper width",
         [&](WatermarkTicket& t) { t.paper = PaperFeature("PageQXdmPaperSize", "A4", negative); }, S_OK, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job job;
        WatermarkTicket t;
        // Set ahead of the case's own edit, so that a case could still replace it.
        t.outputPaper = Feature("PageQXdmOutputPaperSize", "PaperSizeTwice");
        c.edit(t);
        HRESULT composed = E_UNEXPECTED;
        auto composer = job.Compose(t, &composed);
        ASSERT_EQ(c.composed, composed);
        // A refused text has no composer, and its result has been checked above.
        if (!composer)
            continue;
        auto page = AdoptRef(new RecordingPage);
        ASSERT_EQ(c.prepared, composer->PrepareResources(job.consumer.Get(), page.Get(), &job.registry));
        if (c.prepared == S_OK)
            ExpectReadableParts(job, *composer);
        else
            EXPECT_EQ(nullptr, composer->DictionaryUri().Get());
    }
}

// The counterpart of the refusals: a large grid that stays under the limit must come out complete.
// With more than 1000 tiles of 460 characters, the texts alone are over 460,000 characters.
TEST(WatermarkComposer, AGridOfThousandsOfLongTilesIsDrawnWhole)
{
    Job job;
    WatermarkTicket t;
    t.repeat = "ON";
    t.parameters["PageQXdmWatermarkAngle"] = "0";
    t.parameters["PageQXdmWatermarkTextFontSizePoint"] = "1";
    t.parameters["PageQXdmWatermarkText"] = Repeated("Draft copy ", 460);
    // At 600 dpi 90000 x 21250 dots are 14400 x 3400 units. Together with a text of one point and
    // no rotation, this gives room for many flat tiles.
    const int wide[8] = {21000, 29700, 90000, 21250, 89800, 21050, 100, 100};
    t.paper = PaperFeature("PageQXdmPaperSize", "A4", wide);
    t.outputPaper = Feature("PageQXdmOutputPaperSize", "PaperSizeTwice");
    auto composer = job.Compose(t);
    ASSERT_TRUE(composer);
    auto page = AdoptRef(new RecordingPage);
    ASSERT_EQ(S_OK, composer->PrepareResources(job.consumer.Get(), page.Get(), &job.registry));
    WatermarkLayout layout;
    ASSERT_EQ(S_OK, composer->MakeLayout(&layout));
    int columns = 0, rows = 0;
    ASSERT_EQ(S_OK, layout.GetTileCounts(&columns, &rows));
    // If a change to the font or the layout made the grid small, the test would stop here instead
    // of passing without having tested a large one.
    ASSERT_GT(columns * rows, 1000);
    const Parsed dictionary(job.Content(job.Names(IPartResourceDictionary::iid).at(0)));
    ASSERT_TRUE(dictionary.Loaded());
    // The count is taken from the parsed document, so a part that was cut short would fail to load
    // or lack tiles.
    EXPECT_EQ(columns * rows,
              dictionary.Count("/x:ResourceDictionary/x:VisualBrush/x:VisualBrush.Visual/x:Canvas/x:Canvas/x:Glyphs"));
}

TEST(WatermarkComposer, OddUnicodeTextStillGivesReadableMarkup)
{
    struct Case {
        const char* what;
        std::u16string text;
    };
    // One base letter followed by 500 marks, which run through U+0300 to U+036F again and again:
    // 501 code units that belong to a single visible character.
    std::u16string combining = u"e";
    for (int i = 0; i < 500; ++i)
        combining += static_cast<char16_t>(0x0300 + i % 0x70);
    // Several literals are split because a hex escape takes in as many hex digits as follow.
    // Without the break, \xD800 followed by CD would be read as one number.
    const Case cases[] = {
        {"a lone high surrogate", u"AB\xD800"
                                  u"CD"},
        {"a lone low surrogate at the end", u"ABCD\xDC00"},
        {"a pair in the wrong order", u"A\xDC00\xD800"
                                      u"B"},
        {"controls and non-characters", u"A\x0001\x001F\xFFFE\xFFFF"
                                        u"B"},
        {"bidi controls", u"\x202E"
                          u"abc\x202C \x2067\x05E9\x05DC\x2069 \x200F\x061C"
                          u"x"},
        {"a run of 500 combining marks", combining},
        {"characters no face covers", u"\xE000\xDBFF\xDFFD \xD800\xDC00 \x0D9A\x1000"},
        {"right to left and numbers", u"\x0627\x0644\x0633\x0644\x0627\x0645 123 \x05E9\x05DC\x05D5\x05DD"},
        // Written raw, a reader would make a space of the CR and another of
        // the tab (a line feed starts a new line instead).
        {"a carriage return and a tab", u"AB\rCD\tE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int resolution = 0;
        // The text goes straight into the parameters, because an XML ticket cannot carry lone
        // surrogates or most control characters.
        WatermarkParameters parameters;
        parameters.resolution = &resolution;
        parameters.settings.fontName = Bstr(u"DejaVu Sans");
        // Allocated with its explicit length and then handed over, so the parameters own the
        // string.
        parameters.settings.text.Attach(SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size())));
        parameters.settings.fontSizePoint = 36;
        parameters.settings.angle = 30;
        WatermarkComposer composer(Bstr(u"Watermark"), parameters);
        // Only the consumer and the registry are used here; the resolution belongs to the
        // parameters above.
        Job job;
        auto page = AdoptRef(new RecordingPage);
        ASSERT_EQ(S_OK, composer.PrepareResources(job.consumer.Get(), page.Get(), &job.registry));
        ExpectReadableParts(job, composer);

        // The text travels code unit for code unit, what XML cannot carry
        // replaced, so the cluster map still counts the same units.
        Bstr glyphs;
        ASSERT_EQ(S_OK, composer.BuildGlyphsElement(glyphs.Put()));
        // The glyph element is parsed by itself, and the query takes its root whatever namespace
        // that is in.
        const Parsed parsed(glyphs.Utf8());
        ASSERT_TRUE(parsed.Loaded());
        const std::u16string shown = Utf8ToUtf16(parsed.Attr("/*", "UnicodeString"));
        // Lengths are compared in UTF-16 units, so a surrogate pair counts as two. A replacement
        // has to be one unit long as well, or the cluster map would no longer line up with the
        // text.
        EXPECT_EQ(c.text.size(), shown.size());
    }
}

TEST(WatermarkParameterCache, PagesGetTheSettingsOfTheirOwnTicket)
{
    WatermarkTicket draft;
    WatermarkTicket copy = draft;
    copy.parameters["PageQXdmWatermarkText"] = "COPY";
    WatermarkTicket landscape = draft;
    landscape.orientation = "Landscape";
    WatermarkTicket off = draft;
    off.watermark = "OFF";
    WatermarkTicket broken = draft;
    broken.fontBox = "ON";
    broken.boxType = "Star";

    struct Page {
        const WatermarkTicket* ticket;
        HRESULT result;
        const char* text;    // null: not checked
        bool readsTheTicket; // false: the previous read is reused
    };
    struct Case {
        const char* what;
        std::vector<Page> pages;
    };
    // The cache keeps one read: draft, copy, draft is read three times, since copy has pushed the
    // first draft out. A ticket without a watermark is a valid answer and is kept; a failure is
    // not, so the broken ticket is read again.
    const Case cases[] = {
        {"identical tickets", {{&draft, S_OK, "DRAFT", true}, {&draft, S_OK, "DRAFT", false}}},
        {"a different page ticket",
         {{&draft, S_OK, "DRAFT", true}, {&copy, S_OK, "COPY", true}, {&draft, S_OK, "DRAFT", true}}},
        {"only the orientation differs", {{&draft, S_OK, "DRAFT", true}, {&landscape, S_OK, "DRAFT", true}}},
        {"a ticket without watermark is kept", {{&off, S_OK, nullptr, true}, {&off, S_OK, nullptr, false}}},
        {"a failed read is not kept",
         {{&broken, E_FAIL, nullptr, true}, {&broken, E_FAIL, nullptr, true}, {&draft, S_OK, "DRAFT", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int resolutionIndex = 0;
        // A new cache for each case, so the first page of a case has nothing to reuse.
        WatermarkParameterCache cache;
        for (size_t i = 0; i < c.pages.size(); ++i) {
            SCOPED_TRACE(i);
            const Page& p = c.pages[i];
            // A fresh DOM for each page, as the filter gets one per page.
            auto dom = LoadTicket(p.ticket->Xml());
            ASSERT_TRUE(dom);
            WatermarkParameters fresh;
            // Read past the cache as a reference for the comparisons below. It does not touch the
            // cache's counter.
            ASSERT_EQ(p.result, ReadWatermarkParameters(&resolutionIndex, dom.Get(), &fresh));
            const unsigned long before = cache.Reads();
            WatermarkParameters got;
            EXPECT_EQ(p.result, cache.Get(&resolutionIndex, dom.Get(), &got));
            // True when this call added exactly one read, so the same line covers both the reused
            // and the new read.
            EXPECT_EQ(p.readsTheTicket, cache.Reads() == before + 1);
            if (FAILED(p.result))
                continue;
            if (p.text) {
                EXPECT_EQ(p.text, got.settings.text.Utf8());
            }
            // The pointer itself has to match: the result must refer to the caller's resolution
            // field, not to a copy of its value.
            EXPECT_EQ(&resolutionIndex, got.resolution);
            EXPECT_EQ(fresh.settings.enabled, got.settings.enabled);
            EXPECT_EQ(fresh.orientation, got.orientation);
            EXPECT_EQ(fresh.paper.widthDot, got.paper.widthDot);
            EXPECT_EQ(fresh.paper.heightDot, got.paper.heightDot);
            // The composer built from the reused read draws the same page.
            if (fresh.settings.enabled == 1) {
                WatermarkComposer* a = nullptr;
                WatermarkComposer* b = nullptr;
                ASSERT_EQ(S_OK, CreateWatermarkComposer(fresh, &a));
                // Each composer gets its owner before the next ASSERT can leave the test, so
                // neither is leaked.
                std::unique_ptr<WatermarkComposer> ownA(a);
                ASSERT_EQ(S_OK, CreateWatermarkComposer(got, &b));
                std::unique_ptr<WatermarkComposer> ownB(b);
                Bstr keyA, keyB;
                ASSERT_EQ(S_OK, a->MakeSettingsKey(keyA.Put()));
                ASSERT_EQ(S_OK, b->MakeSettingsKey(keyB.Put()));
                // Equal settings keys mean that both composers would share one dictionary, so the
                // comparison covers the settings without naming them one by one.
                EXPECT_EQ(keyA.Utf8(), keyB.Utf8());
            }
        }
    }
}

// The filter hands out one effective page ticket object for every page of
// the same ticket bytes; an edit of it through the DOM between two pages
// must be read, and an unchanged one need not be.
TEST(WatermarkParameterCache, OneTicketIsReadAgainOnlyWhenItsContentChanged)
{
    constexpr const char16_t* kOption = u"/psf:PrintTicket/psf:Feature[@name='qxdm:PageQXdmWatermark']/psf:Option";
    constexpr const char16_t* kText =
        u"/psf:PrintTicket/psf:ParameterInit[@name='qxdm:PageQXdmWatermarkText']/psf:Value";
    auto element = [](IXMLDOMDocument2* dom, const char16_t* xpath) {
        Variant map(u"xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework'");
        // This replaces the namespace list of the very document that the cache reads next. The
        // read must therefore work whatever selection namespaces it finds there.
        EXPECT_EQ(S_OK, dom->setProperty(Bstr(u"SelectionNamespaces"), map.Get()));
        ComPtr<IXMLDOMNode> node;
        EXPECT_EQ(S_OK, dom->selectSingleNode(Bstr(xpath), node.Put()));
        ComPtr<IXMLDOMElement> e;
        if (node) {
            EXPECT_EQ(S_OK, node.As(e));
        }
        return e;
    };
    auto option = [&](const char16_t* name) {
        // Returns the edit as a function to be run later. The name is captured as a pointer, which
        // stays valid because the callers pass string literals.
        return [&element, name](IXMLDOMDocument2* dom) {
            auto e = element(dom, kOption);
            // Within the lambda an ASSERT ends the edit, not the test; the comparisons after the
            // step then show the missing change.
            ASSERT_TRUE(e);
            ASSERT_EQ(S_OK, e->setAttribute(Bstr(u"name"), Variant(name).Get()));
        };
    };
    struct Step {
        const char* what;
        std::function<void(IXMLDOMDocument2*)> edit; // null: none
        bool readsTheTicket;
        const char* text;
        int enabled;
    };
    // The steps run in order on one document and build on each other: the text SECRET set in the
    // second step is still expected at the end.
    const Step steps[] = {
        {"unchanged", nullptr, false, "DRAFT", 1},
        {"the text's value",
         [&](IXMLDOMDocument2* dom) {
             auto e = element(dom, kText);
             ASSERT_TRUE(e);
             ASSERT_EQ(S_OK, e->put_text(Bstr(u"SECRET")));
         },
         true, "SECRET", 1},
        {"unchanged after the edit", nullptr, false, "SECRET", 1},
        {"the watermark switched off", option(u"qxdm:OFF"), true, nullptr, 0},
        {"and on again", option(u"qxdm:ON"), true, "SECRET", 1},
        // Another version, but the text of the last read.
        {"a change undone",
         [&](IXMLDOMDocument2* dom) {
             // Off and on again without a read in between. The content is again that of the last
             // read, so the cache has to compare content and not merely notice that an edit took
             // place.
             option(u"qxdm:OFF")(dom);
             option(u"qxdm:ON")(dom);
         },
         false, "SECRET", 1},
    };
    // Without the vantage declaration the first read adds it to the ticket.
    std::string withoutVantage = WatermarkTicket().Xml();
    const std::string vantage = " xmlns:qx=\"" + Utf16ToUtf8(XPSWM_VANTAGE_NS) + "\"";
    // Makes sure that the declaration is there: erase would throw if it were given the position of
    // a text that was not found.
    ASSERT_NE(std::string::npos, withoutVantage.find(vantage));
    withoutVantage.erase(withoutVantage.find(vantage), vantage.size());
    // In the second round the first read itself changes the document. The step named unchanged
    // then shows that this addition is not mistaken for an edit from outside.
    for (const std::string& xml : {WatermarkTicket().Xml(), withoutVantage}) {
        SCOPED_TRACE(xml == withoutVantage ? "the read declares a namespace" : "all declared");
        auto dom = LoadTicket(xml);
        ASSERT_TRUE(dom);
        int resolutionIndex = 0;
        WatermarkParameterCache cache;
        WatermarkParameters got;
        ASSERT_EQ(S_OK, cache.Get(&resolutionIndex, dom.Get(), &got));
        ASSERT_EQ(1u, cache.Reads());
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            // An empty function object stands for a step without an edit; calling it would throw.
            if (step.edit)
                step.edit(dom.Get());
            const unsigned long before = cache.Reads();
            ASSERT_EQ(S_OK, cache.Get(&resolutionIndex, dom.Get(), &got));
            EXPECT_EQ(step.readsTheTicket, cache.Reads() == before + 1);
            EXPECT_EQ(step.enabled, got.settings.enabled);
            if (step.text) {
                EXPECT_EQ(step.text, got.settings.text.Utf8());
            }
            // What a read of the same content from scratch gives.
            Bstr xmlNow;
            ASSERT_EQ(S_OK, dom->get_xml(xmlNow.Put()));
            // The document is written out and parsed as a new one, so the reference cannot profit
            // from anything the cache or the old DOM has kept.
            auto again = LoadTicket(xmlNow.Utf8());
            ASSERT_TRUE(again);
            WatermarkParameters fresh;
            ASSERT_EQ(S_OK, ReadWatermarkParameters(&resolutionIndex, again.Get(), &fresh));
            EXPECT_EQ(fresh.settings.enabled, got.settings.enabled);
            // The texts are compared for the switched-off step too, where the step itself names
            // none.
            EXPECT_EQ(fresh.settings.text.Utf8(), got.settings.text.Utf8());
        }
    }
}

TEST(WatermarkParameterCache, ArgumentsAndClear)
{
    auto dom = LoadTicket(WatermarkTicket().Xml());
    ASSERT_TRUE(dom);
    int resolutionIndex = 0;
    int otherResolution = 0;
    WatermarkParameterCache cache;
    WatermarkParameters got;
    EXPECT_EQ(E_POINTER, cache.Get(&resolutionIndex, nullptr, &got));
    EXPECT_EQ(E_POINTER, cache.Get(&resolutionIndex, dom.Get(), nullptr));
    EXPECT_EQ(S_OK, cache.Get(&resolutionIndex, dom.Get(), &got));
    // The two refused calls above have not been counted.
    EXPECT_EQ(1u, cache.Reads());
    // Another filter's resolution field is another job's read.
    EXPECT_EQ(S_OK, cache.Get(&otherResolution, dom.Get(), &got));
    EXPECT_EQ(&otherResolution, got.resolution);
    EXPECT_EQ(2u, cache.Reads());
    cache.Clear();
    // The same ticket and resolution as before, so without Clear this would have been reused. The
    // counter goes on from 2 and is not reset.
    EXPECT_EQ(S_OK, cache.Get(&otherResolution, dom.Get(), &got));
    EXPECT_EQ(3u, cache.Reads());

    WatermarkComposer* composer = reinterpret_cast<WatermarkComposer*>(0x1);
    WatermarkParameters disabled = got;
    // The factory taking finished parameters must treat a watermark that is off like the one
    // taking a ticket: kNotFound and a null output.
    disabled.settings.enabled = 0;
    EXPECT_EQ(kNotFound, CreateWatermarkComposer(disabled, &composer));
    EXPECT_EQ(nullptr, composer);
    EXPECT_EQ(E_POINTER, CreateWatermarkComposer(got, nullptr));
}
