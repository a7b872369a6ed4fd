// Start-up and shut-down of the line-measurement service that stands in for
// GDI+. The filter keeps a session open for its lifetime (GdiplusSession);
// the measurement itself (platform/fonts/TextMeasure.h) needs no session of
// its own, because the fonts it reads are cached for the process anyway, but
// the pair is kept so that the filter's lifecycle reads as its design.
#pragma once

#include "platform/com/Types.h"

#include <cstdint>

using ULONG_PTR = std::uintptr_t;

enum GpStatus : int {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    UnsupportedGdiplusVersion = 17,
};

struct GdiplusStartupInput {
    UINT GdiplusVersion = 1; // only version 1 is known
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
    void* NotificationHook = nullptr;
    void* NotificationUnhook = nullptr;
};

// Opens a session and stores its token (never 0) in *token. InvalidParameter
// for a null token or input, UnsupportedGdiplusVersion for a version other
// than 1 (the token is then 0). output may be null. Thread-safe.
GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);

// Closes the session of token. Token 0, or one already closed, is ignored.
void GdiplusShutdown(ULONG_PTR token);

// Number of sessions open in the process (for tests of the filter's
// construction and destruction order).
int GdiplusOpenSessionCount();
