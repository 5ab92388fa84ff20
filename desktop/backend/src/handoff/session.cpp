/*
 * Serves one phone connection from its first stream to its close. handoff_accept takes the stream,
 * handoff_session reads the header and either pairs the phone or checks its token, and
 * race_authorized_op runs an authorized op while watch_authorization looks for a revocation. The
 * op and the watching thread share a Race, which settles whose outcome counts and silences the op
 * once it has lost. Failures travel up as a HandoffError, and handoff_accept alone turns them into
 * the "error" line.
 */
#include "handoff/session.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "handoff/activity.hpp"
#include "handoff/daverizezi.hpp"
#include "handoff/pairing.hpp"

namespace nembrosa::handoff {

namespace {

// The transport closes a quiet connection long before these: they only keep
// a broken one from holding its thread for ever.
constexpr auto kStreamWait = std::chrono::seconds(60);
// Applies to each single read or write, not to the whole request, so a long transfer may take
// longer as long as it keeps moving.
constexpr auto kIoWait = std::chrono::seconds(120);
constexpr auto kCloseWait = std::chrono::seconds(60);

// Answers a malformed code as well as one that no longer matches.
constexpr std::string_view kStalePairingCode =
    "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi.";

constexpr std::string_view kUnknownDevice =
    "Phone access was revoked or pairing is required. Scan a new code in Nembrosa Daverizezi.";
constexpr std::string_view kRevoked = "Phone access was revoked.";

// Streams are handles: copies share the one stream, so an op that outlives
// its session still reads and writes the same stream.
class StreamReader final : public PhoneReader {
 public:
  // The default stop token can never be triggered, so a reader built without one is bounded by
  // kIoWait alone.
  explicit StreamReader(transport::Stream s, std::stop_token stop = {}) : stream_(std::move(s)), stop_(std::move(stop)) {}
  Status read_exact(std::span<std::uint8_t> out) override {
    return stream_.read_exact(out, transport::Wait::within(kIoWait, stop_));
  }
  // Overrides the base version, which refuses, so that an op can take the body in pieces of
  // whatever size has arrived.
  Result<std::vector<std::uint8_t>> read_some(std::size_t max) override {
    auto chunk = NEMBROSA_TRY(stream_.read_chunk(max, transport::Wait::within(kIoWait, stop_)));
    return std::move(chunk.data);
  }

 private:
  transport::Stream stream_;
  std::stop_token stop_;
};

class StreamWriter final : public PhoneWriter {
 public:
  explicit StreamWriter(transport::Stream s, std::stop_token stop = {}) : stream_(std::move(s)), stop_(std::move(stop)) {}
  Status write_all(std::string_view bytes) override {
    return stream_.write_all(bytes, transport::Wait::within(kIoWait, stop_));
  }

 private:
  transport::Stream stream_;
  std::stop_token stop_;
};

// An authorized op and the watch of its phone's authorization: the first to
// finish decides. Once abandoned, the op's lines, activities and usage
// events go nowhere.
struct Race {
  // Guards finished, abandoned and result. Lock order is output first, then mutex, because gone()
  // is called with output held; taking output while holding mutex could deadlock.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool finished = false;
  bool abandoned = false;
  std::optional<HandoffError> result;
  std::stop_source op_stop;   // asks the op to leave at its next waiting point
  std::stop_source op_done;   // wakes the watcher when the op has finished
  std::mutex output;          // held for each line and activity of the op

  bool gone() {
    std::lock_guard lock(mutex);
    return abandoned;
  }
};

// Checks for abandonment and writes under one hold of output. Once abandoned is set and output has
// been taken and released, no further line of the op can reach the stream.
class RaceWriter final : public PhoneWriter {
 public:
  RaceWriter(std::shared_ptr<Race> race, transport::Stream s)
      : race_(std::move(race)), inner_(std::move(s), race_->op_stop.get_token()) {}
  Status write_all(std::string_view bytes) override {
    std::lock_guard lock(race_->output);
    if (race_->gone()) return Error("the request was abandoned");
    return inner_.write_all(bytes);
  }

 private:
  // Must stay declared before inner_: the constructor moves the pointer in here and then reads the
  // stop token through it.
  std::shared_ptr<Race> race_;
  StreamWriter inner_;
};

// Lower bounds are inclusive: 1,048,575 bytes is "<1MB", 1,048,576 is "1-10MB" and 52,428,800 is
// ">50MB". "unknown" means that no size was recorded, which differs from a size of 0.
std::string audio_size_bucket(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  if (*bytes < 1'048'576) return "<1MB";
  if (*bytes < 10'485'760) return "1-10MB";
  if (*bytes < 52'428'800) return "10-50MB";
  return ">50MB";
}

void track(const HandoffHost& host, std::string_view name, nlohmann::json props) {
  if (host.track_event) host.track_event(name, std::move(props));
}

// Facts that are not known are left out of the properties instead of being sent as null. Durations
// are cut to whole seconds, so 2.9 s is recorded as 2.
void track_daverizezi(const HandoffHost& host, const HandoffHeader& header, const HandoffDaverizeziStats& stats,
                      const std::optional<HandoffError>& result, std::chrono::steady_clock::duration took) {
  nlohmann::json props;
  props["success"] = !result.has_value();
  props["audio_size_bucket"] = audio_size_bucket(stats.audio_bytes);
  props["duration_sec"] =
      took.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(took).count();
  props["auto_detect"] = !header.lang.has_value();
  props["translate"] = header.translate.value_or(false);
  if (stats.daverizezi_seconds) props["daverizezi_duration_sec"] = *stats.daverizezi_seconds;
  if (stats.model_name) props["model_name"] = *stats.model_name;
  if (result) props["error_code"] = result->code;
  track(host, "handoff_daverizezi", std::move(props));
}

HandoffError pairing_failed(const Error& e) { return {"pairing_failed", e.short_form()}; }

// Steps under pairing_lock: the device the phone ends up as, or why not.
Result<DeviceCredential> pair_under_lock(const HandoffHost& host, const HandoffHeader& header) {
  auto lock = NEMBROSA_TRY(lock_pairing());
  auto loaded = NEMBROSA_TRY(load_pairing_config(host));
  auto& config = loaded.config;
  // Relies on handoff_pair_op having checked that the header carries a device token.
  const std::string& device_token = *header.device_token;
  if (!is_hex_of_length(device_token, kTokenChars)) return Error("Invalid phone credential");
  const auto hash = token_hash(device_token);
  std::optional<DeviceCredential> device;
  // A phone that is already recorded is recognised by its token alone and skips the code check. It
  // can therefore repeat a pairing whose answer it never got, although the code has been rotated
  // since, and receives the same id.
  for (const auto& d : config.devices) {
    if (constant_time_eq(hash, d.token_hash)) {
      device = d;
      break;
    }
  }
  if (!device) {
    if (!is_hex_of_length(header.token, kTokenChars) || !constant_time_eq(header.token, config.invitation_token))
      return Error(std::string(kStalePairingCode));
    // Later requests are authorized by the device token, so with equal values the displayed
    // pairing code would itself become a lasting credential.
    if (constant_time_eq(header.token, device_token))
      return Error("Phone credential must differ from its pairing code");
    // Tested before adding: with 99 phones one more fits, with 100 the request is refused. Known
    // phones never reach this limit.
    if (config.devices.size() >= kMaxPairedDevices)
      return Error("Too many paired phones. Revoke a phone before pairing another.");
    DeviceCredential fresh;
    // Starts as taken so that at least one id is drawn, then draws again while any recorded phone
    // has the same id.
    for (bool taken = true; taken;) {
      fresh.id = random_hex_id();
      taken = false;
      for (const auto& d : config.devices) taken = taken || d.id == fresh.id;
    }
    fresh.name = clean_device_name(header.device_name.value_or("Phone"));
    fresh.paired_at = rfc3339_utc_now();
    fresh.token_hash = hash;
    config.devices.push_back(fresh);
    // Follows push_back so that the new code is also compared with the phone just added. Rotating
    // makes each code good for one new phone.
    rotate_invitation_token(config);
    device = std::move(fresh);
  }
  // Also runs for a known phone, where the unchanged record is normally not rewritten. The lock
  // taken at the top is still held here, so no other pairing can slip in between load and save.
  NEMBROSA_TRY(save_pairing_config(host, config, loaded.stored));
  return *device;
}

}  // namespace

std::optional<HandoffError> handoff_pair_op(const HandoffHost& host, const HandoffHeader& header, PhoneWriter& out) {
  if (!header.device_token) return HandoffError{"invalid_request", "Missing device credential"};
  auto device = pair_under_lock(host, header);
  if (!device.ok()) return pairing_failed(device.error());
  // The phone is already saved at this point. If the answer cannot be written, "main" is not told,
  // but the record stays and a retry with the same device token finds it.
  if (auto failed = write_handoff_event(out, event::Paired{device->id})) return failed;
  nlohmann::ordered_json payload;
  // The interface gets the hash of the code the phone presented, not the code itself.
  payload["pairingId"] = sha256_hex(header.token);
  payload["device"] = to_json(paired_device(*device));
  // Invalid UTF-8 is replaced instead of making dump() throw. The phone has had its answer by now,
  // so a failure to emit does not change the result.
  log_shell_error(host.emit_to_main(kPairedEvent, payload.dump(-1, ' ', false,
                                                               nlohmann::ordered_json::error_handler_t::replace)));
  return std::nullopt;
}

std::optional<HandoffError> handoff_capabilities_op(const HandoffHost& host, PhoneWriter& out) {
  event::Capabilities caps;
  // Run at once as a lambda so that each early return leaves caps at its defaults and still
  // reaches the tracking and the reply below.
  [&] {
    std::shared_ptr<server::HttpClient> client;
    std::string base_url;
    {
      if (!host.server_state) return;
      std::lock_guard lock(host.server_state->mutex);
      if (!host.server_state->process || !host.server_state->process->client) {
        log::debug(kTransferTarget, "handoff capabilities: server is not running");
        return;
      }
      // The shared client and the address are copied under the lock, which is released before the
      // metadata request. The server state is not blocked during that call, and the client stays
      // alive even if the process entry is replaced.
      client = host.server_state->process->client;
      base_url = "http://127.0.0.1:" + std::to_string(host.server_state->process->port);
    }
    auto settings = read_handoff_model_settings(host);
    if (!settings) {
      log::debug(kTransferTarget, "handoff capabilities: no model selected in {}", "app_config.json");
      return;
    }
    struct stat st {};
    if (::stat(settings->model_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      log::warn(kTransferTarget, "handoff capabilities: selected model {} does not exist", settings->model_file);
      return;
    }
    auto metadata = server::server_model_metadata(*client, base_url, settings->model_file);
    if (!metadata.ok()) {
      log::warn(kTransferTarget, "handoff could not read model capabilities: {}", metadata.error().chain_text());
      return;
    }
    // Set only after the metadata has been read, so a reply never claims a loaded model without
    // its real languages and abilities.
    caps.model_loaded = true;
    const std::string name = std::filesystem::path(settings->model_file).filename().string();
    if (!name.empty()) caps.model_name = name;
    caps.languages = metadata->capabilities.languages;
    caps.language_detection = metadata->capabilities.language_detection;
    caps.translation = metadata->capabilities.translation;
  }();
  track(host, "handoff_capabilities", nlohmann::json{{"model_loaded", caps.model_loaded}});
  return write_handoff_event(out, caps);
}

namespace {

// The authorized op itself, on the race's thread.
std::optional<HandoffError> run_authorized_op(const HandoffHost& host, const HandoffHeader& header, PhoneReader& in,
                                              PhoneWriter& out, HandoffDaverizeziStats& stats, std::stop_token stop) {
  // A header without an op falls through both tests and is handled as "daverizezi".
  if (header.op && *header.op == "capabilities") return handoff_capabilities_op(host, out);
  if (header.op && *header.op != "daverizezi")
    return HandoffError{"invalid_request", fmt::format("Unknown op '{}'", *header.op)};
  return handoff_daverizezi_op(host, header, in, out, stats, std::move(stop));
}

// Must agree with the dispatch in run_authorized_op on what a missing op means; it decides which
// requests get a usage event.
bool is_transcription(const HandoffHeader& header) { return !header.op || *header.op == "daverizezi"; }

// Runs the op on a task of its own while this thread watches the phone's
// authorization; a revocation answers at once and leaves the op to wind down
// unheard.
std::optional<HandoffError> race_authorized_op(const HandoffHandler& handler, const HandoffHeader& header,
                                               transport::Stream stream, std::uint64_t seen) {
  auto race = std::make_shared<Race>();
  // The op gets a copy of the host whose hooks go silent after abandonment. A silenced emit
  // reports success, so the op does not see a failure of its own making.
  HandoffHost quiet = handler.host;
  quiet.emit_to_main = [race, emit = handler.host.emit_to_main](std::string_view event, std::string payload) -> Status {
    std::lock_guard lock(race->output);
    if (race->gone()) return {};
    return emit(event, std::move(payload));
  };
  quiet.track_event = [race, track = handler.host.track_event](std::string_view name,
                                                               std::optional<nlohmann::json> props) {
    std::lock_guard lock(race->output);
    if (!race->gone() && track) track(name, std::move(props));
  };
  // Everything is captured by value or shared pointer, because after a revocation this task can
  // outlive the session and the handler's references.
  auto task = [race, host = std::move(quiet), header, stream, track = handler.host.track_event,
               changes = handler.authorization_changes]() {
    StreamReader in(stream, race->op_stop.get_token());
    RaceWriter out(race, stream);
    const auto started = std::chrono::steady_clock::now();
    HandoffDaverizeziStats stats;
    auto result = run_authorized_op(host, header, in, out, stats, race->op_stop.get_token());
    {
      std::lock_guard lock(race->mutex);
      // The result is published before op_done is triggered below, so a watcher woken by op_done
      // finds finished set. After abandonment the result is dropped.
      if (!race->abandoned) {
        race->finished = true;
        race->result = result;
      }
    }
    // A failure while the endpoint is closed counts as a shutdown and gets no usage event; a
    // success at that moment is still recorded.
    const bool stopped = result && changes && changes->closed();
    if (!race->gone() && !stopped && is_transcription(header)) {
      HandoffHost plain = host;
      plain.track_event = track;
      track_daverizezi(plain, header, stats, result, std::chrono::steady_clock::now() - started);
    }
    race->done_cv.notify_all();
    race->op_done.request_stop();
  };
  // Without a spawn hook the op runs on this thread to its end, and no revocation is watched for
  // meanwhile.
  if (!handler.host.spawn) {
    task();
    return race->result;
  }
  handler.host.spawn(std::move(task));

  bool revoked = false;
  if (handler.authorization_changes) {
    revoked = watch_authorization(handler.authorization_changes, handler.host, header.token, seen,
                                  race->op_done.get_token());
  } else {
    std::unique_lock lock(race->mutex);
    // The predicate covers an op that finished before this wait began, whose notification would
    // otherwise be missed.
    race->done_cv.wait(lock, [&] { return race->finished; });
  }
  {
    std::lock_guard lock(race->mutex);
    // An endpoint going away also ends the connections; the op failing on
    // that is still the stop, not a failure of its own.
    const bool stopped = race->finished && race->result && handler.authorization_changes &&
                         handler.authorization_changes->closed();
    // A finished op wins even if a revocation was noticed at the same moment, so its result is
    // returned. The exception is a failure on a closed endpoint. In the remaining cases the
    // request is marked abandoned while the mutex is still held, so the op cannot finish in
    // between.
    if (race->finished && !stopped) return race->result;
    race->abandoned = revoked || stopped;
  }
  // Comes after abandoned is set, so whatever the op does on waking is already silenced.
  race->op_stop.request_stop();
  // A line being written when the phone was revoked goes out before the answer.
  { std::lock_guard wait_for_line(race->output); }
  return HandoffError{"unauthorized", std::string(kRevoked)};
}

}  // namespace

bool watch_authorization(const std::shared_ptr<AuthorizationChanges>& changes, const HandoffHost& host,
                         const std::string& token, std::uint64_t seen, std::stop_token until) {
  while (true) {
    const bool changed = changes->wait_changed(seen, transport::Wait{until});
    // Tested before the outcome of the wait, so an op that has finished is not reported as a lost
    // authorization.
    if (until.stop_requested()) return false;
    if (!changed) return true;  // the endpoint is going away
    // Read before the check, not after it: a change that arrives during authorize_phone_device
    // then differs from seen and leads to another check.
    seen = changes->version();
    auto device = authorize_phone_device(host, token);
    // A pairing record that cannot be read counts as a lost authorization. A change that concerns
    // another phone passes this test, and the watch goes on.
    if (!device.ok() || !*device) return true;
  }
}

std::optional<HandoffError> handoff_session(const HandoffHandler& handler, transport::Connection& connection,
                                            transport::Stream& stream) {
  StreamReader in(stream);
  auto read = read_handoff_header(in);
  if (auto* failed = std::get_if<HandoffError>(&read)) return *failed;
  connection.header_received();
  const auto& header = std::get<HandoffHeader>(read);
  // Handled before the authorization check, since a new phone has no record yet. For this op
  // header.token is the pairing code; for the others it is the phone's device token.
  if (header.op && *header.op == "pair") {
    StreamWriter out(stream);
    return handoff_pair_op(handler.host, header, out);
  }
  // Taken before the check, so a revocation from here on is seen.
  const std::uint64_t seen = handler.authorization_changes ? handler.authorization_changes->version() : 0;
  auto device = authorize_phone_device(handler.host, header.token);
  // A store failure is reported as "internal_error", apart from "unauthorized", so the phone is
  // not told to pair again when only the record was unreadable.
  if (!device.ok()) return handoff_internal_error(device.error());
  if (!*device) return HandoffError{"unauthorized", std::string(kUnknownDevice)};
  // A model load or a long transcription leaves the connection quiet for
  // longer than its idle time-out.
  connection.set_keep_alive(true);
  return race_authorized_op(handler, header, stream, seen);
}

void handoff_accept(const HandoffHandler& handler, transport::Connection connection) {
  auto stream = connection.accept_bi(transport::Wait::within(kStreamWait));
  // Without a stream there is nowhere to send an error line, so the connection is simply dropped.
  if (!stream.ok()) return;
  // On success the op has already written its own closing line, so only a failure adds one here.
  // After a revocation the op may still be running, but its writer refuses further lines and
  // cannot mix them into this answer.
  if (auto failed = handoff_session(handler, connection, *stream)) {
    StreamWriter out(*stream);
    log::error(kTransferTarget, "handoff transfer failed: [{}] {}", failed->code, failed->message);
    emit_handoff_state(handler.host, "error", failed->message);
    (void)write_handoff_event(out, event::Failed{failed->code, failed->message});
    stream->stop(0);
  }
  (void)stream->finish();
  (void)connection.wait_closed(transport::Wait::within(kCloseWait));
}

}  // namespace nembrosa::handoff
