#include "http_connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/signal_stack.hpp"
#include "logging.hpp"
#include "utf8.hpp"

namespace nembrosa::server {
namespace {

using Clock = std::chrono::steady_clock;

// After an error answer or a close asked for, the peer may still be sending;
// reading a little of it before closing keeps the kernel from resetting the
// connection before the answer is read.
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A bit of a client's text for a message: short and valid UTF-8.
std::string quote(std::string_view s) {
  constexpr std::size_t kMax = 40;
  return sanitize_utf8(s.size() > kMax ? std::string(s.substr(0, kMax)) + "..." : std::string(s));
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

struct Conn {
  Conn(int f, std::atomic<std::size_t>& count) : fd(f), open(count) { ++open; }
  ~Conn() {
    ::close(fd);
    --open;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd;
  std::atomic<std::size_t>& open;
  std::string in;                // received and not yet used
  bool draining = false;         // answered for the last time; waiting for the peer to finish
  bool request_started = false;  // a byte of the next request has arrived
  bool peer_closed = false;      // the peer sends nothing more
  Clock::time_point deadline;
  Clock::time_point idle_since;
  std::size_t drained = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

void start_drain(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.in.clear();
  c.deadline = Clock::now() + kDrainTime;
}

// A request being answered, as httplib reads and writes it. Reads stop at the
// end of the body its head announces, so a pipelined next request stays in
// the buffer for the connection's next turn.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(Conn& c, std::size_t head_len, const RequestHead& head, std::chrono::milliseconds io_timeout)
      : c_(c), timeout_ms_(static_cast<int>(io_timeout.count())) {
    if (head.chunked) unlimited_ = true;
    else limit_ = head_len + head.content_length.value_or(0);
  }

  bool is_readable() const override { return pos_ < c_.in.size() || wait(POLLIN); }
  // A streamed answer polls this to notice a client that went away while
  // there is nothing to write, so a closed peer is not writable.
  bool is_writable() const override { return wait(POLLOUT) && peer_alive(); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!unlimited_) {
      if (served_ >= limit_) return 0;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - served_));
    }
    if (pos_ == c_.in.size()) {
      c_.in.clear();
      pos_ = 0;
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, c_.in.size() - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    served_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t w = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) {
        continue;
      } else {
        failed_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

  bool body_left() const { return unlimited_ || served_ < limit_; }
  // A chunked request is answered as the connection's last anyway, and httplib says so.
  bool length_left() const { return !unlimited_ && served_ < limit_; }
  bool failed() const { return failed_; }
  // What arrived after this request: the start of the next one.
  std::string leftover() const { return c_.in.substr(pos_); }

 private:
  ssize_t fill() {
    char buf[65536];
    while (true) {
      const ssize_t r = ::recv(c_.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c_.in.append(buf, static_cast<std::size_t>(r));
        return r;
      }
      if (r == 0) {
        c_.peer_closed = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
      failed_ = true;
      return -1;
    }
  }

  // Data waiting to be read counts as alive; an end of file or a reset does not.
  bool peer_alive() const {
    pollfd p{c_.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    char b;
    const ssize_t r = ::recv(c_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  bool wait(short events) const {
    pollfd p{c_.fd, events, 0};
    while (true) {
      const int r = ::poll(&p, 1, timeout_ms_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (events == POLLOUT) return (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
      return true;  // data, end of file or an error: the read tells which
    }
  }

  static void describe(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  Conn& c_;
  int timeout_ms_;
  bool unlimited_ = false;  // chunked: the body's end is known only to httplib's parser
  std::uint64_t limit_ = 0;
  std::uint64_t served_ = 0;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

thread_local const RequestStream* tl_request = nullptr;

// httplib's accept loop hands each socket to its task queue; this one passes
// it straight on to the connection thread.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

std::string error_body(std::string_view code, std::string_view message) {
  const nlohmann::ordered_json body = {{"error", {{"code", code}, {"message", sanitize_utf8(message)}}}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HeadScan scan_request_head(std::string_view in, const HeadLimits& limits) {
  HeadScan out;
  auto refuse = [&](int status, std::string message) {
    out.state = HeadScan::State::Refused;
    out.refusal = {status, "invalid_request", std::move(message)};
    return out;
  };
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (in.size() - pos > limits.max_line_bytes)
        return refuse(431, fmt::format("a line of the request head is longer than {} bytes", limits.max_line_bytes));
      if (in.size() > limits.max_head_bytes)
        return refuse(431, fmt::format("the request head is larger than {} bytes", limits.max_head_bytes));
      return out;
    }
    if (nl - pos > limits.max_line_bytes)
      return refuse(431, fmt::format("a line of the request head is longer than {} bytes", limits.max_line_bytes));
    if (nl + 1 > limits.max_head_bytes)
      return refuse(431, fmt::format("the request head is larger than {} bytes", limits.max_head_bytes));
    if (nl == pos || in[nl - 1] != '\r') return refuse(400, "the lines of the request head must end with CR LF");
    if (nl == pos + 1) {
      out.head_len = nl + 1;
      break;
    }
    // The request line and at most max_header_lines header lines.
    if (lines.size() == limits.max_header_lines + 1)
      return refuse(431, fmt::format("the request has more than {} header lines", limits.max_header_lines));
    lines.push_back(in.substr(pos, nl - 1 - pos));
    pos = nl + 1;
  }
  if (lines.empty()) return refuse(400, "the request line is missing");

  const std::string_view line = lines[0];
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "the request line is not \"METHOD TARGET HTTP/1.1\"");
  out.head.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.head.path = std::string(target.substr(0, target.find('?')));

  std::optional<std::string_view> transfer_encoding;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view h = lines[i];
    if (h.front() == ' ' || h.front() == '\t') return refuse(400, "folded header lines are not accepted");
    const std::size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) return refuse(400, fmt::format("malformed header line \"{}\"", quote(h)));
    const std::string_view name = h.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return refuse(400, fmt::format("malformed header name \"{}\"", quote(name)));
    const std::string_view value = trim(h.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      if (out.head.content_length) return refuse(400, "more than one Content-Length header");
      // Up to 19 digits cannot overflow; anything else is not a length.
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(400, fmt::format("malformed Content-Length \"{}\"", quote(value)));
      std::uint64_t n = 0;
      for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      out.head.content_length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      if (transfer_encoding) return refuse(400, "more than one Transfer-Encoding header");
      transfer_encoding = value;
    } else if (iequals(name, "Content-Encoding")) {
      if (!iequals(value, "identity"))
        return refuse(415, fmt::format("compressed request bodies (Content-Encoding \"{}\") are not accepted: "
                                       "send the body as it is",
                                       quote(value)));
    }
  }
  if (transfer_encoding) {
    if (out.head.content_length) return refuse(400, "a request cannot have both Content-Length and Transfer-Encoding");
    if (!iequals(*transfer_encoding, "chunked"))
      return refuse(501, fmt::format("Transfer-Encoding \"{}\" is not supported; only \"chunked\" is", quote(*transfer_encoding)));
    out.head.chunked = true;
  }
  out.state = HeadScan::State::Complete;
  return out;
}

struct GuardedServer::Impl {
  struct Work {
    ConnPtr conn;
    std::size_t head_len = 0;
    RequestHead head;
  };

  Impl(GuardedServer& o, ConnectionLimits l, Admit a) : owner(o), limits(l), admit(std::move(a)) {}

  GuardedServer& owner;
  const ConnectionLimits limits;
  const Admit admit;

  std::atomic<std::size_t> open{0};
  int epoll_fd = -1;
  int wake_fd = -1;

  std::mutex mutex;  // guards incoming, work and stopping
  std::condition_variable work_cv;
  std::vector<ConnPtr> incoming;  // new and answered connections, for the connection thread
  std::deque<Work> work;          // complete heads waiting for a worker
  bool stopping = false;

  std::unordered_map<int, ConnPtr> conns;  // the connection thread's own
  std::thread reactor;
  std::vector<std::thread> workers;

  bool start() {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd < 0 || wake_fd < 0) {
      NLOG_ERROR("cannot watch connections: {}", std::strerror(errno));
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      NLOG_ERROR("cannot watch connections: {}", std::strerror(errno));
      return false;
    }
    reactor = start_thread([this] { reactor_loop(); });
    for (std::size_t i = 0; i < limits.workers; ++i) workers.push_back(start_thread([this] { worker_loop(); }));
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_cv.notify_all();
    wake();
    if (reactor.joinable()) reactor.join();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    workers.clear();
    std::lock_guard lock(mutex);
    work.clear();
    incoming.clear();
  }

  ~Impl() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wake_fd, &one, sizeof one);
  }

  // To the connection thread: a new connection, or one answered and kept.
  void hand_back(ConnPtr c) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      incoming.push_back(std::move(c));
    }
    wake();
  }

  void accept(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Conn>(fd, open);
    const auto now = Clock::now();
    c->deadline = now + limits.head_deadline;
    c->idle_since = now;
    hand_back(std::move(c));
  }

  // ---- the connection thread ----

  void reactor_loop() {
    std::vector<epoll_event> events(128);
    while (true) {
      int timeout_ms = 1000;
      const auto now = Clock::now();
      for (const auto& [fd, c] : conns) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms));
      }
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
      if (n < 0 && errno != EINTR) {
        NLOG_ERROR("waiting on connections failed: {}", std::strerror(errno));
        break;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_fd) {
          std::uint64_t v;
          [[maybe_unused]] const ssize_t r = ::read(wake_fd, &v, sizeof v);
        } else if (conns.count(fd) != 0) {
          on_readable(fd);
        }
      }
      std::vector<ConnPtr> arrived;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        arrived.swap(incoming);
      }
      for (auto& c : arrived) adopt(std::move(c));
      expire(Clock::now());
    }
    conns.clear();
  }

  void close_conn(int fd) { conns.erase(fd); }  // closing the socket also takes it out of epoll

  void adopt(ConnPtr c) {
    const int fd = c->fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      NLOG_WARN("cannot watch a connection: {}", std::strerror(errno));
      return;
    }
    conns.emplace(fd, std::move(c));
    make_room(fd);
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    // An answered connection may already hold the next request.
    if (!it->second->draining && !it->second->in.empty()) examine(fd);
  }

  // Past the limit of open connections, close those that cost least to lose:
  // ones being drained, then idle ones, longest idle first, then slow heads.
  void make_room(int newest) {
    while (open.load() > limits.max_connections) {
      int victim = -1;
      auto rank = [](const Conn& c) { return c.draining ? 0 : !c.request_started ? 1 : 2; };
      for (const auto& [fd, c] : conns) {
        if (fd == newest) continue;
        if (victim < 0) {
          victim = fd;
          continue;
        }
        const Conn& v = *conns.at(victim);
        if (rank(*c) < rank(v) || (rank(*c) == rank(v) && c->idle_since < v.idle_since)) victim = fd;
      }
      if (victim < 0) {
        // Every other connection is being answered: this one has to go.
        const std::string resp = response(503, error_body("busy", "too many open connections; try again shortly"));
        [[maybe_unused]] const ssize_t w = ::send(newest, resp.data(), resp.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close_conn(newest);
        return;
      }
      NLOG_DEBUG("closing a connection: {} are open", open.load());
      close_conn(victim);
    }
  }

  void on_readable(int fd) {
    Conn& c = *conns[fd];
    char buf[16384];
    while (true) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        if (c.draining) {
          c.drained += static_cast<std::size_t>(r);
          if (c.drained > kDrainBytes) return close_conn(fd);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(r));
        if (!c.request_started) {
          c.request_started = true;
          c.deadline = std::min(c.deadline, Clock::now() + limits.head_deadline);
        }
        if (c.in.size() > limits.head.max_head_bytes) break;  // enough to decide on
        continue;
      }
      if (r == 0) {
        if (c.draining || c.in.empty()) return close_conn(fd);
        c.peer_closed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close_conn(fd);
    }
    if (!c.draining) examine(fd);
  }

  static std::string response(int status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, reason_phrase(status), body.size(), body);
  }

  void refuse(int fd, const Refusal& r) {
    NLOG_INFO("refused a request ({}): {}", r.status, r.message);
    const std::string resp = response(r.status, error_body(r.code, r.message));
    // A fresh answer to a socket we have not written to fits its send buffer.
    [[maybe_unused]] const ssize_t w = ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    start_drain(*conns[fd]);
  }

  void examine(int fd) {
    Conn& c = *conns[fd];
    // Empty lines before a request line are allowed (some clients end a body with one).
    std::size_t blank = 0;
    while (c.in.compare(blank, 2, "\r\n") == 0) blank += 2;
    c.in.erase(0, blank);
    HeadScan scan = scan_request_head(c.in, limits.head);
    if (scan.state == HeadScan::State::Incomplete) {
      if (c.peer_closed) close_conn(fd);
      return;
    }
    if (scan.state == HeadScan::State::Refused) return refuse(fd, scan.refusal);
    if (auto r = admit(scan.head)) return refuse(fd, *r);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    Work w{std::move(conns[fd]), scan.head_len, std::move(scan.head)};
    conns.erase(fd);
    {
      std::lock_guard lock(mutex);
      work.push_back(std::move(w));
    }
    work_cv.notify_one();
  }

  void expire(Clock::time_point now) {
    std::vector<int> due;
    for (const auto& [fd, c] : conns)
      if (c->deadline <= now) due.push_back(fd);
    for (int fd : due) {
      Conn& c = *conns[fd];
      if (c.draining || !c.request_started) {
        close_conn(fd);
      } else {
        refuse(fd, {408, "invalid_request",
                    fmt::format("the request head did not arrive within {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(limits.head_deadline).count())});
      }
    }
  }

  // ---- workers ----

  void worker_loop() {
    while (true) {
      Work w;
      {
        std::unique_lock lock(mutex);
        work_cv.wait(lock, [&] { return stopping || !work.empty(); });
        if (stopping) return;
        w = std::move(work.front());
        work.pop_front();
      }
      answer(std::move(w));
    }
  }

  void answer(Work w) {
    Conn& c = *w.conn;
    RequestStream stream(c, w.head_len, w.head, limits.io_timeout);
    // Without a length the end of a chunked body is known only to httplib's
    // parser, so such a connection is not used again.
    const bool last = w.head.chunked || c.peer_closed;
    bool closed = false;
    tl_request = &stream;
    const bool ok = owner.process_request(stream, last, closed, nullptr);
    tl_request = nullptr;
    if (!ok || closed || last || c.peer_closed || stream.body_left() || stream.failed()) {
      start_drain(c);
    } else {
      const auto now = Clock::now();
      c.in = stream.leftover();
      c.request_started = !c.in.empty();
      c.deadline = now + (c.request_started ? limits.head_deadline : limits.keep_alive);
      c.idle_since = now;
    }
    hand_back(std::move(w.conn));
  }
};

GuardedServer::GuardedServer(ConnectionLimits limits, Admit admit)
    : impl_(std::make_unique<Impl>(*this, limits, std::move(admit))) {
  new_task_queue = [] { return new HandOver(); };
  // Only for the Keep-Alive header httplib writes: the count is not limited here.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive).count());
  set_keep_alive_max_count(100000);
}

GuardedServer::~GuardedServer() { impl_->stop(); }

bool GuardedServer::serve() {
  // httplib listens with a backlog of 5: a burst of connections would have
  // the kernel drop the SYNs of everyone else, the desktop program's too,
  // for a second or more. Listening again only enlarges the queue.
  if (::listen(svr_sock_, SOMAXCONN) != 0) NLOG_WARN("cannot enlarge the listening queue: {}", std::strerror(errno));
  if (!impl_->start()) {
    impl_->stop();
    return false;
  }
  const bool ok = listen_after_bind();
  impl_->stop();
  return ok;
}

bool GuardedServer::body_left_unread() { return tl_request != nullptr && tl_request->length_left(); }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  impl_->accept(sock);
  return true;
}

}  // namespace nembrosa::server
