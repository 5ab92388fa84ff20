// Window titles through xcb: a window that vanishes mid-read is an error
// reply here, where Xlib's default handler would end the process.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "meeting_detector/meeting_detector.hpp"
#include "text.hpp"

namespace nembrosa::meeting_detector {

namespace {

using Clock = std::chrono::steady_clock;

// A whole scan (connection aside) gets this long: an X server that stops
// answering costs one pass this much, never the detector.
constexpr std::chrono::milliseconds kScanTimeLimit{2000};

// Any client can put a matching pid and a title of megabytes on a window: a
// title is read up to 64 KiB (in the 32-bit units of a property read), far
// more than any real title.
constexpr std::uint32_t kTitleReadUnits = 64 * 1024 / 4;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection {
 public:
  Connection() : c_(xcb_connect(nullptr, &screen_)) {}
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return !dead_ && xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }
  int screen() const { return screen_; }

  // The reply to request `seq`, or null for an error reply, a broken
  // connection or the deadline passing (which ends the connection's use).
  template <class T>
  Reply<T> wait(unsigned int seq, Clock::time_point deadline) {
    if (!ok()) return nullptr;
    xcb_flush(c_);
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(c_, seq, &reply, &error)) {
        std::free(error);
        return Reply<T>(static_cast<T*>(reply));
      }
      if (xcb_connection_has_error(c_)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        dead_ = true;
        return nullptr;
      }
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) {
        dead_ = true;
        return nullptr;
      }
    }
  }

 private:
  int screen_ = 0;
  xcb_connection_t* c_;
  bool dead_ = false;
};

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  if (number < 0) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string_view property_bytes(xcb_get_property_reply_t* r) {
  return {static_cast<const char*>(xcb_get_property_value(r)),
          static_cast<std::size_t>(xcb_get_property_value_length(r))};
}

// A UTF-8 title cut at the read limit, without the character the cut split.
std::string_view without_split_character(std::string_view s) {
  std::size_t end = s.size();
  std::size_t back = 0;
  while (end > 0 && back < 4 && (static_cast<unsigned char>(s[end - 1]) & 0xC0) == 0x80) --end, ++back;
  if (end == 0) return s;
  const auto lead = static_cast<unsigned char>(s[end - 1]);
  const std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  return len > back + 1 ? s.substr(0, end - 1) : s;
}

}  // namespace

std::vector<std::string> x11_window_titles(std::span<const std::uint32_t> pids) {
  std::vector<std::string> titles;
  if (pids.empty()) return titles;
  Connection conn;
  if (!conn.ok()) return titles;
  xcb_connection_t* c = conn.get();
  xcb_screen_t* screen = screen_of(c, conn.screen());
  if (!screen) return titles;
  const auto deadline = Clock::now() + kScanTimeLimit;

  // Atoms that do not exist yet are not made: nothing can carry them then.
  constexpr const char* kNames[] = {"_NET_CLIENT_LIST", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING"};
  xcb_intern_atom_cookie_t cookies[4];
  for (int i = 0; i < 4; ++i) {
    cookies[i] = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::char_traits<char>::length(kNames[i])),
                                 kNames[i]);
  }
  xcb_atom_t atoms[4];
  for (int i = 0; i < 4; ++i) {
    auto r = conn.wait<xcb_intern_atom_reply_t>(cookies[i].sequence, deadline);
    if (!r) return titles;
    atoms[i] = r->atom;
  }
  const xcb_atom_t client_list = atoms[0], wm_pid = atoms[1], net_wm_name = atoms[2], utf8 = atoms[3];
  if (client_list == XCB_ATOM_NONE || wm_pid == XCB_ATOM_NONE) return titles;

  auto list = conn.wait<xcb_get_property_reply_t>(
      xcb_get_property(c, 0, screen->root, client_list, XCB_ATOM_WINDOW, 0, UINT32_MAX).sequence, deadline);
  if (!list || list->format != 32) return titles;
  const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  const std::size_t count = static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / 4;

  // All pid requests at once, then their replies in order.
  std::vector<unsigned int> pid_requests;
  pid_requests.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pid_requests.push_back(xcb_get_property(c, 0, windows[i], wm_pid, XCB_ATOM_CARDINAL, 0, 1).sequence);
  }
  std::vector<xcb_window_t> owned;
  for (std::size_t i = 0; i < count; ++i) {
    auto r = conn.wait<xcb_get_property_reply_t>(pid_requests[i], deadline);
    if (!conn.ok()) return titles;
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) continue;
    const std::uint32_t pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    for (std::uint32_t wanted : pids) {
      if (wanted == pid) {
        owned.push_back(windows[i]);
        break;
      }
    }
  }

  for (xcb_window_t w : owned) {
    std::optional<std::string> title;
    if (net_wm_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
      auto r = conn.wait<xcb_get_property_reply_t>(
          xcb_get_property(c, 0, w, net_wm_name, utf8, 0, kTitleReadUnits).sequence, deadline);
      if (r && r->format == 8 && r->type == utf8) {
        std::string_view bytes = property_bytes(r.get());
        if (r->bytes_after > 0) bytes = without_split_character(bytes);
        if (valid_utf8(bytes)) title = std::string(bytes);
      }
    }
    if (!title) {
      auto r = conn.wait<xcb_get_property_reply_t>(
          xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, kTitleReadUnits).sequence, deadline);
      if (r && r->format == 8) title = latin1_to_utf8(property_bytes(r.get()));
    }
    if (!conn.ok()) break;
    if (title) titles.push_back(std::move(*title));
  }
  return titles;
}

}  // namespace nembrosa::meeting_detector
