// The page rewriter over arbitrary page markup, read in pieces of a size
// the input chooses.
//
// Contract: RewritePage returns an HRESULT with parsing attempted (the page
// opens); the write stream is closed exactly once; on success the output is
// read again by the same reader, and the watermark's markup stands just before every end
// tag of a FixedPage element, and nowhere else; nothing crashes or trips a
// sanitizer. The same markup looked at first (PageHead) and rewritten from
// the replayed bytes succeeds or fails as the plain rewrite does, with the
// same bytes on success, and a size the look finds is finite and positive.
#include "FuzzSupport.h"

#include "platform/com/Apartment.h"
#include "tests/xps/filter/filters/watermark/FakePageParts.h"
#include "xps/filter/filters/watermark/PageHead.h"
#include "xps/filter/filters/watermark/PageRewriter.h"

#include <cmath>
#include <string>

namespace {

// The decimal reference is never written by the rewriter (it writes &#x9;),
// so no page can make the mark out of its own content.
constexpr char16_t kMark[] = u"<Canvas Name=\"fuzz&#9;mark\"/>";

// What the rewriter wrote reads again with the same reader.
bool RewritesAgain(const std::string& bytes)
{
    ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(bytes));
    FixedComposer composer(kMark);
    bool attempted = false;
    return SUCCEEDED(RewritePage(page.Get(), &composer, &attempted));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const ULONG piece = 1u + data[0] % 64u * 97u;
    std::string markup(reinterpret_cast<const char*>(data + 1), size - 1);
    ComPtr<FakeFixedPage> page = AdoptRef(new FakeFixedPage(markup, piece));
    FixedComposer composer(kMark);
    bool attempted = false;
    const HRESULT hr = RewritePage(page.Get(), &composer, &attempted);
    FUZZ_CHECK(attempted);
    FUZZ_CHECK(page->Written().closeCount == 1);

    ComPtr<FakeFixedPage> looked = AdoptRef(new FakeFixedPage(markup, piece));
    PageHead head;
    FUZZ_CHECK(SUCCEEDED(head.Read(looked.Get())));
    FUZZ_CHECK(!head.HasSize() ||
               (std::isfinite(head.Width()) && std::isfinite(head.Height()) && head.Width() > 0 && head.Height() > 0));
    FixedComposer replayedComposer(kMark);
    bool replayedAttempted = false;
    // The parser's code for malformed input may depend on where its reads
    // end; whether the page rewrites, and what it becomes, may not.
    const HRESULT replayed = RewritePage(looked.Get(), &replayedComposer, &replayedAttempted, head.Markup());
    FUZZ_CHECK(SUCCEEDED(replayed) == SUCCEEDED(hr));
    FUZZ_CHECK(FAILED(hr) || looked->Written().bytes == page->Written().bytes);

    if (FAILED(hr))
        return 0;
    const std::string& out = page->Written().bytes;
    FUZZ_CHECK(RewritesAgain(out));
    const std::string mark = "<Canvas Name=\"fuzz&#9;mark\"/>";
    const std::string end = "</FixedPage>";
    std::size_t marks = 0, ends = 0;
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        FUZZ_CHECK(out.compare(at + mark.size(), end.size(), end) == 0);
        ++marks;
    }
    for (std::size_t at = out.find(end); at != std::string::npos; at = out.find(end, at + 1))
        ++ends;
    FUZZ_CHECK(marks == ends);
    return 0;
}
