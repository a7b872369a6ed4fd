#include "xps/filter/text/XmlEscape.h"

#include "TextTestSupport.h"
#include "platform/com/Bstr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using EscapeFn = HRESULT (*)(BSTR*);

struct EscapeCase {
    const char* name;
    std::u16string value;
    const char16_t* text;      // EscapeXmlText
    const char16_t* unicode;   // EscapeUnicodeString
    const char16_t* attribute; // EscapeXmlAttributeValue
};

void PrintTo(const EscapeCase& c, std::ostream* os) { PrintCaseName(c.name, os); }

std::u16string Escaped(EscapeFn fn, const std::u16string& value, HRESULT* hr)
{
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
    EXPECT_EQ(Escaped(&EscapeXmlText, c.value, &hr), c.text);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Escaped(&EscapeUnicodeString, c.value, &hr), c.unicode);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Escaped(&EscapeXmlAttributeValue, c.value, &hr), c.attribute);
    EXPECT_EQ(hr, S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, XmlEscapeTable,
    ::testing::Values(
        EscapeCase{"all five", u"a<b & \"c\" 'd' > e", u"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt; e",
                   u"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt; e",
                   u"a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt; e"},
        EscapeCase{"entity escaped again", u"&amp;", u"&amp;amp;", u"&amp;amp;", u"&amp;amp;"},
        EscapeCase{"markup extension", u"{x}", u"{x}", u"{}{x}", u"{x}"},
        EscapeCase{"brace later", u"a{x}", u"a{x}", u"a{x}", u"a{x}"},
        EscapeCase{"escaped brace", u"{}{StaticResource}", u"{}{StaticResource}", u"{}{}{StaticResource}",
                   u"{}{StaticResource}"},
        EscapeCase{"brace and ampersand", u"{&}", u"{&amp;}", u"{}{&amp;}", u"{&amp;}"},
        EscapeCase{"white space", u"a\tb\nc\rd e", u"a\tb\nc\rd e", u"a&#x9;b&#xA;c&#xD;d e",
                   u"a&#x9;b&#xA;c&#xD;d e"},
        EscapeCase{"crlf", u"\r\n", u"\r\n", u"&#xD;&#xA;", u"&#xD;&#xA;"},
        EscapeCase{"brace and tab", u"{\t}", u"{\t}", u"{}{&#x9;}", u"{&#x9;}"},
        EscapeCase{"non ascii", u"\u00E9\u6F22\U0001F600", u"\u00E9\u6F22\U0001F600", u"\u00E9\u6F22\U0001F600",
                   u"\u00E9\u6F22\U0001F600"},
        EscapeCase{"embedded zero", std::u16string(u"ab\0<c", 5), u"ab", u"ab", u"ab"},
        EscapeCase{"leading zero", std::u16string(u"\0<", 2), u"", u"", u""},
        EscapeCase{"nothing to do", u"M 0,0 L 10,10", u"M 0,0 L 10,10", u"M 0,0 L 10,10", u"M 0,0 L 10,10"},
        // What XML cannot carry becomes U+FFFD, one code unit for one.
        EscapeCase{"lone surrogates", u"a\xD800" u"b\xDC00", u"a\xFFFD" u"b\xFFFD", u"a\xFFFD" u"b\xFFFD",
                   u"a\xFFFD" u"b\xFFFD"},
        EscapeCase{"pair in the wrong order", u"\xDC00\xD800", u"\xFFFD\xFFFD", u"\xFFFD\xFFFD", u"\xFFFD\xFFFD"},
        EscapeCase{"high surrogate at the end", u"ab\xDBFF", u"ab\xFFFD", u"ab\xFFFD", u"ab\xFFFD"},
        EscapeCase{"controls", u"\x01<\x1F\x7F", u"\xFFFD&lt;\xFFFD\x7F", u"\xFFFD&lt;\xFFFD\x7F",
                   u"\xFFFD&lt;\xFFFD\x7F"},
        EscapeCase{"non-characters", u"\xFFFE\xFFFF\xFFFD", u"\xFFFD\xFFFD\xFFFD", u"\xFFFD\xFFFD\xFFFD",
                   u"\xFFFD\xFFFD\xFFFD"},
        EscapeCase{"bidi controls kept", u"\x202E\x2067x\x2069\x200F", u"\x202E\x2067x\x2069\x200F",
                   u"\x202E\x2067x\x2069\x200F", u"\x202E\x2067x\x2069\x200F"}));

TEST(XmlEscape, NullPointerIsRefused)
{
    EXPECT_EQ(EscapeXmlText(nullptr), E_POINTER);
    EXPECT_EQ(EscapeUnicodeString(nullptr), E_POINTER);
    EXPECT_EQ(EscapeXmlAttributeValue(nullptr), E_POINTER);
}

TEST(XmlEscape, EmptyOrNullValueIsLeftAloneWithoutAllocating)
{
    RefusingHeap refuse; // an allocation would fail the call
    for (EscapeFn fn : {&EscapeXmlText, &EscapeUnicodeString, &EscapeXmlAttributeValue}) {
        BSTR null = nullptr;
        EXPECT_EQ(fn(&null), S_OK);
        EXPECT_EQ(null, nullptr);
        Bstr empty(u"");
        BSTR raw = empty.Get();
        EXPECT_EQ(fn(&raw), S_OK);
        EXPECT_EQ(raw, empty.Get());
    }
}

TEST(XmlEscape, FailureLeavesTheCallersValue)
{
    const std::u16string big(300, u'&');
    for (EscapeFn fn : {&EscapeXmlText, &EscapeUnicodeString, &EscapeXmlAttributeValue}) {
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
    BSTR raw = value.Detach();
    ASSERT_EQ(EscapeXmlText(&raw), S_OK);
    value.Attach(raw);
    EXPECT_EQ(std::u16string(value.View()), u"&lt;");
    EXPECT_EQ(value.Length(), 4u);
}

} // namespace
