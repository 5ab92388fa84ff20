/*
 * Turns usage events into JSON records, holds them in memory and uploads them in batches. track
 * checks the opt-out rules, cleans the error text, adds the ids and appends the record; flush
 * checks the rules again, takes the whole queue, sends it and puts back the batches worth another
 * try. queue_mutex_ guards the queue and id_mutex_ the cached installation id, and neither is held
 * during an upload. create must run before the hashing and random helpers are used, because it
 * initialises libsodium.
 */
#include "analytics/client.hpp"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "analytics/sanitize.hpp"
#include "common/signal_stack.hpp"
#include "core/logging.hpp"

namespace nembrosa::analytics {

namespace {

constexpr std::string_view kSdkVersion = "nembrosa-transcribe@1.0.0";
constexpr std::string_view kEngineName = "WebKitGTK";

// Handles ASCII only, whatever the locale: " Off\n" becomes "off".
std::string trim_lower(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Rounds down, not towards zero, so a time before 1970 still falls in the right second. gmtime_r
// fills a local struct, which lets several threads call this at once.
std::tm utc(Clock::time_point when) {
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  // sodium_bin2hex also writes a closing NUL, hence the extra byte that is removed again below.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

// Wakes the flush's waits once its deadline has passed.
class DeadlineStop {
 public:
  // Without a deadline no thread starts and the token is never triggered. The thread uses this
  // object's members, so it starts in the body, once they are all built.
  explicit DeadlineStop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return;
    thread_ = start_thread([this, at = *deadline] {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a destructor that ran before the wait began. A
      // deadline already past requests the stop at once.
      if (!cv_.wait_until(lock, at, [this] { return finished_; })) source_.request_stop();
    });
  }
  ~DeadlineStop() {
    {
      // Setting the flag under the mutex keeps the thread from missing it between its check and
      // its wait. The join then has to finish before the members it uses are destroyed.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace

bool analytics_enabled(const EnvLookup& env, const ConfigStore* store) {
  // Any value found turns analytics off, even "0"; only DO_NOT_TRACK below has values that mean
  // no.
  if (env("NEMBROSA_NO_ANALYTICS")) return false;
  if (auto dnt = env("DO_NOT_TRACK")) {
    const std::string v = trim_lower(*dnt);
    // "1" or "yes" opts out, while " False " is trimmed and lowered to "false" and leaves the
    // decision to the store.
    if (v != "" && v != "0" && v != "no" && v != "off" && v != "false") return false;
  }
  if (store == nullptr) return false;
  const auto value = store->get(kEnabledKey);
  // A setting never written means on. One that is there must be the boolean true: the string
  // "true" counts as off.
  if (!value) return true;
  return value->is_boolean() && value->get<bool>();
}

std::string event_timestamp(Clock::time_point when) {
  const std::tm tm = utc(when);
  // The part above the floored second, so it is always 0 to 999. A time 1.5 s after the epoch
  // gives "1970-01-01T00:00:01.500Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      when - std::chrono::floor<std::chrono::seconds>(when)).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The same installation and key give the same id all through a UTC day and a new one after
// midnight UTC, with no session state to keep.
std::string session_id(std::string_view install_id, std::string_view app_key, Clock::time_point when) {
  const std::tm tm = utc(when);
  const std::string text =
      fmt::format("{}{}{:04}-{:02}-{:02}", install_id, app_key, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(digest, sizeof digest).substr(0, 36);
}

std::string random_uuid_v4() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version and variant bits: a random 0xFF in byte 6 becomes 0x4F, and in byte 8 it
  // becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b, sizeof b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string format_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // The padding keeps zeros after the point: 1050 ms gives "050", trimmed to "05", so "1.05s".
  // Whole seconds have returned above, so a non-zero digit is there to end the trimming.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string status_text(long status) {
  struct Reason {
    long code;
    std::string_view text;
  };
  static constexpr Reason kReasons[] = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& r : kReasons) {
    if (r.code == status) return fmt::format("{} {}", status, r.text);
  }
  return fmt::format("{}", status);
}

Result<std::unique_ptr<AnalyticsClient>> AnalyticsClient::create(ClientOptions options) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  // Must come before options is moved into the client below.
  auto http = NEMBROSA_TRY(net::build_download_client(options.trust));
  return std::unique_ptr<AnalyticsClient>(new AnalyticsClient(std::move(options), std::move(http)));
}

AnalyticsClient::AnalyticsClient(ClientOptions options, net::DownloadClient http)
    : options_(std::move(options)), http_(std::move(http)) {}

// Asks for the store on each call, so the answer follows the current setting rather than the one
// at start-up.
bool AnalyticsClient::enabled() const {
  auto store = options_.open_store ? options_.open_store() : Result<std::shared_ptr<ConfigStore>>(Error("no store"));
  return analytics_enabled(options_.env, store.ok() ? store->get() : nullptr);
}

// One random id for the life of this client, never saved. Events without a stored id therefore
// still share an id within a run.
std::string AnalyticsClient::fallback_id() {
  std::call_once(fallback_once_, [this] { fallback_id_ = random_uuid_v4(); });
  return fallback_id_;
}

std::string AnalyticsClient::find_install_id(ConfigStore* store) {
  // Held across the look-up: two first events make and save one id, not two.
  std::lock_guard lock(id_mutex_);
  if (install_id_) return *install_id_;
  // The fallback is not put in install_id_, so a later call that does get a store can still find
  // or make the lasting id.
  if (store == nullptr) return fallback_id();
  if (auto stored = store->get(kInstallIdKey);
      stored && stored->is_string() && !stored->get_ref<const std::string&>().empty()) {
    install_id_ = stored->get<std::string>();
    return *install_id_;
  }
  if (!options_.save_install_id) return fallback_id();
  const std::string fresh = random_uuid_v4();
  // The id counts only once it is saved. If saving fails it is taken out of the store again and
  // install_id_ stays empty, so the next event makes another attempt.
  store->set(std::string(kInstallIdKey), fresh);
  if (auto saved = store->save(); !saved.ok()) {
    store->remove(kInstallIdKey);
    log::debug(kTarget, "analytics install id could not be persisted: {}", saved.error().chain_text());
    return fallback_id();
  }
  install_id_ = fresh;
  return *install_id_;
}

std::string AnalyticsClient::install_id() {
  auto store = options_.open_store ? options_.open_store() : Result<std::shared_ptr<ConfigStore>>(Error("no store"));
  return find_install_id(store.ok() ? store->get() : nullptr);
}

void AnalyticsClient::track(std::string_view name, const std::optional<nlohmann::json>& properties) {
  // This local shared pointer keeps the store alive while the raw pointer s is in use.
  auto store = options_.open_store ? options_.open_store() : Result<std::shared_ptr<ConfigStore>>(Error("no store"));
  ConfigStore* s = store.ok() ? store->get() : nullptr;
  if (!analytics_enabled(options_.env, s)) return;

  nlohmann::json props = properties && properties->is_object() ? *properties : nlohmann::json::object();
  // Done before queueing, so the raw message never reaches the queue or an upload.
  if (auto it = props.find("error_message"); it != props.end() && it->is_string()) {
    *it = sanitize_error_message(it->get_ref<const std::string&>(), options_.env);
  }
  // A value the caller supplied wins, here and for install_id below.
  if (!props.contains("app_commit")) props["app_commit"] = options_.app_commit;
  // Looked up even when the caller supplied an install_id, as the session id is always derived
  // from this one.
  const std::string id = find_install_id(s);
  if (!props.contains("install_id")) props["install_id"] = id;
  log::trace(kTarget, "analytics event '{}' queued", name);

  // Read once, so the session's date and the timestamp cannot fall on different sides of midnight.
  const auto now = options_.now();
  const SystemProps& sys = options_.system;
  // nlohmann::json makes an object of a braced list only when each entry is a pair that starts
  // with a string; any other entry would turn it into an array.
  nlohmann::json event = {
      {"eventName", name},
      {"props", std::move(props)},
      {"sessionId", session_id(id, options_.app_key, now)},
      {"systemProps",
       {{"appVersion", sys.app_version},
        {"engineName", kEngineName},
        {"engineVersion", sys.engine_version},
        {"isDebug", false},
        {"locale", sys.locale},
        {"osName", sys.os_name},
        {"osVersion", sys.os_version},
        {"sdkVersion", kSdkVersion}}},
      {"timestamp", event_timestamp(now)},
  };
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(event));
  // The oldest events go first: with 1001 queued, the first one is erased.
  if (queue_.size() > kQueueLimit) queue_.erase(queue_.begin(), queue_.end() - kQueueLimit);
}

std::vector<nlohmann::json> AnalyticsClient::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_;
}

// Sorts the result for flush: a transport error, a 429, or any status outside 2xx and 4xx keeps
// the batch for later.
AnalyticsClient::BatchOutcome AnalyticsClient::send_batch(std::span<const nlohmann::json> batch,
                                                          std::stop_token stop) const {
  net::HttpsRequest request;
  request.url = options_.endpoint;
  request.method = "POST";
  request.headers = {"App-Key: " + options_.app_key, "Content-Type: application/json"};
  // Copied into a vector so that the body is a JSON array even for a single event.
  request.body = nlohmann::json(std::vector<nlohmann::json>(batch.begin(), batch.end())).dump();
  auto sent = http_.send(request, std::move(stop));
  if (!sent.ok()) {
    log::debug(kClientTarget, "analytics batch not sent: {}", sent.error().chain_text());
    return BatchOutcome::Kept;
  }
  // A successful call without a response is taken as the stop token having ended the request.
  if (!*sent) return BatchOutcome::TimedOut;
  // The answer's body is not read: dropping the response ends the transfer.
  const long status = (*sent)->status();
  if (status >= 200 && status <= 299) return BatchOutcome::Delivered;
  // Too Many Requests asks for the batch again later; other 4xx answers refuse it for good.
  if (status >= 400 && status <= 499 && status != 429) {
    log::debug(kClientTarget, "analytics batch rejected: {}", status_text(status));
    return BatchOutcome::Dropped;
  }
  log::debug(kClientTarget, "analytics batch failed: {}", status_text(status));
  return BatchOutcome::Kept;
}

void AnalyticsClient::flush(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A limit too large to add means no deadline.
  if (limit < std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start)) {
    deadline = start + limit;
  }

  // After an opt-out, events queued earlier are discarded, not sent.
  if (!enabled()) {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
    return;
  }
  std::vector<nlohmann::json> taken;
  {
    std::lock_guard lock(queue_mutex_);
    // Taking the whole queue lets track go on adding events while the uploads run without the
    // lock.
    taken.swap(queue_);
  }
  if (taken.empty()) return;

  const DeadlineStop stop(deadline);
  std::vector<nlohmann::json> kept;
  // 60 events go out as batches of 25, 25 and 10.
  for (std::size_t at = 0; at < taken.size(); at += kBatchSize) {
    const std::span<const nlohmann::json> batch(taken.data() + at, std::min(kBatchSize, taken.size() - at));
    switch (send_batch(batch, stop.token())) {
      case BatchOutcome::TimedOut:
        log::debug(kTarget, "analytics flush timed out after {}", format_limit(limit));
        // A timeout ends the flush, and nothing taken returns to the queue: not this batch, not
        // the later ones, not those already in kept.
        return;
      case BatchOutcome::Kept:
        kept.insert(kept.end(), batch.begin(), batch.end());
        break;
      case BatchOutcome::Delivered:
      case BatchOutcome::Dropped:
        break;
    }
  }
  if (kept.empty()) return;
  std::lock_guard lock(queue_mutex_);
  // Kept events are older than those queued meanwhile, so they go in front. The size limit is not
  // applied here; the next track call trims any excess.
  kept.insert(kept.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_ = std::move(kept);
}

}  // namespace nembrosa::analytics
