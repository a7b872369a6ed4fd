// The watermark object of one page.
//
// Design note. CreateWatermarkComposer reads the page ticket (settings,
// paper, orientation) and builds a WatermarkComposer, which registers the
// text with its own FontService. The page handler then calls
// PrepareResources: through the job's ResourceRegistry the font part and a
// ResourceDictionary part (holding a VisualBrush whose visual is the
// watermark) are written once per job and key and attached to the page.
// While the page is rewritten, BuildPageElement and GetElementXml give the
// element that goes just before the FixedPage end tag: a canvas whose
// page-sized path is filled with the dictionary's brush. The filter keeps a
// composer for the pages after, as long as their parameters compose the
// same (SameComposition); it is used on the part loop's thread only. A text
// whose fields change from page to page keeps one composer for the job:
// SetPageFields gives it each page's text, drawn from one font subset, with
// a dictionary part per text.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/ResourcePartWriter.h"
#include "xps/filter/ResourceRegistry.h"
#include "xps/filter/filters/watermark/composition/MarkupTemplates.h"
#include "xps/filter/filters/watermark/composition/WatermarkGeometry.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FontService;
class MarkupComposer;

// The key under which the watermark text is registered with the font
// service.
inline constexpr const char16_t* kWatermarkTextKey = u"WATERMARK";

// Writes the resource dictionary part of its owner composer.
class DictionaryPartWriter : public ResourcePartWriter {
public:
    // Throws CXDException: E_INVALIDARG for an empty name, or the failure
    // of MakeUniquePartName (kind "RD").
    DictionaryPartWriter(MarkupComposer* owner, BSTR name);

    // BuildDictionaryElement and GetElementXml of the owner, written as
    // UTF-8 without byte-order mark. E_POINTER for a null part or stream.
    HRESULT WriteContent(IUnknown* part, IPrintWriteStream* stream) override;
    // Copies of key and partName; E_PENDING while either is null or empty.
    HRESULT GetKey(BSTR* key) override;
    HRESULT GetPartName(BSTR* partName) override;

    Bstr partName;
    MarkupComposer* owner; // not owned
    Bstr key;              // set by PrepareResources
};

class MarkupComposer {
public:
    // Copies parameters; creates the DOM. Throws CXDException.
    MarkupComposer(BSTR name, const WatermarkParameters& parameters);
    virtual ~MarkupComposer();
    MarkupComposer(const MarkupComposer&) = delete;
    MarkupComposer& operator=(const MarkupComposer&) = delete;

    // Build a markup text, parse it into the DOM and keep its document
    // element. E_FAIL when the DOM refuses the markup.
    virtual HRESULT BuildPageElement() = 0;
    virtual HRESULT BuildDictionaryElement() = 0;
    // E_POINTER for any null argument; returns the first failure.
    virtual HRESULT PrepareResources(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourceRegistry* registry) = 0;
    // The serialized XML (no declaration) of the element built last.
    // E_POINTER for a null out; E_PENDING before any build.
    virtual HRESULT GetElementXml(BSTR* xml);
    // BuildPageElement and GetElementXml, done once and kept while the
    // dictionary part's name stays the same: every page of one composer
    // gets the same element. A failure is not kept.
    HRESULT PageElementXml(Bstr& xml);

    const WatermarkParameters& Parameters() const noexcept { return parameters; }
    // The namespaces of the page the watermark goes on (XPS 1.0 unless
    // set); to be set before PrepareResources, as the dictionary follows it.
    void SetDialect(MarkupDialect d) noexcept { dialect = d; }
    MarkupDialect Dialect() const noexcept { return dialect; }
    // The page handler reads this to apply the first-page-only option.
    int FirstPageOnly() const noexcept { return parameters.settings.firstPageOnly; }
    // The dictionary part's name in the registry; null before PrepareResources.
    const Bstr& DictionaryUri() const noexcept { return dictionaryUri; }
    // The writer the registry is handed for the dictionary part.
    DictionaryPartWriter& DictionaryWriter() noexcept { return dictionaryWriter; }

protected:
    // Parses markup into dom and keeps its document element.
    HRESULT LoadElement(BSTR markup);
    // Keeps markup as the element built last, as it is, unparsed (E_FAIL
    // for an empty one).
    HRESULT KeepMarkup(BSTR markup);

    ComPtr<IXMLDOMDocument2> dom;
    ComPtr<IXMLDOMElement> element;
    WatermarkParameters parameters;
    DictionaryPartWriter dictionaryWriter;
    Bstr dictionaryUri;
    MarkupDialect dialect = MarkupDialect::Xps;

private:
    Bstr keptMarkup_;
    Bstr pageElementXml_;
    Bstr pageElementDictionary_; // the dictionaryUri it was built for
    bool pageElementBuilt_ = false;
};

class WatermarkComposer : public MarkupComposer {
public:
    // Registers the text with the font service under "WATERMARK". Throws
    // CXDException: E_INVALIDARG for an empty name or a watermark that is
    // not enabled, and the failures of the part name, the DOM and AddText.
    WatermarkComposer(BSTR name, const WatermarkParameters& parameters);
    ~WatermarkComposer() override;

    HRESULT BuildPageElement() override;
    HRESULT BuildDictionaryElement() override;
    HRESULT PrepareResources(IXpsDocumentConsumer* consumer, IFixedPage* page, ResourceRegistry* registry) override;

    // The text of BuildPageElement / BuildDictionaryElement before parsing.
    HRESULT MakePageMarkup(BSTR* markup);
    HRESULT MakeDictionaryMarkup(BSTR* markup);
    // The Glyphs element of the watermark text.
    HRESULT BuildGlyphsElement(BSTR* markup);
    // "#RRGGBB" of the text and frame; 0x80070032 when not enabled.
    HRESULT GetFillColor(BSTR* color);
    // The part of the dictionary key made from the settings and the paper.
    HRESULT MakeSettingsKey(BSTR* key);
    // The measurements of the registered text, asked of the font service
    // anew at every call. Several lines are measured as one block: the
    // widest line's width, as many line heights as lines (the font's own
    // line height), the baseline that of the last line.
    HRESULT MeasureWatermarkText(TextMeasurement* measurement);
    // Geometry of this page with the current measurements.
    HRESULT MakeLayout(WatermarkLayout* layout);
    // Whether the watermark's box meets the page box; the text is measured
    // only when the placed watermark is centred off the page.
    HRESULT MeetsPage(bool* meets);

    // Per-page fields (Parameters().perPageFields): the page's expansion of
    // the text becomes what is drawn, measured and keyed, in the font and
    // subset the constructor chose for every expansion of the job; to be
    // called for each page before MeetsPage and PrepareResources. A text
    // that changes gets a dictionary part of its own. 0x80070490 for an
    // expansion with nothing to draw. S_OK and nothing done for a composer
    // of a fixed text.
    HRESULT SetPageFields(const PageFieldValues& page);
    // The text drawn: the settings' text, or the page's expansion.
    const Bstr& DrawnText() const noexcept { return parameters.perPageFields ? pageText : parameters.settings.text; }

    double FrameScale() const noexcept { return frameScale; }
    // A fitted text's scale from the ticket's size to the fitted width; 1
    // when not fitted.
    double FitScale() const noexcept { return fitScale; }
    const Bstr& FontUri() const noexcept { return fontUri; }
    FontService* Fonts() const noexcept { return fontService.get(); }

    // The lines of a text with line breaks, in order; empty for a text of
    // one line (drawn as it always was). An empty line has a null key.
    struct Line {
        Bstr key;
        Bstr text;
    };
    const std::vector<Line>& Lines() const noexcept { return lines; }

private:
    // Sets fitScale for the text drawn (1 when not fitted).
    HRESULT FitText();
    // One line's measurements (fullHeight 1 and 0).
    HRESULT MeasureLine(const Bstr& key, TextMeasurement* measurement);
    // The Glyphs element of the text registered under key, its origin at
    // origin.
    HRESULT LineGlyphs(const Bstr& key, const Bstr& text, PointD origin, Bstr& out);

    Bstr fontUri;
    double frameScale = 1.0;
    // A fitted text: the scale from the ticket's size to the fitted width,
    // applied to every measurement and to the em size drawn; 1 otherwise.
    double fitScale = 1.0;
    std::unique_ptr<FontService> fontService;
    std::vector<Line> lines;
    // The key of a one-line text drawn: the shared key, or with per-page
    // fields the page's own (the shared key then holds the coverage).
    Bstr textKey{kWatermarkTextKey};
    Bstr pageText;
    Bstr baseName;
    // The per-page text's measurements, kept until the text or its fit
    // changes.
    HRESULT MeasureText(TextMeasurement* measurement);
    TextMeasurement measurement;
    bool measured = false;
};

// Reads the watermark settings, paper geometry and orientation of ticket
// (the effective page ticket) and builds a composer that the caller owns
// and deletes. resolutionIndex is the filter's field, borrowed for the
// composer's lifetime. E_POINTER for a null out (set to null first);
// 0x80070490 when the ticket does not switch the watermark on or lacks a
// keyword; any other failure of the readers or of the construction.
HRESULT CreateWatermarkComposer(const int* resolutionIndex, IXMLDOMDocument2* ticket, WatermarkComposer** composer);

// The three ticket reads of CreateWatermarkComposer alone: settings, paper
// geometry and orientation of ticket, with parameters->resolution set to
// resolutionIndex. E_POINTER for a null argument; the readers' failures.
// The enabled flag is not checked here.
HRESULT ReadWatermarkParameters(const int* resolutionIndex, IXMLDOMDocument2* ticket, WatermarkParameters* parameters);
// A composer from parameters already read. E_POINTER for a null out (set to
// null first); 0x80070490 when the settings do not switch the watermark on;
// the failures of the construction.
HRESULT CreateWatermarkComposer(const WatermarkParameters& parameters, WatermarkComposer** composer);

// True when a composer of a's parameters draws what one of b's draws: every
// field the composer, its layout and its parts read. A field that joins
// WatermarkParameters and changes the markup belongs in this comparison.
bool SameComposition(const WatermarkParameters& a, const WatermarkParameters& b) noexcept;

// The parameters of the last ticket read, kept by one job's filter: pages
// mostly carry the same effective ticket, and reading it again gives the
// same parameters. The same document unchanged since (by DocumentVersion)
// is reused without a look; any other ticket is known by its serialized
// text, so any change at all reads it anew. Used on the part loop's thread
// only.
class WatermarkParameterCache {
public:
    // The parameters of ticket, read or reused. Failed reads are not kept.
    HRESULT Get(const int* resolutionIndex, IXMLDOMDocument2* ticket, WatermarkParameters* parameters);
    // Forgets the kept read.
    void Clear() noexcept;
    // How often Get read the ticket rather than reusing the kept read.
    unsigned long Reads() const noexcept { return reads_; }

private:
    bool valid_ = false;
    std::string ticketText_;
    std::uint64_t ticketVersion_ = 0;
    WatermarkParameters parameters_;
    unsigned long reads_ = 0;
};
