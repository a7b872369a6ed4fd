#include "xps/filter/UniquePartName.h"

#include "xps/filter/CXDException.h"
#include "xps/filter/text/HeapString.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>

namespace {

constexpr const char16_t* kPartKindCodes[] = {u"FD", u"FP", u"PT", u"RD", u"GP"};

// Shared by every filter of the process; never reset.
std::atomic<std::int32_t> g_nameCounter{1};

// Milliseconds since the system started, as a 32-bit tick count.
DWORD TickCount()
{
    // steady_clock counts from system start-up here, as the tick count does.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<DWORD>(static_cast<std::uint64_t>(ms.count()));
}

} // namespace

HRESULT MakeUniquePartNameAt(BSTR baseName, int kind, long long seconds, DWORD ticks, BSTR* name)
{
    if (!name)
        return E_POINTER;
    *name = nullptr;
    if (kind < 0 || kind >= static_cast<int>(std::size(kPartKindCodes)))
        return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        // %ld prints 32 bits: the low half of the seconds, and the tick
        // count as signed (negative after about 24.8 days).
        const auto seconds32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
        const auto ticks32 = static_cast<std::int32_t>(ticks);
        // The value taken and its increase must be one atomic step, yet a
        // failed copy must not use up a number: retry when another filter
        // took the value meanwhile.
        std::int32_t n = g_nameCounter.load();
        for (;;) {
            HeapString text;
            text.AssignFormat(u"QX%s_%s_%ld_%ld_%d.xml", baseName ? baseName : u"", kPartKindCodes[kind], seconds32,
                              ticks32, n);
            BSTR copy = SysAllocString(text.Data());
            if (!copy)
                return E_OUTOFMEMORY;
            // Wrapping past 2^31 - 1 is the counter's defined behaviour.
            const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
            if (g_nameCounter.compare_exchange_weak(n, next)) {
                *name = copy;
                return S_OK;
            }
            SysFreeString(copy);
        }
    });
}

HRESULT MakeUniquePartName(BSTR baseName, int kind, BSTR* name)
{
    return MakeUniquePartNameAt(baseName, kind, static_cast<long long>(std::time(nullptr)), TickCount(), name);
}
