#include "crash_marker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace nembrosa::server {
namespace {

// Everything the handler touches is preformatted static storage: a signal
// handler may only call async-signal-safe functions (open, write, raise).
char g_marker_path[4096] = "";
char g_cpu_build[64] = "unknown";
// Two slots so a load that changes the path never leaves a half-written one
// visible to the handler.
char g_model_slots[2][4096] = {"none", "none"};
std::atomic<int> g_model_slot{0};
alignas(16) char g_alt_stack[64 * 1024];

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

void put(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void put_num(int fd, long long v) {
  char buf[32];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  const bool neg = v < 0;
  unsigned long long u = neg ? static_cast<unsigned long long>(-v) : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && i > 1);
  if (neg) buf[--i] = '-';
  put(fd, buf + i);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

void on_fatal_signal(int sig) {
  const int fd = ::open(g_marker_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    put(fd, "nembrosa-transcribe-server crashed\ntime: ");
    put_num(fd, static_cast<long long>(ts.tv_sec));
    put(fd, " (seconds since 1970-01-01 UTC)\nsignal: ");
    put_num(fd, sig);
    put(fd, " (");
    put(fd, signal_name(sig));
    put(fd, ")\nversion: " NEMBROSA_SERVER_VERSION "\ncpu build: ");
    put(fd, g_cpu_build);
    put(fd, "\nmodel: ");
    put(fd, g_model_slots[g_model_slot.load(std::memory_order_acquire)]);
    put(fd, "\n");
    ::close(fd);
  }
  // SA_RESETHAND already restored the default action; the signal stays
  // blocked until the handler returns, then the default action ends us.
  ::raise(sig);
}

void copy_bounded(char* dst, size_t cap, const char* src) {
  std::strncpy(dst, src, cap - 1);
  dst[cap - 1] = '\0';
}

}  // namespace

void install_crash_marker() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
  copy_bounded(g_marker_path, sizeof g_marker_path - 16, tmp);
  std::strcat(g_marker_path, "/crash.txt");

  // This stack serves the main thread; every other thread we start makes its
  // own (ThreadSignalStack), since the setting is per thread.
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

void set_crash_model_path(const char* path) {
  const int next = 1 - g_model_slot.load(std::memory_order_relaxed);
  copy_bounded(g_model_slots[next], sizeof g_model_slots[next], path);
  g_model_slot.store(next, std::memory_order_release);
}

void set_crash_cpu_build(const char* build) { copy_bounded(g_cpu_build, sizeof g_cpu_build, build); }

}  // namespace nembrosa::server
