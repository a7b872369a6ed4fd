// Print tickets for the end-to-end jobs: the device's default ticket and
// deltas that set the watermark feature, the paper orientation and the
// filter resolution, written in the device's private namespace.
#pragma once

#include <optional>
#include <string>

namespace e2e {

struct WatermarkOptions {
    std::string option = "ON"; // option of PageQXdmWatermark
    std::string text = "DRAFT";
    std::string fontName = "DejaVu Sans";
    std::string fontStyle = "Regular"; // Regular, Italic, Bold, BoldItalic
    int sizePoint = 48;
    int angle = 0;
    int positionX = 0;
    int positionY = 0;
    // Colour (Custom R, G, B) when set, else grey of densityPercent.
    std::optional<int> red, green, blue;
    int densityPercent = 100;
    int transparentPercent = 0; // 0: transparency OFF
    std::string box;            // "", "Circle" or "Square"
    bool repeat = false;
    bool firstPageOnly = false;
    std::string layer;    // option of PageQXdmWatermarkLayer; "" leaves it out
    std::string anchor;   // option of PageQXdmWatermarkAnchor; "" leaves it out
    int anchorMargin = 0; // 1/100 mm, with an anchor
    std::string fields;   // option of PageQXdmWatermarkFields; "" leaves it out
    int fitPercent = 0;   // PageQXdmWatermarkFit ON with this percent; 0 leaves it out
};

struct TicketOptions {
    std::optional<WatermarkOptions> watermark; // the feature is not named without it
    bool landscape = false;
    bool dpi1200 = false;
    bool color = false; // names only an unrelated feature (PageOutputColor)
};

// The device's default ticket (the watermark OFF), with the build's
// namespaces; watermarkOn switches it on.
std::string DefaultTicket(bool watermarkOn = false);

// A delta with what options name.
std::string MakeTicket(const TicketOptions& options);

} // namespace e2e
