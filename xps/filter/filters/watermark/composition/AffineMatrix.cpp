/*
 * Builds the RenderTransform attribute that places the watermark, from a 2x3 matrix in the
 * row-vector form XPS markup uses. Rotate and Translate each append a step through Multiply, so
 * steps apply in call order, and the result is formatted as six comma-separated numbers.
 */
#include "xps/filter/filters/watermark/composition/AffineMatrix.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/FormatNumber.h"
#include "xps/filter/text/HeapString.h"

#include <cmath>
#include <limits>

namespace {

double ClampFinite(double v) noexcept
{
    // Markup has no infinity: keep overflowed values at the largest finite
    // magnitude, of either sign.
    constexpr double kMax = std::numeric_limits<double>::max();
    return v > kMax ? kMax : v < -kMax ? -kMax : v;
}

} // namespace

void AffineMatrix::Multiply(const AffineMatrix& o) noexcept
{
    // The sums below need the old values after the members have been overwritten, so they read
    // from this copy.
    const AffineMatrix a = *this;
    M11 = ClampFinite(a.M11 * o.M11 + a.M12 * o.M21);
    M12 = ClampFinite(a.M11 * o.M12 + a.M12 * o.M22);
    M21 = ClampFinite(a.M21 * o.M11 + a.M22 * o.M21);
    M22 = ClampFinite(a.M21 * o.M12 + a.M22 * o.M22);
    OffsetX = ClampFinite(a.OffsetX * o.M11 + a.OffsetY * o.M21 + o.OffsetX);
    OffsetY = ClampFinite(a.OffsetX * o.M12 + a.OffsetY * o.M22 + o.OffsetY);
    status = 0;
}

HRESULT AffineMatrix::Rotate(double degrees) noexcept
{
    // The factor is pi/180. For 90 degrees the matrix is about (0,1,-1,0), which takes the point
    // (1,0) to (0,1): clockwise on a page whose y axis points down.
    const double r = degrees * 0.017453292519943295;
    const double c = std::cos(r);
    const double s = std::sin(r);
    Multiply(AffineMatrix(c, s, -s, c, 0, 0));
    return status == 0 ? S_OK : E_FAIL;
}

HRESULT AffineMatrix::Translate(double dx, double dy) noexcept
{
    Multiply(AffineMatrix(1, 0, 0, 1, dx, dy));
    return status == 0 ? S_OK : E_FAIL;
}

bool AffineMatrix::IsIdentity() const noexcept
{
    return M11 == 1 && M12 == 0 && M21 == 0 && M22 == 1 && OffsetX == 0 && OffsetY == 0;
}

Bstr AffineMatrix::ToRenderTransform() const
{
    // An identity needs no attribute, so the empty string lets the caller insert the result
    // unconditionally.
    if (IsIdentity())
        return Bstr(u"");
    Bstr v[6];
    const double values[6] = {M11, M12, M21, M22, OffsetX, OffsetY};
    for (int i = 0; i < 6; ++i)
        FormatNumber(values[i], v[i].Put());
    HeapString text;
    text.AssignFormat(u"RenderTransform=\"%ws,%ws,%ws,%ws,%ws,%ws\"", v[0].Get(), v[1].Get(), v[2].Get(), v[3].Get(),
                      v[4].Get(), v[5].Get());
    Bstr result(text.Data());
    if (!result.Get())
        throw CXDException(E_OUTOFMEMORY);
    return result;
}

HRESULT AffineMatrix::ToRenderTransform(BSTR* attribute) const
{
    if (!attribute)
        return E_POINTER;
    *attribute = nullptr;
    return ComBoundary([&]() -> HRESULT {
        *attribute = ToRenderTransform().Detach();
        return S_OK;
    });
}

HRESULT MakeTransformAttribute(double dx, double dy, double degrees, BSTR* attribute)
{
    if (!attribute)
        return E_POINTER;
    *attribute = nullptr;
    AffineMatrix m;
    // Rotation comes first so that dx and dy stay in unrotated units. With 90 degrees and an
    // offset of (10,20) the origin lands on (10,20); in the other order it would land on (-20,10).
    HRESULT hr = m.Rotate(degrees);
    if (SUCCEEDED(hr))
        hr = m.Translate(dx, dy);
    if (FAILED(hr))
        return hr;
    return m.ToRenderTransform(attribute);
}
