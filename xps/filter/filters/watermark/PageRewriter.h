// The page rewrite: a fixed page's markup is streamed through the SAX reader
// and every element, with its attributes in the reader's order, is written
// back as UTF-8 into the page's write stream. The composer's page element
// goes just before the FixedPage end tag, so the watermark is drawn over
// everything else on the page; a background watermark goes first instead,
// after the page's FixedPage.Resources where it has one (that property must
// stay the page's first child).
//
// Only elements and attributes are copied: character data, white space,
// comments and processing instructions of the page are dropped, and the
// output always starts with its own UTF-8 declaration. Namespace
// declarations reach the output as the ordinary attributes the reader
// reports them as; qualified names are written unchanged.
#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "xps/filter/PrintPipeline.h"
#include "xps/filter/filters/watermark/BufferedSaxWriter.h"
#include "xps/filter/filters/watermark/composition/MarkupTemplates.h"
#include "xps/filter/text/HeapString.h"

#include <string>
#include <string_view>

class MarkupComposer;

// Besides ISAXContentHandler it answers ISAXContentHandlerUtf8, so the reader
// hands it the page's names and values as UTF-8 and they are copied without
// a detour through UTF-16. Both ways write the same bytes. The UTF-8 path is
// the one that runs in the tool (the engine's SAX reader asks for it); the
// UTF-16 path serves readers that offer only ISAXContentHandler, and tests
// hold the two to the same output.
class PageRewriter : public BufferedSaxWriter, public ISAXContentHandlerUtf8 {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return BufferedSaxWriter::AddRef(); }
    ULONG Release() override { return BufferedSaxWriter::Release(); }

    // Takes its own reference to stream; composer is borrowed and must
    // outlive the rewriter. Throws CXDException(E_POINTER) for a null stream
    // or composer, std::bad_alloc for the buffer.
    PageRewriter(IPrintWriteStream* stream, MarkupComposer* composer);
    // The same with the page element given as its XML (background: it goes
    // first on the page): the rewriter then touches no composer, so it may
    // run on any thread.
    PageRewriter(IPrintWriteStream* stream, Bstr pageElementXml, bool background);

    // The UTF-8 declaration, with no line break after it.
    HRESULT startDocument() override;
    // The start tag. A FixedPage start tag is closed at once, so the page
    // element always gets a separate end tag to hold the watermark.
    HRESULT startElement(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                         const char16_t* qName, INT qNameLength, ISAXAttributes* attributes) override;
    // The end tag ("/>" for an element without children); the composer's
    // page element before the end of FixedPage. A composer failure is
    // returned with nothing of the event written.
    HRESULT endElement(const char16_t* uri, INT uriLength, const char16_t* localName, INT localNameLength,
                       const char16_t* qName, INT qNameLength) override;

    // The same three events in UTF-8; character data is dropped.
    HRESULT startElementUtf8(std::string_view uri, std::string_view localName, std::string_view qName,
                             const SaxAttributeUtf8* attributes, std::size_t count) override;
    HRESULT endElementUtf8(std::string_view uri, std::string_view localName, std::string_view qName) override;
    HRESULT charactersUtf8(std::string_view chars) override;

protected:
    ~PageRewriter() override;

private:
    // Writes the text built in event_.
    HRESULT WriteEvent();
    // The composer's page element (built once per composer and dictionary).
    HRESULT PageElementXml(Bstr& xml);

    ComPtr<IPrintWriteStream> writeStream_;
    std::u16string currentName_;
    int startTagOpen_ = 0;
    // Background: 1 from the FixedPage start tag until the page element is
    // written; 2 while the page's FixedPage.Resources is open.
    int backgroundPending_ = 0;
    bool background_ = false;            // the watermark goes first on the page
    MarkupComposer* composer_ = nullptr; // borrowed; null when the element is given
    Bstr pageElementXml_;
    // Reused from event to event, so a page costs no allocation per element.
    std::u16string event_;
    // The same for the UTF-8 events.
    std::string currentName8_;
    std::string event8_;
};

// Rewrites page with the watermark of composer (borrowed): the page's write
// stream receives the new markup and is closed on every way out once it was
// obtained. *parsingAttempted (required) tells the caller whether the markup
// was touched: false for failures before the parse (no write stream, no
// reader, no read stream, out of memory), true once parse was called; then
// the result is that of the parse (a handler's, the stream's or the parser's
// failure), or the failure of closing the write stream after a good parse.
// E_POINTER for a null page, composer or flag. markup, when given
// (borrowed), is read instead of the page's stream: the page's markup from
// its first byte, as PageHead hands it on.
HRESULT RewritePage(IFixedPage* page, MarkupComposer* composer, bool* parsingAttempted,
                    ISequentialStream* markup = nullptr) noexcept;

// RewritePage in two halves, for page work on another thread. The streams
// are obtained on the part loop's thread: the write stream first, then the
// markup (markup when given, as RewritePage takes it, else the page's
// stream); when the markup cannot be had, the write stream is released
// unclosed (what it holds is dropped) and the failure returned.
struct PageRewriteStreams {
    ComPtr<IPrintWriteStream> out;
    ComPtr<ISequentialStream> in;
};
HRESULT OpenPageRewrite(IFixedPage* page, ISequentialStream* markup, PageRewriteStreams* streams) noexcept;
// The parse of the page into its write stream with the page element given,
// on any thread; the write stream is closed once the parse was attempted,
// and both are released on every way out.
// *parsingAttempted as RewritePage gives it.
HRESULT RunPageRewrite(PageRewriteStreams& streams, const Bstr& pageElementXml, bool background,
                       bool* parsingAttempted) noexcept;
