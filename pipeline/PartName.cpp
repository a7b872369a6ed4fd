/*
 * Checks, compares and resolves OPC part names as plain string work, with no state kept between
 * calls. Names from ZIP items and resolved references pass through CheckSegments, and an accepted
 * name keeps its own spelling. Equality is decided on a key instead, made by normalising the
 * percent escapes and lowering ASCII letters. Names without escapes take a path that works on
 * eight bytes at a time, which has to give the same result as the byte-wise one. Refusals go
 * through Fail, so a caller that does not want the reason can pass null.
 */
#include "pipeline/PartName.h"

#include "platform/com/Hex.h"
#include "platform/com/Utf.h"

#include <cstring>
#include <vector>

namespace pipeline {
namespace {

// The unreserved set of RFC 3986, whose escapes mean the same as the bare characters. '/' and '\'
// are not in it, so their escapes survive normalising and CheckSegments can find them.
bool IsUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Independent of the locale, and bytes from 0x80 on pass unchanged, so UTF-8 sequences stay whole.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Part names are lowered and compared many times a page: eight bytes at a
// time, A-Z found by adding to each byte's low seven bits (no carry crosses
// a byte) and bytes from 0x80 on left alone.
std::uint64_t Lower8(std::uint64_t x)
{
    constexpr std::uint64_t k7f = 0x7F7F7F7F7F7F7F7FULL, k80 = 0x8080808080808080ULL;
    const std::uint64_t low = x & k7f;
    // 'Z' (0x5A) gives 0x7F and '[' (0x5B) gives 0x80; below, '@' (0x40) gives 0x7F and 'A' (0x41)
    // gives 0x80. The largest sum is 0x7F + 0x3F = 0xBE, so it stays within its byte.
    const std::uint64_t aboveZ = low + 0x2525252525252525ULL; // high bit set from 'Z' + 1 on
    const std::uint64_t fromA = low + 0x3F3F3F3F3F3F3F3FULL;  // high bit set from 'A' on
    // The two high bits differ just for A to Z. ~x drops bytes that had their own high bit set:
    // 0xC1 has the low bits of 'A' and would otherwise be changed.
    const std::uint64_t upper = ~x & (fromA ^ aboveZ) & k80;
    // 0x80 >> 2 is 0x20, the bit between the cases: 0x41 becomes 0x61.
    return x | (upper >> 2);
}

// out needs room for in.size() bytes and gets no terminator. A name of 19 bytes takes two blocks
// of eight and three single bytes; memcpy allows any alignment.
void LowerInto(std::string_view in, char* out)
{
    std::size_t i = 0;
    for (; i + 8 <= in.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, in.data() + i, 8);
        x = Lower8(x);
        std::memcpy(out + i, &x, 8);
    }
    for (; i < in.size(); ++i)
        out[i] = Lower(in[i]);
}

// Decodes the escapes of unreserved characters and upper-cases the others,
// so "%2e%2E" and ".." read alike. False for a broken escape.
bool NormaliseEscapes(std::string_view in, std::string& out)
{
    // Most names have no escape at all; they are looked up many times a page.
    size_t first = in.find('%');
    if (first == std::string_view::npos) {
        out.assign(in);
        return true;
    }
    out.assign(in.substr(0, first));
    out.reserve(in.size());
    for (size_t i = first; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // An escape needs two characters after the '%': in "a%4" the '%' is at 1, and 1 + 2
        // reaches the size 3. On failure out holds only the part done so far.
        if (i + 2 >= in.size())
            return false;
        int hi = HexDigit(in[i + 1]);
        int lo = HexDigit(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        auto c = static_cast<unsigned char>(hi * 16 + lo);
        // "%41" becomes "A", while "%2f" stays an escape and becomes "%2F". Decoded output is not
        // scanned again, so "%252e" remains "%252e" and does not turn into a dot.
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            static const char kDigits[] = "0123456789ABCDEF";
            out += '%';
            out += kDigits[hi];
            out += kDigits[lo];
        }
        // Passes the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// Well-formed UTF-8 without overlong forms or surrogates.
bool IsUtf8(std::string_view s)
{
    char32_t cp = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = Utf8SequenceAt(s, i, cp);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool Fail(std::string* reason, const char* why)
{
    if (reason)
        *reason = why;
    return false;
}

// Checks the segments after the leading "/".
bool CheckSegments(std::string_view path, std::string* reason)
{
    if (path.empty())
        return Fail(reason, "empty part name");
    if (path.back() == '/')
        return Fail(reason, "part name ends with '/'");
    if (path.size() >= 2 && path[1] == ':')
        return Fail(reason, "part name with a drive letter");
    if (!IsUtf8(path))
        return Fail(reason, "part name is not valid UTF-8");
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F)
            return Fail(reason, "control character in part name");
        if (c == '\\')
            return Fail(reason, "backslash in part name");
    }
    // The segment checks need the decoded form: "%2e%2E/x" only shows its ".." once it reads
    // "../x".
    std::string decoded;
    if (!NormaliseEscapes(path, decoded))
        return Fail(reason, "broken percent escape in part name");
    // Normalising has put the hex digits in upper case, so "%2f" and "%5c" are found by these
    // spellings too.
    if (decoded.find("%2F") != std::string::npos || decoded.find("%5C") != std::string::npos)
        return Fail(reason, "encoded '/' or '\\' in part name");
    size_t start = 0;
    // The "<=" lets an empty last segment be seen. For "a/b" the segments start at 0 and 2, then
    // start becomes 4, past the size 3, and the loop ends.
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos)
            end = decoded.size();
        std::string_view seg(decoded.data() + start, end - start);
        if (seg.empty())
            return Fail(reason, "empty segment in part name");
        if (seg == "." || seg == "..")
            return Fail(reason, "'.' or '..' segment in part name");
        start = end + 1;
    }
    return true;
}

} // namespace

std::optional<std::string> PartNameFromZipItem(std::string_view item, std::string* reason)
{
    if (item.empty()) {
        Fail(reason, "empty ZIP item name");
        return std::nullopt;
    }
    // CheckSegments would refuse these names as well, but with a less telling reason.
    if (item.front() == '/' || item.front() == '\\') {
        Fail(reason, "absolute ZIP item name");
        return std::nullopt;
    }
    if (!CheckSegments(item, reason))
        return std::nullopt;
    std::string name(1, '/');
    name += item;
    return name;
}

bool IsValidPartName(std::string_view name, std::string* reason)
{
    if (name.empty() || name.front() != '/')
        return Fail(reason, "part name does not start with '/'");
    return CheckSegments(name.substr(1), reason);
}

std::string PartNameKey(std::string_view name)
{
    if (name.find('%') == std::string_view::npos) {
        std::string key(name.size(), '\0');
        LowerInto(name, key.data());
        return key;
    }
    std::string decoded;
    // A broken escape does not fail here: the key is then the name as given, in lower case.
    if (!NormaliseEscapes(name, decoded))
        decoded.assign(name);
    // The digits of escapes that were kept are lowered too, so the key of "/A%2FB" is "/a%2fb".
    for (char& c : decoded)
        c = Lower(c);
    return decoded;
}

bool PartNameKeyInto(std::string_view name, char* out, std::size_t capacity)
{
    if (name.size() > capacity || name.find('%') != std::string_view::npos)
        return false;
    LowerInto(name, out);
    return true;
}

// key must already be in key form. Only name is lowered, so a key with an upper-case letter
// matches no name.
bool IsPartNameKeyOf(std::string_view name, std::string_view key)
{
    if (name.find('%') != std::string_view::npos)
        return PartNameKey(name) == key;
    // Without escapes a key is as long as its name, so differing sizes settle it.
    if (name.size() != key.size())
        return false;
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, name.data() + i, 8);
        std::memcpy(&b, key.data() + i, 8);
        if (Lower8(a) != b)
            return false;
    }
    for (; i < name.size(); ++i) {
        if (Lower(name[i]) != key[i])
            return false;
    }
    return true;
}

std::optional<std::string> ResolvePartReference(std::string_view source, std::string_view reference,
                                                std::string* reason)
{
    std::string_view ref = reference;
    // Cut first, so that a ':' or '?' inside the fragment does not count. A bare "#x" becomes
    // empty and is refused below.
    if (size_t hash = ref.find('#'); hash != std::string_view::npos)
        ref = ref.substr(0, hash);
    // A ':' before the first '/' is a scheme ("http:", "file:") or a drive ("C:").
    size_t colon = ref.find(':');
    // Without a '/' the find gives npos, the largest value, so a ':' anywhere then counts: "a:b"
    // is refused here, "x/a:b" is not.
    if (colon != std::string_view::npos && colon < ref.find('/')) {
        Fail(reason, colon == 1 ? "reference with a drive letter" : "reference outside the package");
        return std::nullopt;
    }
    if (ref.empty()) {
        Fail(reason, "empty reference");
        return std::nullopt;
    }
    if (ref.find('\\') != std::string_view::npos) {
        Fail(reason, "backslash in reference");
        return std::nullopt;
    }
    if (ref.starts_with("//")) {
        Fail(reason, "reference outside the package");
        return std::nullopt;
    }
    if (ref.find('?') != std::string_view::npos) {
        Fail(reason, "query in reference");
        return std::nullopt;
    }

    // Works as a stack that both calls of push share: the base directory goes in first, and ".."
    // in the reference takes segments off it.
    std::vector<std::string> segs;
    auto push = [&](std::string_view path, bool isBase) -> bool {
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string_view::npos)
                end = path.size();
            std::string seg(path.substr(start, end - start));
            std::string dec;
            NormaliseEscapes(seg, dec);
            if (dec == "..") {
                if (segs.empty())
                    return Fail(reason, "reference leaves the package");
                segs.pop_back();
            } else if (dec == "." || (dec.empty() && isBase)) {
            } else if (dec.empty()) {
                if (end != path.size())
                    return Fail(reason, "empty segment in reference");
                // A trailing '/' is kept as an empty segment, so that out ends in '/' and
                // IsValidPartName refuses it.
                segs.emplace_back();
            } else {
                // The segment is stored as written, not decoded, so the result keeps the
                // reference's spelling.
                segs.push_back(std::move(seg));
            }
            start = end + 1;
        }
        return true;
    };
    // From "/Documents/1/a.fdoc", the reference "Pages/1.fpage" starts with the segments
    // "Documents" and "1" and gives "/Documents/1/Pages/1.fpage". The empty segment before the
    // first '/' is skipped because isBase is set.
    if (ref.front() != '/') {
        // The directory of the source part.
        std::string_view dir = source.substr(0, source.rfind('/') == std::string_view::npos ? 0 : source.rfind('/'));
        if (!push(dir, true))
            return std::nullopt;
    } else {
        ref = ref.substr(1);
    }
    if (!push(ref, false))
        return std::nullopt;
    std::string out;
    for (const auto& s : segs)
        out += "/" + s;
    // Reached, for example, by the reference "." from "/a", which leaves no segments.
    if (out.empty()) {
        Fail(reason, "reference to the package root");
        return std::nullopt;
    }
    if (!IsValidPartName(out, reason))
        return std::nullopt;
    return out;
}

std::string RelationshipsPartName(std::string_view source)
{
    if (source.empty() || source == "/")
        return "/_rels/.rels";
    size_t slash = source.rfind('/');
    return std::string(source.substr(0, slash)) + "/_rels/" + std::string(source.substr(slash + 1)) + ".rels";
}

std::optional<std::string> RelationshipsSourceName(std::string_view name)
{
    // The key serves only for tests that ignore case; the result is cut from name and keeps its
    // spelling.
    std::string key = PartNameKey(name);
    if (!key.ends_with(".rels"))
        return std::nullopt;
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view file = name.substr(slash + 1);
    std::string_view dir = name.substr(0, slash);
    size_t dslash = dir.rfind('/');
    if (dslash == std::string_view::npos || PartNameKey(dir.substr(dslash + 1)) != "_rels")
        return std::nullopt;
    std::string_view sourceFile = file.substr(0, file.size() - 5);
    std::string_view parent = dir.substr(0, dslash);
    // "/_rels/.rels" has neither a file nor a parent and stands for the package; "/a/_rels/.rels"
    // names no source part.
    if (sourceFile.empty())
        return parent.empty() ? std::optional<std::string>("/") : std::nullopt;
    return std::string(parent) + "/" + std::string(sourceFile);
}

// Only the last segment counts, so "/a.b/c" has no extension. A name ending in a dot gives an
// empty one as well.
std::string PartExtension(std::string_view name)
{
    size_t slash = name.rfind('/');
    std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string ext(file.substr(dot + 1));
    for (char& c : ext)
        c = Lower(c);
    return ext;
}

std::optional<PieceName> ParsePieceName(std::string_view name)
{
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    std::string file = PartNameKey(name.substr(slash + 1));
    // The shortest piece name, "[0].piece", has 9 characters.
    if (file.size() < 9 || file.front() != '[')
        return std::nullopt;
    size_t close = file.find(']');
    // A close of 1 means no digits, and one above 11 means more than ten. Ten digits stay below
    // 10^10, so index cannot overflow its 64 bits before the 32-bit check.
    if (close == std::string::npos || close == 1 || close > 11)
        return std::nullopt;
    std::uint64_t index = 0;
    for (size_t i = 1; i < close; ++i) {
        if (file[i] < '0' || file[i] > '9')
            return std::nullopt;
        index = index * 10 + static_cast<unsigned>(file[i] - '0');
    }
    // "[0]" is accepted but "[01]" is not, so an index has only one spelling.
    if (index > 0xFFFFFFFFu || (close > 2 && file[1] == '0'))
        return std::nullopt;
    std::string_view rest = std::string_view(file).substr(close + 1);
    PieceName p;
    if (rest == ".last.piece")
        p.last = true;
    else if (rest != ".piece")
        return std::nullopt;
    p.part = std::string(name.substr(0, slash));
    p.index = static_cast<std::uint32_t>(index);
    return p;
}

} // namespace pipeline
