/*
 * Reads, saves and removes named secrets in the system keyring through libsecret's asynchronous
 * calls. The plugin checks the request, then posts a heap-allocated Call to the main loop, where
 * start() arms a deadline and begins the first step. Saving takes one step; reading and removing
 * first connect to the service and then search, and removing may add a clear step. Each callback
 * either passes the same Call on to the next step or ends it through fail(), fail_with() or
 * done(), which answer the page and free it. After one of these the Call must not be touched
 * again.
 */
#include "credentials.hpp"

#include <libsecret/secret.h>

#include <algorithm>

#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "shell/runtime.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::credentials";

// Static because libsecret is handed this pointer again for each operation. The schema name and
// both attributes decide which items match, so changing them would leave items saved earlier
// unfound. The name is read as a C string and has to end in a NUL.
const SecretSchema* schema() {
  static const SecretSchema s = {
      kCredentialSchema.data(),
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

enum class Action { Get, Set, Delete };

// The words complete "could not ... in the system keyring". The last return is reached only by a
// value outside the enum.
std::string_view verb(Action a) {
  switch (a) {
    case Action::Get: return "read";
    case Action::Set: return "save";
    case Action::Delete: return "remove";
  }
  return "use";
}

// One keyring call in flight, on the main loop. Owned by the chain of libsecret
// callbacks; the deadline only cancels, and the last callback frees it.
struct Call {
  Action action;
  std::string entry;
  std::string value;
  std::string application;
  Resolver resolver;
  // Shared by all steps of the call, so the deadline can stop whichever one is running.
  GCancellable* cancellable = g_cancellable_new();
  // Id of the timer source, or 0 when none is pending.
  guint deadline = 0;
  // Set before cancelling, so the error text can tell the deadline from a prompt the user
  // dismissed. Both arrive as a cancelled operation.
  bool timed_out = false;
  GHashTable* attributes = nullptr;
  // Stays null for Set, which never fetches the service. g_clear_object accepts that.
  SecretService* service = nullptr;

  Call(Action a, std::string e, std::string v, std::string app, Resolver r)
      : action(a), entry(std::move(e)), value(std::move(v)), application(std::move(app)), resolver(std::move(r)) {
    // The table has no free functions and only borrows its strings. The values point into the
    // application and entry members, which must therefore not change while the Call lives.
    attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(application.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  }
  ~Call() {
    // A timer left running would fire with a pointer to freed memory.
    if (deadline != 0) g_source_remove(deadline);
    g_hash_table_unref(attributes);
    g_clear_object(&service);
    g_object_unref(cancellable);
  }
  // A copy would share the timer and the references, and its table would point into the other
  // object's strings.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  std::string failure_context() const { return fmt::format("could not {} \"{}\" in the system keyring", verb(action), entry); }

  // Takes over the error, which may be null. The report is built first, since it reads both the
  // error and the members, and the object is deleted last.
  void fail(GError* error) {
    const Error report = Error(keyring_failure_text(error, timed_out)).context(failure_context());
    g_clear_error(&error);
    log::warn(kTarget, "{}", report.chain_text());
    resolver.reject(report.chain_text());
    delete this;
  }
  void fail_with(std::string text) {
    const Error report = Error(std::move(text)).context(failure_context());
    log::warn(kTarget, "{}", report.chain_text());
    resolver.reject(report.chain_text());
    delete this;
  }
  void done(nlohmann::json result) {
    resolver.resolve(std::move(result));
    delete this;
  }
};

std::string label_of(const Call& c) { return fmt::format("Nembrosa Daverizezi: {}", c.entry); }

// A found item whose secret could not be loaded stayed locked: the unlock was
// refused, dismissed or impossible (no prompter).
constexpr std::string_view kLockedText = "the system keyring is locked; unlock it and try again";

// Whether anything was removed is not asked. Only an error fails the call, so items that vanished
// since the search still count as deleted.
void on_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  secret_service_clear_finish(SECRET_SERVICE(source), result, &error);
  if (error != nullptr) return call->fail(error);
  call->done(nullptr);
}

// Goes through all matching items, as several may carry the same attributes. For Get it collects
// one readable secret; for Delete it only checks that none stayed locked.
void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
  if (error != nullptr) return call->fail(error);
  bool locked = false;
  std::optional<std::string> secret;
  std::string problem;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    // The search already asked for unlocking, so an item still locked here could not be opened. It
    // is noted and skipped, because another copy may still be readable.
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    // The first usable value wins. Delete never looks at the secrets, which its search did not
    // load.
    if (call->action != Action::Get || secret) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      locked = true;
      continue;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Null when the item's content type is not plain text, as another program might store it.
    const gchar* text = secret_value_get_text(value);
    if (text == nullptr) problem = "the stored value is not text";
    else if (length > kMaxCredentialBytes) problem = fmt::format("the stored value is larger than {} bytes", kMaxCredentialBytes);
    else secret = std::string(bytes, length);
    secret_value_unref(value);
  }
  const bool found = items != nullptr;
  // The list and its item references belong to this callback. Whether anything was found is noted
  // above, before the list is freed.
  g_list_free_full(items, g_object_unref);
  if (call->action == Action::Get) {
    // The order matters: a readable copy outweighs a locked or unusable one. With one locked item
    // and one holding "abc", the page gets "abc". Next comes the more specific problem, then the
    // lock, and null means that no entry exists.
    if (secret) return call->done(*secret);
    if (!problem.empty()) return call->fail_with(problem);
    if (locked) return call->fail_with(std::string(kLockedText));
    return call->done(nullptr);
  }
  // Delete: every copy must go, and a locked one cannot.
  if (locked) return call->fail_with(std::string(kLockedText));
  // Nothing to remove is a success, so deleting twice works.
  if (!found) return call->done(nullptr);
  // The same Call and cancellable go on, so the deadline covers search and clearing together and
  // is not restarted.
  secret_service_clear(call->service, schema(), call->attributes, call->cancellable, on_cleared, call);
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  // A false result without an error also counts as failure; fail() copes with the null pointer.
  if (!secret_password_store_finish(result, &error) || error != nullptr) return call->fail(error);
  call->done(nullptr);
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  call->service = secret_service_get_finish(result, &error);
  if (error != nullptr) return call->fail(error);
  // All matches are wanted, not just the first, and locked ones are to be unlocked, which may
  // prompt the user. Secrets are loaded only for Get.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              (call->action == Action::Get ? SECRET_SEARCH_LOAD_SECRETS : 0));
  secret_service_search(call->service, schema(), call->attributes, flags, call->cancellable, on_searched, call);
}

// Runs on the main loop and takes ownership of the call. The timer is armed first, so its seconds
// include connecting and any time an unlock prompt stays open.
void start(Call* call) {
  call->deadline = g_timeout_add_seconds(
      kKeyringDeadlineSeconds,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->timed_out = true;
        // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared to keep the
        // destructor from removing it a second time.
        c->deadline = 0;
        // Freeing the call here would be too early: the cancelled operation still reports to its
        // callback with this pointer.
        g_cancellable_cancel(c->cancellable);
        return G_SOURCE_REMOVE;
      },
      call);
  if (call->action == Action::Set) {
    const std::string label = label_of(*call);
    secret_password_storev(schema(), call->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                           call->value.c_str(), call->cancellable, on_stored, call);
  } else {
    secret_service_get(SECRET_SERVICE_NONE, call->cancellable, on_service, call);
  }
}

class CredentialsPlugin : public Plugin {
 public:
  std::string_view name() const override { return "credentials"; }

  // Everything that can be refused without the keyring is refused here, so a wrong command, entry
  // name or value never causes an unlock prompt.
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    Action action;
    if (command == "get") action = Action::Get;
    else if (command == "set") action = Action::Set;
    else if (command == "delete") action = Action::Delete;
    else return invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));

    auto entry = read_arg<std::string>(invoke.args, "name", invoke.command);
    if (!entry.ok()) return invoke.resolver.reject(entry.error().short_form());
    if (!credential_entry_known(*entry))
      return invoke.resolver.reject(fmt::format("there is no credential entry \"{}\"", *entry));
    std::string value;
    if (action == Action::Set) {
      auto given = read_arg<std::string>(invoke.args, "value", invoke.command);
      if (!given.ok()) return invoke.resolver.reject(given.error().short_form());
      // The limit is in bytes, not characters, and a value of exactly the limit passes. Reading
      // applies the same bound to what it finds.
      if (given->size() > kMaxCredentialBytes)
        return invoke.resolver.reject(fmt::format("a secret of {} bytes is more than the {} a credential may hold",
                                                  given->size(), kMaxCredentialBytes));
      // libsecret takes the secret as a C string.
      if (given->find('\0') != std::string::npos)
        return invoke.resolver.reject("a secret may not contain a NUL character");
      value = std::move(*given);
    }
    std::string application = invoke.handle().context().identity.identifier;
    // The lambda is mutable so that the captured strings can be moved into the Call; captures of a
    // plain lambda would be const and get copied.
    post_to_main([action, entry = std::move(*entry), value = std::move(value), application = std::move(application),
                  resolver = invoke.resolver]() mutable {
      start(new Call(action, std::move(entry), std::move(value), std::move(application), std::move(resolver)));
    });
  }
};

}  // namespace

bool credential_entry_known(std::string_view name) {
  return std::find(std::begin(kCredentialEntries), std::end(kCredentialEntries), name) != std::end(kCredentialEntries);
}

// Turns a failure into a sentence the user can act on. The tests run from specific to general, and
// the last line passes on the library's own message.
std::string keyring_failure_text(const GError* error, bool timed_out) {
  // Must come first, because the deadline works by cancelling and would otherwise be reported as a
  // cancelled unlock.
  if (timed_out)
    return fmt::format("the system keyring did not answer within {} seconds", kKeyringDeadlineSeconds);
  if (error == nullptr) return "the system keyring failed without saying why";
  const std::string message = error->message != nullptr ? error->message : "";
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return std::string(kLockedText);
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
    return "unlocking the system keyring was cancelled";
  if (error->domain == G_DBUS_ERROR) {
    // The first group means that nothing provides the service or that it could not be started; the
    // second, that a provider exists but stayed silent.
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return fmt::format("no system keyring (Secret Service) runs on the session bus; start one, "
                           "for example by logging in to a desktop session ({})", message);
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return fmt::format("the system keyring did not answer ({})", message);
      default:
        break;
    }
  }
  // No session bus at all: g_bus_get fails before any keyring is asked.
  if (error->domain == G_IO_ERROR && (message.find("D-Bus") != std::string::npos || message.find("bus address") != std::string::npos))
    return fmt::format("there is no session bus to reach the system keyring on ({})", message);
  return fmt::format("the system keyring failed: {}", message);
}

std::unique_ptr<Plugin> credentials_plugin() { return std::make_unique<CredentialsPlugin>(); }

}  // namespace nembrosa::shell
