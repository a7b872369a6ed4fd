// The signals that cancel a tool's job, caught from the first statement of
// main: SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGPIPE. The handler only
// records the first one and makes a pipe readable; the job watches that pipe
// (JobSettings::cancelFd) wherever it waits, so nothing polls. SIGXFSZ is
// ignored, so that a write beyond `ulimit -f` fails with EFBIG and is
// reported like any other write error.
#pragma once

#include <string>

namespace xpswm::tools {

// Installs the handlers; call first in main. Later calls do nothing.
void WatchCancelSignals();

// Readable once a cancelling signal arrived (it stays readable); -1 before
// WatchCancelSignals.
int CancelSignalFd();

// The first cancelling signal caught, 0 when none.
int CaughtSignal();

// "SIGTERM"
std::string SignalName(int sig);

} // namespace xpswm::tools
