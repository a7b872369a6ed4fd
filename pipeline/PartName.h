// Part names of an OPC package: the checks a name from outside must pass,
// the comparison form, relative references, relationship part names and
// interleaved pieces. Names are UTF-8, absolute ("/Documents/1/Pages/1.fpage").
// Part names are never used as file system paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pipeline {

// The part name of a ZIP item name, or the reason it is refused: empty
// names, absolute names, drive letters, backslashes, control characters,
// names that are not UTF-8,
// empty, "." or ".." segments (also percent-encoded) and encoded "/" or "\".
// Directory entries (a trailing "/") are refused as well; callers skip them.
std::optional<std::string> PartNameFromZipItem(std::string_view item, std::string* reason);

// The same checks for an absolute part name.
bool IsValidPartName(std::string_view name, std::string* reason);

// The form in which equivalent names are equal: percent-encoded unreserved
// characters decoded, ASCII letters in lower case.
std::string PartNameKey(std::string_view name);
// The same key written to out (name.size() bytes) for a name without escapes
// that fits in capacity; false, and nothing written, for any other.
bool PartNameKeyInto(std::string_view name, char* out, std::size_t capacity);
// PartNameKey(name) == key, without making the key when name has no escape.
bool IsPartNameKeyOf(std::string_view name, std::string_view key);

// Resolves a reference found in source (a relationship Target or a Source
// attribute) to an absolute part name: a fragment is dropped, a leading "/"
// makes it absolute, "." and ".." segments are applied. Refuses references
// with a scheme or a drive letter, and those that leave the package.
std::optional<std::string> ResolvePartReference(std::string_view source, std::string_view reference,
                                                std::string* reason);

// "/a/b.fpage" -> "/a/_rels/b.fpage.rels"; "/" (the package) -> "/_rels/.rels".
std::string RelationshipsPartName(std::string_view source);

// The source of a relationships part ("/" for the package's own), or
// nothing when name is not a relationships part name.
std::optional<std::string> RelationshipsSourceName(std::string_view name);

// Lower-case extension of the last segment ("fpage"), empty if none.
std::string PartExtension(std::string_view name);

// An interleaved piece: "<part>/[n].piece" or "<part>/[n].last.piece".
struct PieceName {
    std::string part;
    std::uint32_t index = 0;
    bool last = false;
};
std::optional<PieceName> ParsePieceName(std::string_view name);

} // namespace pipeline
