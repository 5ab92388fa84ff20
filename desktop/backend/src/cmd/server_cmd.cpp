/*
 * Answers the interface's transcription-server commands by handing them to the server feature and
 * turning its result into one resolve or reject. server_host builds the callbacks through which
 * that feature reaches the binary lookup, the stored settings, analytics and the published URL.
 * The commands that need the shared ServerState fetch it from the application and reject when it
 * is missing; get_gpu_devices works without it. The two setting readers fall back to a default
 * instead of failing.
 */
#include "server_cmd.hpp"

#include "core/command_error.hpp"
#include "config/config_store.hpp"
#include "analytics/analytics.hpp"
#include "core/staging.hpp"
#include "config.hpp"
#include "server/binary_lookup.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kCpuVariantKey = "server.cpuVariant";
constexpr std::string_view kUnloadTimeoutKey = "model.unloadTimeoutMinutes";

std::shared_ptr<ServerState> server_state(const shell::Invoke& invoke) {
  return invoke.handle().try_state<ServerState>();
}

// Answers for a command whose state is missing (a start-up that did not run).
bool reject_without_state(const shell::Invoke& invoke, const std::shared_ptr<ServerState>& state) {
  // True tells the caller that the invoke is already answered, so it must return without touching
  // the state or the resolver.
  if (state) return false;
  invoke.resolver.reject_error(Error("the server state is not managed"));
  return true;
}

}  // namespace

server::CpuVariant read_cpu_variant_setting(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store.ok()) return server::CpuVariant::Auto;
  auto value = (*store)->get(kCpuVariantKey);
  if (!value || !value->is_string()) return server::CpuVariant::Auto;
  return server::parse_cpu_variant(value->get<std::string>());
}

std::uint32_t read_unload_timeout_setting(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store.ok()) return server::kDefaultUnloadTimeoutMinutes;
  auto value = (*store)->get(kUnloadTimeoutKey);
  // is_number_integer covers signed and unsigned values, but not 5.0 or "5", which take the
  // default.
  if (!value || !value->is_number_integer()) return server::kDefaultUnloadTimeoutMinutes;
  // Each kind is range-checked in its own type, since a large unsigned value read as int64 could
  // turn negative. 4294967295 is kept, 4294967296 gives the default.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v <= UINT32_MAX ? static_cast<std::uint32_t>(v) : server::kDefaultUnloadTimeoutMinutes;
  }
  // A signed value may still be 0 or more, for instance when it was set from a C++ int. 0 is kept
  // as it is, -1 gives the default.
  const auto v = value->get<std::int64_t>();
  return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX) ? static_cast<std::uint32_t>(v)
                                                               : server::kDefaultUnloadTimeoutMinutes;
}

// The callbacks capture app by value, so they do not depend on the caller's reference, and the
// settings are read when a callback runs, not when the host is built.
server::ServerHost server_host(const shell::App& app) {
  server::ServerHost host;
  host.find_binary = [] { return server::find_server_binary(server::default_binary_locations()); };
  host.ffmpeg_path = [] { return server::resource_ffmpeg_path(server::default_binary_locations()); };
  host.read_cpu_variant = [app] { return read_cpu_variant_setting(app); };
  host.read_unload_timeout = [app] { return read_unload_timeout_setting(app); };
  host.save_cpu_variant = [app](server::CpuVariant v) -> Status {
    // A store that does not open ends the save with its error, unlike the readers above, which
    // swallow it.
    auto store = NEMBROSA_TRY(open_config_store(app));
    store->set(std::string(kCpuVariantKey), std::string(server::cpu_variant_text(v)));
    return store->save();
  };
  host.track_event = [app](std::string_view name, std::optional<nlohmann::json> props) {
    track_event(app, name, std::move(props));
  };
  host.staging_dir = [] { return staging_dir(); };
  host.publish_url = [app](std::optional<std::string> url) { return set_api_base_url(app, std::move(url)); };
  return host;
}

void stop_server_at_exit(const shell::App& app) {
  if (auto state = app.try_state<ServerState>()) {
    server::stop_server_at_exit(*state);
  } else {
    // Without a managed state there is no held server to stop, so the children are killed
    // directly.
    server::kill_all_children();
  }
}

namespace cmd {

void load_model(shell::Invoke invoke, LoadModelArgs args) {
  auto state = server_state(invoke);
  if (reject_without_state(invoke, state)) return;
  auto result = server::ensure_server_with_model(server_host(invoke.handle()), *state,
                                                 {args.model_path, args.gpu_device,
                                                  args.unload_timeout_minutes, args.no_gpu});
  if (!result.ok()) return invoke.resolver.reject_error(result.error());
  invoke.resolver.resolve(*result);
}

void get_model_metadata(shell::Invoke invoke, ModelPathArgs args) {
  auto state = server_state(invoke);
  if (reject_without_state(invoke, state)) return;
  auto result = server::get_model_metadata(server_host(invoke.handle()), *state, args.model_path);
  if (!result.ok()) return invoke.resolver.reject_error(result.error());
  invoke.resolver.resolve_ordered(to_json(*result));
}

void get_gpu_devices(shell::Invoke invoke) {
  // This needs only the binary: neither the state nor a running API server is asked.
  auto exe = server::find_server_binary(server::default_binary_locations());
  if (!exe.ok()) return invoke.resolver.reject_error(exe.error());
  auto devices = server::run_server_devices(*exe);
  if (!devices.ok()) return invoke.resolver.reject_error(devices.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *devices) out.push_back(to_json(d));
  invoke.resolver.resolve_ordered(out);
}

void start_api_server(shell::Invoke invoke, StartApiServerArgs args) {
  auto state = server_state(invoke);
  if (reject_without_state(invoke, state)) return;
  auto url = server::start_api_server(server_host(invoke.handle()), *state, args.unload_timeout_minutes);
  if (!url.ok()) return invoke.resolver.reject_error(url.error());
  invoke.resolver.resolve(*url);
}

void get_api_base_url(shell::Invoke invoke) {
  auto state = server_state(invoke);
  if (reject_without_state(invoke, state)) return;
  auto url = server::get_api_base_url(*state);
  // Having no URL is an answer and not an error: the page gets null.
  invoke.resolver.resolve(url ? nlohmann::json(*url) : nlohmann::json(nullptr));
}

void stop_api_server(shell::Invoke invoke) {
  auto state = server_state(invoke);
  if (reject_without_state(invoke, state)) return;
  invoke.resolver.resolve(server::stop_api_server(server_host(invoke.handle()), *state));
}

}  // namespace cmd

}  // namespace nembrosa
