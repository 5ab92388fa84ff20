/*
 * Downloads an HTTPS reply into a string or a new file, with a byte limit and a time limit. Both
 * entry points go through one loop that hands each chunk to a callback, while a watchdog thread
 * cancels the transfer through a stop token when its deadline passes. Text has one deadline for
 * the whole exchange; a file has a deadline that moves on as long as enough bytes arrive.
 */
#include "update_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/signal_stack.hpp"

namespace nembrosa::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The HTTPS client only ends a transfer that stalls for minutes: this stops
// a fetch through its token once the deadline passes, and `extend` moves the
// deadline on.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds first) : deadline_(Clock::now() + first) {
    thread_ = start_thread([this] { watch(); });
  }
  ~Watchdog() {
    {
      // Set under the mutex so that the watcher cannot miss it between testing `finished_` and
      // going to sleep; a missed wake-up would hold join until the deadline.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void extend(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    // No wake-up is needed, because the watcher rechecks at the old deadline. With 30 s windows
    // and a call at 10 s, it wakes at 30 s, finds 40 s and sleeps again. After the stop was
    // requested the call has no effect.
    deadline_ = Clock::now() + by;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      // A copy, because the wait releases the mutex and extend may change `deadline_` meanwhile.
      const Clock::time_point deadline = deadline_;
      if (Clock::now() >= deadline) {
        source_.request_stop();
        return;
      }
      wake_.wait_until(lock, deadline);
    }
  }

  std::stop_source source_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point deadline_;
  bool finished_ = false;
  std::thread thread_;
};

std::string span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// `whole_within`: all of the reply within options.text_within; otherwise the
// stall rule of options.stall_window and stall_bytes.
Status fetch(const std::string& url, std::uint64_t max_bytes, const FetchOptions& options, bool whole_within,
             const std::function<Status(std::string_view)>& take, const FetchProgress* progress) {
  if (!url.starts_with("https://"))
    return Error(fmt::format("refusing {}: updates come over HTTPS only", url));
  const net::DownloadClient client = NEMBROSA_TRY(net::build_download_client(options.trust));
  Watchdog watchdog(whole_within ? options.text_within : options.stall_window);
  const auto waited_too_long = [&] {
    if (whole_within) return Error(fmt::format("{}: no complete reply within {}", url, span(options.text_within)));
    return Error(fmt::format("{}: the transfer stalled (under {} bytes in {})", url, options.stall_bytes,
                             span(options.stall_window)));
  };
  net::HttpsRequest request;
  request.url = url;
  request.headers = {"User-Agent: nembrosa-daverizezi-updater"};
  auto sent = client.send(request, watchdog.token());
  if (!sent.ok()) return std::move(sent).error();
  if (!sent->has_value()) return waited_too_long();
  net::HttpsResponse& response = **sent;
  if (response.status() < 200 || response.status() >= 300)
    return Error(fmt::format("{}: the server answered HTTP {}", url, response.status()));
  if (progress != nullptr && progress->started) progress->started(response.content_length());
  // The head had the first window to itself; the body starts with a full one.
  if (!whole_within) watchdog.extend(options.stall_window);
  std::uint64_t received = 0;
  std::uint64_t in_window = 0;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk.ok()) return std::move(chunk).error();
    if (chunk->kind == net::BodyChunk::Kind::Cancelled) return waited_too_long();
    if (chunk->kind == net::BodyChunk::Kind::End) return {};
    const std::size_t n = chunk->bytes.size();
    received += n;
    // Tested before `take`, so the receiver is not handed bytes past the limit. A reply of exactly
    // `max_bytes` passes.
    if (received > max_bytes) return Error(fmt::format("{}: the reply is larger than {} bytes", url, max_bytes));
    NEMBROSA_TRY(take(chunk->bytes));
    if (progress != nullptr && progress->chunk) progress->chunk(n);
    in_window += n;
    // With the default 7680 bytes per 30 s, chunks of 5000 and 3000 make 8000, which restarts the
    // window and sets the count to zero; the surplus 320 is not carried over. Slower than that,
    // the watchdog's deadline is left to pass.
    if (!whole_within && in_window >= options.stall_bytes) {
      in_window = 0;
      watchdog.extend(options.stall_window);
    }
  }
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::size_t max_bytes, const FetchOptions& options) {
  std::string body;
  NEMBROSA_TRY(fetch(url, max_bytes, options, true,
                     [&](std::string_view bytes) -> Status {
                       body.append(bytes);
                       return {};
                     },
                     nullptr));
  return body;
}

Status fetch_to_file(const std::string& url, const std::filesystem::path& target, std::uint64_t max_bytes,
                     const FetchOptions& options, const FetchProgress& progress) {
  // Checked here as well as in fetch, so that a refused address leaves no file behind.
  if (!url.starts_with("https://"))
    return Error(fmt::format("refusing {}: updates come over HTTPS only", url));
  // O_EXCL makes an existing target an error, and that return comes before the unlink below, so a
  // file this call did not create is left alone.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
  const auto write_all = [&](std::string_view bytes) -> Status {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Error(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  };
  Status s = fetch(url, max_bytes, options, false, write_all, &progress);
  // Flushed before success is reported, so a late disk error still fails the download and removes
  // the file.
  if (s.ok() && ::fsync(fd) != 0) s = Error(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  ::close(fd);
  if (!s.ok()) ::unlink(target.c_str());
  return s;
}

}  // namespace nembrosa::shell
