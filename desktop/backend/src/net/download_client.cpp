/*
 * Fetches https URLs through libcurl and hands the body out in chunks, with bounded buffering, a
 * stall limit and cancellation. DownloadClient::send sets up a Transfer and drives it until the
 * final answer's head is in; next_chunk then drives the same Transfer whenever its held bytes run
 * out. The transfer advances only inside run_until or a resume, so a slow reader slows the
 * download. libcurl's callbacks reach the Transfer through a raw pointer, so it lives on the heap
 * and stays put when an HttpsResponse is moved.
 */
#include "net/download_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>

#include <curl/curl.h>

#include "common/ascii.hpp"
#include "core/curl_global.hpp"

namespace nembrosa::net {

namespace {

// Body bytes held for the reader before the transfer is paused: the network
// waits for a slow disk, memory does not grow.
constexpr std::size_t kHeldBody = 1024 * 1024;
// The longest wait between two looks at the transfer. A stop wakes the wait
// at once; this only bounds how stale libcurl's own timers may get.
constexpr int kPollMs = 1000;

std::string curl_text(CURLcode rc, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(rc), errbuf);
  return curl_easy_strerror(rc);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Where a Location header points, resolved against the URL that answered.
std::optional<std::string> resolve_location(const char* base, std::string_view location) {
  CurlUrl u;
  if (u.h == nullptr || base == nullptr) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  const std::string loc(location);
  // Setting a URL on a handle that already holds one resolves it as a reference: the path
  // /files/v1/model with `v2` gives /files/v1/v2, and an absolute Location replaces the base.
  // Schemes libcurl does not support pass here, so that the redirect rule can refuse them.
  if (curl_url_set(u.h, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

// libcurl follows every 3xx answer that has a Location, 300 and 304 included.
bool is_redirect(long status) { return status >= 300 && status < 400; }

}  // namespace

void apply_download_trust(void* curl_handle, const DownloadTrust& trust) {
  if (!trust.extra_authority) return;
  CURL* h = static_cast<CURL*>(curl_handle);
  // The file in place of the system bundle, the system's folder kept: both are trusted.
  char* system_folder = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAPATH, &system_folder);
  curl_easy_setopt(h, CURLOPT_CAINFO, trust.extra_authority->c_str());
  if (system_folder != nullptr) curl_easy_setopt(h, CURLOPT_CAPATH, system_folder);
}

// `requested` counts the redirect about to be made, so exactly kMaxRedirects of them pass and the
// next is refused. An empty or unparsable URL fails the first check and gets the non-https
// message.
Status https_only_redirect_policy(std::string_view next_url, std::size_t requested) {
  auto parsed = parse_url(next_url);
  if (!parsed.ok() || parsed->scheme != "https") return Error("refusing to follow a redirect to a non-https URL");
  if (requested > kMaxRedirects) return Error("too many redirects");
  return {};
}

Result<ParsedUrl> parse_url(std::string_view url) {
  if (!curl_ready()) return Error("libcurl could not be initialised");
  CurlUrl u;
  if (u.h == nullptr) return Error("libcurl could not make a URL handle");
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  auto scheme = u.get(CURLUPART_SCHEME);
  auto normalized = u.get(CURLUPART_URL);
  if (!scheme || !normalized) return Error("the URL has no scheme");
  auto host = u.get(CURLUPART_HOST);
  return ParsedUrl{std::move(*scheme), std::move(*normalized), host.value_or(std::string())};
}

struct HttpsResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::stop_token stop;
  // Wakes a wait of the transfer when a stop is requested. Reset first on
  // destruction: its destructor waits for a wake-up that is running.
  std::optional<std::stop_callback<std::function<void()>>> waker;

  // The header block being read.
  std::optional<std::uint64_t> block_length;
  bool block_length_conflict = false;
  std::optional<std::string> block_location;
  // The final answer's head.
  bool head_done = false;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<Error> refusal;  // the redirect rule's, which ends the transfer

  // The stall watch: when a byte last moved (a header or body byte in, a
  // request byte out) during a wait, and whether the limit ran out.
  std::chrono::milliseconds stall_limit{kStallLimit};
  std::chrono::steady_clock::time_point last_moved;
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  bool stalled = false;

  // Body bytes received but not yet taken by next_chunk. `paused` means libcurl is keeping back
  // bytes that did not fit.
  std::string held;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> multi_error;

  ~Transfer() {
    waker.reset();
    // The easy handle leaves the multi handle before either is cleaned up, the order libcurl asks
    // for. The header list goes last because the easy handle refers to it.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Runs at the empty line that closes a header block. An interim 1xx block is skipped, a redirect
  // with a Location is put to the redirect rule, and anything else is the final head, a 304
  // without Location included.
  void end_of_block() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return;
    if (is_redirect(code) && block_location) {
      char* here = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &here);
      long followed = 0;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed);
      const auto next = resolve_location(here, *block_location);
      // The count covers redirects already followed, so the first one is judged as 0 + 1 = 1. A
      // Location that cannot be resolved is passed as an empty string, which the rule refuses.
      auto rule = https_only_redirect_policy(next.value_or(""), static_cast<std::size_t>(followed) + 1);
      if (!rule.ok()) refusal = std::move(rule).error();
      return;  // libcurl follows it
    }
    head_done = true;
    status = code;
    content_length = block_length_conflict ? std::nullopt : block_length;
  }

  void moved() { last_moved = std::chrono::steady_clock::now(); }

  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has happened, so only a changed counter restarts the
    // stall clock.
    if (down != t->seen_down || up != t->seen_up) {
      t->seen_down = down;
      t->seen_up = up;
      t->moved();
    }
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->moved();
    const std::size_t len = size * n;
    const std::string_view line = trim(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
      t->block_length.reset();
      t->block_length_conflict = false;
      t->block_location.reset();
    } else if (line.empty()) {
      t->end_of_block();
      if (t->refusal) return 0;  // ends the transfer before libcurl follows
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (ascii_iequals(name, "content-length")) {
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // The whole value must be one decimal number that fits 64 bits. `12x`, or a second header
        // with a different number, marks a conflict, and the length is then reported as unknown;
        // two headers that both say 12 agree.
        if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
            (t->block_length && *t->block_length != v)) {
          t->block_length_conflict = true;
        } else {
          t->block_length = v;
        }
      } else if (ascii_iequals(name, "location")) {
        t->block_location = std::string(value);
      }
    }
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    t->moved();
    // With 1,040,000 bytes held, another 16,384 would make 1,056,384, above the limit of
    // 1,048,576, so the transfer pauses. With nothing held a piece is taken whatever its size;
    // otherwise one larger than the limit could never get through.
    if (!t->held.empty() && t->held.size() + len > kHeldBody) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again once resumed
    }
    t->held.append(data, len);
    return len;
  }

  // Runs the transfer until `ready()` or its end; false when stopped first.
  template <class Ready>
  bool run_until(Ready ready) {
    // Time between waits is the reader's, not the network's.
    moved();
    // A transfer that ends in an error also returns true, so callers must ask failed(). `ready` is
    // tested again after curl_multi_perform because the callbacks run inside it, and bytes that
    // have arrived win over the stall check.
    while (!ready() && !done) {
      if (stop.stop_requested()) return false;
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multi_error = Error(curl_multi_strerror(mc));
        done = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) break;
      const auto quiet = std::chrono::steady_clock::now() - last_moved;
      if (quiet >= stall_limit) {
        stalled = true;
        done = true;
        break;
      }
      // The waker is armed: a stop from now on makes this poll return at once.
      if (stop.stop_requested()) return false;
      // Rounded up: 0.4 ms left would otherwise become a zero timeout and the loop would spin.
      // Capping the wait at the time left means a stall is noticed when it is due, not up to a
      // second later.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_limit - quiet).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(kPollMs, left)), nullptr);
    }
    return true;
  }

  bool failed() const { return stalled || multi_error || result != CURLE_OK; }

  Error failure() const {
    // The order matters: a stall leaves `result` at CURLE_OK, and a refused redirect reaches
    // `result` only as a generic write error, so both are tested before the code is turned into
    // text.
    if (stalled) {
      return Error("The download stalled")
          .context(fmt::format("no byte moved for {:g} s on url ({})",
                               static_cast<double>(stall_limit.count()) / 1000.0, url));
    }
    if (refusal) return refusal->context(fmt::format("error following redirect for url ({})", url));
    if (multi_error) return multi_error->context(fmt::format("error sending request for url ({})", url));
    if (result == CURLE_TOO_MANY_REDIRECTS) {
      return Error("too many redirects").context(fmt::format("error following redirect for url ({})", url));
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
      return Error("refusing to follow a redirect to a non-https URL")
          .context(fmt::format("error following redirect for url ({})", url));
    }
    return Error(curl_text(result, errbuf)).context(fmt::format("error sending request for url ({})", url));
  }
};

HttpsResponse::HttpsResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpsResponse::~HttpsResponse() = default;
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
HttpsResponse& HttpsResponse::operator=(HttpsResponse&&) noexcept = default;

long HttpsResponse::status() const { return transfer_->status; }
std::optional<std::uint64_t> HttpsResponse::content_length() const { return transfer_->content_length; }

Result<BodyChunk> HttpsResponse::next_chunk() {
  Transfer& t = *transfer_;
  // Resumed only once the reader has emptied `held`. The flag is cleared first because the resume
  // can call on_body at once, which may set it again.
  if (t.held.empty() && t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand the held-back bytes over at once
  }
  if (t.held.empty() && !t.run_until([&] { return !t.held.empty(); })) {
    return BodyChunk{BodyChunk::Kind::Cancelled, {}};
  }
  // Held bytes go out before an error or the end is reported, so what arrived before a failure
  // still reaches the reader; the failure comes with a later call. The swap leaves `held` empty
  // for the callback.
  if (!t.held.empty()) {
    BodyChunk chunk{BodyChunk::Kind::Data, {}};
    chunk.bytes.swap(t.held);
    return chunk;
  }
  if (t.failed()) return t.failure();
  return BodyChunk{BodyChunk::Kind::End, {}};
}

std::optional<Error> error_for_status(const HttpsResponse& response, std::string_view url) {
  if (response.status() < 400) return std::nullopt;
  return Error(fmt::format("HTTP status {} for url ({})", response.status(), url));
}

// An empty optional means the request was stopped. An HTTP error status still yields a response,
// which error_for_status can turn into an error.
Result<std::optional<HttpsResponse>> DownloadClient::send(const HttpsRequest& request, std::stop_token stop) const {
  const auto parsed = parse_url(request.url);
  if (!parsed.ok()) return parsed.error().context(fmt::format("error sending request for url ({})", request.url));
  if (parsed->scheme != "https") return Error(fmt::format("only https URLs are fetched, not {}", request.url));

  auto t = std::make_unique<HttpsResponse::Transfer>();
  t->url = request.url;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return Error("libcurl could not make a transfer handle");
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // The rule above decides first; libcurl's own limit is the same number.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_download_trust(h, trust_);
  // A proxy's answer to CONNECT is not the head of the answer we wait for.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpsResponse::Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpsResponse::Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  t->stall_limit = options_.stall_limit;
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpsResponse::Transfer::on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
  // libcurl leaves the progress callback off by default. Without it only incoming headers and body
  // bytes would restart the stall clock, and a long upload would count as stalled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  for (const auto& header : request.headers) t->headers = curl_slist_append(t->headers, header.c_str());
  if (t->headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
  if (request.body) {
    // libcurl keeps the pointer given to POSTFIELDS and makes no copy, so the body is stored in
    // the Transfer. The explicit size lets it contain zero bytes.
    t->request_body = *request.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }
  // Setting POSTFIELDS already makes the request a POST, so only other methods, or a POST without
  // a body, need their name set.
  if (request.method != "GET" && !(request.method == "POST" && request.body)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (curl_multi_add_handle(t->multi, h) != CURLM_OK) return Error("libcurl could not start the transfer");
  t->stop = stop;
  // curl_multi_wakeup may be called from another thread while the poll waits. If the stop was
  // requested before this line, the callback runs right here.
  t->waker.emplace(std::move(stop), std::function<void()>([m = t->multi] { curl_multi_wakeup(m); }));

  if (!t->run_until([&] { return t->head_done || t->refusal.has_value(); })) return std::optional<HttpsResponse>();
  if (t->refusal) return t->failure();
  if (!t->head_done) {
    if (t->failed()) return t->failure();
    // Ended without a head of its own (a redirect answer libcurl did not follow).
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t->status);
    t->content_length = t->block_length_conflict ? std::nullopt : t->block_length;
    t->head_done = true;
  }
  return std::optional<HttpsResponse>(HttpsResponse(std::move(t)));
}

Result<DownloadClient> build_download_client(const DownloadTrust& trust, DownloadClientOptions options) {
  if (!curl_ready()) return Error("libcurl could not be initialised");
  // Tested up front, so an unreadable file fails here with the system's reason and not as a
  // certificate error in the first download.
  if (trust.extra_authority && ::access(trust.extra_authority->c_str(), R_OK) != 0) {
    return Error::last_os_error().context(
        fmt::format("Failed to read the extra certificate authority {}", trust.extra_authority->string()));
  }
  return DownloadClient(trust, options);
}

}  // namespace nembrosa::net
