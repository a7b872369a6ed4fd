/*
 * Narrows a request down to a face that can be embedded and a style it can supply. Resolve first
 * selects a usable face, then shapes the text to see how many glyphs it covers, searches other
 * faces if some are missing, and finally probes the family for the style. The face member holds
 * the running choice and is rewritten by these steps. Embedding, coverage and selected-style
 * checks read the font currently on the device context, so each must follow the selection it is
 * meant to judge. Existence and style probes go by name through enumeration instead and do not
 * depend on that selection.
 */
#include "xps/filter/filters/watermark/fonts/FontResolver.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/fonts/TextShaper.h"
#include "xps/filter/text/LastError.h"

#include <new>
#include <string>

namespace {

// A name must leave room for its terminator within LF_FACESIZE, which is 32: 31 characters pass
// and 32 are too long. The scan stops at that bound, so a long string is not walked to its end.
bool TooLong(LPCWSTR face)
{
    std::size_t n = 0;
    while (face[n] && n < static_cast<std::size_t>(LF_FACESIZE))
        ++n;
    return n >= static_cast<std::size_t>(LF_FACESIZE);
}

// What the style probe collects over one enumeration.
struct StyleProbe {
    int captured = 0;
    std::u16string capturedName;
    HRESULT hr = S_OK;
    int matched = 0;
    FontStyle style = FontStyleRegular;
};

// Enumeration callback: 0 stops and 1 asks for the next face. Probing for bold in a family listed
// as regular then bold returns 1 and then 0. Because a match stops the enumeration, matched is not
// reset by a later face.
int ProbeStyle(StyleProbe& probe, const EnumeratedFace& f)
{
    if (!probe.captured) {
        probe.captured = 1;
        try {
            probe.capturedName = f.faceName;
        } catch (const std::bad_alloc&) {
            // The exception is kept as an HRESULT and ends the enumeration, so it does not pass
            // through the enumerating call.
            probe.hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(probe.hr)) {
        switch (probe.style) {
        case FontStyleRegular:
            probe.matched = (f.ntmFlags & NTM_REGULAR) != 0;
            break;
        case FontStyleBold:
            probe.matched = (f.ntmFlags & NTM_BOLD) != 0;
            break;
        case FontStyleItalic:
            probe.matched = (f.ntmFlags & NTM_ITALIC) != 0;
            break;
        case FontStyleBoldItalic:
            // Compared with the whole mask because a plain nonzero test would also accept a face
            // that is only bold or only italic.
            probe.matched = (f.ntmFlags & (NTM_BOLD | NTM_ITALIC)) == (NTM_BOLD | NTM_ITALIC);
            break;
        }
    }
    return (probe.matched || FAILED(probe.hr)) ? 0 : 1;
}

} // namespace

HRESULT FontResolver::Resolve(BSTR requested, FontStyle requestedStyle, int pointSize, BSTR text)
{
    if (SysStringLen(requested) == 0 || SysStringLen(text) == 0)
        return E_INVALIDARG;
    resolved = 0;
    // The steps run inside one boundary so that the release after it is reached on failures too.
    // It cannot move earlier, since the last step still reads the selected font.
    const HRESULT hr = ComBoundary([&]() -> HRESULT {
        HRESULT result = SelectUsableFace(requested, pointSize);
        if (FAILED(result))
            return result;
        int missing = 0;
        std::uint32_t covered = 0;
        result = CheckCoverage(text, &missing, &covered);
        if (FAILED(result))
            return result;
        if (missing) {
            // The current face goes in as the first candidate with its count, so it can still win
            // if no other face covers more.
            result = FindCoveringFace(CoverageCandidate{face, covered}, pointSize, text);
            if (FAILED(result))
                return result;
        }
        int matched = 0;
        result = HasStyle(face, requestedStyle, &matched);
        if (FAILED(result))
            return result;
        if (matched) {
            style = requestedStyle;
            return S_OK;
        }
        // A failure of this second probe does not end the resolution; it falls through to the
        // selected font's own style.
        if (SUCCEEDED(HasStyle(face, FontStyleRegular, &matched)) && matched) {
            style = FontStyleRegular;
            return S_OK;
        }
        // The family has neither: the style of the face that was selected for it.
        style = FontStyleRegular;
        return GetSelectedFaceStyle(nullptr, &style);
    });
    ReleaseFont();
    if (SUCCEEDED(hr))
        resolved = 1;
    return hr;
}

HRESULT FontResolver::GetResolvedFont(BSTR* faceOut, FontStyle* styleOut) const
{
    if (!faceOut || !styleOut)
        return E_POINTER;
    *faceOut = nullptr;
    if (resolved != 1)
        return E_PENDING;
    if (FAILED(face.CopyTo(faceOut)))
        return E_OUTOFMEMORY;
    *styleOut = style;
    return S_OK;
}

HRESULT FontResolver::SelectUsableFace(BSTR requested, int pointSize)
{
    HRESULT hr = SelectRegularFont(requested ? requested : u"", pointSize);
    if (FAILED(hr))
        return hr;
    // The name is stored as requested for now; selecting it can succeed even when no such font is
    // installed, which is why its existence is checked separately.
    face = Bstr(requested ? requested : u"");
    int exists = 0;
    if (FAILED(hr = FaceExists(face, &exists)))
        return hr;
    if (!exists) {
        // The system chose a substitute: continue under its own name.
        if (FAILED(hr = GetSelectedFaceStyle(&face, nullptr)))
            return hr;
        // Selected again so that the font on the device context and the name in face agree before
        // the licence is checked.
        if (FAILED(hr = SelectRegularFont(face, pointSize)))
            return hr;
    }
    int embeddable = 0;
    if (FAILED(hr = IsEmbeddable(&embeddable)))
        return hr;
    if (embeddable)
        return S_OK;

    std::u16string uiFace;
    // Clearing the last error first lets the test below tell a real failure from a lookup that
    // just found no name. In the second case the empty name is used for the selection.
    SetLastError(ERROR_SUCCESS);
    if (!GetIconTitleFace(&uiFace)) {
        if (GetLastError() != ERROR_SUCCESS)
            return E_FAIL;
        uiFace.clear(); // the system's default face
    }
    face = Bstr(uiFace);
    if (FAILED(hr = SelectRegularFont(face ? face.Get() : u"", pointSize)))
        return hr;
    if (FAILED(hr = IsEmbeddable(&embeddable)))
        return hr;
    // The user-interface face is the last resort here, so a refusal ends the resolution.
    return embeddable ? S_OK : E_FAIL;
}

HRESULT FontResolver::EnumerateStyle(LPCWSTR name, bool captureName, FontStyle probeStyle, int* captured, int* matched)
{
    if (!name)
        return E_INVALIDARG;
    if (TooLong(name))
        return E_INVALIDARG;
    StyleProbe probe;
    // Starting at 1 makes the probe skip storing a name, which the style check does not need.
    probe.captured = captureName ? 0 : 1;
    probe.style = probeStyle;
    EnumFontFamilies(name, [&probe](const EnumeratedFace& f) { return ProbeStyle(probe, f); });
    if (captured)
        *captured = captureName ? probe.captured : 0;
    if (matched)
        *matched = probe.matched;
    return probe.hr;
}

HRESULT FontResolver::FaceExists(LPCWSTR name, int* exists)
{
    // What counts is whether the enumeration delivered a face at all, not whether it was regular;
    // the style passed only decides how early it stops.
    return EnumerateStyle(name, true, FontStyleRegular, exists, nullptr);
}

HRESULT FontResolver::HasStyle(LPCWSTR name, FontStyle probeStyle, int* matched)
{
    return EnumerateStyle(name, false, probeStyle, nullptr, matched);
}

HRESULT FontResolver::IsEmbeddable(int* embeddable)
{
    OutlineMetrics metrics;
    if (!GetOutlineTextMetrics(Dc(), &metrics))
        return LastErrorAsHresult();
    // Restricted-licence embedding forbids putting the font in a document.
    *embeddable = (metrics.fsType & 0x0002) == 0;
    return S_OK;
}

HRESULT FontResolver::GetSelectedFaceStyle(Bstr* faceOut, FontStyle* styleOut)
{
    // Checked first because without a selected font there are no outline metrics to read.
    if (!GetCurrentFont(Dc()))
        return S_OK; // no metrics to report: the outputs stay as they are
    OutlineMetrics metrics;
    if (!GetOutlineTextMetrics(Dc(), &metrics))
        return LastErrorAsHresult();
    if (faceOut)
        *faceOut = Bstr(metrics.faceName);
    if (styleOut) {
        const bool bold = metrics.fsSelection & 0x20;
        const bool italic = metrics.fsSelection & 0x01;
        *styleOut = bold && italic ? FontStyleBoldItalic
                    : bold         ? FontStyleBold
                    : italic       ? FontStyleItalic
                                   : FontStyleRegular;
    }
    return S_OK;
}

HRESULT FontResolver::CheckCoverage(BSTR text, int* missing, std::uint32_t* covered)
{
    TextShaper shaper;
    const HRESULT hr = shaper.Shape(Dc(), text);
    if (FAILED(hr))
        return hr;
    // A shaper that reports success without having shaped leaves no counts to trust, so missing
    // and covered are not written.
    if (shaper.shaped != 1)
        return E_PENDING;
    *missing = shaper.missing;
    *covered = static_cast<std::uint32_t>(shaper.covered);
    return S_OK;
}

HRESULT FontResolver::TryCandidate(const std::u16string& name, int pointSize, BSTR text,
                                   std::vector<CoverageCandidate>& candidates, int* done)
{
    *done = 0;
    Bstr candidate(name);
    HRESULT hr = SelectRegularFont(candidate ? candidate.Get() : u"", pointSize);
    if (FAILED(hr))
        return hr;
    // Stored before the tests so that face already names the winner when done becomes 1. If the
    // candidate is rejected, a later candidate or the final choice in FindCoveringFace overwrites
    // it.
    face = candidate;
    int embeddable = 0;
    if (FAILED(hr = IsEmbeddable(&embeddable)))
        return hr;
    // A font that may not be embedded is passed over without error and not added to candidates, so
    // it cannot win on coverage later.
    if (!embeddable)
        return S_OK;
    int missing = 0;
    std::uint32_t covered = 0;
    if (FAILED(hr = CheckCoverage(text, &missing, &covered)))
        return hr;
    candidates.push_back(CoverageCandidate{candidate, covered});
    *done = missing == 0;
    return S_OK;
}

HRESULT FontResolver::FindCoveringFace(CoverageCandidate first, int pointSize, BSTR text)
{
    std::vector<CoverageCandidate> candidates;
    candidates.push_back(std::move(first));

    std::u16string uiFace;
    SetLastError(ERROR_SUCCESS);
    if (!GetIconTitleFace(&uiFace)) {
        const HRESULT hr = LastErrorAsHresult();
        // If the lookup failed without leaving an error code, E_INVALIDARG stands in, so the
        // failure is not returned as success.
        return FAILED(hr) ? hr : E_INVALIDARG;
    }
    int done = 0;
    HRESULT hr = TryCandidate(uiFace, pointSize, text, candidates, &done);
    if (FAILED(hr))
        return hr;
    if (done)
        return S_OK;

    std::vector<std::u16string> families;
    // The names are collected first and tried afterwards, so no font is selected or shaped while
    // the enumeration is running.
    EnumFontFamilies(u"", [&families](const EnumeratedFace& f) {
        if (f.fontType == TRUETYPE_FONTTYPE)
            families.push_back(f.faceName);
        return 1;
    });
    for (const auto& name : families) {
        if (!name.empty() && name[0] == u'@')
            continue; // vertical faces
        if (FAILED(hr = TryCandidate(name, pointSize, text, candidates, &done)))
            return hr;
        if (done)
            return S_OK;
    }

    // Nothing covers all: most covered glyphs, the earlier candidate on a tie.
    std::size_t best = 0;
    // The strict comparison keeps the earlier face on a tie: counts of 5, 8 and 8 choose index 1.
    // Index 0 exists because the first candidate was pushed at the start.
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i].covered > candidates[best].covered)
            best = i;
    face = candidates[best].face;
    // The device context may still hold the last face tried, so the winner is selected again for
    // the style step in Resolve.
    return SelectRegularFont(face ? face.Get() : u"", pointSize);
}
