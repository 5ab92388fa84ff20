/*
 * Runs the phone-handoff commands against one managed HandoffState. Each command builds a fresh
 * HandoffControl around that state, adding the host callbacks, event tracking and the phone page's
 * origin. Apart from stop, the commands go through answer, which sends the resulting status back,
 * so the page learns the new state from the same call that changed it.
 */
#include "cmd/handoff.hpp"

#include "analytics/analytics.hpp"
#include "cmd/app.hpp"
#include "cmd/server_cmd.hpp"
#include "core/command_error.hpp"
#include "handoff/handoff.hpp"
#include "shell/app.hpp"

// The phone web application that opens pairing links (a build setting).
#ifndef NEMBROSA_PHONE_APP_ORIGIN
#define NEMBROSA_PHONE_APP_ORIGIN "https://phone.nembrosa.invalid/phone"
#endif

namespace nembrosa::cmd {

// Extends the basic host with two callbacks. They look up the settings and the folder when called,
// not when the host is built.
handoff::HandoffHost handoff_app_host(const shell::App& app) {
  handoff::HandoffHost host = handoff_host(app);
  host.server_host = [app] { return server_host(app); };
  host.models_folder = [app] { return resolve_models_folder(app); };
  return host;
}

namespace {

std::optional<handoff::HandoffControl> control(const shell::Invoke& invoke) {
  const shell::App app = invoke.handle();
  auto slot = app.try_state<HandoffState>();
  // Empty when the state is not managed; callers turn that into a rejection.
  if (!slot) return std::nullopt;
  return handoff::HandoffControl{
      handoff_app_host(app), std::move(slot),
      [app](std::string_view name, std::optional<nlohmann::json> props) { track_event(app, name, std::move(props)); },
      NEMBROSA_PHONE_APP_ORIGIN};
}

// Wraps the error as an internal command error, so these commands reject with a structured object.
void reject(const shell::Invoke& invoke, const Error& error) {
  invoke.resolver.reject_ordered(to_json(internal_command_error(error)));
}

template <class Run>
void answer(const shell::Invoke& invoke, Run&& run) {
  auto c = control(invoke);
  if (!c) return reject(invoke, Error("the phone handoff state is not managed"));
  // run is called before answer returns, which is why the revoke command's lambda may capture its
  // arguments by reference.
  Result<handoff::HandoffStatus> status = run(*c);
  if (!status.ok()) return reject(invoke, status.error());
  invoke.resolver.resolve_ordered(to_json(*status));
}

}  // namespace

void handoff_status(shell::Invoke invoke) {
  answer(invoke, [](const handoff::HandoffControl& c) { return handoff::handoff_status(c); });
}

void handoff_start(shell::Invoke invoke) {
  answer(invoke, [](const handoff::HandoffControl& c) { return handoff::handoff_start(c); });
}

// Does not use answer, because stopping gives no status to send; success is a plain null.
void handoff_stop(shell::Invoke invoke) {
  auto c = control(invoke);
  if (!c) return reject(invoke, Error("the phone handoff state is not managed"));
  handoff::handoff_stop(*c);
  invoke.resolver.resolve(nullptr);
}

void handoff_regenerate_token(shell::Invoke invoke) {
  answer(invoke, [](const handoff::HandoffControl& c) { return handoff::handoff_regenerate_token(c); });
}

void handoff_revoke_device(shell::Invoke invoke, RevokeDeviceArgs args) {
  answer(invoke, [&](const handoff::HandoffControl& c) { return handoff::handoff_revoke_device(c, args.device_id); });
}

void handoff_revoke_all(shell::Invoke invoke) {
  answer(invoke, [](const handoff::HandoffControl& c) { return handoff::handoff_revoke_all(c); });
}

}  // namespace nembrosa::cmd
