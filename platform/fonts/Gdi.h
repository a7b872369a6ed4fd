// Display device contexts, font selection, face enumeration, metrics and font
// data: the questions the font lookup, measurement and embedding ask of the
// system, answered from the installed fonts (fontconfig for the list of files
// and for substitution, FreeType for names, flags and metrics).
//
// Design note. Installed faces form a process-wide catalog, built once on
// first use from fontconfig's configuration (FONTCONFIG_FILE is honoured) and
// restricted to TrueType-outline faces (sfnt with a 'glyf' table), as a font
// request that admits TrueType only would see them. Font files, faces and the
// fontconfig state stay cached for the process, so device contexts and fonts
// are cheap to make and destroy. Every function here is thread-safe; a
// device context and a font are used by one thread at a time.
//
// Names. A face name is the font's family name (name ID 1 of its 'name'
// table, the English Windows entry first): the four styles of Liberation Sans
// share "Liberation Sans". Names compare case-insensitively (ASCII letters).
//
// Errors. Functions that answer with a count or a handle set the thread's
// last error (SetLastError, platform/com/Hresult.h) when they fail.
#pragma once

#include "platform/com/Hresult.h"
#include "platform/com/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct FontDeviceContext;
struct FontObject;
using HDC = FontDeviceContext*;
using HFONT = FontObject*;

constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int LF_FACESIZE = 32;
constexpr DWORD GDI_ERROR = 0xFFFFFFFFu;
constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;
constexpr DWORD DEFAULT_CHARSET = 1;
constexpr DWORD TRUETYPE_FONTTYPE = 4;

// Style flags of an enumerated face (from the OS/2 fsSelection bits).
constexpr DWORD NTM_ITALIC = 0x01;
constexpr DWORD NTM_BOLD = 0x20;
constexpr DWORD NTM_REGULAR = 0x40;

// A new device context on the display, 96 dots per inch in both directions.
// Never null unless memory runs out. Delete it with DeleteDC.
HDC CreateDisplayDC();
void DeleteDC(HDC dc);
// LOGPIXELSX or LOGPIXELSY: the display's dots per inch; 0 for other indexes
// or a null dc.
int GetDeviceCaps(HDC dc, int index);

// What a font is made from.
struct LogFont {
    LONG height = 0;         // negative: character (em) height in pixels; positive: cell height
    LONG weight = FW_NORMAL; // 400 normal, 700 bold; 600 and above count as bold
    bool italic = false;
    std::u16string faceName; // fewer than LF_FACESIZE characters
};

// Makes a font. The face is the installed face of that family that best fits
// weight and italic (an exact style first, then the italic flag, then the
// nearest weight); a family with one face only gives that face whatever the
// style. A name that no installed family has gets the system's substitute:
// fontconfig's match for the name, weight and slant, the first TrueType
// outline in its order (with the fonts-liberation2 aliases, Arial gives
// Liberation Sans). Null with the last error set: ERROR_INVALID_PARAMETER for
// a face name of LF_FACESIZE or more characters or a height of 0,
// ERROR_NOT_FOUND when no TrueType outline font is installed at all.
HFONT CreateFontIndirect(const LogFont& logFont);
// Deletes a font made by CreateFontIndirect; it must not be selected any more.
void DeleteObject(HFONT font);
// Selects font into dc and returns the font that was selected (null when
// none). A null font deselects. The dc borrows the font.
HFONT SelectObject(HDC dc, HFONT font);
// The font selected in dc, or null.
HFONT GetCurrentFont(HDC dc);

// The selected face as its font file describes it.
struct OutlineMetrics {
    std::u16string faceName;  // family name of the face (see Names above)
    std::u16string styleName; // its subfamily, e.g. "Bold"
    UINT fsType = 0;          // OS/2 embedding-licence bits (0x0002 restricted, 0x0100 no subsetting)
    UINT fsSelection = 0;     // OS/2 selection bits (0x01 italic, 0x20 bold, 0x40 regular)
    UINT emSquare = 0;        // units per em
    bool isCollectionMember = false;
    UINT collectionIndex = 0;
};
// Fills out for the font selected in dc. Returns false with the last error
// ERROR_INVALID_HANDLE when no font is selected (or dc is null).
bool GetOutlineTextMetrics(HDC dc, OutlineMetrics* out);

// Line metrics of the selected font at its pixel size, in pixels of dc.
struct TextMetrics {
    double ascent = 0;  // usWinAscent scaled
    double descent = 0; // usWinDescent scaled
    double height = 0;  // ascent + descent
    double emSize = 0;  // the character height in pixels
};
bool GetTextMetrics(HDC dc, TextMetrics* out);

// ABC widths of one glyph at the selected font's size, in pixels (not
// rounded): a = left side bearing, b = ink width, c = advance - a - b.
struct AbcWidth {
    double a = 0;
    double b = 0;
    double c = 0;
};
// False with the last error set for no selected font (ERROR_INVALID_HANDLE)
// or a glyph index outside the font (ERROR_INVALID_PARAMETER).
bool GetGlyphAbcWidths(HDC dc, USHORT glyph, AbcWidth* out);

// One enumerated face.
struct EnumeratedFace {
    std::u16string faceName; // its family name
    std::u16string styleName;
    DWORD ntmFlags = 0; // NTM_REGULAR, NTM_BOLD, NTM_ITALIC
    DWORD fontType = TRUETYPE_FONTTYPE;
};
// Calls callback for the faces of family faceName, in the catalog's order,
// until it returns 0; with an empty faceName, once per installed family (its
// first face). Order: families sorted by name (ASCII letters folded, then
// code units as unsigned numbers), and within a family by style rank
// (Regular, Bold, Italic, BoldItalic, others), then by file path and
// collection index. The order does not depend on the order of fontconfig's
// directory scan. Returns the callback's last result, 1 when it was never
// called (no face of that name).
int EnumFontFamilies(std::u16string_view faceName, const std::function<int(const EnumeratedFace&)>& callback);

// The system's default user-interface face (the icon-title font): the
// environment setting XPSWM_UI_FONT when set and non-empty, else the family
// of fontconfig's TrueType match for "sans-serif". False with the last error
// ERROR_NOT_FOUND when no face can be named.
bool GetIconTitleFace(std::u16string* face);

// Bytes of the selected face's font data, as GDI's GetFontData gives them.
// table 0 is the face's file from its own offset table on (for a plain font
// file the whole file; for a member of a collection the bytes from the
// member's offset table to the end of the collection file); any other value
// is a table tag given as its four bytes read as a little-endian number
// ("glyf" is 0x66796c67). The tag "ttcf" (0x66637474) answers the first bytes
// of a collection's header, and fails for a plain font file. With a null
// buffer or a size of 0, returns the size of the data from offset on;
// otherwise copies up to size bytes from offset and returns how many were
// copied. GDI_ERROR with the last error set for no selected font
// (ERROR_INVALID_HANDLE), a table the face does not have or an offset past
// its end (ERROR_INVALID_DATA).
DWORD GetFontData(HDC dc, DWORD table, DWORD offset, void* buffer, DWORD size);

// Makes the faces of a font file held in memory (a plain font, or the
// members of a collection, the first 1024 of them) available to
// CreateFontIndirect in this process, ahead of installed faces of the same
// family; they are not enumerated and never substitute for other names. The bytes are copied. Returns a handle
// for RemoveFontMemResourceEx and the number of faces added, or null with
// the last error ERROR_INVALID_PARAMETER (null data or count, fewer than 12
// bytes) or ERROR_INVALID_DATA (no TrueType-outline face in the bytes).
HANDLE AddFontMemResourceEx(const void* data, DWORD size, void* reserved, DWORD* faceCount);
// The family names of the faces a handle added, in the file's order (empty
// for a handle that is not one of AddFontMemResourceEx).
std::vector<std::u16string> GetFontMemResourceFamilies(HANDLE handle);
// Removes the faces of a handle; no font made from them may exist any more.
// False with ERROR_INVALID_HANDLE for a handle that is not (or no longer)
// one of AddFontMemResourceEx.
bool RemoveFontMemResourceEx(HANDLE handle);

// Tag value for GetFontData from four characters, e.g. FontTableTag("ttcf").
constexpr DWORD FontTableTag(const char (&t)[5])
{
    return static_cast<DWORD>(static_cast<unsigned char>(t[0])) |
           static_cast<DWORD>(static_cast<unsigned char>(t[1])) << 8 |
           static_cast<DWORD>(static_cast<unsigned char>(t[2])) << 16 |
           static_cast<DWORD>(static_cast<unsigned char>(t[3])) << 24;
}

// The same value from the four tag bytes of a table record in a font file.
constexpr DWORD FontTableTagAt(const BYTE* tag)
{
    return static_cast<DWORD>(tag[0]) | static_cast<DWORD>(tag[1]) << 8 | static_cast<DWORD>(tag[2]) << 16 |
           static_cast<DWORD>(tag[3]) << 24;
}

// Owning holders for the handles above.
struct DcDeleter {
    void operator()(HDC dc) const noexcept { DeleteDC(dc); }
};
struct FontDeleter {
    void operator()(HFONT f) const noexcept { DeleteObject(f); }
};
using UniqueDc = std::unique_ptr<FontDeviceContext, DcDeleter>;
using UniqueFont = std::unique_ptr<FontObject, FontDeleter>;
