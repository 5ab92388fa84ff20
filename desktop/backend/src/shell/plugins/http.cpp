/*
 * Runs HTTP requests for the page on libcurl, with one detached thread per request and a number by
 * which the page refers to it. A "fetch" checks the arguments, starts the thread and answers with
 * the number; "fetch_send" is answered with the status and headers, and "fetch_read_body" with one
 * chunk at a time. The thread and the calls meet in a Request under its mutex: whichever side
 * comes second completes the exchange, so a call may arrive before or after the data it asks for.
 * Redirects are followed one hop at a time by the transfer loop. An outcome stays in the request
 * table until it is collected or the request is cancelled.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/signal_stack.hpp"
#include "core/command_args.hpp"
#include "core/curl_global.hpp"
#include "core/logging.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::http";
// Used when the page names no integer timeout; a given one is clamped to 1..300000 ms.
constexpr long kDefaultConnectTimeoutMs = 30'000;
constexpr long kMaxConnectTimeoutMs = 300'000;
constexpr long kDefaultMaxRedirects = 10;
constexpr long kMaxRedirects = 20;
// A response that sends nothing for this long is dead.
constexpr long kStallSeconds = 120;
// All response header lines of one hop together.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// A response whose body nobody reads on within this time is dropped.
constexpr auto kReaderWait = std::chrono::seconds(60);
// The page pulls the body a chunk per call, so it holds a chunk or two
// whatever the body's size. Ahead of its calls at most kReadAheadBytes waits
// here; while they do, the transfer (and so the socket) is held.
constexpr std::size_t kChunkBytes = 256 * 1024;
// 4 * 256 KiB = 1 MiB. The limit is tested before a piece is added, so the buffer can pass it by
// one piece.
constexpr std::size_t kReadAheadBytes = 4 * kChunkBytes;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the page asked for, already checked by read_config. The transfer rewrites its copy between
// hops: the url, and where a redirect calls for it the method, headers and body.
struct RequestConfig {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  long connect_timeout_ms = kDefaultConnectTimeoutMs;
  long max_redirects = kDefaultMaxRedirects;
};

// What the page is told of the final hop; headers keep their order and repeats, as a name may
// occur more than once.
struct Response {
  long status = 0;
  std::string status_text;
  Headers headers;
  std::string url;
};

// One request, shared by its transfer thread and the page's calls.
struct Request {
  // Set once, before the transfer thread starts, so it is read without a special order.
  std::uint64_t rid = 0;
  std::mutex m;
  std::condition_variable cv;
  // Set by the page's cancel; the callbacks and the waits look at it to stop early.
  bool cancelled = false;
  // The final response's headers are in; body bytes may follow.
  bool headers_ready = false;
  // Set last, by finish(), after the chunks were read or dropped: finished with no chunks left
  // means the body's end or its failure.
  bool finished = false;
  // Why the request failed, or empty after a complete response; it has its meaning once finished
  // is set.
  std::optional<std::string> error;
  Response response;
  // The page's pending "fetch_send", held until the headers are in or the request ends.
  std::optional<Resolver> send_waiter;
  // The page's pending call for the next chunk; the body received and not yet read.
  std::optional<Resolver> read_waiter;
  // Every change to chunks must change buffered by the same number of bytes, since on_body decides
  // by buffered whether to hold the transfer.
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
};

// Hands the page the oldest chunk, if it asked and one is there. Under r.m.
std::optional<std::pair<Resolver, std::string>> take_chunk(Request& r) {
  // Both halves are needed: a call without data keeps waiting, and data without a call stays
  // queued.
  if (!r.read_waiter || r.chunks.empty()) return std::nullopt;
  // The exchange empties the waiter, so a call is answered once and the next read is let in. The
  // caller resolves it after unlocking.
  std::pair<Resolver, std::string> out{*std::exchange(r.read_waiter, std::nullopt), std::move(r.chunks.front())};
  r.chunks.pop_front();
  r.buffered -= out.second.size();
  return out;
}

Result<std::string> unbase64(const std::string& text) {
  // GLib's decoder skips characters outside the alphabet instead of failing, so they are refused
  // here first.
  for (char c : text) {
    if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return Error("the request body is not base64");
  }
  // The size comes back separately, as the decoded bytes may contain zeros; the buffer is GLib's
  // and is freed with g_free after the copy.
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return out;
}

nlohmann::json response_json(const Response& r, std::uint64_t rid) {
  // A list of [name, value] pairs rather than an object, so repeated names such as Set-Cookie all
  // survive.
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {{"status", r.status}, {"statusText", r.status_text}, {"headers", std::move(headers)}, {"url", r.url}, {"rid", rid}};
}

Result<RequestConfig> read_config(const nlohmann::json& args) {
  const auto it = args.find("clientConfig");
  if (it == args.end() || !it->is_object()) return Error("plugin:http|fetch: clientConfig must be an object");
  const nlohmann::json& c = *it;
  RequestConfig out;
  if (auto u = c.find("url"); u != c.end() && u->is_string()) {
    out.url = u->get<std::string>();
  } else {
    return Error("plugin:http|fetch: url must be a text");
  }
  if (auto m = c.find("method"); m != c.end() && m->is_string()) {
    out.method = m->get<std::string>();
    // "patch" becomes "PATCH". Only letters, "-" and "_" pass, so no space or line break can get
    // into the request line.
    for (char& ch : out.method) ch = static_cast<char>(g_ascii_toupper(ch));
    const bool token = !out.method.empty() && std::all_of(out.method.begin(), out.method.end(), [](char ch) {
      return g_ascii_isupper(ch) || ch == '-' || ch == '_';
    });
    if (!token) return Error("plugin:http|fetch: the method is not a method name");
  }
  if (auto h = c.find("headers"); h != c.end() && !h->is_null()) {
    if (!h->is_array()) return Error("plugin:http|fetch: headers must be a list of pairs");
    for (const auto& pair : *h) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return Error("plugin:http|fetch: headers must be a list of pairs");
      std::string name = pair[0].get<std::string>();
      std::string value = pair[1].get<std::string>();
      // The explicit lengths 5 and 3 are needed because the sets contain a zero byte, which would
      // otherwise end them early. A colon is refused in a name but allowed in a value.
      const bool bad = name.empty() || name.find_first_of(":\r\n\0 ", 0, 5) != std::string::npos ||
                       value.find_first_of("\r\n\0", 0, 3) != std::string::npos;
      if (bad) return Error("plugin:http|fetch: a header name or value is malformed");
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (auto d = c.find("data"); d != c.end() && !d->is_null()) {
    if (!d->is_string()) return Error("plugin:http|fetch: data must be base64 text");
    // Decoded here, so a malformed body rejects the "fetch" call itself before a thread is
    // started.
    out.body = NEMBROSA_TRY(unbase64(d->get<std::string>()));
  }
  if (auto t = c.find("connectTimeout"); t != c.end() && t->is_number_integer()) {
    // A value of 0 becomes 1, as libcurl would take 0 to mean its own default timeout. A value
    // that is not an integer is passed over and the default stays.
    out.connect_timeout_ms = std::clamp<long>(t->get<long>(), 1, kMaxConnectTimeoutMs);
  }
  if (auto r = c.find("maxRedirections"); r != c.end() && r->is_number_integer()) {
    // 50 becomes 20 and -1 becomes 0; with 0 a redirect response is itself handed to the page.
    out.max_redirects = std::clamp<long>(r->get<long>(), 0, kMaxRedirects);
  }
  return out;
}

std::optional<std::string> host_of(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      gchar* lower = g_ascii_strdown(host, -1);
      out = std::string(scheme) + "://" + lower + ":" + port;
      g_free(lower);
    }
    // The strings belong to libcurl; those never filled in are still null, which curl_free
    // accepts.
    curl_free(host);
    curl_free(port);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

// What one hop's callbacks share.
struct Hop {
  // A new Hop is made for each pass of the transfer loop, so headers and flags of a redirect do
  // not leak into the next response.
  Request* request = nullptr;
  CURL* easy = nullptr;
  bool decided = false;
  bool following = false;  // a redirect this request follows: its body is dropped
  long max_redirects = 0;
  long hops_done = 0;
  std::size_t header_bytes = 0;
  Response response;
  // These two flags tell the transfer loop why a callback stopped it; libcurl's own code would
  // only say that writing failed.
  bool too_large = false;
  bool no_reader = false;
};

void publish_headers(Request& r, Response response) {
  std::optional<Resolver> waiter;
  nlohmann::json reply;
  {
    std::lock_guard lock(r.m);
    if (r.headers_ready) return;
    r.headers_ready = true;
    r.response = std::move(response);
    reply = response_json(r.response, r.rid);
    // Taken under the lock but resolved after it, so that the reply does not run with the
    // request's mutex held. With no waiter yet, a later "fetch_send" finds headers_ready and
    // answers from r.response.
    waiter = std::exchange(r.send_waiter, std::nullopt);
  }
  r.cv.notify_all();
  if (waiter) waiter->resolve(reply);
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Once a hop's headers are in: either a redirect this request follows, or the
// final response, which the page may see from now on.
void decide(Hop& hop, const std::string& url) {
  if (hop.decided) return;
  // Runs once per hop: from the first body bytes, or after the transfer when there was no body.
  hop.decided = true;
  long status = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  // With libcurl's own following switched off, this is the absolute address it would have gone to,
  // or null without a usable Location.
  curl_easy_getinfo(hop.easy, CURLINFO_REDIRECT_URL, &location);
  // With a limit of 10, hops 0 to 9 may redirect; an eleventh response goes to the page even if it
  // is a redirect.
  if (is_redirect(status) && location != nullptr && hop.hops_done < hop.max_redirects) {
    hop.following = true;
    return;
  }
  hop.response.status = status;
  char* effective = nullptr;
  curl_easy_getinfo(hop.easy, CURLINFO_EFFECTIVE_URL, &effective);
  hop.response.url = effective ? effective : url;
  publish_headers(*hop.request, std::move(hop.response));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  // Adds up over the whole hop, interim 1xx answers included. Returning 0 for a non-empty line
  // makes libcurl abort the transfer.
  hop->header_bytes += n;
  if (hop->header_bytes > kMaxHeaderBytes) {
    hop->too_large = true;
    return 0;
  }
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx answers): start over.
    hop->response.headers.clear();
    // "HTTP/1.1 404 Not Found" has its second space at index 12, so the text is "Not Found".
    // Without a second space the status text is empty.
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    hop->response.status_text = second == std::string::npos ? "" : line.substr(second + 1);
    return n;
  }
  if (line.empty()) return n;
  const auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  // Blanks around the value are cut off: "Content-Type:  text/html " gives "text/html".
  std::string value = line.substr(colon + 1);
  const auto start = value.find_first_not_of(" \t");
  value = start == std::string::npos ? "" : value.substr(start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  hop->response.headers.emplace_back(line.substr(0, colon), std::move(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  // The first body bytes prove that the headers are complete, so the page can have them before the
  // body has arrived.
  decide(*hop, "");
  // Claiming the bytes as handled lets a redirect's body run out without being stored.
  if (hop->following) return n;
  Request& r = *hop->request;
  std::unique_lock lock(r.m);
  // Waiting here holds the transfer until the page has read on.
  if (!r.cv.wait_for(lock, kReaderWait, [&] { return r.buffered < kReadAheadBytes || r.cancelled; })) {
    hop->no_reader = true;
    return 0;
  }
  if (r.cancelled) return 0;
  // Small pieces are joined: 16 KiB after a 200 KiB chunk makes one of 216 KiB, but after a 250
  // KiB chunk it starts a new one, as 266 exceeds 256.
  if (!r.chunks.empty() && r.chunks.back().size() + n <= kChunkBytes) {
    r.chunks.back().append(data, n);
  } else {
    r.chunks.emplace_back(data, n);
  }
  r.buffered += n;
  // A read call that was already waiting gets its chunk at once; the lock is dropped before it is
  // answered.
  auto ready = take_chunk(r);
  lock.unlock();
  if (ready) ready->first.resolve_bytes(std::move(ready->second));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  // libcurl calls this even while no data flows, so a cancel also ends a request that is still
  // connecting or waiting. A non-zero return aborts the transfer.
  std::lock_guard lock(hop->request->m);
  return hop->request->cancelled ? 1 : 0;
}

// The plugin's state and work; transfer threads hold it, so it outlives the
// plugin when the program ends with a request under way.
class HttpCore : public std::enable_shared_from_this<HttpCore> {
 public:
  explicit HttpCore(HttpOptions options) : options_(std::move(options)) {}

  void handle(std::string_view command, Invoke invoke) {
    // Handled first because it is the one command without a rid: it creates the number the others
    // need.
    if (command == "fetch") return fetch(std::move(invoke));
    auto rid = read_arg<std::uint64_t>(invoke.args, "rid", invoke.command);
    if (!rid.ok()) return invoke.resolver.reject(rid.error().short_form());
    // The shared pointer keeps the request alive through this call even if the transfer thread
    // removes it from the table meanwhile.
    auto request = find(*rid);
    if (!request) return invoke.resolver.reject("the request is unknown or already finished");
    if (command == "fetch_send") return send(*rid, *request, std::move(invoke));
    if (command == "fetch_read_body") return read_body(*rid, *request, std::move(invoke));
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
      cancel(*rid, *request);
      return invoke.resolver.resolve(nullptr);
    }
    invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
  }

 private:
  std::shared_ptr<Request> find(std::uint64_t rid) {
    std::lock_guard lock(m_);
    const auto it = requests_.find(rid);
    return it == requests_.end() ? nullptr : it->second;
  }

  void forget(std::uint64_t rid) {
    std::lock_guard lock(m_);
    requests_.erase(rid);
  }

  void fetch(Invoke invoke) {
    auto config = read_config(invoke.args);
    if (!config.ok()) return invoke.resolver.reject(config.error().short_form());
    const auto host = host_of(config->url);
    if (!host || !(host->rfind("http://", 0) == 0 || host->rfind("https://", 0) == 0))
      return invoke.resolver.reject("plugin:http|fetch: only http and https addresses are fetched");
    auto request = std::make_shared<Request>();
    std::uint64_t rid = 0;
    {
      std::lock_guard lock(m_);
      rid = next_rid_++;
      request->rid = rid;
      requests_[rid] = request;
    }
    // The thread holds both the core and the request, so the reference given to transfer() stays
    // valid after forget() has dropped the table's entry.
    start_thread([self = shared_from_this(), rid, request, config = std::move(*config)]() mutable {
      self->transfer(rid, *request, std::move(config));
    }).detach();
    invoke.resolver.resolve(rid);
  }

  void send(std::uint64_t rid, Request& r, Invoke invoke) {
    std::unique_lock lock(r.m);
    // Looked at before finished: a response whose body broke off still delivers its headers here,
    // and the failure goes to the body read.
    if (r.headers_ready) {
      const auto reply = response_json(r.response, rid);
      lock.unlock();
      return invoke.resolver.resolve(reply);
    }
    if (r.finished || r.cancelled) {
      const std::string text = r.error.value_or("the request was cancelled");
      lock.unlock();
      forget(rid);
      return invoke.resolver.reject(text);
    }
    // Answered by the transfer thread once the headers are in or it failed.
    r.send_waiter = invoke.resolver;
  }

  // The page's stream pulls: each call is answered with the next chunk of the
  // body as bytes, with null at its end, or rejected with what broke it.
  void read_body(std::uint64_t rid, Request& r, Invoke invoke) {
    std::unique_lock lock(r.m);
    // One read may be pending at a time, and none before the headers are out.
    if (!r.headers_ready || r.read_waiter) {
      lock.unlock();
      return invoke.resolver.reject("the response is not ready to be read");
    }
    // Chunks go first, so a failure is reported only after the bytes that came before it. This
    // answer ends the request, and its number is unknown from then on.
    if (r.chunks.empty() && r.finished) {
      const auto error = r.error;
      lock.unlock();
      forget(rid);
      return error ? invoke.resolver.reject(*error) : invoke.resolver.resolve(nullptr);
    }
    r.read_waiter = invoke.resolver;
    auto ready = take_chunk(r);
    lock.unlock();
    // Taking a chunk may have made room for on_body, or emptied the queue the transfer thread
    // waits on at its end.
    r.cv.notify_all();
    if (ready) ready->first.resolve_bytes(std::move(ready->second));
  }

  void cancel(std::uint64_t rid, Request& r) {
    bool finished = false;
    {
      std::lock_guard lock(r.m);
      r.cancelled = true;
      finished = r.finished;
      // Both are reset together to keep the count true; the notify then wakes a transfer held in
      // on_body.
      r.chunks.clear();
      r.buffered = 0;
    }
    r.cv.notify_all();
    // A request still running is left in the table here; finish() removes it and answers its
    // pending calls.
    if (finished) forget(rid);
  }

  void transfer(std::uint64_t rid, Request& r, RequestConfig config) {
    // The shared set-up first: an easy handle made before it would run libcurl's
    // global set-up unguarded, racing the other clients' threads.
    CURL* c = curl_ready() ? curl_easy_init() : nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    std::optional<std::string> failure;
    if (c == nullptr) failure = "could not start the request";
    // Compared with each redirect's origin. Headers dropped on the way to another origin stay
    // dropped, even if a later hop returns to the first.
    const auto first_host = host_of(config.url);
    int hops = 0;
    // One pass per hop: a followed redirect changes config and continues, anything else leaves the
    // loop.
    while (!failure) {
      Hop hop;
      hop.request = &r;
      hop.easy = c;
      hop.max_redirects = config.max_redirects;
      hop.hops_done = hops;
      // Clears the previous hop's options, among them pointers to its Hop and header list that are
      // no longer valid, while open connections are kept for reuse.
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, config.url.c_str());
      // Kept to the same two schemes fetch() and the redirect check accept.
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      // The loop follows redirects itself, to check each address and decide what may be sent
      // there.
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      net::apply_download_trust(c, options_.trust);
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, config.connect_timeout_ms);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
      // Keeps libcurl from using signals for its timeouts, which is unsuitable with several
      // threads.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
      if (config.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      } else if (config.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, config.method.c_str());
      }
      if (config.body) {
        // libcurl keeps this pointer without copying, so config.body must stay unchanged until the
        // transfer returns. The explicit size sends zero bytes in the body too.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, config.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(config.body->size()));
      }
      curl_slist* list = nullptr;
      for (const auto& [k, v] : config.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
      if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
      const CURLcode rc = curl_easy_perform(c);
      // Freed only now, because libcurl reads the list during the transfer.
      curl_slist_free_all(list);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      bool cancelled = false;
      bool published = false;
      {
        std::lock_guard lock(r.m);
        cancelled = r.cancelled;
        published = r.headers_ready;
      }
      // Tested before rc, since a cancel also shows up there as an error; the page should get the
      // cause, not libcurl's wording for it.
      if (cancelled) {
        failure = "the request was cancelled";
        break;
      }
      if (hop.too_large) {
        failure = "the response headers are too large";
        break;
      }
      if (hop.no_reader) {
        failure = "nobody read the response";
        break;
      }
      // Once the headers are published, "fetch_send" can no longer report a failure, so that case
      // is left to the end of the loop and reaches the body read.
      if (rc != CURLE_OK && !published) {
        failure = fmt::format("the request failed: {}", error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
        break;
      }
      // Covers responses without a body, for which on_body never ran; otherwise decide() returns
      // at once.
      if (rc == CURLE_OK) decide(hop, config.url);
      if (hop.following) {
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        const std::string next(location ? location : "");
        const auto next_host = host_of(next);
        if (!next_host || !(next_host->rfind("http://", 0) == 0 || next_host->rfind("https://", 0) == 0)) {
          failure = "a redirect led to an address that is not http or https";
          break;
        }
        // A request's own headers (keys among them) go to its own host only.
        if (next_host != first_host) config.headers.clear();
        // 303 turns every method but HEAD into a GET without a body, 301 and 302 do so for POST
        // alone. A PUT answered with 302 is sent again as a PUT with its body; 307 and 308 change
        // nothing.
        if (status == 303 || ((status == 301 || status == 302) && config.method == "POST")) {
          if (config.method != "HEAD") config.method = "GET";
          config.body.reset();
        }
        config.url = next;
        ++hops;
        continue;
      }
      if (rc != CURLE_OK) failure = fmt::format("the response broke off: {}", error_buffer[0] ? error_buffer : curl_easy_strerror(rc));
      break;
    }
    if (c) curl_easy_cleanup(c);
    // The last chunks wait for the page a while, as the ones before did.
    {
      std::unique_lock lock(r.m);
      // Passes at once if nothing is queued. The 60 seconds cover all remaining chunks together;
      // on timeout they are dropped and a failure is set, so the cut body is not taken for a
      // complete one.
      if (!r.cv.wait_for(lock, kReaderWait, [&] { return r.chunks.empty() || r.cancelled; })) {
        r.chunks.clear();
        r.buffered = 0;
        if (!failure) failure = "nobody read the response";
      }
      if (r.cancelled && !failure) failure = "the request was cancelled";
    }
    finish(rid, r, std::move(failure));
  }

  void finish(std::uint64_t rid, Request& r, std::optional<std::string> failure) {
    std::optional<Resolver> send_waiter;
    std::optional<Resolver> read_waiter;
    bool keep = false;
    {
      std::lock_guard lock(r.m);
      // Set under the same lock that takes the waiters: a call arriving later sees finished and
      // answers itself instead of waiting for a thread that is gone.
      r.finished = true;
      r.error = failure;
      send_waiter = std::exchange(r.send_waiter, std::nullopt);
      // A pending call means every chunk was read: it gets the end.
      read_waiter = std::exchange(r.read_waiter, std::nullopt);
      // An outcome nobody has collected yet (the failure or the body's end)
      // stays until the page asks for it.
      keep = !r.cancelled && (r.headers_ready ? !read_waiter : !send_waiter);
    }
    if (failure) log::debug(kTarget, "request {} ended: {}", rid, *failure);
    // Still set only if no headers were published, since publishing takes this waiter.
    if (send_waiter) send_waiter->reject(failure.value_or("the request ended without a response"));
    if (read_waiter) failure ? read_waiter->reject(*failure) : read_waiter->resolve(nullptr);
    // Example: the body ends while no read is pending, so the entry stays, and the next
    // "fetch_read_body" gets null and removes it.
    if (!keep) forget(rid);
  }

  HttpOptions options_;
  // Guards the table and the counter. It is never held together with a request's own mutex:
  // forget() is called after that one is released.
  std::mutex m_;
  // Counts up and is not reused, so a late call with an old number cannot reach a newer request.
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Request>> requests_;
};

class HttpPlugin : public Plugin {
 public:
  explicit HttpPlugin(HttpOptions options) : core_(std::make_shared<HttpCore>(std::move(options))) {}
  std::string_view name() const override { return "http"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override { core_->handle(command, std::move(invoke)); }

 private:
  // Shared with the running transfers, so destroying the plugin does not take the core from under
  // them.
  std::shared_ptr<HttpCore> core_;
};

}  // namespace

std::unique_ptr<Plugin> http_plugin(HttpOptions options) { return std::make_unique<HttpPlugin>(std::move(options)); }

}  // namespace nembrosa::shell
