// A look at a fixed page's first element before its resources are
// prepared: the page's own size (FixedPage Width and Height) decides the box
// the watermark is laid out on, and so the dictionary part written for it.
//
// The page is still read once: the bytes the look reads are kept, and
// Markup() replays them to the rewrite before reading on in the same
// stream. The look reads little (the parser is handed 1 KiB at a time
// and stopped at the first start tag).
#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/filters/watermark/composition/MarkupTemplates.h"

#include <cstddef>
#include <string>
#include <string_view>

class PageHead {
public:
    // Reads the page's markup up to its first start tag: its namespace, and
    // the page's size. The size is known when that element is FixedPage (no
    // prefix) with a Width and a Height that are finite positive numbers;
    // anything else (another element, a missing or bad value, markup that
    // does not parse or a stream that fails) leaves it unknown and is not an
    // error here: the rewrite reads the same bytes and reports what is wrong
    // with them. E_POINTER for a null page; E_OUTOFMEMORY; the failure of
    // GetStream.
    HRESULT Read(IFixedPage* page);
    // The same look for a page read ahead of its turn on a worker thread:
    // the markup (up to kHeldAhead bytes of it) is read first, which
    // inflates it and checks its CRC off the part loop; the rewrite then
    // reads the held bytes and, past them, the stream itself. A failure of
    // the stream is kept for the rewrite to meet where it was met.
    HRESULT ReadAhead(IPrintReadStream* stream);
    static constexpr std::size_t kHeldAhead = 1u << 20;

    bool HasSize() const noexcept { return width_ > 0 && height_ > 0; }
    double Width() const noexcept { return width_; }
    double Height() const noexcept { return height_; }
    // The markup of the page's first element: OpenXPS when its namespace is
    // OpenXPS, XPS 1.0 otherwise (and when it was not read).
    MarkupDialect Dialect() const noexcept
    {
        return rootNamespace_ == kOxpsNamespace ? MarkupDialect::OpenXps : MarkupDialect::Xps;
    }

    // The page's markup from its first byte, for the rewrite; null before a
    // successful Read. Borrowed: valid while this object lives.
    ISequentialStream* Markup() const noexcept { return markup_.Get(); }

private:
    void Clear() noexcept;
    HRESULT Look(IPrintReadStream* stream);

    ComPtr<ISequentialStream> markup_;
    double width_ = 0;
    double height_ = 0;
    std::u16string rootNamespace_;
};

// A FixedPage Width or Height as a number: an XML double with optional
// white space around it; 0 for anything else, or for a value that is not
// finite and positive.
double ParsePageLength(std::u16string_view text) noexcept;
