/*
 * Builds the list of usable TrueType faces and decides which of them a font request gets. Load
 * takes the installed files from fontconfig, passes them through ReadFace and sorts the surviving
 * records; fonts registered from memory go through the same ReadFace but live in separate sets
 * that can be removed again. Match tries the memory sets first, then the installed family, then
 * Substitute, which takes fontconfig's nearest face that the catalog also holds. After Load the
 * installed list no longer changes and is read without a lock, while lock_ covers the substitution
 * results and memoryLock_ the memory sets.
 */
#include "platform/fonts/FontCatalog.h"

#include "platform/com/Bstr.h"
#include "platform/com/ByteOrder.h"

#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace {

// The English Windows entry of a name ID, else the first Windows Unicode
// entry, else a Macintosh Roman one (read as Latin-1).
std::u16string SfntName(FT_Face face, FT_UShort nameId)
{
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    int best = -1;
    int bestRank = 0;
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName n;
        if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != nameId)
            continue;
        // Rank 0 marks an entry in an encoding not decoded below; it can never beat bestRank, so a
        // face with only such entries yields an empty name.
        int rank = 0;
        if (n.platform_id == TT_PLATFORM_MICROSOFT &&
            (n.encoding_id == TT_MS_ID_UNICODE_CS || n.encoding_id == TT_MS_ID_UCS_4))
            rank = n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES ? 3 : 2;
        else if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN)
            rank = 1;
        // Strictly greater, so the first entry of a rank wins over later ones of the same rank.
        if (rank > bestRank) {
            bestRank = rank;
            best = static_cast<int>(i);
        }
    }
    std::u16string out;
    if (best < 0)
        return out;
    FT_SfntName n;
    FT_Get_Sfnt_Name(face, static_cast<FT_UInt>(best), &n);
    // Windows entries are big-endian UTF-16: the bytes 00 41 become U+0041. The string has a
    // length and no terminator, and an odd last byte is dropped.
    if (bestRank >= 2) {
        for (FT_UInt i = 0; i + 1 < n.string_len; i += 2)
            out.push_back(static_cast<char16_t>(n.string[i] << 8 | n.string[i + 1]));
    } else {
        for (FT_UInt i = 0; i < n.string_len; ++i)
            out.push_back(static_cast<char16_t>(n.string[i]));
    }
    return out;
}

// Sort position within a family: 0 regular, 1 bold, 2 italic, 3 bold italic. The REGULAR bit 0x40
// overrides the others, so 0x21 gives 3 but 0x61 gives 0.
int StyleRank(UINT fsSelection)
{
    const bool bold = fsSelection & 0x20;
    const bool italic = fsSelection & 0x01;
    if ((fsSelection & 0x40) || (!bold && !italic))
        return 0;
    if (bold && italic)
        return 3;
    if (italic)
        return 2;
    if (bold)
        return 1;
    return 3;
}

// Lower is nearer: an exact style first, then the italic flag, then the
// nearest weight.
long MatchScore(const FaceRecord& f, const LogFont& request)
{
    // For an upright request of weight 700, a bold face of weight 700 scores 0, a regular one of
    // 400 scores 10000 + 300 = 10300, and a bold italic of 700 scores 100000.
    const bool wantBold = request.weight >= 600;
    long score = 0;
    if (f.IsItalic() != request.italic)
        score += 100000;
    if (f.IsBold() != wantBold)
        score += 10000;
    return score + std::labs(static_cast<long>(f.weightClass) - request.weight);
}

} // namespace

// Family names are compared by plain equality, so both sides must have gone through this. Letters
// outside A to Z stay as they are, which keeps the result independent of the locale.
std::u16string FoldFaceName(std::u16string_view name)
{
    std::u16string out(name);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// The bytes belong to the record's blob and stay readable as long as the record lives. For a
// collection this is the whole file, not just this face.
const std::uint8_t* FaceRecord::FileData(unsigned* length) const noexcept
{
    return reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(fileBlob, length));
}

FontCatalog& FontCatalog::Instance()
{
    // Never destroyed: faces stay valid for fonts that outlive static
    // destruction order (a filter released at process exit).
    static FontCatalog* catalog = new FontCatalog();
    return *catalog;
}

FontCatalog::FontCatalog() { Load(); }

FontCatalog::~FontCatalog() = default;

void FontCatalog::Load()
{
    // FONTCONFIG_FILE, when set, names the configuration (tests use their own).
    config_ = FcInitLoadConfigAndFonts();
    // FreeType starts before the configuration is checked, so that memory fonts still work when
    // fontconfig has none. Without FreeType, ReadFace refuses every face and the catalog stays
    // empty.
    if (FT_Init_FreeType(&ft_) != 0) {
        ft_ = nullptr;
        return;
    }
    if (!config_)
        return;
    // A pattern without properties matches every font; the object set limits what is returned
    // about each.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FONTFORMAT, FC_OUTLINE, nullptr);
    FcFontSet* set = FcFontList(config_, pattern, objects);
    std::vector<std::pair<std::string, unsigned>> files;
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* file = nullptr;
            int index = 0;
            FcBool outline = FcFalse;
            FcChar8* format = nullptr;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
                FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index) != FcResultMatch)
                continue;
            // A font that doesn't state the outline property passes here, but one without a format
            // is dropped below. ReadFace checks the tables themselves later.
            if (FcPatternGetBool(set->fonts[i], FC_OUTLINE, 0, &outline) == FcResultMatch && !outline)
                continue;
            if (FcPatternGetString(set->fonts[i], FC_FONTFORMAT, 0, &format) != FcResultMatch ||
                std::string(reinterpret_cast<const char*>(format)) != "TrueType")
                continue;
            // Named instances of variable fonts carry their number in the high bits.
            if (index < 0 || (index >> 16) != 0)
                continue;
            // The path is copied, because the string belongs to the font set, which is destroyed
            // after the loop.
            files.emplace_back(reinterpret_cast<const char*>(file), static_cast<unsigned>(index));
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);

    // Sorting brings equal path and index pairs together so that unique can remove them; a
    // repeated listing would otherwise become two records of one face.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    // One blob per path, so the members of a collection share a single copy of the file's data.
    std::map<std::string, hb_blob_t*> blobs;
    for (const auto& [path, index] : files)
        AddFile(path, index, blobs);
    for (auto& [path, blob] : blobs)
        hb_blob_destroy(blob); // each face holds its own reference

    // EnumFontFamilies relies on faces of one family being adjacent, and equal match scores go to
    // the earlier face, so the regular style comes first. Path and index make the order the same
    // whatever order fontconfig listed the files in.
    std::stable_sort(faces_.begin(), faces_.end(), [](const auto& a, const auto& b) {
        return std::tie(a->foldedFamily, a->family, a->styleRank, a->path, a->index) <
               std::tie(b->foldedFamily, b->family, b->styleRank, b->path, b->index);
    });
}

void FontCatalog::AddFile(const std::string& path, unsigned index, std::map<std::string, hb_blob_t*>& blobs)
{
    // A file that can't be opened leaves a null entry, so its next index tries again; Load's
    // cleanup passes such nulls to hb_blob_destroy, which ignores them.
    hb_blob_t*& blob = blobs[path];
    if (!blob)
        blob = hb_blob_create_from_file_or_fail(path.c_str());
    if (!blob)
        return;
    if (auto rec = ReadFace(blob, path, index))
        faces_.push_back(std::move(rec));
}

// Checks the file's header by hand, then lets FreeType open the face, and fills the record. Any
// early return destroys the half-filled record, which releases what it already holds. The caller
// keeps its own reference to blob during the call and must hold memoryLock_ for memory fonts,
// since ft_ is shared.
std::unique_ptr<FaceRecord> FontCatalog::ReadFace(hb_blob_t* blob, const std::string& path, unsigned index)
{
    if (!ft_)
        return nullptr;
    unsigned length = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob, &length));
    // Twelve bytes cover both a collection header up to its offset list and a plain font's offset
    // table header, so the fixed reads below stay inside the data.
    if (!data || length < 12)
        return nullptr;

    auto rec = std::make_unique<FaceRecord>();
    rec->path = path;
    rec->index = index;
    rec->isCollection = ReadBe32(data) == 0x74746366u; // "ttcf"
    if (rec->isCollection) {
        const std::uint32_t numFonts = ReadBe32(data + 8);
        // Entry index of the offset list must lie inside the file: index 2 needs 12 + 4 * 3 = 24
        // bytes and is read at byte 20. The sum is taken in 64 bits so that a large index can't
        // wrap.
        if (index >= numFonts || 12 + 4ull * (index + 1) > length)
            return nullptr;
        rec->faceOffset = ReadBe32(data + 12 + 4 * index);
        if (rec->faceOffset + 12ull > length)
            return nullptr;
    } else if (index != 0) {
        return nullptr;
    }

    FT_Face face = nullptr;
    // FreeType reads from data without copying it, so the blob has to outlive the face.
    if (FT_New_Memory_Face(ft_, data, static_cast<FT_Long>(length), static_cast<FT_Long>(index), &face) != 0)
        return nullptr;
    rec->ftFace = face; // the record drops it from here on
    // A null buffer with length 0 only asks for the table's size. Fonts with CFF outlines have no
    // glyf table and end here.
    FT_ULong glyfLength = 0;
    const bool trueTypeOutlines =
        FT_IS_SFNT(face) && FT_Load_Sfnt_Table(face, TTAG_glyf, 0, nullptr, &glyfLength) == 0 && glyfLength > 0;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    rec->family = SfntName(face, TT_NAME_ID_FONT_FAMILY);
    if (!trueTypeOutlines || !os2 || !hhea || rec->family.empty() || face->num_glyphs <= 0)
        return nullptr;
    rec->styleName = SfntName(face, TT_NAME_ID_FONT_SUBFAMILY);
    rec->foldedFamily = FoldFaceName(rec->family);
    rec->fsType = os2->fsType;
    rec->fsSelection = os2->fsSelection;
    rec->weightClass = os2->usWeightClass;
    // Never 0 afterwards, because the text measurements divide by it.
    rec->upem = face->units_per_EM ? face->units_per_EM : 2048;
    rec->winAscent = os2->usWinAscent;
    rec->winDescent = os2->usWinDescent;
    rec->hheaAscender = hhea->Ascender;
    rec->hheaDescender = hhea->Descender;
    rec->hheaLineGap = hhea->Line_Gap;
    rec->numGlyphs = static_cast<UINT>(face->num_glyphs);
    // A face that is neither bold nor italic counts as regular even when its
    // file does not set the REGULAR selection bit (older fonts do not).
    if ((rec->fsSelection & 0x40) || (rec->fsSelection & 0x21) == 0)
        rec->ntmFlags |= NTM_REGULAR;
    if (rec->fsSelection & 0x20)
        rec->ntmFlags |= NTM_BOLD;
    if (rec->fsSelection & 0x01)
        rec->ntmFlags |= NTM_ITALIC;
    rec->styleRank = StyleRank(rec->fsSelection);
    // The record's own reference: FileData and the FreeType face need the bytes after the caller
    // has let go of its blob.
    rec->fileBlob = hb_blob_reference(blob);
    rec->hbFace = hb_face_create(blob, index);
    // Immutable HarfBuzz objects can be shared between threads without a lock, unlike the FreeType
    // face with its single glyph slot.
    hb_face_make_immutable(rec->hbFace);
    rec->hbFont = hb_font_create(rec->hbFace);
    hb_font_make_immutable(rec->hbFont);
    return rec;
}

// Records dropped early by ReadFace still have null HarfBuzz pointers, which the destroy functions
// accept.
FaceRecord::~FaceRecord()
{
    // FreeType reads the blob's bytes: it goes first.
    if (ftFace)
        FT_Done_Face(ftFace);
    hb_font_destroy(hbFont);
    hb_face_destroy(hbFace);
    hb_blob_destroy(fileBlob);
}

constexpr std::uint32_t kMaxMemoryFaces = 1024;

// The faces of one AddMemoryFonts call. Its address serves as the handle, so the sets are held by
// pointer and do not move when the vector grows.
struct FontCatalog::MemoryFonts {
    std::vector<std::unique_ptr<FaceRecord>> faces;
};

// data must not be null and faceCount must be writable. The result is owned by the catalog until
// RemoveMemoryFonts; a null result leaves the count at 0.
FontCatalog::MemoryFonts* FontCatalog::AddMemoryFonts(const void* data, std::size_t size, unsigned* faceCount)
{
    *faceCount = 0;
    // The lower bound lets the tag and member count be read below; the upper one keeps the size
    // within unsigned and FT_Long, even where the latter has 32 bits.
    if (size < 12 || size > 0x7FFFFFFFu)
        return nullptr;
    // The records keep pointers into the bytes: they get a copy of their own.
    void* copy = std::malloc(size);
    if (!copy)
        return nullptr;
    std::memcpy(copy, data, size);
    hb_blob_t* blob = hb_blob_create_or_fail(static_cast<const char*>(copy), static_cast<unsigned>(size),
                                             HB_MEMORY_MODE_READONLY, copy, std::free);
    if (!blob) {
        std::free(copy);
        return nullptr;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(copy);
    std::uint32_t members = 1;
    if (ReadBe32(bytes) == 0x74746366u) { // "ttcf"
        // Opening a member reads the whole offset list again: a list of
        // millions would take quadratic time, so only the first faces count.
        members = std::min<std::uint32_t>(ReadBe32(bytes + 8), static_cast<std::uint32_t>((size - 12) / 4));
        members = std::min<std::uint32_t>(members, kMaxMemoryFaces);
    }
    auto fonts = std::make_unique<MemoryFonts>();
    // Held across ReadFace, which opens and drops faces of the shared FreeType library.
    std::lock_guard guard(memoryLock_);
    // Members that ReadFace refuses are skipped, so faceCount may be lower than the collection's
    // own count.
    for (std::uint32_t i = 0; i < members; ++i)
        if (auto rec = ReadFace(blob, std::string(), i))
            fonts->faces.push_back(std::move(rec));
    hb_blob_destroy(blob); // each face holds its own reference
    if (fonts->faces.empty())
        return nullptr;
    *faceCount = static_cast<unsigned>(fonts->faces.size());
    memoryFonts_.push_back(std::move(fonts));
    return memoryFonts_.back().get();
}

// The handle is only compared with the registered sets, not dereferenced, so an unknown one gives
// false.
bool FontCatalog::RemoveMemoryFonts(MemoryFonts* fonts)
{
    std::lock_guard guard(memoryLock_);
    auto it =
        std::find_if(memoryFonts_.begin(), memoryFonts_.end(), [fonts](const auto& f) { return f.get() == fonts; });
    if (it == memoryFonts_.end())
        return false;
    // Destroys the set's records and closes their FreeType faces, which is why the lock is still
    // held.
    memoryFonts_.erase(it);
    return true;
}

// One name per face, so a set with a regular and a bold face of one family lists it twice. An
// unknown handle gives an empty list.
std::vector<std::u16string> FontCatalog::MemoryFamilies(MemoryFonts* fonts)
{
    std::vector<std::u16string> names;
    std::lock_guard guard(memoryLock_);
    for (const auto& f : memoryFonts_)
        if (f.get() == fonts)
            for (const auto& face : f->faces)
                names.push_back(face->family);
    return names;
}

// Searches all sets for the best score within the family; on a tie the set registered first wins.
const FaceRecord* FontCatalog::MatchMemoryFace(const std::u16string& folded, const LogFont& request)
{
    const FaceRecord* best = nullptr;
    long bestScore = 0;
    std::lock_guard guard(memoryLock_);
    for (const auto& fonts : memoryFonts_) {
        for (const auto& f : fonts->faces) {
            if (f->foldedFamily != folded)
                continue;
            const long score = MatchScore(*f, request);
            if (!best || score < bestScore) {
                best = f.get();
                bestScore = score;
            }
        }
    }
    return best;
}

// Looks up an installed face by the exact path and index fontconfig reports. Null means Load did
// not keep it, which is how Substitute passes over unusable files.
const FaceRecord* FontCatalog::Find(const std::string& path, unsigned index) const
{
    for (const auto& f : faces_)
        if (f->index == index && f->path == path)
            return f.get();
    return nullptr;
}

// Expects a name already folded with FoldFaceName. Memory faces are not included.
std::vector<const FaceRecord*> FontCatalog::Family(const std::u16string& foldedFamily) const
{
    std::vector<const FaceRecord*> out;
    for (const auto& f : faces_)
        if (f->foldedFamily == foldedFamily)
            out.push_back(f.get());
    return out;
}

const FaceRecord* FontCatalog::Match(const LogFont& request)
{
    const std::u16string folded = FoldFaceName(request.faceName);
    // A memory family hides an installed one of the same name altogether, even if the installed
    // one has the nearer style.
    if (const FaceRecord* memory = MatchMemoryFace(folded, request))
        return memory;
    const FaceRecord* best = nullptr;
    long bestScore = 0;
    for (const auto& f : faces_) {
        if (f->foldedFamily != folded)
            continue;
        const long score = MatchScore(*f, request);
        if (!best || score < bestScore) {
            best = f.get();
            bestScore = score;
        }
    }
    if (best)
        return best;
    // Reached for unknown families and for an empty name, which no record can have.
    return Substitute(request.faceName, request.weight, request.italic);
}

const FaceRecord* FontCatalog::Substitute(const std::u16string& face, int weight, bool italic)
{
    // The cache key is the folded name plus two style letters: Arial at 700 italic gives
    // "arialbi". Weights on the same side of 600 share an entry, so the first such request decides
    // the face for the others.
    std::u16string key = FoldFaceName(face);
    key.push_back(weight >= 600 ? u'b' : u'n');
    key.push_back(italic ? u'i' : u'r');
    // Held through the fontconfig calls up to the new entry; Substitute must therefore not be
    // called with lock_ already held.
    std::lock_guard guard(lock_);
    if (auto it = substitutes_.find(key); it != substitutes_.end())
        return it->second;

    const FaceRecord* result = nullptr;
    if (config_) {
        FcPattern* pattern = FcPatternCreate();
        if (!face.empty()) {
            const std::string utf8 = Utf16ToUtf8(face);
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(utf8.c_str()));
        }
        FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(weight));
        FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
        // Configuration rules and defaults have to be applied to the pattern before sorting, or
        // aliases such as sans-serif would not resolve.
        FcConfigSubstitute(config_, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult res = FcResultNoMatch;
        // No trimming: fontconfig would otherwise drop fonts that add no characters, perhaps the
        // very ones the catalog holds.
        FcFontSet* sorted = FcFontSort(config_, pattern, FcFalse, nullptr, &res);
        if (sorted) {
            // Nearest first; the loop ends at the first candidate that Find knows.
            for (int i = 0; i < sorted->nfont && !result; ++i) {
                FcChar8* file = nullptr;
                int index = 0;
                if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
                    FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &index) == FcResultMatch && index >= 0)
                    result = Find(reinterpret_cast<const char*>(file), static_cast<unsigned>(index));
            }
            FcFontSetDestroy(sorted);
        }
        FcPatternDestroy(pattern);
    }
    // Any installed face is better than none. A null result, cached as well, means the installed
    // list is empty.
    if (!result && !faces_.empty())
        result = faces_.front().get();
    substitutes_.emplace(std::move(key), result);
    return result;
}

const FaceRecord* FontCatalog::DefaultUiFace()
{
    {
        // The lock is released before Substitute, which takes the same non-recursive mutex. Two
        // threads may both get that far, but the substitution cache hands them the same face. The
        // separate flag lets a null answer be remembered too.
        std::lock_guard guard(lock_);
        if (defaultUiKnown_)
            return defaultUi_;
    }
    const FaceRecord* face = Substitute(u"sans-serif", FW_NORMAL, false);
    std::lock_guard guard(lock_);
    defaultUi_ = face;
    defaultUiKnown_ = true;
    return defaultUi_;
}
