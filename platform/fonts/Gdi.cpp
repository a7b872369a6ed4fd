/*
 * Provides GDI-style font calls on top of FontCatalog. CreateFontIndirect turns a request into a
 * face and an em size, SelectObject puts that font into a device context, and the metric and data
 * calls then read from the selected font. Fonts point to catalog records without owning them, and
 * contexts likewise point to fonts, so deleting one leaves the others alone. Most failures are
 * reported through SetLastError together with a null, false or GDI_ERROR result.
 */
#include "platform/fonts/Gdi.h"

#include "platform/com/Bstr.h"
#include "platform/com/ByteOrder.h"
#include "platform/fonts/FontCatalog.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The common check of the calls that need a selected font; it sets the error itself, so callers
// can simply return.
const FaceRecord* SelectedFace(HDC dc)
{
    if (!dc || !dc->selected || !dc->selected->face) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return dc->selected->face;
}

// Copies [offset, offset + available) of a region into buffer as GetFontData
// does: the size of the rest for a null buffer or size 0, else the bytes
// copied.
DWORD CopyRegion(const std::uint8_t* region, std::uint64_t regionLength, DWORD offset, void* buffer, DWORD size)
{
    // An offset exactly at the end is allowed and leaves a rest of 0.
    if (offset > regionLength) {
        SetLastError(ERROR_INVALID_DATA);
        return GDI_ERROR;
    }
    const std::uint64_t rest = regionLength - offset;
    // A length this large could not be told from the error value or would not fit in a DWORD.
    if (rest >= GDI_ERROR) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return GDI_ERROR;
    }
    if (!buffer || size == 0)
        return static_cast<DWORD>(rest);
    // Cuts the copy at the region's end: 20 bytes asked at offset 90 of 100 give 10.
    const DWORD n = static_cast<DWORD>(rest < size ? rest : size);
    std::memcpy(buffer, region + offset, n);
    return n;
}

} // namespace

HDC CreateDisplayDC()
{
    auto* dc = new (std::nothrow) FontDeviceContext();
    if (!dc)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return dc;
}

void DeleteDC(HDC dc) { delete dc; }

int GetDeviceCaps(HDC dc, int index)
{
    if (!dc)
        return 0;
    if (index == LOGPIXELSX)
        return dc->dpiX;
    if (index == LOGPIXELSY)
        return dc->dpiY;
    return 0;
}

// Fails on a name with no room for its terminator within LF_FACESIZE, on height 0, or when no face
// is found. An unknown family is no failure, as Match substitutes another face.
HFONT CreateFontIndirect(const LogFont& logFont)
{
    if (logFont.faceName.size() >= static_cast<std::size_t>(LF_FACESIZE) || logFont.height == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const FaceRecord* face = FontCatalog::Instance().Match(logFont);
    if (!face) {
        SetLastError(ERROR_NOT_FOUND);
        return nullptr;
    }
    auto* font = new (std::nothrow) FontObject();
    if (!font) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    font->face = face;
    // A negative height is the em size itself: -16 gives 16 pixels.
    if (logFont.height < 0) {
        font->emSize = -static_cast<double>(logFont.height);
    } else {
        // A positive height is the cell height (ascent + descent).
        const double cell = static_cast<double>(face->winAscent) + face->winDescent;
        // Scales the em so that ascent plus descent fill the cell: height 20 with 1900 + 660 =
        // 2560 units and an em of 2048 gives 20 * 2048 / 2560 = 16. If the face states no cell,
        // the height is taken as the em size.
        font->emSize = cell > 0 ? logFont.height * static_cast<double>(face->upem) / cell : logFont.height;
    }
    return font;
}

void DeleteObject(HFONT font) { delete font; }

// Returns the font selected before, null the first time, so that the caller can restore or delete
// it. Selecting null leaves the context without a font, and the metric calls then fail.
HFONT SelectObject(HDC dc, HFONT font)
{
    if (!dc)
        return nullptr;
    HFONT previous = dc->selected;
    dc->selected = font;
    return previous;
}

HFONT GetCurrentFont(HDC dc) { return dc ? dc->selected : nullptr; }

bool GetOutlineTextMetrics(HDC dc, OutlineMetrics* out)
{
    const FaceRecord* face = SelectedFace(dc);
    if (!face || !out) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    out->faceName = face->family;
    out->styleName = face->styleName;
    out->fsType = face->fsType;
    out->fsSelection = face->fsSelection;
    out->emSquare = face->upem;
    out->isCollectionMember = face->isCollection;
    out->collectionIndex = face->index;
    return true;
}

bool GetTextMetrics(HDC dc, TextMetrics* out)
{
    const FaceRecord* face = SelectedFace(dc);
    if (!face || !out) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Pixels per font unit: an em of 16 over 2048 units is 1/128, so an ascent of 1920 becomes 15
    // pixels and a descent of 512 becomes 4.
    const double scale = dc->selected->emSize / face->upem;
    out->emSize = dc->selected->emSize;
    out->ascent = face->winAscent * scale;
    out->descent = face->winDescent * scale;
    out->height = out->ascent + out->descent;
    return true;
}

bool GetGlyphAbcWidths(HDC dc, USHORT glyph, AbcWidth* out)
{
    const FaceRecord* face = SelectedFace(dc);
    if (!face || !out) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (glyph >= face->numGlyphs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    FT_Glyph_Metrics m;
    {
        // The face has one glyph slot, overwritten by the next load on any thread, so the metrics
        // are copied out before the lock is released.
        std::lock_guard guard(face->ftLock);
        // Unscaled loading gives font units and needs no size set on the shared face; the em size
        // is applied afterwards.
        if (FT_Load_Glyph(face->ftFace, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        m = face->ftFace->glyph->metrics;
    }
    const double scale = dc->selected->emSize / face->upem;
    out->a = static_cast<double>(m.horiBearingX) * scale;
    out->b = static_cast<double>(m.width) * scale;
    // What remains of the advance, so that a + b + c equals it: bearing 128, width 1024 and
    // advance 1280 leave 128. Negative when the glyph reaches past its advance.
    out->c = static_cast<double>(m.horiAdvance - m.horiBearingX - m.width) * scale;
    return true;
}

// With an empty name, calls back once for each installed family; with a name, once for each face
// of that family. A callback result of 0 stops the walk. Returns the last callback result, or 1 if
// nothing was called. Faces added from memory are not listed.
int EnumFontFamilies(std::u16string_view faceName, const std::function<int(const EnumeratedFace&)>& callback)
{
    const auto& faces = FontCatalog::Instance().Faces();
    const std::u16string folded = FoldFaceName(faceName);
    int result = 1;
    const FaceRecord* previous = nullptr;
    for (const auto& f : faces) {
        if (faceName.empty()) {
            // Faces are sorted by family: the first of each family stands for it.
            if (previous && previous->foldedFamily == f->foldedFamily && previous->family == f->family)
                continue;
            previous = f.get();
        } else if (f->foldedFamily != folded) {
            continue;
        }
        EnumeratedFace e;
        e.faceName = f->family;
        e.styleName = f->styleName;
        e.ntmFlags = f->ntmFlags;
        e.fontType = TRUETYPE_FONTTYPE;
        result = callback(e);
        if (result == 0)
            break;
    }
    return result;
}

bool GetIconTitleFace(std::u16string* face)
{
    if (!face) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A non-empty setting is returned as given, without looking for such a family in the catalog.
    if (const char* setting = std::getenv("XPSWM_UI_FONT"); setting && *setting) {
        *face = Utf8ToUtf16(setting);
        return true;
    }
    const FaceRecord* ui = FontCatalog::Instance().DefaultUiFace();
    if (!ui) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    *face = ui->family;
    return true;
}

// Returns bytes of the selected face's file: from its offset table to the end of the file for
// table 0, the header for "ttcf", or else a single table. CopyRegion applies offset and size
// within that region.
DWORD GetFontData(HDC dc, DWORD table, DWORD offset, void* buffer, DWORD size)
{
    const FaceRecord* face = SelectedFace(dc);
    if (!face)
        return GDI_ERROR;
    unsigned length = 0;
    const std::uint8_t* data = face->FileData(&length);
    // The length is tested first so that length - 12u can't wrap; past this check, the offset
    // table's 12 bytes are inside the file.
    if (!data || length < 12 || face->faceOffset > length - 12u) {
        SetLastError(ERROR_INVALID_DATA);
        return GDI_ERROR;
    }
    if (table == 0)
        return CopyRegion(data + face->faceOffset, length - face->faceOffset, offset, buffer, size);
    if (table == FontTableTag("ttcf")) {
        if (!face->isCollection) {
            SetLastError(ERROR_INVALID_DATA);
            return GDI_ERROR;
        }
        // The collection header: tag, version, count and the offsets of its faces.
        const std::uint64_t numFonts = ReadBe32(data + 8);
        // Three faces make a header of 12 + 4 * 3 = 24 bytes.
        const std::uint64_t headerLength = 12 + 4 * numFonts;
        if (headerLength > length) {
            SetLastError(ERROR_INVALID_DATA);
            return GDI_ERROR;
        }
        return CopyRegion(data, headerLength, offset, buffer, size);
    }
    const std::uint8_t* directory = data + face->faceOffset;
    const std::uint64_t numTables = ReadBe16(directory + 4);
    // The whole directory, 16 bytes a table, must be in the file before the loop reads its
    // records.
    if (face->faceOffset + 12 + 16 * numTables > length) {
        SetLastError(ERROR_INVALID_DATA);
        return GDI_ERROR;
    }
    for (std::uint64_t i = 0; i < numTables; ++i) {
        const std::uint8_t* record = directory + 12 + 16 * i;
        const DWORD tag = FontTableTagAt(record);
        if (tag != table)
            continue;
        const std::uint64_t tableOffset = ReadBe32(record + 8);
        const std::uint64_t tableLength = ReadBe32(record + 12);
        // Both values come from 32-bit fields but are added in 64 bits, so the sum can't wrap and
        // pass the check.
        if (tableOffset + tableLength > length) {
            SetLastError(ERROR_INVALID_DATA);
            return GDI_ERROR;
        }
        // Table offsets count from the start of the file, even in a collection, hence data and not
        // directory.
        return CopyRegion(data + tableOffset, tableLength, offset, buffer, size);
    }
    SetLastError(ERROR_INVALID_DATA);
    return GDI_ERROR;
}

// Registers the faces of a font held in memory and returns the catalog's set as an opaque handle
// for the two calls below. The count is cleared first, so it is 0 after any failure. The third
// parameter is ignored.
HANDLE AddFontMemResourceEx(const void* data, DWORD size, void*, DWORD* faceCount)
{
    if (faceCount)
        *faceCount = 0;
    if (!data || !faceCount || size < 12) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    unsigned count = 0;
    FontCatalog::MemoryFonts* fonts = nullptr;
    // Running out of memory becomes an error code, as callers of this interface expect a null
    // handle.
    try {
        fonts = FontCatalog::Instance().AddMemoryFonts(data, size, &count);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!fonts) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    *faceCount = count;
    return fonts;
}

std::vector<std::u16string> GetFontMemResourceFamilies(HANDLE handle)
{
    return FontCatalog::Instance().MemoryFamilies(static_cast<FontCatalog::MemoryFonts*>(handle));
}

bool RemoveFontMemResourceEx(HANDLE handle)
{
    // The catalog searches its sets for the handle, so a second removal of the same set finds
    // nothing and reports an invalid handle.
    if (!handle || !FontCatalog::Instance().RemoveMemoryFonts(static_cast<FontCatalog::MemoryFonts*>(handle))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}
