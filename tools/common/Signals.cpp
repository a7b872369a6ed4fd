/*
 * Turns cancel signals into bytes on a pipe, so that a wait can poll CancelSignalFd and then ask
 * CaughtSignal which signal came first. Until WatchCancelSignals has succeeded, these give -1 and
 * 0.
 */
#include "tools/common/Signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace xpswm::tools {
namespace {

int gPipe[2] = {-1, -1};
std::atomic<int> gCaught{0};

extern "C" void OnCancelSignal(int sig)
{
    int none = 0;
    // Only the first signal is kept: a SIGTERM after SIGINT finds a non-zero value and leaves it.
    gCaught.compare_exchange_strong(none, sig);
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    // The pipe is non-blocking, so a full one makes this write fail instead of hanging the
    // handler.
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void WatchCancelSignals()
{
    if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction sa {};
    sa.sa_handler = OnCancelSignal;
    sigfillset(&sa.sa_mask);
    // Restarted, so that reads deep in a library are not cut short; the
    // job's own waits poll the pipe.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE})
        sigaction(sig, &sa, nullptr);
    // Ignored, so that passing the file size limit becomes a write error.
    signal(SIGXFSZ, SIG_IGN);
}

int CancelSignalFd() { return gPipe[0]; }

int CaughtSignal() { return gCaught.load(); }

std::string SignalName(int sig)
{
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "signal " + std::to_string(sig);
    }
}

} // namespace xpswm::tools
