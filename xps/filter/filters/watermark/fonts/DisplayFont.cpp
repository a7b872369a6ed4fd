/*
 * Keeps one GDI font selected into a display device context that the object owns. Both Select
 * methods go through CreateAndSelectFont, which remembers the font it displaced, and ReleaseFont
 * selects that one again before deleting its own. This order matters because a GDI font must not
 * be deleted while it is selected.
 */
#include "xps/filter/filters/watermark/fonts/DisplayFont.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/LastError.h"

#include <cstdint>
#include <new>

namespace {

// a x b / c rounded half away from zero; -1 when c is 0 or the result does
// not fit 32 bits.
int MulDiv(int a, int b, int c)
{
    if (c == 0)
        return -1;
    // The product is taken in 64 bits so that it cannot overflow. 11 points at 96 dpi give (1056 +
    // 36) / 72 = 15.
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const std::int64_t half = (c > 0 ? c : -c) / 2;
    const bool negative = (product < 0) != (c < 0);
    const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (c > 0 ? c : -c);
    const std::int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX || result < INT32_MIN)
        return -1;
    return static_cast<int>(result);
}

std::size_t FaceLength(LPCWSTR face)
{
    std::size_t n = 0;
    while (face[n] && n < static_cast<std::size_t>(LF_FACESIZE))
        ++n;
    return n;
}

} // namespace

DisplayFont::DisplayFont() : dc(CreateDisplayDC())
{
    if (!dc)
        throw CXDException(E_OUTOFMEMORY);
}

// The members are destroyed after this body, so the device context still exists while the font is
// taken out of it.
DisplayFont::~DisplayFont() { ReleaseFont(); }

HRESULT DisplayFont::CreateAndSelectFont(LPCWSTR face, const FontStyle* style, int pointSize)
{
    if (!face)
        return E_INVALIDARG;
    const std::size_t length = FaceLength(face);
    if (length >= static_cast<std::size_t>(LF_FACESIZE))
        return E_INVALIDARG;
    if (font)
        ReleaseFont();

    const int pixels = MulDiv(pointSize, GetDeviceCaps(dc.get(), LOGPIXELSY), 72);
    // Its negation would not fit: no font has such a size.
    if (pixels == INT32_MIN)
        return E_INVALIDARG;
    LogFont logFont;
    // A negative height asks GDI for the character height; a positive one would mean the cell
    // height, which includes internal leading.
    logFont.height = -pixels;
    const bool bold = style && (*style == FontStyleBold || *style == FontStyleBoldItalic);
    logFont.weight = bold ? FW_BOLD : FW_NORMAL;
    logFont.italic = style && (*style == FontStyleItalic || *style == FontStyleBoldItalic);
    try {
        logFont.faceName.assign(face, length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    UniqueFont created(CreateFontIndirect(logFont));
    if (!created)
        return LastErrorAsHresult();
    font = std::move(created);
    previousFont = SelectObject(dc.get(), font.get());
    return S_OK;
}

HRESULT DisplayFont::SelectRegularFont(LPCWSTR face, int pointSize)
{
    return CreateAndSelectFont(face, nullptr, pointSize);
}

HRESULT DisplayFont::SelectStyledFont(LPCWSTR face, FontStyle style, int pointSize)
{
    return CreateAndSelectFont(face, &style, pointSize);
}

void DisplayFont::ReleaseFont() noexcept
{
    // The second test covers a font that is selected although no previous one was recorded.
    if (previousFont || (font && GetCurrentFont(dc.get()) == font.get())) {
        SelectObject(dc.get(), previousFont);
        previousFont = nullptr;
    }
    font.reset();
}
