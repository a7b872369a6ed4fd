// The watermark options of a page ticket (private keywords of the Devmode
// namespace under the feature PageQXdmWatermark), and the record from which
// a composer is built. Records are copied by value, strings duplicated.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"
#include "xps/filter/filters/watermark/fonts/FontStyle.h"
#include "xps/filter/filters/watermark/settings/PaperGeometry.h"
#include "xps/filter/filters/watermark/settings/WatermarkFields.h"

class TicketDocument;

enum WatermarkColorMode : int {
    ColorModeFontColor = 0, // text drawn in fontColor
    ColorModeDensity = 1,   // text drawn grey of densityPercent
};

// Sub-feature PageQXdmWatermarkLayer; absent is Foreground.
enum WatermarkLayer : int {
    LayerForeground = 0, // over the content: the last child of the page
    LayerBackground = 1, // behind it: the first child of the page
};

// Sub-feature PageQXdmWatermarkAnchor; absent is None (the percentages).
enum WatermarkAnchor : int {
    AnchorNone = 0,
    AnchorTopLeft,
    AnchorTop,
    AnchorTopRight,
    AnchorLeft,
    AnchorCentre,
    AnchorRight,
    AnchorBottomLeft,
    AnchorBottom,
    AnchorBottomRight,
};

enum WatermarkFontBox : int {
    FontBoxNone = 0,
    FontBoxCircle = 1,
    FontBoxSquare = 2,
};

// fontStyle as the ticket lists it (note: not FontStyle's order).
enum WatermarkFontStyle : int {
    WatermarkStyleRegular = 0,
    WatermarkStyleItalic = 1,
    WatermarkStyleBold = 2,
    WatermarkStyleBoldItalic = 3,
};

// The font service's style for the ticket's; anything else is regular.
inline FontStyle ToFontStyle(int watermarkStyle) noexcept
{
    switch (watermarkStyle) {
    case WatermarkStyleItalic:
        return FontStyleItalic;
    case WatermarkStyleBold:
        return FontStyleBold;
    case WatermarkStyleBoldItalic:
        return FontStyleBoldItalic;
    default:
        return FontStyleRegular;
    }
}

struct WatermarkSettings {
    int enabled = 1;
    int positionX = 0;          // percent of half the printable width, to the right
    int positionY = 0;          // percent of half the printable height, upwards
    int transparentPercent = 0; // opacity drawn is 1 - value/100; read as 0..100
    int angle = 0;              // degrees, positive turns counter-clockwise
    int fontSizePoint = 12;     // points, > 0 after a successful read
    Bstr text{u"Undefined"};    // never empty after a successful read
    Bstr fontName{u"Arial"};
    int fontStyle = WatermarkStyleRegular;
    int colorMode = ColorModeFontColor;
    Bstr fontColor{u"#FFFFFF"}; // "#RRGGBB", upper-case hexadecimal
    int densityPercent = 100;   // grey density 0..100, 100 is black
    int fontBox = FontBoxNone;
    int firstPageOnly = 0;
    int repeat = 0; // 1: tiled over the whole page
    int layer = LayerForeground;
    // Anchored: the watermark's box (rotated text and frame) inside the
    // printable area at one of nine places, anchorMargin (1/100 mm) from
    // its edges; the position percentages then do not count.
    int anchor = AnchorNone;
    int anchorMargin = 0;
    // Sub-feature PageQXdmWatermarkFields: 1 (ON) expands the fields of the
    // text ({user}, {page}, ...; WatermarkFields.h); absent or OFF draws the
    // text as it is.
    int fields = 0;
    // Fitted to the page (sub-feature PageQXdmWatermarkFit ON): the text
    // block is drawn at the size that makes it fitPercent (1..100) of the
    // line through the page box's centre at the watermark's angle
    // (WatermarkLayout::GetFitWidth); fontSizePoint then does not count.
    // 0: not fitted.
    int fitPercent = 0;
};

// Reads the watermark keywords of ticket into *settings, in a fixed order,
// stopping at the first failure (fields read before it keep their values).
// E_POINTER for a null record. PageQXdmWatermark other than "ON" gives
// enabled 0 and success without reading on. A missing keyword gives
// 0x80070490 (no watermark), except that missing colour keywords fall back
// to the density keywords; an empty text gives 0x80070490 too. A box type
// other than "Circle"/"Square" and a failed final check give E_FAIL.
//
// The keywords added since (layer, anchor and its margin, fields) are optional: absent, they keep the
// The keywords added since (layer, anchor and its margin, fit) are optional: absent, they keep the
// behaviour of a ticket that predates them; an option they do not know
// gives E_FAIL.
//
// Values that would make invalid markup are mended here: colour channels
// and percentages are clamped into 0..255 and 0..100, and a font size of 0
// or less fails the final check (E_FAIL), so such a page has no watermark.
//
// On a failure *failedKeyword (when given) names the keyword whose read
// stopped it (a literal, or null when none did), for diagnostics.
HRESULT ReadWatermarkSettings(TicketDocument& ticket, WatermarkSettings* settings,
                              const char16_t** failedKeyword = nullptr);

// What a WatermarkComposer is built from; the composer keeps its own copy.
struct WatermarkParameters {
    WatermarkParameters() = default;
    WatermarkParameters(const WatermarkParameters&) = default;
    WatermarkParameters& operator=(const WatermarkParameters&) = default;
    virtual ~WatermarkParameters() = default;

    WatermarkSettings settings;
    PaperSize paper;
    PaperSize outputPaper;
    int usePaperSize = 0;
    int paperSizeTwice = 0;
    int orientation = PaperOrientationPortrait;
    // The page's own size (its FixedPage Width and Height) in page units;
    // 0 while unknown. Where it differs from the ticket's paper, the page
    // is the box the watermark is laid out on (WatermarkLayout::GetPageBox).
    double pageWidth = 0;
    double pageHeight = 0;
    // The filter's resolutionIndex, borrowed: read at every conversion so
    // that the value current at drawing time counts. Null reads as 0.
    const int* resolution = nullptr;
    // Fields on and a text whose expansion changes from page to page: the
    // composer draws each page's expansion (WatermarkComposer::SetPageFields)
    // with the job's values below, in one font subset for the job.
    bool perPageFields = false;
    JobFieldValues fieldValues;

    int ResolutionIndex() const noexcept { return resolution ? *resolution : 0; }
    int Dpi() const noexcept { return ResolutionDpi(ResolutionIndex()); }
};
