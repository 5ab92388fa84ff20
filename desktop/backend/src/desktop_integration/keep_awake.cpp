#include "desktop_integration/keep_awake.hpp"

#include <pthread.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "common/signal_stack.hpp"
#include "core/logging.hpp"

namespace nembrosa {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::keepawake";
// A desktop service that has not answered in this long is not going to.
constexpr int kCallTimeoutMs = 10'000;

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// A connection of our own, so closing it later touches nobody else's and a
// bus that goes away never ends the process.
Result<GDBusConnection*> connect(GBusType bus) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (!address) return Error(take_message(error));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!c) return Error(take_message(error));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

void disconnect(GDBusConnection* c) {
  if (!c) return;
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

// What the worker holds: a screen-saver cookie (released over the same
// connection) and the login manager's inhibitor descriptor (released by closing it).
class Inhibitor {
 public:
  static Result<std::unique_ptr<Inhibitor>> create(KeepAwakeFlags flags) {
    std::unique_ptr<Inhibitor> in(new Inhibitor());
    // On failure the destructor releases whatever part was taken.
    if (flags.display) {
      in->session_ = NEMBROSA_TRY(connect(G_BUS_TYPE_SESSION).context("connect to the session bus"));
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          in->session_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "Inhibit",
          g_variant_new("(ss)", std::string(kInhibitAppName).c_str(), std::string(kInhibitReason).c_str()),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
      if (!reply) return Error(take_message(error)).context("inhibit the screen saver");
      guint32 cookie = 0;
      g_variant_get(reply, "(u)", &cookie);
      g_variant_unref(reply);
      in->cookie_ = cookie;
    }
    if (flags.idle) {
      GDBusConnection* system = NEMBROSA_TRY(connect(G_BUS_TYPE_SYSTEM).context("connect to the system bus"));
      GError* error = nullptr;
      GUnixFDList* fds = nullptr;
      GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
          system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
          "Inhibit",
          g_variant_new("(ssss)", "idle", std::string(kInhibitAppName).c_str(),
                        std::string(kInhibitReason).c_str(), "block"),
          G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
      // The descriptor holds the inhibitor, not the connection.
      disconnect(system);
      if (!reply) return Error(take_message(error)).context("inhibit idle through the login manager");
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
      if (fds) g_object_unref(fds);
      if (fd < 0) {
        if (!error) return Error("the login manager returned no inhibitor descriptor");
        return Error(take_message(error)).context("take the login manager's inhibitor descriptor");
      }
      in->fd_ = fd;
    }
    return in;
  }

  ~Inhibitor() {
    if (cookie_ && session_) {
      // Releasing never reports: a service that is gone has released it anyway.
      GVariant* reply = g_dbus_connection_call_sync(
          session_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", *cookie_), nullptr,
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    disconnect(session_);
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  Inhibitor() = default;
  GDBusConnection* session_ = nullptr;
  std::optional<guint32> cookie_;
  int fd_ = -1;
};

}  // namespace

Result<KeepAwakeFlags> JsonRead<KeepAwakeFlags>::read(const json& v) {
  KeepAwakeFlags flags;
  if (v.is_array()) {
    if (v.size() > 2) return Error(fmt::format("invalid length {}, expected at most 2 elements", v.size()));
    bool* members[] = {&flags.display, &flags.idle};
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto b = JsonRead<bool>::read(v[i]);
      if (!b.ok()) return json_in_element(b.error(), i);
      *members[i] = *b;
    }
    return flags;
  }
  if (!v.is_object()) return json_invalid_type(v, "struct Flags");
  auto r = NEMBROSA_TRY(RecordReader::open(v, "Flags", {"display", "idle"}));
  // An absent member is false; a present one must be a boolean, null included.
  const auto member = [&](const char* name) -> Result<bool> {
    if (!v.contains(name)) return false;
    return r.required<bool>(name);
  };
  flags.display = NEMBROSA_TRY(member("display"));
  flags.idle = NEMBROSA_TRY(member("idle"));
  return flags;
}

Result<std::shared_ptr<KeepAwake>> KeepAwake::start() {
  std::shared_ptr<KeepAwake> k(new KeepAwake());
  try {
    k->thread_ = start_thread([raw = k.get()] {
      pthread_setname_np(pthread_self(), "keepawake");
      raw->worker();
    });
  } catch (const std::system_error&) {
    return Error("failed to spawn the keepawake thread");
  }
  return k;
}

KeepAwake::~KeepAwake() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<KeepAwakeFlags> KeepAwake::union_of(const std::map<std::string, KeepAwakeFlags>& tags) {
  KeepAwakeFlags u;
  for (const auto& [tag, f] : tags) {
    u.display = u.display || f.display;
    u.idle = u.idle || f.idle;
  }
  if (!u.display && !u.idle) return std::nullopt;
  return u;
}

void KeepAwake::start_tag(const std::string& tag, KeepAwakeFlags flags) {
  std::lock_guard lock(tags_mutex_);
  tags_[tag] = flags;
  apply_locked();
}

void KeepAwake::stop_tag(const std::string& tag) {
  std::lock_guard lock(tags_mutex_);
  tags_.erase(tag);
  apply_locked();
}

void KeepAwake::apply_locked() {
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return;  // the worker has ended: nothing to tell
    queue_.push_back(union_of(tags_));
  }
  wake_.notify_one();
}

void KeepAwake::worker() {
  std::unique_ptr<Inhibitor> held;
  for (;;) {
    std::optional<KeepAwakeFlags> message;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) break;  // what is held is released below
      message = queue_.front();
      queue_.pop_front();
    }
    held.reset();  // the last message alone decides what is held
    if (!message) continue;
    auto created = Inhibitor::create(*message);
    if (!created.ok()) {
      log::error(kTarget, "could not keep the machine awake: {}", created.error().chain_text());
      continue;
    }
    held = std::move(created).value();
  }
}

}  // namespace nembrosa
