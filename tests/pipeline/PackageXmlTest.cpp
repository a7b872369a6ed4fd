// Package XML read in pieces: every cut of the input gives the tree or the
// refusal that the whole input gives, bad UTF-16 included.
#include "pipeline/PackageXml.h"
#include "pipeline/JobError.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pipeline;

namespace {

// Flattens the result of ParsePackageXmlStream to one string, so that a tree and a refusal are
// compared in the same way. The table test takes the outcome of an uncut read as the reference and
// then asks for the same text from small pieces; the second test moves a short comment over a
// range of offsets instead. The UTF-16 helpers widen ASCII with zero bytes, and the position given
// to Utf16Le counts characters of the ASCII text, not bytes of the result.
std::string Utf16Le(const std::string& ascii, const std::string& insert = "", std::size_t at = std::string::npos)
{
    std::string out = "\xff\xfe";
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (i == at)
            out += insert;
        out += ascii[i];
        out += '\0';
    }
    return out;
}

std::string Utf16Be(const std::string& ascii)
{
    std::string out = "\xfe\xff";
    for (char c : ascii) {
        out += '\0';
        out += c;
    }
    return out;
}

// The outcome as text: the root and its children's names, or the error.
std::string Outcome(const std::string& bytes, std::size_t piece)
{
    std::string_view rest = bytes;
    std::string seen;
    try {
        // The child callback is expected for children of the root only: C inside B is missing from
        // "Doc: A B A".
        XmlElement root = ParsePackageXmlStream(
            [&](char* buffer, std::size_t n) {
                // Once the input is used up this gives 0, which is how the parser learns of the
                // end. Ten bytes in pieces of 3 arrive as 3, 3, 3, 1 and 0.
                n = std::min({n, piece, rest.size()});
                std::memcpy(buffer, rest.data(), n);
                rest.remove_prefix(n);
                return n;
            },
            "/part.xml", [&](const XmlElement&, const XmlElement& child) { seen += " " + child.localName; });
        return root.localName + ":" + seen;
    } catch (const PipelineError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(PackageXml, PiecesGiveWhatTheWholeGives)
{
    const std::string doc = "<Doc xmlns=\"urn:d\"><A/><B x=\"1\"><C/></B><A/></Doc>";
    std::string big = "<Doc>";
    for (int i = 0; i < 5000; ++i)
        big += "<Page Source=\"Pages/" + std::to_string(i) + ".fpage\"/>";
    big += "</Doc>";
    // Adding 3 skips x, = and the quote, so the inserted bytes land inside the attribute value,
    // just before the 1.
    const std::size_t inValue = doc.find("x=\"1") + 3;
    struct Row {
        const char* name;
        std::string bytes;
        std::string expected; // the start of the outcome
    };
    // The inserted code units are given with an explicit length because some contain a zero byte,
    // which would end a plain literal. The late surrogate goes in ten characters before the end,
    // ahead of the last "e" of the final ".fpage".
    const Row rows[] = {
        {"utf8", doc, "Doc: A B A"},
        {"utf16le", Utf16Le(doc), "Doc: A B A"},
        {"utf16be", Utf16Be(doc), "Doc: A B A"},
        {"large", big, "Doc: Page Page"},
        {"large utf16", Utf16Le(big), "Doc: Page Page"},
        {"lone high surrogate", Utf16Le(doc, std::string("\x00\xd8", 2), inValue),
         "error: malformed XML: invalid UTF-16"},
        {"lone low surrogate late", Utf16Le(big, std::string("\x00\xdc", 2), big.size() - 10),
         "error: malformed XML: invalid UTF-16"},
        {"high surrogate at the end", Utf16Le(doc) + std::string("\x00\xd8", 2),
         "error: malformed XML: invalid UTF-16"},
        {"odd length", Utf16Le(doc) + "x", "error: malformed XML: invalid UTF-16"},
        {"surrogate pair", Utf16Le(doc, std::string("\x3d\xd8\x00\xde", 4), inValue), "Doc: A B A"},
        {"malformed", "<Doc><A></Doc>", "error: malformed XML at line 1"},
        {"cut short", "<Doc>\n<A/>\n<B x=\"1\">\n",
         "error: malformed XML at line 3: the part ends before its elements are closed (cut short)"},
        {"content after the root", "<Doc/>\n<A/>", "error: malformed XML at line 2: Extra content at the end"},
        {"empty", "", "error: "},
        {"doctype", "<!DOCTYPE Doc><Doc/>", "error: XML with a document type declaration"},
    };
    for (const Row& row : rows) {
        // A piece longer than the input sets no limit of its own, so only the parser's buffer size
        // cuts the reads.
        const std::string whole = Outcome(row.bytes, row.bytes.size() + 1);
        EXPECT_EQ(whole.substr(0, row.expected.size()), row.expected) << row.name << ": " << whole;
        for (std::size_t piece : {1u, 3u, 4096u}) {
            SCOPED_TRACE(testing::Message() << row.name << " in pieces of " << piece);
            // The full text is compared here, not just its start, so the wording and line number
            // of an error may not depend on the cuts either.
            EXPECT_EQ(Outcome(row.bytes, piece), whole);
        }
    }
}

} // namespace

// libxml2 finds a prolog comment that starts "<!-->" complete at once; cut
// between two reads it was refused as unterminated.
TEST(PackageXml, CommentAcrossReadBoundaryIsTaken)
{
    const std::string doc = "<FixedDocument xmlns=\"urn:d\"><PageContent Source=\"1.fpage\"/></FixedDocument>";
    // The declaration is 21 bytes long, so the comment starts at offsets 65509 to 65565. Its 9
    // bytes thus lie wholly before offset 65536, across it at each possible cut, and wholly after
    // it.
    for (std::size_t lead = 64 * 1024 - 48; lead <= 64 * 1024 + 8; ++lead) {
        const std::string bytes = "<?xml version=\"1.0\"?>" + std::string(lead, ' ') + "<!-->x-->" + doc;
        SCOPED_TRACE(testing::Message() << lead << " bytes of white space");
        EXPECT_EQ(Outcome(bytes, bytes.size()), "FixedDocument: PageContent");
        XmlElement root = ParsePackageXml(bytes, "/Documents/1/FixedDocument.fdoc");
        ASSERT_EQ(root.children.size(), 1u);
    }
}
