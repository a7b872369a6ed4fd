// Settling a requested face, style and text on an installed face.
#include "xps/filter/filters/watermark/fonts/FontResolver.h"
#include "TestFonts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Starts out as a failure. After a failed Resolve the face stays empty and the style Regular, so
// both mean something only when hr succeeded.
struct Outcome {
    HRESULT hr = E_FAIL;
    std::string face;
    FontStyle style = FontStyleRegular;
};

// Runs one request on a resolver of its own, so no selection or earlier result carries over
// between cases. Besides returning the outcome it checks two rules for each call: the device
// context is left without a font, and GetResolvedFont agrees with what Resolve returned.
Outcome Resolve(const char16_t* face, FontStyle style, std::u16string_view text)
{
    FontResolver resolver;
    Outcome out;
    Bstr f(face);
    Bstr t(text);
    out.hr = resolver.Resolve(f, style, 24, t);
    // Whatever the outcome, nothing stays selected.
    EXPECT_EQ(GetCurrentFont(resolver.Dc()), nullptr);
    // Null to begin with, because the string is freed on both paths below and SysFreeString
    // accepts null.
    BSTR resolved = nullptr;
    FontStyle resolvedStyle = FontStyleRegular;
    const HRESULT got = resolver.GetResolvedFont(&resolved, &resolvedStyle);
    if (SUCCEEDED(out.hr)) {
        EXPECT_EQ(got, S_OK);
        out.face = Utf16ToUtf8(std::u16string_view(resolved, SysStringLen(resolved)));
        out.style = resolvedStyle;
    } else {
        // A failed Resolve must leave no half-settled face behind; the getter reports that there
        // is no result yet.
        EXPECT_EQ(got, E_PENDING);
    }
    SysFreeString(resolved);
    return out;
}

struct Case {
    const char* name;
    const char16_t* face;
    FontStyle style;
    std::u16string text;
    const char* uiFace; // null: the default (DejaVu Sans)
    HRESULT hr;
    // Compared only when hr is a success, so the failing rows carry an empty name as filler.
    const char* expectedFace;
    FontStyle expectedStyle;
};

TEST(FontResolver, Resolves)
{
    const char16_t* arabic = u"\u0633\u0644\u0627\u0645";
    // Two coverage rows show how faces are ranked when none covers the whole text. For A, an
    // Arabic letter and U+12000, DejaVu Sans has glyphs for two of the three and Liberation Sans
    // for one, so DejaVu Sans wins. Without the Arabic letter both have one, and the requested
    // face, tried earlier, stays. The length rows mark the limit of a LOGFONT name, 32 units with
    // its terminator: 31 characters fit and merely name an unknown face, while 32 are an invalid
    // argument.
    const Case cases[] = {
        {"installed face", u"Liberation Serif", FontStyleRegular, u"Draft", nullptr, S_OK, "Liberation Serif",
         FontStyleRegular},
        {"name in any case", u"liberation serif", FontStyleRegular, u"Draft", nullptr, S_OK, "liberation serif",
         FontStyleRegular},
        {"substitute under its own name", u"Arial", FontStyleRegular, u"Draft", nullptr, S_OK, "Liberation Sans",
         FontStyleRegular},
        {"unknown face", u"No Such Face", FontStyleBold, u"Draft", nullptr, S_OK, "DejaVu Sans", FontStyleBold},
        {"restricted licence falls back to the UI face", u"Restricted Serif", FontStyleRegular, u"Draft", nullptr, S_OK,
         "DejaVu Sans", FontStyleRegular},
        {"restricted UI face too", u"Restricted Serif", FontStyleRegular, u"Draft", "Restricted Serif", E_FAIL, "",
         FontStyleRegular},
        {"no-subsetting licence may be embedded", u"Integrated Mono", FontStyleRegular, u"Draft", nullptr, S_OK,
         "Integrated Mono", FontStyleRegular},
        {"bold exists", u"Liberation Sans", FontStyleBold, u"Draft", nullptr, S_OK, "Liberation Sans", FontStyleBold},
        {"bold italic exists", u"Arial", FontStyleBoldItalic, u"Draft", nullptr, S_OK, "Liberation Sans",
         FontStyleBoldItalic},
        {"italic missing: regular", u"Integrated Mono", FontStyleItalic, u"Draft", nullptr, S_OK, "Integrated Mono",
         FontStyleRegular},
        {"only bold: what the selected face is", u"Monolithic Sans", FontStyleItalic, u"Draft", nullptr, S_OK,
         "Monolithic Sans", FontStyleBold},
        {"collection member", u"Collection Sans", FontStyleRegular, u"Draft", nullptr, S_OK, "Collection Sans",
         FontStyleRegular},
        // Coverage: the UI face first, then the families in enumeration order.
        {"UI face covers the script", u"Liberation Sans", FontStyleRegular, arabic, nullptr, S_OK, "DejaVu Sans",
         FontStyleRegular},
        {"UI face before earlier families", u"Liberation Sans", FontStyleRegular, u"\u0531\u0532", "DejaVu Serif", S_OK,
         "DejaVu Serif", FontStyleRegular},
        {"first covering family", u"Liberation Sans", FontStyleBold, arabic, "Liberation Serif", S_OK, "DejaVu Sans",
         FontStyleBold},
        {"hebrew is covered by the requested face", u"Liberation Sans", FontStyleRegular, u"\u05E9\u05DC\u05D5\u05DD",
         nullptr, S_OK, "Liberation Sans", FontStyleRegular},
        {"nothing covers: the face with most glyphs", u"Liberation Sans", FontStyleRegular, u"A\u0628\U00012000",
         nullptr, S_OK, "DejaVu Sans", FontStyleRegular},
        {"nothing covers, a tie: the earlier face", u"Liberation Sans", FontStyleRegular, u"A\U00012000", nullptr, S_OK,
         "Liberation Sans", FontStyleRegular},
        {"nothing covers anything: the face chosen before", u"Liberation Serif", FontStyleRegular, u"\U00012000",
         nullptr, S_OK, "Liberation Serif", FontStyleRegular},
        {"31 characters", u"Abcdefghijabcdefghijabcdefghija", FontStyleRegular, u"Draft", nullptr, S_OK, "DejaVu Sans",
         FontStyleRegular},
        {"32 characters", u"Abcdefghijabcdefghijabcdefghijab", FontStyleRegular, u"Draft", nullptr, E_INVALIDARG, "",
         FontStyleRegular},
        {"empty text", u"Liberation Sans", FontStyleRegular, u"", nullptr, E_INVALIDARG, "", FontStyleRegular},
        {"empty face", u"", FontStyleRegular, u"Draft", nullptr, E_INVALIDARG, "", FontStyleRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Resolve builds its resolver, and declared inside the loop so that each row
        // runs under its own UI face.
        testfonts::ScopedEnv ui("XPSWM_UI_FONT", c.uiFace);
        const Outcome o = Resolve(c.face, c.style, c.text);
        EXPECT_EQ(o.hr, c.hr);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(o.face, c.expectedFace);
            EXPECT_EQ(o.style, c.expectedStyle);
        }
    }
}

TEST(FontResolver, SearchSkipsFacesThatMayNotBeEmbedded)
{
    // The UI face is restricted: it gives no candidate, and the search goes on.
    testfonts::ScopedEnv ui("XPSWM_UI_FONT", "Restricted Serif");
    // The requested face lacks Arabic and the UI face may not be embedded, so the answer has to
    // come from the enumerated families.
    const Outcome o = Resolve(u"Liberation Sans", FontStyleRegular, u"\u0633\u0644\u0627\u0645");
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.face, "DejaVu Sans");
}

TEST(FontResolver, Steps)
{
    // One resolver goes through all the steps, and their order matters: the check that nothing is
    // selected must come before the first Select call.
    FontResolver r;
    // Minus one is neither answer, so the first check also proves that the flag was written.
    int flag = -1;
    EXPECT_EQ(r.FaceExists(u"LIBERATION SANS", &flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(r.FaceExists(u"Arial", &flag), S_OK);
    // Arial is served by a substitute and does not count as existing. Absence is told through the
    // flag; the call itself still succeeds.
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(r.HasStyle(u"Monolithic Sans", FontStyleBold, &flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(r.HasStyle(u"Monolithic Sans", FontStyleRegular, &flag), S_OK);
    // The face has a bold file and no regular one, so HasStyle answers for the exact style and not
    // for the family.
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(r.HasStyle(u"Liberation Sans", FontStyleBoldItalic, &flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(r.FaceExists(u"Abcdefghijabcdefghijabcdefghijab", &flag), E_INVALIDARG);

    // Nothing selected: the face and style stay as they were.
    Bstr face(u"unchanged");
    FontStyle style = FontStyleItalic;
    EXPECT_EQ(r.GetSelectedFaceStyle(&face, &style), S_OK);
    EXPECT_EQ(face.View(), u"unchanged");
    EXPECT_EQ(style, FontStyleItalic);

    ASSERT_EQ(r.SelectStyledFont(u"Arial", FontStyleBoldItalic, 12), S_OK);
    EXPECT_EQ(r.GetSelectedFaceStyle(&face, &style), S_OK);
    // What is read back is the name of the face really selected, not the name asked for.
    EXPECT_EQ(face.View(), u"Liberation Sans");
    EXPECT_EQ(style, FontStyleBoldItalic);

    // A restricted licence does not stop a face from being selected. It shows only when
    // IsEmbeddable is asked, so a caller must ask before settling on the face.
    ASSERT_EQ(r.SelectRegularFont(u"Restricted Serif", 12), S_OK);
    EXPECT_EQ(r.IsEmbeddable(&flag), S_OK);
    EXPECT_EQ(flag, 0);
    r.ReleaseFont();
    // Releasing again with nothing selected is allowed and changes nothing.
    r.ReleaseFont();
    EXPECT_EQ(GetCurrentFont(r.Dc()), nullptr);

    BSTR out = nullptr;
    // The single steps above selected fonts, but Resolve was not run, so there is no resolved font
    // to hand out.
    EXPECT_EQ(r.GetResolvedFont(&out, &style), E_PENDING);
    EXPECT_EQ(r.GetResolvedFont(nullptr, &style), E_POINTER);
}

} // namespace
