// A 2-D affine transform in the convention of XPS RenderTransform: a point
// (x, y) maps to (x*M11 + y*M21 + OffsetX, x*M12 + y*M22 + OffsetY).
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/Hresult.h"

class AffineMatrix {
public:
    AffineMatrix() = default; // identity
    AffineMatrix(double m11, double m12, double m21, double m22, double dx, double dy) noexcept
        : M11(m11), M12(m12), M21(m21), M22(m22), OffsetX(dx), OffsetY(dy)
    {
    }

    // this = this x other (this applied first). Results beyond the largest
    // finite double (either sign) are clamped to it.
    void Multiply(const AffineMatrix& other) noexcept;
    // Rotation by degrees (positive turns from +x towards +y, which is
    // clockwise on a page whose y axis points down). E_FAIL when invalid.
    HRESULT Rotate(double degrees) noexcept;
    HRESULT Translate(double dx, double dy) noexcept;
    // The empty text for the exact identity, else
    // RenderTransform="M11,M12,M21,M22,OffsetX,OffsetY" with six decimals.
    // Throws CXDException (E_OUTOFMEMORY).
    Bstr ToRenderTransform() const;
    HRESULT ToRenderTransform(BSTR* attribute) const;

    bool IsIdentity() const noexcept;

    double M11 = 1, M12 = 0, M21 = 0, M22 = 1, OffsetX = 0, OffsetY = 0;
    int status = 0; // 0 when valid
};

// The RenderTransform text of a rotation by degrees followed by a
// translation by (dx, dy). E_POINTER for a null out.
HRESULT MakeTransformAttribute(double dx, double dy, double degrees, BSTR* attribute);
