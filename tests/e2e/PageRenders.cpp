/*
 * Turns package pages into RGB images by running external renderers, then measures how two such
 * images differ. RenderPage starts the tools through RunProgram and brings either renderer's
 * output to a PAM file, which ReadPam loads. The comparing functions share the per-pixel test in
 * Differs and convert between pixels and page units with kPixelsPerUnit. Both images are indexed
 * with the same coordinates, so they must have the same size; ComparePages and ColourOfChange
 * check this and return early, InkBands relies on its caller.
 */
#include "PageRenders.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

const char* RendererName(Renderer r) { return r == Renderer::MuPdf ? "mutool" : "xpstopng"; }

int RunProgram(const std::vector<std::string>& argv)
{
    // The pointers refer to the strings in argv, which outlive the spawn. posix_spawnp needs the
    // closing null pointer and looks the program up in PATH.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output and error text are discarded, so the exit status is all a caller learns.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// PAM (P7) as mutool writes it: a text header up to ENDHDR, then rows.
Image ReadPam(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("no image written: " + path);
    std::string line;
    int width = 0, height = 0, depth = 0, maxval = 0;
    std::getline(in, line);
    if (line != "P7")
        throw std::runtime_error("not a PAM file: " + path);
    // Header keys may come in any order, and unknown ones are skipped. A missing key leaves its
    // value at 0, which the check after the loop rejects.
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream s(line);
        std::string key;
        s >> key;
        if (key == "WIDTH")
            s >> width;
        else if (key == "HEIGHT")
            s >> height;
        else if (key == "DEPTH")
            s >> depth;
        else if (key == "MAXVAL")
            s >> maxval;
    }
    // A depth above 3 is accepted, the extra channels being dropped in the copy below. A maxval of
    // 255 means one byte per channel.
    if (width <= 0 || height <= 0 || depth < 3 || maxval != 255)
        throw std::runtime_error("unexpected PAM header: " + path);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(width) * height * depth);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // A truncated file must fail here, or its missing rows would stay zero and compare as black
    // pixels.
    if (in.gcount() != static_cast<std::streamsize>(raw.size()))
        throw std::runtime_error("short PAM file: " + path);
    Image image{width, height, {}};
    image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    // With depth 4, pixel 2 is read from raw bytes 8 to 10 and written to rgb bytes 6 to 8.
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            image.rgb[i * 3 + c] = raw[i * depth + c];
    return image;
}

} // namespace

Image RenderPage(Renderer renderer, const std::string& package, int page, const std::string& workDir)
{
    namespace fs = std::filesystem;
    // The counter gives each call its own file names, so several renders can share one work
    // directory.
    static int serial = 0;
    const std::string base = workDir + "/render-" + std::to_string(++serial);
    const std::string pam = base + ".pam";
    const std::string number = std::to_string(page);
    const std::string dpi = std::to_string(kRenderDpi);
    if (renderer == Renderer::MuPdf) {
        if (RunProgram({"mutool", "draw", "-q", "-r", dpi, "-c", "rgb", "-F", "pam", "-o", pam, package, number}) != 0)
            throw std::runtime_error("mutool draw failed on page " + number + " of " + package);
    } else {
        const std::string png = base + ".png";
        if (RunProgram({"xpstopng", "-f", number, "-l", number, "-r", dpi, package, base}) != 0)
            throw std::runtime_error("xpstopng failed on page " + number + " of " + package);
        // xpstopng names its file after the page; take what it wrote.
        std::string written;
        for (const auto& e : fs::directory_iterator(workDir)) {
            const std::string name = e.path().string();
            // rfind with position 0 matches only at the start, making this a prefix test against
            // this call's base name.
            if (name.rfind(base, 0) == 0 && e.path().extension() == ".png")
                written = name;
        }
        if (written.empty())
            throw std::runtime_error("xpstopng wrote no image for page " + number);
        // The PNG is converted to PAM as well, so ReadPam is the only image reader needed.
        if (RunProgram({"mutool", "draw", "-q", "-r", "72", "-c", "rgb", "-F", "pam", "-o", pam, written}) != 0)
            throw std::runtime_error("cannot read the image of xpstopng: " + written);
        fs::remove(written);
    }
    Image image = ReadPam(pam);
    fs::remove(pam);
    return image;
}

namespace {

// One channel is enough, and the difference must exceed the threshold: at 48, values 200 and 152
// count as equal, 200 and 151 as different.
bool Differs(const std::uint8_t* a, const std::uint8_t* b, int threshold)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(int{a[c]} - int{b[c]}) > threshold)
            return true;
    return false;
}

} // namespace

PageDiff ComparePages(const Image& before, const Image& after, const Region& region, int threshold)
{
    PageDiff d;
    d.sameSize = before.width == after.width && before.height == after.height;
    // Nothing is counted for images of different size, so callers should check sameSize before
    // trusting the zero counts.
    if (!d.sameSize)
        return d;
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (int y = 0; y < before.height; ++y) {
        for (int x = 0; x < before.width; ++x) {
            if (!Differs(before.At(x, y), after.At(x, y), threshold))
                continue;
            ++d.total;
            // The pixel's centre decides whether it lies in the region: column 10 is at 10.5 / 0.5
            // = 21 units. The bounds in changed are therefore centres too, one unit inside the
            // outer pixel edges.
            const double ux = (x + 0.5) / kPixelsPerUnit, uy = (y + 0.5) / kPixelsPerUnit;
            if (region.Contains(ux, uy))
                ++d.inside;
            else
                ++d.outside;
            minX = std::min(minX, ux);
            minY = std::min(minY, uy);
            maxX = std::max(maxX, ux);
            maxY = std::max(maxY, uy);
        }
    }
    // Without a differing pixel the bounds still hold their inverted start values, so changed
    // keeps its default of zeros.
    if (d.total)
        d.changed = Region{minX, minY, maxX, maxY};
    return d;
}

std::vector<Ink> InkBands(const Image& before, const Image& after, const Region& region, int threshold)
{
    std::vector<Ink> bands;
    bool open = false;
    // The region is cut down to whole pixels and clipped to the image, so one reaching past the
    // page is allowed. An edge at 121 units becomes pixel 60.
    const int y0 = std::max(0, int(region.y0 * kPixelsPerUnit)),
              y1 = std::min(before.height, int(region.y1 * kPixelsPerUnit));
    const int x0 = std::max(0, int(region.x0 * kPixelsPerUnit)),
              x1 = std::min(before.width, int(region.x1 * kPixelsPerUnit));
    for (int y = y0; y < y1; ++y) {
        bool any = false;
        for (int x = x0; x < x1; ++x) {
            if (!Differs(before.At(x, y), after.At(x, y), threshold))
                continue;
            // A band is added only at its first differing pixel, so the result never holds an
            // empty Ink.
            if (!open) {
                bands.emplace_back();
                open = true;
            }
            Ink& b = bands.back();
            // Pixel edges are used here, not centres: column 10 covers 20 to 22 units.
            b.x0 = std::min(b.x0, x / kPixelsPerUnit);
            b.x1 = std::max(b.x1, (x + 1) / kPixelsPerUnit);
            b.y0 = std::min(b.y0, y / kPixelsPerUnit);
            b.y1 = std::max(b.y1, (y + 1) / kPixelsPerUnit);
            any = true;
        }
        // One row without a difference inside the region closes the band. If rows 10 to 12 and row
        // 14 differ, the result is two bands, 20 to 26 and 28 to 30 units.
        if (!any)
            open = false;
    }
    return bands;
}

ChangedColour ColourOfChange(const Image& before, const Image& after, int threshold)
{
    ChangedColour c;
    if (before.width != after.width || before.height != after.height)
        return c;
    for (int y = 0; y < before.height; ++y) {
        for (int x = 0; x < before.width; ++x) {
            const std::uint8_t* b = before.At(x, y);
            // Only pixels with all three channels at 230 or more before count, so that the old
            // page content does not mix into the mean.
            if (b[0] < 230 || b[1] < 230 || b[2] < 230 || !Differs(b, after.At(x, y), threshold))
                continue;
            const std::uint8_t* p = after.At(x, y);
            ++c.pixels;
            c.red += p[0];
            c.green += p[1];
            c.blue += p[2];
            // The minimum runs over all channels of all counted pixels: an after pixel of 200,
            // 120, 130 lowers darkest to 120.
            c.darkest = std::min({c.darkest, int{p[0]}, int{p[1]}, int{p[2]}});
        }
    }
    // Until here the colour fields are sums: two pixels with red 100 and 200 give 300, then 150.
    // The test avoids dividing by zero when nothing changed.
    if (c.pixels) {
        c.red /= static_cast<double>(c.pixels);
        c.green /= static_cast<double>(c.pixels);
        c.blue /= static_cast<double>(c.pixels);
    }
    return c;
}

} // namespace e2e
