/*
 * Checks EscapeUnicodeString, which rewrites a BSTR through its address, beside AppendXmlEscaped
 * and XmlEscaped, which build strings in a chosen mode. A table runs its values through both the
 * BSTR form and the Markup form, so that their differences (a brace in first place, an embedded
 * zero, characters XML forbids) stand side by side. Separate tests cover the three modes, null and
 * empty input, and what the caller's pointer holds after success and after failure. RefusingHeap
 * makes allocations fail while it is in scope, which is how the cases without allocation and out
 * of memory are reached.
 */
#include "xps/filter/text/XmlEscape.h"

#include "TextTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/xml/XmlEscape.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using EscapeFn = HRESULT (*)(BSTR*);

// The BSTR escape of Glyphs text, and the shared escape of page markup
// (which replaces characters only, whatever they are).
struct EscapeCase {
    const char* name;
    std::u16string value;
    // A plain pointer is enough, as the BSTR form's results end before a zero; attribute is a
    // string with a length because its results can contain one.
    const char16_t* unicode;  // EscapeUnicodeString
    std::u16string attribute; // AppendXmlEscaped, XmlEscape::Markup
};
XPSWM_CASE_NAMES(EscapeCase)

std::u16string Escaped(EscapeFn fn, const std::u16string& value, HRESULT* hr)
{
    // The explicit length carries a value with an embedded zero to fn whole. fn may replace s, so
    // owned takes the pointer only after the call.
    BSTR s = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    *hr = fn(&s);
    Bstr owned;
    owned.Attach(s);
    return std::u16string(owned.View());
}

class XmlEscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscapeTable, EachFormEscapesAsDocumented)
{
    const EscapeCase& c = GetParam();
    HRESULT hr = E_UNEXPECTED;
    EXPECT_EQ(Escaped(&EscapeUnicodeString, c.value, &hr), c.unicode);
    EXPECT_EQ(hr, S_OK);
    std::u16string attribute;
    AppendXmlEscaped(attribute, std::u16string_view(c.value), XmlEscape::Markup);
    EXPECT_EQ(attribute, c.attribute);
}

// Expected values that hold a zero give their length, as a plain literal would stop there: ab, the
// zero, &lt; and c make 2 + 1 + 4 + 1 = 8 units. The {} prefix is added for a brace in first
// place, so a{x} stays as it is while {}{StaticResource} gains a second {}.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlEscapeTable,
    ::testing::Values(
        EscapeCase{"all five", u"a<b & \"c\" 'd' > e", u"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt; e",
                   u"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt; e"},
        EscapeCase{"entity escaped again", u"&amp;", u"&amp;amp;", u"&amp;amp;"},
        EscapeCase{"markup extension", u"{x}", u"{}{x}", u"{x}"}, EscapeCase{"brace later", u"a{x}", u"a{x}", u"a{x}"},
        EscapeCase{"escaped brace", u"{}{StaticResource}", u"{}{}{StaticResource}", u"{}{StaticResource}"},
        EscapeCase{"brace and ampersand", u"{&}", u"{}{&amp;}", u"{&amp;}"},
        EscapeCase{"white space", u"a\tb\nc\rd e", u"a&#x9;b&#xA;c&#xD;d e", u"a&#x9;b&#xA;c&#xD;d e"},
        EscapeCase{"crlf", u"\r\n", u"&#xD;&#xA;", u"&#xD;&#xA;"},
        EscapeCase{"brace and tab", u"{\t}", u"{}{&#x9;}", u"{&#x9;}"},
        EscapeCase{"non ascii", u"\u00E9\u6F22\U0001F600", u"\u00E9\u6F22\U0001F600", u"\u00E9\u6F22\U0001F600"},
        EscapeCase{"embedded zero", std::u16string(u"ab\0<c", 5), u"ab", std::u16string(u"ab\0&lt;c", 8)},
        EscapeCase{"leading zero", std::u16string(u"\0<", 2), u"", std::u16string(u"\0&lt;", 5)},
        EscapeCase{"nothing to do", u"M 0,0 L 10,10", u"M 0,0 L 10,10", u"M 0,0 L 10,10"},
        // What XML cannot carry becomes U+FFFD, one code unit for one.
        EscapeCase{"lone surrogates",
                   u"a\xD800"
                   u"b\xDC00",
                   u"a\xFFFD"
                   u"b\xFFFD",
                   u"a\xD800"
                   u"b\xDC00"},
        EscapeCase{"pair in the wrong order", u"\xDC00\xD800", u"\xFFFD\xFFFD", u"\xDC00\xD800"},
        EscapeCase{"high surrogate at the end", u"ab\xDBFF", u"ab\xFFFD", u"ab\xDBFF"},
        EscapeCase{"controls", u"\x01<\x1F\x7F", u"\xFFFD&lt;\xFFFD\x7F", u"\x01&lt;\x1F\x7F"},
        EscapeCase{"non-characters", u"\xFFFE\xFFFF\xFFFD", u"\xFFFD\xFFFD\xFFFD", u"\xFFFE\xFFFF\xFFFD"},
        EscapeCase{"bidi controls kept", u"\x202E\x2067x\x2069\x200F", u"\x202E\x2067x\x2069\x200F",
                   u"\x202E\x2067x\x2069\x200F"}),
    CaseName());

// The engine's dialect, beside the markup one, for the same characters.
TEST(XmlEscape, EachModeWritesItsReferences)
{
    // Text leaves tab and line feed alone but writes the carriage return as a reference, since an
    // XML parser would turn a literal one into a line feed. In attributes a literal tab or line
    // feed would be read back as a space, so the other two modes write references for them too.
    const std::string value = "&<>\"'\t\n\r";
    const struct {
        XmlEscape mode;
        const char* expected;
    } modes[] = {
        {XmlEscape::Text, "&amp;&lt;&gt;\"'\t\n&#13;"},
        {XmlEscape::Attribute, "&amp;&lt;&gt;&quot;'&#9;&#10;&#13;"},
        {XmlEscape::Markup, "&amp;&lt;&gt;&quot;&apos;&#x9;&#xA;&#xD;"},
    };
    for (const auto& m : modes)
        EXPECT_EQ(XmlEscaped(value, m.mode), m.expected) << static_cast<int>(m.mode);
}

TEST(XmlEscape, NullPointerIsRefused) { EXPECT_EQ(EscapeUnicodeString(nullptr), E_POINTER); }

TEST(XmlEscape, EmptyOrNullValueIsLeftAloneWithoutAllocating)
{
    RefusingHeap refuse; // an allocation would fail the call
    for (EscapeFn fn : {&EscapeUnicodeString}) {
        BSTR null = nullptr;
        EXPECT_EQ(fn(&null), S_OK);
        EXPECT_EQ(null, nullptr);
        Bstr empty(u"");
        // raw borrows the pointer that empty owns, so finding the two equal afterwards shows that
        // the string was not replaced.
        BSTR raw = empty.Get();
        EXPECT_EQ(fn(&raw), S_OK);
        EXPECT_EQ(raw, empty.Get());
    }
}

TEST(XmlEscape, FailureLeavesTheCallersValue)
{
    // An & becomes five characters, so 300 of them need 1500 and the result cannot fit the old
    // string; the call has to allocate.
    const std::u16string big(300, u'&');
    for (EscapeFn fn : {&EscapeUnicodeString}) {
        Bstr value(big);
        BSTR raw = value.Get();
        {
            RefusingHeap refuse;
            EXPECT_EQ(fn(&raw), E_OUTOFMEMORY);
        }
        EXPECT_EQ(raw, value.Get());
        EXPECT_EQ(std::u16string(value.View()), big);
    }
}

TEST(XmlEscape, ReplacesTheCallersBstr)
{
    Bstr value(u"<");
    // Ownership is given up before the call, which may put another BSTR in raw, and Attach takes
    // back whatever raw then holds.
    BSTR raw = value.Detach();
    ASSERT_EQ(EscapeUnicodeString(&raw), S_OK);
    value.Attach(raw);
    EXPECT_EQ(std::u16string(value.View()), u"&lt;");
    EXPECT_EQ(value.Length(), 4u);
}

} // namespace
