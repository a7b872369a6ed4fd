/*
 * Cuts a font down to a list of glyphs with HarfBuzz and hands the result back in a malloc block.
 * The source is wrapped without copying, the kept glyphs and their characters are gathered into a
 * subset input, and the subset face is serialized and copied out. Smart pointers own the HarfBuzz
 * objects, so every return releases them.
 */
#include "platform/fonts/FontSubset.h"

#include <hb-subset.h>
#include <hb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Makes a HarfBuzz destroy function the deleter of a unique_ptr; being a template argument, it
// takes no space in the pointer.
template <class T, void (*Destroy)(T*)>
struct HbDeleter {
    void operator()(T* p) const noexcept { Destroy(p); }
};
using UniqueBlob = std::unique_ptr<hb_blob_t, HbDeleter<hb_blob_t, hb_blob_destroy>>;
using UniqueFace = std::unique_ptr<hb_face_t, HbDeleter<hb_face_t, hb_face_destroy>>;
using UniqueFont = std::unique_ptr<hb_font_t, HbDeleter<hb_font_t, hb_font_destroy>>;
using UniqueInput = std::unique_ptr<hb_subset_input_t, HbDeleter<hb_subset_input_t, hb_subset_input_destroy>>;
using UniqueSet = std::unique_ptr<hb_set_t, HbDeleter<hb_set_t, hb_set_destroy>>;

} // namespace

UINT CreateFontPackage(const BYTE* src, ULONG srcSize, BYTE** package, ULONG* bufferSize, ULONG* bytesWritten,
                       const USHORT* keepList, USHORT keepCount)
{
    // Cleared before the arguments are checked, so that a call refused for another argument still
    // leaves it null.
    if (package)
        *package = nullptr;
    if (!src || srcSize == 0 || !package || !bufferSize || !bytesWritten || !keepList || keepCount == 0)
        return 1;
    *bufferSize = 0;
    *bytesWritten = 0;

    UniqueBlob blob(
        hb_blob_create_or_fail(reinterpret_cast<const char*>(src), srcSize, HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    if (!blob)
        return 4;
    // HarfBuzz gives an empty face rather than null for data it can't read, so the glyph count is
    // what tells a font from other bytes.
    UniqueFace face(hb_face_create(blob.get(), 0));
    const unsigned glyphCount = hb_face_get_glyph_count(face.get());
    if (glyphCount == 0)
        return 2;
    UniqueInput input(hb_subset_input_create_or_fail());
    UniqueFont font(hb_font_create(face.get()));
    UniqueSet unicodes(hb_set_create());
    if (!input || !hb_set_allocation_successful(unicodes.get()))
        return 4;

    hb_set_t* glyphs = hb_subset_input_glyph_set(input.get());
    // Repeated indices are harmless, since the glyphs form a set.
    for (USHORT i = 0; i < keepCount; ++i) {
        if (keepList[i] >= glyphCount)
            return 3;
        hb_set_add(glyphs, keepList[i]);
    }
    // Keep the character map entries of the kept glyphs, so that text
    // extraction and renderers that map characters still find them.
    hb_face_collect_unicodes(face.get(), unicodes.get());
    hb_set_t* keptUnicodes = hb_subset_input_unicode_set(input.get());
    // HB_SET_VALUE_INVALID starts the iteration. Only characters of listed glyphs are added,
    // because each one added also keeps its glyph: with glyph 5 listed, A mapping to 5 stays and B
    // mapping to 6 goes.
    for (hb_codepoint_t u = HB_SET_VALUE_INVALID; hb_set_next(unicodes.get(), &u);) {
        hb_codepoint_t g = 0;
        if (hb_font_get_nominal_glyph(font.get(), u, &g) && hb_set_has(glyphs, g))
            hb_set_add(keptUnicodes, u);
    }
    // The page markup refers to glyphs by index: they keep their indices.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS);
    // A failed hb_set_add reports nothing itself but marks the set, so one check after all
    // additions is enough.
    if (!hb_set_allocation_successful(glyphs) || !hb_set_allocation_successful(keptUnicodes))
        return 4;

    UniqueFace subset(hb_subset_or_fail(face.get(), input.get()));
    if (!subset)
        return 3;
    UniqueBlob out(hb_face_reference_blob(subset.get()));
    unsigned length = 0;
    const char* data = hb_blob_get_data(out.get(), &length);
    if (!data || length == 0)
        return 3;
    // The blob's bytes go away with it on return, hence the copy.
    auto* block = static_cast<BYTE*>(std::malloc(length));
    if (!block)
        return 4;
    std::memcpy(block, data, length);
    *package = block;
    *bufferSize = length;
    *bytesWritten = length;
    return 0;
}
