/*
 * Ties audio recordings to the shell's events. start_record starts the recording with the
 * callbacks from recording_events, then listen_for_stop arms a listener that hands the recording
 * to one shared finish queue. The command replies as soon as the recording runs; its level, its
 * end and its failure reach the windows later as events.
 */
#include "cmd/audio.hpp"

#include <atomic>

#include "core/logging.hpp"
#include "core/staging.hpp"
#include "meetings/meeting_prompt.hpp"
#include "shell/runtime.hpp"

namespace nembrosa {

// Each callback holds its own copy of the app handle, because it is called after this function has
// returned. A level that can't be delivered is dropped.
media::RecordingEvents recording_events(const shell::App& app) {
  media::RecordingEvents events;
  events.level = [app](float level) { (void)app.emit_to("main", "record_level", level); };
  // Written here, so the payload's member order reaches the page as it is.
  events.finished = [app](const nlohmann::ordered_json& p) {
    app.emit_json_text("record_finish", shell::write_json(p));
  };
  events.failed = [app](const nlohmann::ordered_json& p) { app.emit_json_text("record_error", shell::write_json(p)); };
  events.stopped = [app] { meeting_prompt_recording_stopped(app); };
  return events;
}

namespace {

// Both ffmpeg runs take seconds: never on the thread that runs the windows.
// Recordings stopped by the same "stop_record" finish one after the other.
media::FinishQueue& finish_queue() {
  static media::FinishQueue queue([](std::function<void()> task) { shell::Runtime::shared().spawn(std::move(task)); });
  return queue;
}

}  // namespace

void listen_for_stop(const shell::App& app, media::RecordingState state, media::FinishOptions options) {
  auto pending = std::make_shared<media::PendingRecording>(std::move(state));
  // The listener needs its own id to remove itself, but the id exists only once listen has
  // returned. Until then 0 stands for "not known yet".
  auto own_id = std::make_shared<std::atomic<shell::ListenerId>>(0);
  auto opts = std::make_shared<const media::FinishOptions>(std::move(options));
  const shell::ListenerId id = app.listen("stop_record", [app, pending, own_id, opts](const nlohmann::json&) {
    // Taken before the id is read. If the id is still 0 here, the recording was taken before the
    // store below, so the check after that store sees it and removes the listener. Changing either
    // order could leave the listener registered.
    auto taken = pending->take();
    const shell::ListenerId me = own_id->load();
    if (!taken) {
      log::debug(media::kRecordTarget, "Ignoring a repeated stop_record (event {})", me);
      return;
    }
    log::debug(media::kRecordTarget, "stop_record received (event {})", me);
    if (me != 0) app.unlisten(me);
    finish_queue().finish(std::move(*taken), opts);
  });
  own_id->store(id);
  // A stop that came before the id was known has left the listener in place.
  if (pending->taken()) app.unlisten(id);
}

namespace cmd {

void get_audio_devices(shell::Invoke invoke) {
  auto devices = media::list_audio_devices(*media::alsa_host());
  if (!devices.ok()) return invoke.resolver.reject_error(devices.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *devices) out.push_back(to_json(d));
  invoke.resolver.resolve_ordered(out);
}

void start_record(shell::Invoke invoke, StartRecordArgs args) {
  const shell::App app = invoke.handle();
  const auto staging = staging_dir();
  auto state = media::start_recording(*media::alsa_host(), args.devices, std::move(args.recording_name), staging,
                                      recording_events(app));
  // A failed start leaves no listener behind and does not touch the meeting prompt.
  if (!state.ok()) return invoke.resolver.reject_error(state.error());
  nlohmann::ordered_json reply;
  // Filled before the state is moved into the listener; with no fallbacks the page still gets an
  // empty array.
  reply["deviceFallbacks"] = nlohmann::ordered_json::array();
  for (const auto& f : state->fallbacks) reply["deviceFallbacks"].push_back(to_json(f));
  media::FinishOptions options;
  options.staging = staging;
  listen_for_stop(app, std::move(*state), std::move(options));
  meeting_prompt_recording_started(app);
  invoke.resolver.resolve_ordered(reply);
}

}  // namespace cmd

}  // namespace nembrosa
