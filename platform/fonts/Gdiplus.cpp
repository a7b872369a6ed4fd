/*
 * Tracks open sessions as a process-wide set of tokens behind one mutex: start-up adds a token,
 * shutdown erases it, and the count is the size of the set.
 */
#include "platform/fonts/Gdiplus.h"

#include <atomic>
#include <mutex>
#include <set>

namespace {

std::mutex sessionLock;
std::set<ULONG_PTR>& Sessions()
{
    static std::set<ULONG_PTR> sessions;
    return sessions;
}
ULONG_PTR nextToken = 1;

} // namespace

GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output)
{
    if (!token || !input)
        return InvalidParameter;
    *token = 0;
    if (input->GdiplusVersion != 1)
        return UnsupportedGdiplusVersion;
    std::lock_guard guard(sessionLock);
    try {
        // Inserting comes before the increment, so if it throws, nextToken is unchanged and *token
        // still holds 0.
        Sessions().insert(nextToken);
    } catch (...) {
        return OutOfMemory;
    }
    *token = nextToken++;
    if (output)
        *output = GdiplusStartupOutput{};
    return Ok;
}

void GdiplusShutdown(ULONG_PTR token)
{
    std::lock_guard guard(sessionLock);
    Sessions().erase(token);
}

int GdiplusOpenSessionCount()
{
    std::lock_guard guard(sessionLock);
    return static_cast<int>(Sessions().size());
}
