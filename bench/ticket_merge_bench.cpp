// The ticket work of every page: merging a delta into a ticket (the tool's
// job-level delta into the device default at job scope, and the result at
// page scope, as the filter does per page) and reading the watermark
// settings from the merged ticket.
//
//   ticket_merge_bench [--iterations N]
#include "platform/com/Apartment.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "tools/xps-watermark/CliOptions.h"
#include "tools/xps-watermark/JobTicket.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/filters/watermark/settings/WatermarkSettings.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketMerger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Copies the text into a new memory stream that the caller owns. A failed step throws, so calls
// belong inside the ComBoundary body in main.
ComPtr<IStream> StreamOf(const std::string& text)
{
    ComPtr<IStream> s;
    ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, s.Put()));
    ULONG written = 0;
    ThrowIfFailed(s->Write(text.data(), static_cast<ULONG>(text.size()), &written));
    // Write leaves the position behind the last byte; without the rewind a reader would start at
    // the end and get nothing.
    LARGE_INTEGER zero{};
    ThrowIfFailed(s->Seek(zero, STREAM_SEEK_SET, nullptr));
    return s;
}

// Mean time of one call in microseconds: 2000 calls taking 500 ms give 250. f runs iterations + 1
// times, the first untimed, and iterations must be above zero because it divides the total.
double Time(int iterations, const std::function<void()>& f)
{
    f(); // warm caches
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i)
        f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / iterations;
}

} // namespace

int main(int argc, char** argv)
{
    int iterations = 2000;
    // Other argument forms leave the 2000 in place. atoi turns a word into 0, which max raises to
    // 1, so Time has a valid divisor.
    if (argc == 3 && std::string(argv[1]) == "--iterations")
        iterations = std::max(1, std::atoi(argv[2]));
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The COM pointers and strings are locals of this lambda, so they are released before
    // CoUninitialize below.
    const HRESULT hr = ComBoundary([&] {
        xpswm::cli::WatermarkRequest w;
        w.text = "BENCHMARK";
        w.color = xpswm::cli::Rgb{200, 0, 0};
        w.angle = 30;
        w.frame = xpswm::cli::FrameKind::Square;
        std::string delta = xpswm::cli::BuildJobTicketDelta(w);
        const std::string& base = xpswm::cli::BuiltInDefaultTicket();
        // Merged once outside the clock, as input for the page-scope and read timings.
        const std::string merged = xpswm::cli::MergeTicketsAtJobScope(base, delta, "bench");

        // Reading moves a stream's position, so each call makes fresh streams, and their creation
        // and copying count in the time. The temporaries live until MergeAndValidate returns,
        // which keeps the Get() pointers valid.
        auto merge = [&](const std::string& b, const std::string& d, int scope) {
            ComPtr<IStream> out;
            ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, out.Put()));
            Bstr text;
            ThrowIfFailed(MergeAndValidate(StreamOf(b).Get(), StreamOf(d).Get(), scope, out.Get(), text.Put()));
        };
        const double build = Time(iterations, [&] { delta = xpswm::cli::BuildJobTicketDelta(w); });
        const double job = Time(iterations, [&] { merge(base, delta, 2); });
        const double page = Time(iterations, [&] { merge(merged, delta, 0); });
        // Covers copying the ticket into a stream and parsing it, as well as reading the settings.
        const double read = Time(iterations, [&] {
            ComPtr<IXMLDOMDocument2> dom;
            Bstr text;
            ThrowIfFailed(LoadTicketFromStream(StreamOf(merged).Get(), dom.Put(), text.Put()));
            TicketDocument doc(dom.Get(), u"PrintTicket");
            WatermarkSettings s;
            ThrowIfFailed(ReadWatermarkSettings(doc, &s));
        });
        std::printf("%-44s %10s\n", "operation", "us each");
        std::printf("%-44s %10.1f\n", "build the job delta (DOM)", build);
        std::printf("%-44s %10.1f\n", "merge delta into default ticket, job scope", job);
        std::printf("%-44s %10.1f\n", "merge delta into job ticket, page scope", page);
        std::printf("%-44s %10.1f\n", "load ticket + ReadWatermarkSettings", read);
        // The ticket size is that of the default ticket, before any merge.
        std::printf("(%d iterations, ticket %zu bytes, delta %zu bytes)\n", iterations, base.size(), delta.size());
        return S_OK;
    });
    CoUninitialize();
    if (FAILED(hr)) {
        // The cast shows the negative HRESULT as eight hex digits, such as 0x80004005 for E_FAIL.
        std::fprintf(stderr, "ticket_merge_bench: failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}
