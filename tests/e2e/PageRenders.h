// Rendering pages with the two XPS renderers installed on the system, and
// comparing the render of an output page with the render of its input.
// Renders are made at 48 dpi: one pixel is two page units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

enum class Renderer { MuPdf, Gxps };
const char* RendererName(Renderer r);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    const std::uint8_t* At(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

inline constexpr int kRenderDpi = 48;
inline constexpr double kPixelsPerUnit = kRenderDpi / 96.0;

// Pixels whose channels differ by more than this count as ink; below it is
// antialiasing.
inline constexpr int kInkThreshold = 48;

// Page number (1-based) of package, rendered to RGB; throws
// std::runtime_error when the renderer fails or gives no image.
Image RenderPage(Renderer renderer, const std::string& package, int page, const std::string& workDir);

// A rectangle in page units.
struct Region {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Contains(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

struct PageDiff {
    bool sameSize = false;
    long inside = 0;  // pixels that differ inside the region
    long outside = 0; // pixels that differ outside it
    long total = 0;
    Region changed; // bounds of the differing pixels, in page units
};

// Pixels whose channels differ by more than threshold count as different.
PageDiff ComparePages(const Image& before, const Image& after, const Region& region, int threshold = kInkThreshold);

// Bounds, in page units, of the pixels of one band that differ; empty
// (x0 > x1) when none does.
struct Ink {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    double CentreX() const { return (x0 + x1) / 2; }
    double CentreY() const { return (y0 + y1) / 2; }
};

// The runs of rows inside region that hold differing pixels (lines of text,
// a frame), top to bottom, each with the bounds of its ink.
std::vector<Ink> InkBands(const Image& before, const Image& after, const Region& region, int threshold = kInkThreshold);

// Pixels that were white before and differ after: the mean of their
// channels, to tell colour and transparency apart.
struct ChangedColour {
    long pixels = 0;
    double red = 0, green = 0, blue = 0;
    int darkest = 255; // lowest channel value seen
};
ChangedColour ColourOfChange(const Image& before, const Image& after, int threshold = kInkThreshold);

// Runs argv (no shell); returns the exit status, -1 when it did not run.
int RunProgram(const std::vector<std::string>& argv);

} // namespace e2e
