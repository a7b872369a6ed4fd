// Watermark parameters, as any ticket could set them, through the composer:
// geometry, the Glyphs element, the page element and the dictionary part.
//
// Input: 4-byte little-endian integers for the settings and the paper (in
// the order read below; missing bytes read as 0), one byte choosing the
// face, then the text as UTF-16LE code units (any code unit, lone
// surrogates included).
//
// Contract: the composer is made or refused with CXDException; every
// markup that is built successfully parses back as XML with the DOM (a
// dictionary of up to a million code units), and building its element then
// succeeds; nothing crashes or trips a
// sanitizer.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/xml/XmlDom.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/composition/WatermarkComposer.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int Int()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return static_cast<int>(v);
    }
    // Any value, or mostly one of [low, low + range), so that ordinary
    // layouts are reached too.
    int Small(int range, int low = 0)
    {
        const int v = Int();
        if (Byte() & 1)
            return v;
        return low + static_cast<int>(static_cast<std::uint32_t>(v) % static_cast<std::uint32_t>(range));
    }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::u16string Rest()
    {
        std::u16string text;
        for (; pos_ + 1 < size_; pos_ += 2)
            text.push_back(static_cast<char16_t>(data_[pos_] | data_[pos_ + 1] << 8));
        pos_ = size_;
        return text;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

constexpr UINT kParsedLength = 1u << 20;

const char16_t* const kFaces[] = {u"Arial",           u"DejaVu Sans",  u"Liberation Serif",
                                  u"Times New Roman", u"No Such Face", u"DejaVu Sans Mono"};

void CheckParses(BSTR markup)
{
    ComPtr<IXMLDOMDocument2> dom;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstanceAs(CLSID_DOMDocument60, dom.Put())));
    VARIANT_BOOL ok = VARIANT_FALSE;
    FUZZ_CHECK(dom->loadXML(markup, &ok) == S_OK && ok == VARIANT_TRUE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    WatermarkParameters p;
    WatermarkSettings& s = p.settings;
    s.positionX = in.Small(201, -100);
    s.positionY = in.Small(201, -100);
    s.transparentPercent = in.Small(101);
    s.angle = in.Small(721, -360);
    s.fontSizePoint = in.Small(400);
    s.fontStyle = in.Small(4);
    s.colorMode = in.Small(2);
    s.densityPercent = in.Small(101);
    s.fontBox = in.Small(3);
    s.firstPageOnly = in.Small(2);
    s.repeat = in.Small(2);
    // The settings reader only lets "#RRGGBB" through.
    char16_t color[8] = u"#000000";
    const char16_t hex[] = u"0123456789ABCDEF";
    const std::uint32_t rgb = static_cast<std::uint32_t>(in.Int());
    for (int i = 0; i < 6; ++i)
        color[1 + i] = hex[(rgb >> (20 - 4 * i)) & 15];
    s.fontColor = Bstr(color);
    PaperSize& paper = p.paper;
    paper.widthDot = in.Small(20000);
    paper.heightDot = in.Small(20000);
    paper.printableWidthDot = in.Small(20000);
    paper.printableHeightDot = in.Small(20000);
    paper.marginDotX = in.Small(2000);
    paper.marginDotY = in.Small(2000);
    paper.marginDotRight = in.Small(2000);
    paper.marginDotBottom = in.Small(2000);
    p.outputPaper = paper;
    p.usePaperSize = in.Small(2);
    p.paperSizeTwice = in.Small(2);
    p.orientation = in.Small(2);
    int resolution = in.Small(2);
    p.resolution = &resolution;
    s.fontName = Bstr(kFaces[in.Byte() % std::size(kFaces)]);
    const std::u16string text = in.Rest();
    if (text.empty())
        return 0;
    s.text.Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));

    std::unique_ptr<WatermarkComposer> composer;
    try {
        Bstr name(u"Watermark");
        composer = std::make_unique<WatermarkComposer>(name, p);
    } catch (const CXDException&) {
        return 0;
    }
    Bstr page;
    if (SUCCEEDED(composer->MakePageMarkup(page.Put()))) {
        CheckParses(page);
        FUZZ_CHECK(SUCCEEDED(composer->BuildPageElement()));
    }
    Bstr dictionary;
    // Grids of thousands of tiles are allowed and slow to parse under the
    // sanitizers; the parse check takes the smaller visuals.
    if (SUCCEEDED(composer->MakeDictionaryMarkup(dictionary.Put())) && SysStringLen(dictionary) <= kParsedLength) {
        CheckParses(dictionary);
        FUZZ_CHECK(SUCCEEDED(composer->BuildDictionaryElement()));
        Bstr xml;
        FUZZ_CHECK(SUCCEEDED(composer->GetElementXml(xml.Put())));
    }
    return 0;
}
