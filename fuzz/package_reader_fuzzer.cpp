// The XPS package reader over arbitrary bytes.
//
// Contract: opening either succeeds or raises PipelineError; so does every
// later read of a part, its content type or its relationships; no more
// bytes come out of a part than its declared size; nothing else escapes,
// crashes or trips a sanitizer.
#include "FuzzSupport.h"

#include "pipeline/JobError.h"
#include "pipeline/Package.h"

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    pipeline::PackageLimits limits;
    limits.maxPartSize = 4u << 20;
    limits.maxTotalSize = 16u << 20;
    limits.maxXmlPartSize = 1u << 20;
    limits.maxEntries = 10'000;
    std::unique_ptr<pipeline::PackageReader> package;
    try {
        package = pipeline::PackageReader::OpenBuffer(data, size, limits);
    } catch (const pipeline::PipelineError&) {
        return 0;
    }
    FUZZ_CHECK(package != nullptr);
    std::vector<char> buffer(64 * 1024);
    for (const auto& part : package->Parts()) {
        try {
            package->ContentTypeOf(part.name);
            package->ReadRelationships(part.name);
            auto reader = package->OpenPart(part);
            std::uint64_t total = 0;
            for (;;) {
                std::size_t n = reader->Read(buffer.data(), buffer.size());
                if (n == 0)
                    break;
                total += n;
                FUZZ_CHECK(total <= reader->Size());
            }
        } catch (const pipeline::PipelineError&) {
        }
    }
    return 0;
}
