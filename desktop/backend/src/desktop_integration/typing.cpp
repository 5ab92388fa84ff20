#include "desktop_integration/typing.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/signal_stack.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
extern "C" {
#include <xdo.h>
}
// Xlib's macro would hide our own Status.
#undef Status

namespace nembrosa {

namespace {

// Characters outside the keyboard map are typed through spare keycodes,
// mapped a batch at a time. A client looks a key up in the map as it is when
// it gets to the key, so the map must stay until it has read the batch: one
// that changes sooner (as libxdo's does, at once) loses or swaps characters.
constexpr std::size_t kMaxBatch = 24;
constexpr std::chrono::milliseconds kMapSettle{20};
// For a window that cannot be asked whether it has read the keys.
constexpr std::chrono::milliseconds kBatchSettle{250};
// How long a window that answers pings may take to get to the keys.
constexpr std::chrono::seconds kReadKeysDeadline{10};
// libxdo types a run without looking up: long runs go in pieces, so that the
// end of the process need not wait for minutes of typing.
constexpr std::size_t kXdoPiece = 64;

// Set when the process ends: typing stops at the next piece.
std::atomic<bool> g_stopping{false};

Error stopped() { return Error("the program is ending"); }

bool keep(char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  if (c >= 0x20 && c <= 0x7e) return true;
  return c >= 0xa0;
}

// Appends the scalar values of `s`; invalid sequences are skipped byte by byte.
void decode_utf8(std::string_view s, std::u32string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb >> 6) != 0x2) ok = false;
      c = (c << 6) | (cb & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

KeySym keysym_of(char32_t c) {
  // Latin-1 keysyms are the code points; the rest have Unicode keysyms.
  return c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000u | c);
}

// Typed right by libxdo: tab, line feed, and what the current map holds on
// its first two levels of the first group.
bool in_keymap(Display* dpy, char32_t c) {
  if (c == U'\t' || c == U'\n') return true;
  const KeySym ks = keysym_of(c);
  const KeyCode kc = XKeysymToKeycode(dpy, ks);
  if (kc == 0) return false;
  return XkbKeycodeToKeysym(dpy, kc, 0, 0) == ks || XkbKeycodeToKeysym(dpy, kc, 0, 1) == ks;
}

// The longest run of keycodes without keysyms (at most kMaxBatch): a run is
// remapped in one request, and every request makes each X client (the window
// manager too) reload its keyboard map.
std::vector<KeyCode> spare_keycodes(Display* dpy) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeyCode> best, run;
  if (!map) return best;
  for (int kc = min; kc <= max; ++kc) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(kc - min) * per + i] == NoSymbol;
    if (empty && run.size() < kMaxBatch) {
      run.push_back(static_cast<KeyCode>(kc));
    } else {
      run.clear();
      if (empty) run.push_back(static_cast<KeyCode>(kc));
    }
    if (run.size() > best.size()) best = run;
  }
  XFree(map);
  return best;
}

// The top-level window (the focused one or an ancestor) that answers
// _NET_WM_PING, or None.
Window pinged_window(Display* dpy, Atom ping) {
  Window w = None;
  int revert = 0;
  XGetInputFocus(dpy, &w, &revert);
  while (w != None && w != PointerRoot) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(dpy, w, &protocols, &count) != 0) {
      const bool pings = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      if (pings) return w;
    }
    Window root = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) return None;
    if (children) XFree(children);
    if (parent == root) return None;
    w = parent;
  }
  return None;
}

// Waits until the focused window has read the keys sent so far: a client
// reads its events in order, so its answer to a ping sent after them proves
// it has looked them up in the map it holds. Without an answer (a window that
// does not take pings, or none before the deadline) a fixed pause has to do.
void wait_until_keys_read(Display* dpy) {
  XSync(dpy, False);  // the keys are in the target's queue before the ping
  Display* own = XOpenDisplay(DisplayString(dpy));
  if (own == nullptr) {
    std::this_thread::sleep_for(kBatchSettle);
    return;
  }
  const Atom protocols = XInternAtom(own, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(own, "_NET_WM_PING", False);
  const Window target = pinged_window(own, ping);
  bool answered = false;
  if (target != None) {
    const Window root = DefaultRootWindow(own);
    // The answer goes to the root window, to those who watch its children.
    XSelectInput(own, root, SubstructureNotifyMask);
    static std::atomic<long> token{1};
    const long mine = token.fetch_add(1);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(ping);
    ev.xclient.data.l[1] = mine;
    ev.xclient.data.l[2] = static_cast<long>(target);
    XSendEvent(own, target, False, NoEventMask, &ev);
    XFlush(own);
    const auto deadline = std::chrono::steady_clock::now() + kReadKeysDeadline;
    while (!answered && !g_stopping) {
      while (!answered && XPending(own) > 0) {
        XEvent got;
        XNextEvent(own, &got);
        answered = got.type == ClientMessage && got.xclient.message_type == protocols &&
                   got.xclient.data.l[0] == static_cast<long>(ping) && got.xclient.data.l[1] == mine;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (answered || left <= std::chrono::steady_clock::duration::zero()) break;
      pollfd fd{ConnectionNumber(own), POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(ms + 1, 100)));
    }
  }
  XCloseDisplay(own);
  if (!answered) std::this_thread::sleep_for(kBatchSettle);
}

void tap(Display* dpy, KeyCode kc, KeyCode shift) {
  if (shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy, kc, True, CurrentTime);
  XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(kKeystrokeDelay);
}

// Types characters the map lacks. Each gets a spare keycode with its lower
// and upper case on the two levels, and an upper-case letter is typed with
// Shift: a keycode holding only the upper-case keysym is read as lower case.
Status type_remapped(Display* dpy, std::u32string_view run) {
  const std::vector<KeyCode> spare = spare_keycodes(dpy);
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  if (spare.empty() || shift == 0) return Error("the keyboard map has no spare key to type with");
  std::size_t pos = 0;
  while (pos < run.size()) {
    // The next characters that fit on the spare keys, in order.
    std::vector<char32_t> mapped;
    std::size_t end = pos;
    for (; end < run.size(); ++end) {
      if (std::find(mapped.begin(), mapped.end(), run[end]) != mapped.end()) continue;
      if (mapped.size() == spare.size()) break;
      mapped.push_back(run[end]);
    }
    std::vector<bool> shifted(mapped.size());
    std::vector<KeySym> syms(spare.size() * 2, NoSymbol);
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      KeySym lower = 0, upper = 0;
      XConvertCase(keysym_of(mapped[i]), &lower, &upper);
      shifted[i] = lower != upper && keysym_of(mapped[i]) == upper;
      syms[2 * i] = lower;
      syms[2 * i + 1] = upper;
    }
    XChangeKeyboardMapping(dpy, spare.front(), 2, syms.data(), static_cast<int>(spare.size()));
    XSync(dpy, False);
    std::this_thread::sleep_for(kMapSettle);
    for (std::size_t k = pos; k < end && !g_stopping; ++k) {
      const auto i = static_cast<std::size_t>(std::find(mapped.begin(), mapped.end(), run[k]) - mapped.begin());
      tap(dpy, spare[i], shifted[i] ? shift : 0);
    }
    wait_until_keys_read(dpy);
    pos = end;
    if (g_stopping) break;
  }
  // Give the spare keys back.
  std::vector<KeySym> none(spare.size() * 2, NoSymbol);
  XChangeKeyboardMapping(dpy, spare.front(), 2, none.data(), static_cast<int>(spare.size()));
  XSync(dpy, False);
  if (g_stopping) return stopped();
  return {};
}

Error typing_failed() {
  return Error("simulating input failed: (unable to enter text)").context("Failed to type text");
}

class TypingQueue {
 public:
  static TypingQueue& instance() {
    static TypingQueue q;
    return q;
  }

  void push(std::u32string text, std::function<void(Status)> done) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(text), std::move(done)});
      if (!thread_.joinable()) {
        thread_ = start_thread([this] {
          pthread_setname_np(pthread_self(), "type-text");
          run();
        });
      }
    }
    wake_.notify_one();
  }

  ~TypingQueue() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      g_stopping = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Job {
    std::u32string text;
    std::function<void(Status)> done;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        if (closed_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.done(type_into_focused_window(job.text));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

std::u32string filter_typed_text(std::string_view utf8) {
  std::u32string decoded;
  decode_utf8(utf8, decoded);
  std::u32string out;
  out.reserve(decoded.size());
  for (char32_t c : decoded) {
    if (keep(c)) out.push_back(c);
  }
  return out;
}

Result<std::u32string> check_typing_request(std::string_view text, LastDictationFinished& last,
                                            LastDictationFinished::Clock::time_point now) {
  std::u32string filtered = filter_typed_text(text);
  if (filtered.size() > kMaxTypedChars) {
    return Error(fmt::format("Text is too long to type ({} characters at most)", kMaxTypedChars));
  }
  const auto finished = last.take();
  // A time later than now counts as no time passed.
  if (!finished || (now > *finished && now - *finished > kTypingWindow)) {
    return Error("Refusing to type: no dictation recording finished recently");
  }
  return filtered;
}

Status type_into_focused_window(const std::u32string& text) {
  xdo_t* xdo = xdo_new(nullptr);
  if (xdo == nullptr) {
    return Error("no connection could be established: (no successful connection)")
        .context("creating the keyboard simulator failed");
  }
  std::this_thread::sleep_for(kTypingSettle);
  Status result;
  Display* dpy = xdo->xdpy;
  std::size_t pos = 0;
  const KeyCode enter = XKeysymToKeycode(dpy, XK_Return);
  // libxdo sends a line feed as the Linefeed key, which text fields ignore: Return it is.
  enum class Way { Xdo, Remap, Enter };
  const auto way = [&](char32_t c) {
    if (c == U'\n' && enter != 0) return Way::Enter;
    return in_keymap(dpy, c) ? Way::Xdo : Way::Remap;
  };
  while (pos < text.size() && result.ok()) {
    const Way w = way(text[pos]);
    std::size_t end = pos;
    while (end < text.size() && way(text[end]) == w) ++end;
    const std::u32string_view run(text.data() + pos, end - pos);
    if (w == Way::Enter) {
      for (std::size_t i = 0; i < run.size(); ++i) tap(dpy, enter, 0);
    } else if (w == Way::Xdo) {
      for (std::size_t at = 0; at < run.size() && result.ok(); at += kXdoPiece) {
        if (g_stopping) {
          result = stopped().context("Failed to type text");
          break;
        }
        const std::string bytes = encode_utf8(run.substr(at, kXdoPiece));
        if (xdo_enter_text_window(xdo, CURRENTWINDOW, bytes.c_str(),
                                  static_cast<useconds_t>(kKeystrokeDelay.count())) != 0) {
          result = typing_failed();
        }
      }
    } else if (auto s = type_remapped(dpy, run); !s.ok()) {
      result = std::move(s).error().context("Failed to type text");
    }
    pos = end;
  }
  XSync(dpy, False);
  xdo_free(xdo);
  return result;
}

void queue_typing(std::u32string text, std::function<void(Status)> done) {
  TypingQueue::instance().push(std::move(text), std::move(done));
}

}  // namespace nembrosa
