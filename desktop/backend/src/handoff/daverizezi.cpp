/*
 * Turns audio streamed from the phone into a saved recording and a transcript. The op writes the
 * bytes to a newly reserved staging file, loads the configured model into the local server, sends
 * it the file's path and relays the server's events to the phone, while the main window follows
 * through activities. The steps run in sequence, and the first failure ends the op with a
 * HandoffError; no value means success. Around the blocking steps the stop token is checked before
 * their result, so a requested stop is reported as abandoned and not as the failure it may have
 * caused.
 */
#include "handoff/daverizezi.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "core/staging.hpp"
#include "handoff/activity.hpp"

namespace nembrosa::handoff {

namespace {

constexpr std::string_view kDefaultExtension = "m4a";
constexpr std::string_view kFallbackModelName = "custom";
constexpr std::string_view kDiedDuring = "nembrosa-transcribe-server process died during transcription";
constexpr std::string_view kVadMissing =
    "The selected model requires Silero VAD. Select the model again in Nembrosa Daverizezi's model settings to "
    "download it.";
constexpr int kNameTries = 1000;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Compared by range because std::isalnum depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The stop request ends the op; the session has already answered, so the
// text is never seen.
HandoffError abandoned() { return {"internal_error", "the request was abandoned"}; }

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// Copies the held server's client and address; none when no server is held.
std::optional<std::pair<std::shared_ptr<server::HttpClient>, std::string>> server_handle(server::ServerState& state) {
  // The lock covers only the copy. The shared pointer keeps the client alive afterwards, so a long
  // transcription does not hold the state's mutex.
  std::lock_guard lock(state.mutex);
  if (!state.process || !state.process->client) return std::nullopt;
  return std::make_pair(state.process->client, "http://127.0.0.1:" + std::to_string(state.process->port));
}

// Fractions are dropped: 1.9 s gives 1. A negative duration gives 0, since the cast to unsigned
// would make it huge.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// None when the store cannot be opened or the model path is missing, not a string or blank. The
// other settings are optional: a value of the wrong type is skipped and the field stays as
// constructed.
std::optional<HandoffModelSettings> read_handoff_model_settings(const HandoffHost& host) {
  auto store = host.open_store();
  if (!store.ok()) {
    log::warn(kDaverizeziTarget, "handoff could not open the config store: {}", store.error().chain_text());
    return std::nullopt;
  }
  auto path = (*store)->get("model.path");
  if (!path || !path->is_string()) return std::nullopt;
  std::string file = path->get<std::string>();
  const auto first = file.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  // The length runs from the first to the last non-blank character, both included: for "  a.bin "
  // these are at 2 and 6, so 5 characters are kept.
  file = file.substr(first, file.find_last_not_of(" \t\n\r\f\v") - first + 1);
  HandoffModelSettings settings;
  settings.model_file = std::move(file);
  if (auto gpu = (*store)->get("model.gpuDevice"); gpu && gpu->is_number_integer()) {
    // Within the signed 64-bit range, kept as its low 32 bits.
    if (gpu->is_number_unsigned()) {
      // The JSON parser stores non-negative integers as unsigned, so they take this branch:
      // 4294967297 is kept as 1, while a value above INT64_MAX leaves the device unset.
      const auto v = gpu->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX))
        settings.gpu_device = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    } else {
      // Negative numbers come here, and -1 stays -1.
      settings.gpu_device = static_cast<std::int32_t>(static_cast<std::uint32_t>(gpu->get<std::int64_t>()));
    }
  }
  if (auto no_gpu = (*store)->get("model.noGpu"); no_gpu && no_gpu->is_boolean()) settings.no_gpu = no_gpu->get<bool>();
  // A negative timeout is ignored.
  if (auto minutes = (*store)->get("model.unloadTimeoutMinutes"); minutes && minutes->is_number_integer()) {
    if (minutes->is_number_unsigned()) {
      settings.unload_timeout_minutes = static_cast<std::uint32_t>(minutes->get<std::uint64_t>());
    } else if (const auto v = minutes->get<std::int64_t>(); v >= 0) {
      settings.unload_timeout_minutes = static_cast<std::uint32_t>(v);
    }
  }
  return settings;
}

// The result becomes part of a file name, so it is limited to 1 to 8 ASCII letters or digits, in
// lower case; anything else falls back to the default. "Memo.WAV" gives "wav" and "a.tar.gz" gives
// "gz".
std::string recording_extension(const std::optional<std::string>& filename) {
  if (!filename) return std::string(kDefaultExtension);
  // The folder part goes first, so that the dot in "a.b/c" is not taken for the start of an
  // extension.
  const auto slash = filename->find_last_of('/');
  const std::string name = slash == std::string::npos ? *filename : filename->substr(slash + 1);
  const auto dot = name.rfind('.');
  // ".profile" and ".." have no extension.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::string(kDefaultExtension);
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return std::string(kDefaultExtension);
  for (char& c : ext) {
    if (!ascii_alnum(c)) return std::string(kDefaultExtension);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Lets only short, plain file names into the stats: "models/ggml-small.bin" gives
// "ggml-small.bin", while a name with a space, a non-ASCII character or more than 64 bytes is
// reported as the fallback.
std::string stats_model_name(const std::string& model_file) {
  const std::string name = std::filesystem::path(model_file).filename().string();
  if (name.empty() || name.size() > 64) return std::string(kFallbackModelName);
  for (char c : name) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::string(kFallbackModelName);
  }
  return name;
}

// Local time to the second, so two recordings begun in the same second share a stem;
// reserve_phone_recording tells them apart. The formatted time takes 19 characters for a
// four-digit year, well within the buffer.
std::string recording_stem() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &local);
  return "phone-" + std::string(buf, n);
}

Result<ReservedFile> reserve_phone_recording(const std::filesystem::path& folder, const std::string& stem,
                                             const std::string& ext) {
  // Tries the plain name first, then "-1" to "-999". Creating the file is the attempt itself, and
  // the caller receives the open descriptor together with the path.
  for (int i = 0; i < kNameTries; ++i) {
    const std::string name = i == 0 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}-{}.{}", stem, i, ext);
    const auto path = folder / name;
    auto created = create_private_file(path);
    if (created.ok()) return ReservedFile{path, std::move(created).value()};
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as taken too. If nothing has this
    // name, creation failed for another reason, such as a missing folder, which further names
    // would not cure, so the loop ends with that error.
    if (::lstat(path.c_str(), &st) == 0) continue;  // the name is taken
    const auto& causes = created.error().causes();
    return Error(fmt::format("failed to reserve {}: {}", path_text(path),
                             causes.empty() ? created.error().message() : causes.back()));
  }
  return Error(fmt::format("could not reserve a free phone recording filename in {}", path_text(folder)));
}

std::variant<std::optional<std::string>, HandoffError> resolve_vad_model(bool required,
                                                                          const std::filesystem::path& models_folder) {
  // An empty optional is a success that means "no VAD model needed"; only the HandoffError
  // alternative is a failure.
  if (!required) return std::optional<std::string>{};
  const auto path = models_folder / kVadModelFile;
  struct stat st {};
  // stat follows links, so a link to the model will do, but an empty file or a folder counts as
  // missing.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    return std::optional<std::string>(path_text(path));
  return HandoffError{"invalid_request", std::string(kVadMissing)};
}

// Picks the most telling error: the server's own code and message, then the news that its process
// died, then the transfer error with the server's last stderr output, and without such output the
// short form of the error.
HandoffError handoff_check_server_alive(const HandoffHost& host, const server::TranscribeFailure& failure) {
  if (const auto* api = std::get_if<server::ServerApiError>(&failure.error)) return {api->code, api->message};
  if (auto died = server::server_died_error(host.server_host(), *host.server_state, kDiedDuring)) {
    return {"internal_error", *died};
  }
  const Error& error = std::get<Error>(failure.error);
  std::string tail;
  {
    // Only the copying of the text needs the lock. The process may have been released by now,
    // hence the null checks.
    std::lock_guard lock(host.server_state->mutex);
    if (host.server_state->process && host.server_state->process->stderr_tail)
      tail = server::stderr_tail_text(*host.server_state->process->stderr_tail);
  }
  if (!tail.empty()) {
    return {"internal_error", error.chain_text() + "\n\nnembrosa-transcribe-server stderr: " + tail};
  }
  return {"internal_error", error.short_form()};
}

namespace {

struct Received {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Steps of receiving: the file reserved, the phone's bytes written as they
// arrive with the limit checked before each piece.
std::variant<Received, HandoffError> receive_recording(const HandoffHost& host, const HandoffHeader& header,
                                                        PhoneReader& in, const std::stop_token& stop) {
  const std::filesystem::path folder = host.staging_dir();
  auto reserved = reserve_phone_recording(folder, recording_stem(), recording_extension(header.filename));
  if (!reserved.ok()) {
    return HandoffError{"internal_error", "failed to pick a save path: " + reserved.error().chain_text()};
  }
  Received out{reserved->path};
  // Owned from here on, so the early returns below close the descriptor.
  UniqueFd fd = std::move(reserved->fd);
  while (true) {
    if (stop.stop_requested()) return abandoned();
    auto piece = in.read_some(kAudioReadBytes);
    if (!piece.ok()) {
      // The stop may be what broke the read, so it is asked about before the phone's audio is
      // blamed.
      if (stop.stop_requested()) return abandoned();
      return HandoffError{"invalid_request", "failed to read audio: " + piece.error().short_form()};
    }
    // An empty piece marks the end of the audio.
    if (piece->empty()) break;
    out.bytes += piece->size();
    // Counted before writing, so the file never grows past the limit: exactly kMaxAudioBytes is
    // accepted, one byte more is not. The partial recording is closed and then removed.
    if (out.bytes > kMaxAudioBytes) {
      fd.reset();
      std::error_code ignored;
      std::filesystem::remove(out.path, ignored);
      return HandoffError{"payload_too_large", fmt::format("Audio exceeds the {} MiB limit", kMaxAudioBytes / kMiB)};
    }
    if (const int err = write_all(fd.get(), piece->data(), piece->size()); err != 0) {
      return HandoffError{"internal_error", fmt::format("failed to write recording: {}", std::strerror(err))};
    }
  }
  // A delayed write error may surface only on closing, so the result is checked here. release()
  // gives up ownership first, otherwise the destructor would close the descriptor a second time.
  if (::close(fd.release()) != 0) {
    return HandoffError{"internal_error", fmt::format("failed to flush recording: {}", std::strerror(errno))};
  }
  // The reserved file exists even if no byte came, so it has to be removed.
  if (out.bytes == 0) {
    std::error_code ignored;
    std::filesystem::remove(out.path, ignored);
    return HandoffError{"invalid_request", "No audio received"};
  }
  return out;
}

}  // namespace

std::optional<HandoffError> handoff_daverizezi_op(const HandoffHost& host, const HandoffHeader& header,
                                                  PhoneReader& in, PhoneWriter& out, HandoffDaverizeziStats& stats,
                                                  std::stop_token stop) {
  // A failed write to the phone ends the op, here and at the later events, whereas a failed emit
  // to the window is only logged.
  if (auto failed = write_handoff_event(out, event::Accepted{})) return failed;
  emit_handoff_state(host, "receiving");
  auto received = receive_recording(host, header, in, stop);
  if (auto* failed = std::get_if<HandoffError>(&received)) return *failed;
  const auto saved = std::get<Received>(std::move(received));
  const std::string saved_path = path_text(saved.path);
  // The stats are filled in as soon as each value is known, so the caller has them even if a later
  // step fails.
  stats.audio_bytes = saved.bytes;
  log::info(kDaverizeziTarget, "handoff saved phone recording to {}", saved_path);

  // Read only after the audio is saved: without a chosen model the op fails, but the recording
  // stays on disk.
  auto settings = read_handoff_model_settings(host);
  if (!settings) return HandoffError{"no_model", std::string(kNoModelSelected)};
  if (auto failed = write_handoff_event(out, handoff_phase_event("loading_model"))) return failed;
  emit_handoff_state(host, "loading_model");
  log::debug(kDaverizeziTarget, "handoff loading model {}", settings->model_file);
  stats.model_name = stats_model_name(settings->model_file);
  auto loaded = server::ensure_server_with_model(
      host.server_host(), *host.server_state,
      server::LoadRequest{settings->model_file, settings->gpu_device, settings->unload_timeout_minutes,
                          settings->no_gpu});
  if (stop.stop_requested()) return abandoned();
  if (!loaded.ok()) return HandoffError{"model_load_failed", loaded.error().chain_text()};

  if (auto failed = write_handoff_event(out, handoff_phase_event("transcribing"))) return failed;
  emit_handoff_state(host, "transcribing");
  // The state's lock is not held between loading and this call, so the server just loaded may
  // already be gone.
  auto handle = server_handle(*host.server_state);
  if (!handle) return HandoffError{"no_model", "Please load model first"};
  auto& [client, base_url] = *handle;
  auto metadata = server::server_model_metadata(*client, base_url, settings->model_file);
  if (stop.stop_requested()) return abandoned();
  if (!metadata.ok()) return HandoffError{"model_metadata_failed", metadata.error().chain_text()};
  auto models = host.models_folder();
  if (!models.ok()) return HandoffError{"invalid_request", models.error().chain_text()};
  // The loaded model says whether it needs VAD, and a missing VAD file ends the op before the
  // recording is sent.
  auto vad = resolve_vad_model(metadata->capabilities.requires_vad, *models);
  if (auto* failed = std::get_if<HandoffError>(&vad)) return *failed;

  DaverizeziOptions options;
  options.path = saved_path;
  options.lang = header.lang;
  options.translate = header.translate;
  options.vad_model = std::get<std::optional<std::string>>(vad);
  // The measured time covers the request and the whole event stream, but neither the upload from
  // the phone nor the model load.
  const auto started = std::chrono::steady_clock::now();
  auto sent = server::server_daverizezi(*client, base_url, options);
  if (stop.stop_requested()) return abandoned();
  if (auto* failure = std::get_if<server::TranscribeFailure>(&sent)) return handoff_check_server_alive(host, *failure);
  // Refers into `sent`, which is declared before the callback below and so outlives it: the
  // callback is unregistered before the transfer it cancels is destroyed. If the stop came just
  // before registration, the callback runs at once.
  auto& lines = std::get<server::EventLines>(sent);
  // A revocation ends the transfer at once rather than at the next event.
  std::stop_callback end_transfer(stop, lines.canceller());

  std::vector<TranscriptSegment> segments;
  std::optional<std::string> text;
  while (true) {
    auto item = server::read_server_events(lines);
    // A cancelled transfer can look like an error or an early end of the stream, so the stop is
    // checked before the item.
    if (stop.stop_requested()) return abandoned();
    // The end of the stream is not yet success; whether `text` was set decides that below.
    if (!item) break;
    if (!item->ok()) {
      log::error(kDaverizeziTarget, "handoff server stream error: {}", item->error().chain_text());
      return handoff_check_server_alive(host, server::TranscribeFailure{item->error()});
    }
    auto& value = item->value().value;
    if (auto* progress = std::get_if<server::ServerEvent::Progress>(&value)) {
      if (auto failed = write_handoff_event(out, event::Progress{progress->progress})) return failed;
    } else if (auto* seg = std::get_if<server::ServerEvent::Segment>(&value)) {
      TranscriptSegment segment =
          server::segment_from_server(seg->start, seg->end, std::move(seg->text), seg->speaker, std::move(seg->words));
      if (auto failed = write_handoff_event(
              out, event::Segment{segment.start, segment.stop, segment.text, segment.speaker}))
        return failed;
      // Moved only now, because the event above still reads the segment's fields.
      segments.push_back(std::move(segment));
    } else if (auto* result = std::get_if<server::ServerEvent::Result>(&value)) {
      // Does not leave the loop: the stream is read to its end, and an error event after the
      // result still fails the op.
      text = std::move(result->text);
    } else if (auto* err = std::get_if<server::ServerEvent::Error>(&value)) {
      return HandoffError{err->code.value_or("internal_error"), err->message};
    }
  }
  // Tests for a missing result and not for empty text, since a recording without speech may
  // rightly give an empty transcript.
  if (!text) {
    if (auto died = server::server_died_error(host.server_host(), *host.server_state, kDiedDuring)) {
      return HandoffError{"internal_error", *died};
    }
    return HandoffError{"internal_error", "nembrosa-transcribe-server transcription stream ended before completion"};
  }
  const std::uint64_t seconds = whole_seconds(std::chrono::steady_clock::now() - started);
  stats.daverizezi_seconds = seconds;
  // If the phone cannot be told, the op fails here and the window gets no "done" activity.
  if (auto failed = write_handoff_event(out, event::Done{*text, seconds, saved_path})) return failed;

  HandoffActivity done;
  done.state = "done";
  done.saved_path = saved_path;
  done.name = std::string(kRecordingName);
  done.segments = std::move(segments);
  done.language = header.lang;
  done.model_path = settings->model_file;
  // The phone already has its result, so a failed emit does not turn the op into a failure.
  log_shell_error(emit_handoff_activity(host, done));
  return std::nullopt;
}

}  // namespace nembrosa::handoff
