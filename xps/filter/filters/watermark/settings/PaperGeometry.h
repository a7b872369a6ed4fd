// Paper, output paper, orientation and the job's filter resolution, read
// from the device's private keywords of a print ticket. The watermark is
// placed relative to the page and its printable area; lengths are device
// dots, converted to page units with the resolution.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"

class TicketDocument;

// Namespace class of a device ticket name, as TicketDocument::ClassifyPrefix
// gives it.
enum TicketNameClass : int {
    TicketNameFramework = 0,
    TicketNameKeywords = 1,
    TicketNameDevmode = 2,
    TicketNameVantage = 3,
};

// Initial values: A4 portrait at 600 dpi with margins of 100 dots.
struct PaperSize {
    Bstr sizeName; // selected option, without prefix; null until read
    int ticketNameClass = TicketNameKeywords;
    Bstr deviceTicketName; // QXDevicePrintTicketName without prefix; empty when absent
    int width = 21000;     // 1/100 mm
    int height = 29700;
    int widthDot = 4960;
    int heightDot = 7015;
    int printableWidthDot = 4760;
    int printableHeightDot = 6815;
    int marginDotX = 100;
    int marginDotY = 100;
    int marginDotRight = 100;  // widthDot - marginDotX - printableWidthDot
    int marginDotBottom = 100; // heightDot - marginDotY - printableHeightDot
};

struct PaperGeometry {
    PaperSize paper;
    PaperSize outputPaper;
    int usePaperSize = 0;
    int paperSizeTwice = 0;
};

enum PaperOrientation : int {
    PaperOrientationLandscape = 0,
    PaperOrientationPortrait = 1,
};

// Rows of the resolution table: index 0 is "600dpi", 1 is "1200dpi".
constexpr int kResolutionDpi[2] = {600, 1200};
// Dots per inch of a resolution index (600 for anything but 1).
inline int ResolutionDpi(int resolutionIndex) noexcept
{
    return resolutionIndex == 1 ? kResolutionDpi[1] : kResolutionDpi[0];
}

// Fills geometry from the PageQXdmPaperSize and PageQXdmOutputPaperSize
// keywords. E_POINTER for a null record. A missing paper keyword is returned
// (0x80070490) and withholds the watermark; "PaperSizeTwice" as output
// paper forgives missing output-paper keywords, "UsePaperSize" does not.
// Fields read before a failure keep their new values.
HRESULT ReadPaperGeometry(TicketDocument& ticket, PaperGeometry* geometry);

// PageQXdmPaperOrientation: "Landscape" gives 0, "Portrait" 1; another
// option leaves *orientation unchanged. A failed query is returned.
HRESULT ReadPaperOrientation(TicketDocument& ticket, int* orientation);

// JobQXdmPrintQualityResolutionForFilter: "600dpi" gives 0, "1200dpi" 1;
// another option leaves *resolutionIndex unchanged. A failed query is
// returned; the filter decides which failures it ignores.
HRESULT ReadFilterResolution(TicketDocument& ticket, int* resolutionIndex);
