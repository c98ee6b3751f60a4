#include "internal/server/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/logger/log.h"

namespace brannock::server {
namespace {

// Write end of the pipe that carries signal numbers from the handler to the watcher. Set once
// before the handlers are installed; the handler only writes to it (async-signal-safe).
int g_signal_pipe_write = -1;

void OnSignal(int signo) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe (a burst of signals after the first) drops the byte: only the first one counts.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

void HandleSignals(const std::function<void()>& callback,
                   const std::function<void()>& subscribed) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    BLOG_ERROR("signal watcher: pipe: {}", std::strerror(errno));
    if (subscribed) subscribed();
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_pipe_write = fds[1];

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (subscribed) subscribed();

  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;

  BLOG_INFO("service received signal: {}", SignalName(byte));
  callback();
  // The handlers stay installed: later signals land in the pipe, which nobody reads, and so are
  // ignored while the stop runs.
}

}  // namespace brannock::server
