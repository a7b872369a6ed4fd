// Internal to platform/fonts: the process-wide catalog of installed faces
// and the caches behind Gdi.h, Shaping.h and TextMeasure.h. Built once, on
// first use, under a lock; afterwards the records are immutable except the
// FreeType glyph slot, which each record guards with its own mutex.
#pragma once

#include "platform/fonts/Gdi.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <hb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct FaceRecord {
    std::string path;
    unsigned index = 0;          // face index within the file
    std::u16string family;       // name ID 1
    std::u16string foldedFamily; // ASCII letters lower-cased
    std::u16string styleName;    // name ID 2
    UINT fsType = 0;
    UINT fsSelection = 0;
    UINT weightClass = 400;
    UINT upem = 2048;
    int winAscent = 0;
    int winDescent = 0;
    int hheaAscender = 0;
    int hheaDescender = 0;
    int hheaLineGap = 0;
    UINT numGlyphs = 0;
    bool isCollection = false;
    std::uint32_t faceOffset = 0; // offset of the face's offset table in the file
    DWORD ntmFlags = 0;
    int styleRank = 4;

    hb_blob_t* fileBlob = nullptr; // the whole file, shared by a collection's faces
    hb_face_t* hbFace = nullptr;
    hb_font_t* hbFont = nullptr; // scale = upem, immutable
    FT_Face ftFace = nullptr;
    mutable std::mutex ftLock; // guards the FreeType glyph slot

    FaceRecord() = default;
    ~FaceRecord();
    FaceRecord(const FaceRecord&) = delete;
    FaceRecord& operator=(const FaceRecord&) = delete;

    bool IsBold() const noexcept { return (fsSelection & 0x20) != 0; }
    bool IsItalic() const noexcept { return (fsSelection & 0x01) != 0; }
    const std::uint8_t* FileData(unsigned* length) const noexcept;
};

struct FontObject {
    const FaceRecord* face = nullptr;
    double emSize = 0; // character height in pixels
};

struct FontDeviceContext {
    int dpiX = 96;
    int dpiY = 96;
    FontObject* selected = nullptr;
};

class FontCatalog {
public:
    static FontCatalog& Instance();

    const std::vector<std::unique_ptr<FaceRecord>>& Faces() const noexcept { return faces_; }
    // The face a request gets; null when no face is installed at all.
    const FaceRecord* Match(const LogFont& request);
    // fontconfig's TrueType match for the sans-serif alias, or null.
    const FaceRecord* DefaultUiFace();
    // Faces of the same family as face (face itself included), in order.
    std::vector<const FaceRecord*> Family(const std::u16string& foldedFamily) const;

    // Faces read from a font file in memory (AddFontMemResourceEx): the
    // bytes are copied; null when none of them is a usable face.
    struct MemoryFonts;
    MemoryFonts* AddMemoryFonts(const void* data, std::size_t size, unsigned* faceCount);
    bool RemoveMemoryFonts(MemoryFonts* fonts);
    std::vector<std::u16string> MemoryFamilies(MemoryFonts* fonts);

private:
    FontCatalog();
    ~FontCatalog();
    void Load();
    void AddFile(const std::string& path, unsigned index, std::map<std::string, hb_blob_t*>& blobs);
    // The face index of the file in blob, or null when it is not a
    // TrueType-outline face with the tables the measurements need.
    std::unique_ptr<FaceRecord> ReadFace(hb_blob_t* blob, const std::string& path, unsigned index);
    const FaceRecord* MatchMemoryFace(const std::u16string& folded, const LogFont& request);
    const FaceRecord* Substitute(const std::u16string& face, int weight, bool italic);
    const FaceRecord* Find(const std::string& path, unsigned index) const;

    FcConfig* config_ = nullptr;
    FT_Library ft_ = nullptr;
    std::vector<std::unique_ptr<FaceRecord>> faces_;
    std::mutex lock_; // guards the substitution caches and fontconfig calls
    std::map<std::u16string, const FaceRecord*> substitutes_;
    bool defaultUiKnown_ = false;
    const FaceRecord* defaultUi_ = nullptr;
    // Memory faces come and go while the installed ones stay: their own
    // lock, also held while FreeType makes or drops one of their faces.
    std::mutex memoryLock_;
    std::vector<std::unique_ptr<MemoryFonts>> memoryFonts_;
};

std::u16string FoldFaceName(std::u16string_view name);

struct ScriptAnalysis;
// Shapes n characters of one item with face into buffer (cleared first):
// the item's direction, its script (the undefined script without
// script-specific processing), graphemes kept together in clusters.
HRESULT ShapeWithFace(const FaceRecord* face, const char16_t* chars, int n, const ScriptAnalysis* analysis,
                      hb_buffer_t* buffer);
