// Part names as OPC requires them: the checks a name from outside must
// pass, equivalence, references and interleaved pieces.
#include "pipeline/PartName.h"

#include <gtest/gtest.h>

using namespace pipeline;

namespace {

// Runs tables of names through the part name functions and checks both the accepted form and the
// refusals, which come back as an empty optional. The functions that take names or references from
// outside also give a reason for a refusal. Keys are tested in two ways, by making them and by
// IsPartNameKeyOf, and the two have to agree.
TEST(PartName, ZipItemNamesAreCheckedAsHostile)
{
    struct Row {
        const char* item;
        bool ok;
    };
    // The refusals cover absolute names, drive letters, dot segments, empty segments, control
    // characters and bad escapes. Dots and separators are refused in their percent-encoded form
    // too, as in %2e%2E, %2F and %5c. The last rows are UTF-8: a valid two-byte character passes,
    // while a stray byte, an overlong form, an encoded surrogate and a cut sequence do not.
    const Row rows[] = {
        {"Documents/1/Pages/1.fpage", true},
        {"[Content_Types].xml", true},
        {"a%20b.xml", true},
        {"", false},
        {"/abs.xml", false},
        {"\\abs.xml", false},
        {"C:/x.xml", false},
        {"c:x.xml", false},
        {"a/../b.xml", false},
        {"../b.xml", false},
        {"a/./b.xml", false},
        {"a/%2e%2E/b.xml", false},
        {"a/%2F/b.xml", false},
        {"a%5cb.xml", false},
        {"a\\b.xml", false},
        {"a//b.xml", false},
        {"a/b/", false},
        {"a/\x01.xml", false},
        {"a/%zz.xml", false},
        {"caf\xc3\xa9.xml", true},
        {"bad\xff.xml", false},
        {"overlong\xc0\xaf.xml", false},
        {"surrogate\xed\xa0\x80.xml", false},
        {"cut\xe2\x82", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.item);
        std::string why;
        auto name = PartNameFromZipItem(r.item, &why);
        EXPECT_EQ(name.has_value(), r.ok) << why;
        if (!r.ok)
            EXPECT_FALSE(why.empty());
        else
            EXPECT_EQ(name->substr(1), r.item);
    }
}

TEST(PartName, EquivalentNamesShareAKey)
{
    EXPECT_EQ(PartNameKey("/Documents/1/Page.FPAGE"), PartNameKey("/documents/1/page.fpage"));
    // %41 is decoded to A and then lowered to a. An escaped space stays escaped, which is why %20
    // and a raw space further down give different keys.
    EXPECT_EQ(PartNameKey("/a%41.xml"), PartNameKey("/aa.xml"));
    EXPECT_EQ(PartNameKey("/a%7e.xml"), PartNameKey("/a~.xml"));
    EXPECT_NE(PartNameKey("/a%20.xml"), PartNameKey("/a .xml"));
    EXPECT_NE(PartNameKey("/a.xml"), PartNameKey("/b.xml"));
    // The check without making the key agrees with the key.
    const char* names[] = {"/Documents/1/Page.FPAGE", "/a%41.xml", "/a%20.xml", "/A.xml", "/a.xm", "/a.xmll", ""};
    for (const char* name : names) {
        for (const char* other : names) {
            SCOPED_TRACE(std::string(name) + " / " + other);
            // Every name is paired with every other and with itself, so names that are a prefix of
            // another, the empty name and names longer than their key are all covered.
            EXPECT_EQ(IsPartNameKeyOf(name, PartNameKey(other)), PartNameKey(name) == PartNameKey(other));
        }
    }
    // Only A-Z are lowered, whatever a byte's neighbours and its place in the
    // name (names are lowered eight bytes at a time).
    for (std::size_t at : {0u, 3u, 8u, 13u}) {
        for (int b = 1; b < 256; ++b) {
            // The fixed text holds @, [, ` and {, the neighbours of the letter ranges, which must
            // stay as they are. When b is the percent sign, no place puts two hex digits after it
            // (at 3 it is followed by "0~"), so nothing is decoded and plain lowering gives the
            // expected key.
            std::string name = "/aZ0~Qr-x.Y/M[@`{" + std::string(1, static_cast<char>(b)) + "\xC3\x89";
            name.insert(at, 1, static_cast<char>(b));
            std::string lowered = name;
            for (char& c : lowered)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ASSERT_EQ(PartNameKey(name), lowered) << b << " at " << at;
            ASSERT_TRUE(IsPartNameKeyOf(name, lowered)) << b << " at " << at;
            // One byte too many has to be noticed, so a match of the leading bytes is not enough.
            ASSERT_FALSE(IsPartNameKeyOf(name, lowered + "a"));
        }
    }
}

TEST(PartName, ReferencesResolveInsideThePackageOnly)
{
    struct Row {
        const char* source;
        const char* ref;
        const char* expected; // null: refused
    };
    // References start from the folder of the source. From /a/ the reference "../../c.xml" would
    // climb above the root and is refused, and ".." alone names no part. A fragment is dropped
    // from the result.
    const Row rows[] = {
        {"/Documents/1/FixedDocument.fdoc", "Pages/1.fpage", "/Documents/1/Pages/1.fpage"},
        {"/Documents/1/Pages/1.fpage", "../../../Resources/f.ttf", "/Resources/f.ttf"},
        {"/Documents/1/Pages/1.fpage", "/Resources/f.ttf", "/Resources/f.ttf"},
        {"/Documents/1/Pages/1.fpage", "./x.png#frag", "/Documents/1/Pages/x.png"},
        {"/", "FixedDocumentSequence.fdseq", "/FixedDocumentSequence.fdseq"},
        {"/a/b.xml", "../../c.xml", nullptr},
        {"/a/b.xml", "http://example.org/x", nullptr},
        {"/a/b.xml", "file:///etc/passwd", nullptr},
        {"/a/b.xml", "C:/x.xml", nullptr},
        {"/a/b.xml", "//host/x.xml", nullptr},
        {"/a/b.xml", "x\\y.xml", nullptr},
        {"/a/b.xml", "", nullptr},
        {"/a/b.xml", "..", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.source) + " + " + r.ref);
        std::string why;
        auto got = ResolvePartReference(r.source, r.ref, &why);
        if (r.expected) {
            ASSERT_TRUE(got.has_value()) << why;
            EXPECT_EQ(*got, r.expected);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
}

TEST(PartName, RelationshipPartsMapBothWays)
{
    EXPECT_EQ(RelationshipsPartName("/"), "/_rels/.rels");
    EXPECT_EQ(RelationshipsPartName("/Documents/1/Pages/1.fpage"), "/Documents/1/Pages/_rels/1.fpage.rels");
    EXPECT_EQ(RelationshipsSourceName("/_rels/.rels"), std::optional<std::string>("/"));
    // The folder name matches in any case, but it has to be there: "/x.rels" below is not a
    // relationships part.
    EXPECT_EQ(RelationshipsSourceName("/Documents/1/Pages/_RELS/1.fpage.rels"),
              std::optional<std::string>("/Documents/1/Pages/1.fpage"));
    EXPECT_FALSE(RelationshipsSourceName("/Documents/1/Pages/1.fpage"));
    EXPECT_FALSE(RelationshipsSourceName("/x.rels"));
}

TEST(PartName, PiecesAreRecognisedStrictly)
{
    struct Row {
        const char* name;
        bool piece;
        unsigned index;
        bool last;
    };
    // A leading zero is refused, so an index has one spelling only. 99999999999 does not fit 32
    // bits, and "/[0].piece" has no part name in front of the piece.
    const Row rows[] = {
        {"/a/1.fpage/[0].piece", true, 0, false},
        {"/a/1.fpage/[12].last.piece", true, 12, true},
        {"/a/1.fpage/[0].LAST.PIECE", true, 0, true},
        {"/a/1.fpage/[01].piece", false, 0, false},
        {"/a/1.fpage/[].piece", false, 0, false},
        {"/a/1.fpage/[x].piece", false, 0, false},
        {"/a/1.fpage/[99999999999].piece", false, 0, false},
        {"/a/1.fpage/[0].pieces", false, 0, false},
        {"/[0].piece", false, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = ParsePieceName(r.name);
        ASSERT_EQ(p.has_value(), r.piece);
        if (p) {
            // The accepted rows all belong to this one part; index and last of the refused rows
            // are never looked at.
            EXPECT_EQ(p->part, "/a/1.fpage");
            EXPECT_EQ(p->index, r.index);
            EXPECT_EQ(p->last, r.last);
        }
    }
}

} // namespace
