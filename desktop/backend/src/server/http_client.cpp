/*
 * Sends HTTP requests through libcurl and hands replies back whole or line by line. Both kinds of
 * request build their handle with Impl::easy, which attaches a connection pool shared under Impl's
 * locks. post_json runs on the calling thread; post_form starts a worker thread and returns once
 * the response head has arrived or the request has failed. From then on the worker's callbacks cut
 * the body into lines and queue them in Shared, ResponseStream::next takes them out, and one mutex
 * and condition variable coordinate both sides. Destroying the stream aborts the transfer and
 * joins the worker.
 */
#include "http_client.hpp"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "core/curl_global.hpp"
#include "core/env.hpp"
#include "common/signal_stack.hpp"

namespace nembrosa::server {

// ---- lines -----------------------------------------------------------------

std::optional<std::string> LineCutter::emit(std::string line, std::vector<std::string>& out) {
  // One carriage return is removed, so CRLF and LF streams give the same lines.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return std::string("stream did not contain valid UTF-8");
  out.push_back(std::move(line));
  return std::nullopt;
}

// Complete lines go to out and the unfinished rest stays in pending_: with "ab" pending, "c\nd"
// yields "abc" and leaves "d". On an error, out still holds the lines completed before it, and the
// caller must deliver those first.
std::optional<std::string> LineCutter::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // Tested before appending, so pending_ never grows past the limit. The line feed is not
    // counted, but a carriage return is.
    if (pending_.size() + take > limit_) {
      pending_.clear();
      return std::string("line too long: more than ") + std::to_string(limit_) + " bytes";
    }
    pending_.append(bytes.substr(0, take));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    std::string line;
    line.swap(pending_);
    if (auto err = emit(std::move(line), out)) return err;
  }
  return std::nullopt;
}

// Call once the stream has ended, to release a last line that had no line feed. A lone carriage
// return counts as nothing.
std::optional<std::string> LineCutter::finish(std::vector<std::string>& out) {
  std::string rest;
  rest.swap(pending_);
  if (rest.empty() || rest == "\r") return std::nullopt;
  return emit(std::move(rest), out);
}

// ---- the client --------------------------------------------------------------

namespace {

// The line queue of a stream holds at most this many bytes (and always at
// least one line), so a slow reader holds back the server, not our memory.
constexpr std::size_t kQueueBytes = 1024 * 1024;
// A refusal's body is shown to the user; more than this is not a message.
constexpr std::size_t kErrorBodyLimit = 4 * 1024 * 1024;
// Whole JSON replies (load, metadata) are small; this only bounds a runaway one.
constexpr std::size_t kJsonReplyLimit = 16 * 1024 * 1024;

// Separates failing to connect from a request that broke off before any response. Time-outs count
// as Connect because the connect time-out is the only time limit the handles set. Once a head has
// been seen, every failure is Other.
SendError::Kind classify(CURLcode rc, bool head_seen) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
      return head_seen ? SendError::Kind::Other : SendError::Kind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
      return head_seen ? SendError::Kind::Other : SendError::Kind::Request;
    default:
      return SendError::Kind::Other;
  }
}

std::string curl_text(CURLcode rc, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') {
    return fmt::format("{}: {}", curl_easy_strerror(rc), errbuf);
  }
  return curl_easy_strerror(rc);
}

}  // namespace

// libcurl keeps a raw pointer to this object for the lock callbacks, so it must stay at one
// address and outlive every handle that uses the share. The destructor body runs before the
// members go, so the mutexes still exist if the cleanup locks them.
struct HttpClient::Impl {
  Settings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Each kind of shared data has its own mutex. The access mode is ignored, so readers lock
  // exclusively too, and unlock_cb need not know the mode.
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // A handle with the client's settings: no proxy from anywhere, a connect
  // time-out, TCP keep-alive, the shared connection pool, no overall limit.
  CURL* easy(const std::string& url, char* errbuf) const {
    CURL* h = curl_easy_init();
    if (h == nullptr) return nullptr;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl writes into this buffer during the transfer, so it must live until the handle is
    // cleaned up. The URL, by contrast, is copied.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // An empty proxy string also keeps libcurl from using the proxy environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.pool_idle.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keepalive.count()));
    // Transfers run on several threads, where libcurl must not use signals for its time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    return h;
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(Settings settings) {
  if (!curl_ready()) return Error("libcurl could not be initialised");
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  impl->share = curl_share_init();
  if (impl->share == nullptr) return Error("libcurl share handle could not be created");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  // The pointer stays good because the Impl lives on the heap and only its shared_ptr moves into
  // the client.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    return Error("libcurl cannot share a connection pool");
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  // Returning less than len makes libcurl fail the transfer with a write error; post_json then
  // returns the status with an empty body.
  if (body->size() + len > kJsonReplyLimit) return 0;
  body->append(data, len);
  return len;
}

}  // namespace

// Any HTTP status, 404 or 500 included, comes back as an HttpResponse. SendError is left for
// requests that got no status at all, or no handle.
std::variant<HttpResponse, SendError> HttpClient::post_json(const std::string& url,
                                                            const nlohmann::json& body) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = impl_->easy(url, errbuf);
  if (h == nullptr) return SendError{SendError::Kind::Other, "libcurl handle could not be created"};
  const std::string payload = body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this data, so payload must live until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  HttpResponse response;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::variant<HttpResponse, SendError> out = SendError{};
  if (rc == CURLE_OK) {
    response.status = status;
    out = std::move(response);
  } else if (status != 0) {
    // The head arrived but the body broke off: a reply whose body cannot be read.
    response.status = status;
    response.body.clear();
    out = std::move(response);
  } else {
    // A status of 0 means no head came, hence the false.
    out = SendError{classify(rc, false), curl_text(rc, errbuf)};
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

// ---- streamed requests -------------------------------------------------------

struct ResponseStream::Shared {
  std::shared_ptr<HttpClient::Impl> client_keepalive;
  std::mutex mutex;
  std::condition_variable cv;
  // Set once, when a final status is known. post_form waits for this or for done.
  bool head = false;
  bool done = false;
  bool abort = false;
  long status = 0;
  CURLcode rc = CURLE_OK;
  std::string errtext;
  std::deque<StreamItem> items;
  // Bytes of the line items in the queue; error and end items are not counted.
  std::size_t queued = 0;
  bool failed = false;  // an error item has been queued
  std::string error_body;
  LineCutter cutter;
  std::thread worker;
  CURL* easy = nullptr;
  std::vector<FormPart> parts;

  // Runs on the worker for each piece of body. A 2xx body is cut into lines for next(); any other
  // status collects its body in error_body for read_all(). Returning 0 makes libcurl end the
  // transfer.
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Shared*>(user);
    const std::size_t len = size * n;
    std::unique_lock lock(s->mutex);
    if (s->abort || s->failed) return 0;
    if (!s->head) {
      s->head = true;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &s->status);
      s->cv.notify_all();
    }
    if (s->status < 200 || s->status > 299) {
      if (s->error_body.size() + len > kErrorBodyLimit) return 0;
      s->error_body.append(data, len);
      return len;
    }
    std::vector<std::string> lines;
    auto err = s->cutter.feed(std::string_view(data, len), lines);
    for (auto& l : lines) {
      // A full queue blocks the worker here, so libcurl stops reading the socket and the server is
      // slowed. The size is tested before the line is added: at 1048575 queued bytes a 100-byte
      // line still goes in. An empty queue accepts a line of any size, so a huge one cannot stall
      // the stream.
      s->cv.wait(lock, [&] { return s->abort || s->queued < kQueueBytes || s->items.empty(); });
      if (s->abort) return 0;
      s->queued += l.size();
      s->items.push_back({StreamItem::Kind::Line, std::move(l)});
      s->cv.notify_all();
    }
    // Comes after the loop, so the reader receives the good lines before the error.
    if (err) {
      s->items.push_back({StreamItem::Kind::Error, std::move(*err)});
      s->failed = true;
      s->cv.notify_all();
      return 0;
    }
    return len;
  }

  // The blank line after the headers of a final status: the head has arrived,
  // even when the first body bytes come much later.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Shared*>(user);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      std::lock_guard lock(s->mutex);
      // Interim replies such as 100 also end with a blank line; only a code of 200 or more counts
      // as the head.
      if (code >= 200 && !s->head) {
        s->head = true;
        s->status = code;
        s->cv.notify_all();
      }
    }
    return len;
  }

  // A non-zero result makes libcurl abort. This is how a cancel gets through while no body data
  // arrives and on_write is not called.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<Shared*>(user);
    std::lock_guard lock(s->mutex);
    return s->abort ? 1 : 0;
  }

  // A return of 0 tells libcurl that the file has ended. An interrupted read is repeated, and any
  // other error aborts the upload.
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* part = static_cast<FormPart*>(user);
    // Reads of at most 4 KiB keep the upload's memory flat.
    const std::size_t want = std::min<std::size_t>(size * n, 4096);
    while (true) {
      const ssize_t got = ::read(part->file.get(), buffer, want);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
  }

  // Lets libcurl rewind the file when it has to send the body again.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* part = static_cast<FormPart*>(user);
    return ::lseek(part->file.get(), static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_CANTSEEK
                                                                    : CURL_SEEKFUNC_OK;
  }
};

ResponseStream::ResponseStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// The returned function owns a share of the state, so it may be called from another thread and
// even after the stream is gone. It only requests the abort and does not wait for the worker.
std::function<void()> ResponseStream::canceller() const {
  return [shared = shared_] {
    {
      std::lock_guard lock(shared->mutex);
      shared->abort = true;
    }
    shared->cv.notify_all();
  };
}

ResponseStream::~ResponseStream() {
  {
    std::lock_guard lock(shared_->mutex);
    // Must be set before the join: the worker may be waiting for room in the queue, which no
    // reader will make any more.
    shared_->abort = true;
  }
  shared_->cv.notify_all();
  if (shared_->worker.joinable()) shared_->worker.join();
}

long ResponseStream::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->status;
}

// Blocks until the transfer is over. Only statuses outside 200 to 299 fill error_body, so a
// successful reply gives an empty string, as does a body that broke off.
std::string ResponseStream::read_all() {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->done; });
  if (shared_->rc != CURLE_OK) return {};
  return shared_->error_body;
}

// Blocks until there is an item or the worker is done. Queued items come out before the end is
// reported, even after a cancel, which itself adds no error item.
StreamItem ResponseStream::next() {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return !shared_->items.empty() || shared_->done; });
  if (!shared_->items.empty()) {
    StreamItem item = std::move(shared_->items.front());
    shared_->items.pop_front();
    if (item.kind == StreamItem::Kind::Line) shared_->queued -= item.text.size();
    if (item.kind == StreamItem::Kind::Error) {
      // Nothing follows an error.
      shared_->items.clear();
      shared_->items.push_back({StreamItem::Kind::End, {}});
      shared_->queued = 0;
    }
    // Wakes on_write, which may be waiting for the space just freed.
    shared_->cv.notify_all();
    return item;
  }
  return {StreamItem::Kind::End, {}};
}

std::variant<std::unique_ptr<ResponseStream>, SendError> HttpClient::post_form(
    const std::string& url, std::vector<FormPart> parts) {
  auto s = std::make_shared<ResponseStream::Shared>();
  // Moved into place first, because the loop below gives libcurl the address of each file part,
  // which must stay valid for the whole upload.
  s->parts = std::move(parts);
  auto errbuf = std::make_shared<std::array<char, CURL_ERROR_SIZE>>();
  (*errbuf)[0] = '\0';
  CURL* h = impl_->easy(url, errbuf->data());
  if (h == nullptr) return SendError{SendError::Kind::Other, "libcurl handle could not be created"};
  s->easy = h;
  curl_mime* mime = curl_mime_init(h);
  for (auto& p : s->parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    // A part with a file is read piece by piece during the upload and its size is declared up
    // front; otherwise the value is copied into the form right away.
    if (p.file.valid()) {
      curl_mime_data_cb(part, static_cast<curl_off_t>(p.size), &ResponseStream::Shared::on_read,
                        &ResponseStream::Shared::on_seek, nullptr, &p);
      curl_mime_filename(part, p.filename.c_str());
      curl_mime_type(part, p.content_type.c_str());
    } else {
      curl_mime_data(part, p.value.data(), p.value.size());
    }
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ResponseStream::Shared::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ResponseStream::Shared::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, s.get());
  // libcurl calls the progress function only when this is 0; without it on_progress would never
  // see an abort.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ResponseStream::Shared::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, s.get());
  // The stream keeps the pool alive even if the client is dropped mid-transfer.
  s->client_keepalive = impl_;
  try {
    // A raw pointer is enough, since both the stream's destructor and the failure path below join
    // the worker before they let go of the state.
    s->worker = start_thread([s_raw = s.get(), h, mime, headers, errbuf] {
      const CURLcode rc = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      std::lock_guard lock(s_raw->mutex);
      s_raw->rc = rc;
      // Catches a head that neither callback recorded, so post_form still returns a stream for it.
      if (!s_raw->head && status != 0) {
        s_raw->head = true;
        s_raw->status = status;
      }
      // An error from on_write is already queued and a cancel is no error, so neither adds
      // another. With a head the failure goes to the reader through the queue; without one
      // post_form reports it from errtext.
      if (rc != CURLE_OK && !s_raw->failed && !s_raw->abort) {
        if (s_raw->head) {
          s_raw->items.push_back({StreamItem::Kind::Error, curl_text(rc, errbuf->data())});
          s_raw->failed = true;
        } else {
          s_raw->errtext = curl_text(rc, errbuf->data());
        }
      } else if (rc == CURLE_OK && s_raw->status >= 200 && s_raw->status <= 299) {
        std::vector<std::string> lines;
        // Reached only after a complete 2xx body, so a half-received last line is not passed off
        // as a whole one.
        auto err = s_raw->cutter.finish(lines);
        for (auto& l : lines) s_raw->items.push_back({StreamItem::Kind::Line, std::move(l)});
        if (err) s_raw->items.push_back({StreamItem::Kind::Error, std::move(*err)});
      }
      s_raw->done = true;
      // The lock is held until all of this is freed, so whoever sees done also finds the handle
      // gone.
      curl_mime_free(mime);
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
      s_raw->easy = nullptr;
      s_raw->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return SendError{SendError::Kind::Other, e.what()};
  }
  std::unique_lock lock(s->mutex);
  s->cv.wait(lock, [&] { return s->head || s->done; });
  // No response at all: a refused connection, for instance, gives CURLE_COULDNT_CONNECT and so
  // Kind::Connect. The worker has to be joined here because no ResponseStream exists to do it, and
  // destroying a joinable std::thread ends the program.
  if (!s->head) {
    const auto kind = classify(s->rc, false);
    std::string text = s->errtext.empty() ? std::string(curl_easy_strerror(s->rc)) : s->errtext;
    lock.unlock();
    s->worker.join();
    return SendError{kind, std::move(text)};
  }
  lock.unlock();
  return std::make_unique<ResponseStream>(std::move(s));
}

}  // namespace nembrosa::server
