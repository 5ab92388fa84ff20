/*
 * Runs the desktop side of the phone handoff: it loads or creates the secret key, makes sure a
 * pairing record is saved, binds the transport endpoint and hands each accepted connection to
 * handoff_accept. Sessions and the endpoint share one AuthorizationChanges, whose version counter
 * wakes watchers and whose closing ends their waits. Shutdown closes that channel first and the
 * router second. The background restore binds without holding the slot's lock, so it checks the
 * slot and the enabled flag again before storing the result.
 */
#include "handoff/endpoint.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs_util.hpp"
#include "core/command_error.hpp"
#include "core/logging.hpp"
#include "handoff/activity.hpp"
#include "handoff/pairing.hpp"
#include "handoff/session.hpp"

namespace nembrosa::handoff {

namespace {

// Both the file size that counts as a well-formed key and the bound of the read loop, so the seed
// has to hold at least this many bytes.
constexpr std::size_t kKeyBytes = 32;

// Makes sure a valid pairing record is saved before any phone can connect.
Status ensure_pairing_record(const HandoffHost& host) {
  // The lock stays held until the function returns, so no other holder of it can change the record
  // between the load and the save.
  auto lock = NEMBROSA_TRY(lock_pairing());
  auto loaded = NEMBROSA_TRY(load_pairing_config(host));
  return save_pairing_config(host, loaded.config, loaded.stored);
}

// Fills the caller's seed as well as the file. On success the seed stays usable; on failure it is
// wiped, so a key that was not saved is never used.
Status write_new_key(const std::filesystem::path& dir, const std::filesystem::path& path, transport::Seed& seed) {
  randombytes_buf(seed.data(), seed.size());
  // The temporary file is made 0600 before a key byte goes in, and a crash
  // mid-write leaves the old file: the id of every paired phone's desktop.
  const std::string_view bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
  auto written = write_file_atomically(dir, std::string(kKeyFileName), std::string(kKeyFileName) + ".tmp", bytes);
  if (!written.ok()) {
    sodium_memzero(seed.data(), seed.size());
    return std::move(written).error().context(fmt::format("failed to write {}", path.string()));
  }
  return {};
}

}  // namespace

// Counting instead of setting a flag lets several watchers each compare with the version they last
// saw, and a send that comes before the wait is not lost. The notify follows the unlock, so woken
// threads need not queue for a mutex still held here.
void AuthorizationChanges::send() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  changed_.notify_all();
}

// Closing is final, as nothing sets closed_ back, and doing it twice is harmless: both
// shutdown_handoff_router and the HandoffEndpoint destructor may call it.
void AuthorizationChanges::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::uint64_t AuthorizationChanges::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool AuthorizationChanges::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Also returns false when the stop request or the deadline comes first with the version unchanged,
// so a false result alone does not prove the channel closed. Closing wins over a pending change.
// Several sends merge into one wake-up: with seen 4 and two sends since, the version is 6 and the
// call returns true at once.
bool AuthorizationChanges::wait_changed(std::uint64_t seen, const transport::Wait& wait) {
  std::unique_lock lock(mutex_);
  const auto pred = [&] { return closed_ || version_ != seen; };
  // The largest time point stands for no deadline and takes the overload without one, which keeps
  // it out of any time arithmetic.
  if (wait.deadline == transport::Clock::time_point::max()) {
    changed_.wait(lock, wait.stop, pred);
  } else {
    changed_.wait_until(lock, wait.stop, wait.deadline, pred);
  }
  return !closed_ && version_ != seen;
}

// Covers an endpoint dropped without the orderly shutdown. The body runs before the members are
// destroyed, so watchers are told to end before the router goes.
HandoffEndpoint::~HandoffEndpoint() {
  if (authorization_changes) authorization_changes->close();
}

// sodium_memzero is not optimised away, as a plain memset just before the end of an object's life
// may be.
EndpointKey::~EndpointKey() { sodium_memzero(seed_.data(), seed_.size()); }

Status load_or_create_endpoint_key(const HandoffHost& host, EndpointKey& key) {
  const auto dir = NEMBROSA_TRY(handoff_data_dir(host));
  const auto path = dir / kKeyFileName;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return write_new_key(dir, path, key.seed());

  // O_NONBLOCK keeps the open from hanging should the path name a FIFO with no writer; the
  // regular-file check below then turns it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::last_os_error().context(fmt::format("failed to read {}", path.string()));
  // Asks the open descriptor again, so type, size and mode belong to the file being read and not
  // to whatever the path named at the earlier stat.
  if (::fstat(fd.get(), &st) != 0) return Error::last_os_error().context(fmt::format("failed to read {}", path.string()));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file").context(fmt::format("failed to read {}", path.string()));
  if (st.st_size == static_cast<off_t>(kKeyBytes)) {
    std::size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so it continues from
    // the bytes already held. Zero means the file shrank after its size was checked.
    while (got < kKeyBytes) {
      const ssize_t n = ::read(fd.get(), key.seed().data() + got, kKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Part of the key may already be in the caller's seed, so it is cleared before the error
        // goes back.
        sodium_memzero(key.seed().data(), key.seed().size());
        Error e = n < 0 ? Error::last_os_error() : Error("the file ended early");
        return std::move(e).context(fmt::format("failed to read {}", path.string()));
      }
      got += static_cast<std::size_t>(n);
    }
    // A key others can read lets them impersonate this desktop to every paired phone.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
      sodium_memzero(key.seed().data(), key.seed().size());
      return Error::last_os_error().context(fmt::format("failed to chmod {}", path.string()));
    }
    return {};
  }
  // The endpoint id comes from the key, so a regenerated key gives this desktop a new id.
  log::warn(kTarget, "handoff secret key at {} is malformed, regenerating", path.string());
  return write_new_key(dir, path, key.seed());
}

// The key and the pairing record come before the bind, so a failure in either leaves no open
// socket. The local key wipes itself on every return path.
Result<std::shared_ptr<HandoffEndpoint>> start_handoff_endpoint(const HandoffHost& host) {
  EndpointKey key;
  NEMBROSA_TRY(load_or_create_endpoint_key(host, key));
  NEMBROSA_TRY(ensure_pairing_record(host));

  transport::ListenConfig config;
  config.secret_key = key.seed();
  config.alpns = {std::string(kHandoffAlpn)};
  config.address = host.listen_address;
  config.port = host.listen_port;
  auto bound = transport::Endpoint::listen(std::move(config));
  // The config holds its own copy of the seed, out of reach of the EndpointKey destructor. Wiping
  // before the result is checked covers success and failure alike.
  sodium_memzero(config.secret_key.data(), config.secret_key.size());
  if (!bound.ok()) return Error(fmt::format("failed to bind handoff endpoint: {}", bound.error().chain_text()));

  auto running = std::make_shared<HandoffEndpoint>();
  // The id has to be read here, because the bound endpoint is moved into the router below.
  running->endpoint_id = transport::id_text((*bound)->id());
  log::info(kTarget, "handoff endpoint bound: {}", running->endpoint_id);
  running->authorization_changes = std::make_shared<AuthorizationChanges>();
  // The handler owns a copy of the host and a share of the channel, so both stay valid for as long
  // as the router keeps the callback.
  HandoffHandler handler{host, running->authorization_changes};
  running->router = std::make_unique<transport::Router>(
      std::move(bound).value(),
      [handler = std::move(handler)](transport::Connection c) { handoff_accept(handler, std::move(c)); });
  return running;
}

// Null is accepted and does nothing. Taking the pointer by value gives up only this reference:
// another holder keeps the object alive, though its channel and router are already shut.
void shutdown_handoff_router(std::shared_ptr<HandoffEndpoint> endpoint) {
  if (!endpoint) return;
  // Running requests end as revoked before their connections go.
  if (endpoint->authorization_changes) endpoint->authorization_changes->close();
  if (endpoint->router) {
    auto done = endpoint->router->shutdown();
    if (!done.ok()) {
      log::warn(kTarget, "handoff router shutdown failed: {}", done.error().chain_text());
    } else {
      log::debug(kTarget, "handoff router shut down");
    }
  }
  endpoint.reset();
}

std::optional<std::pair<std::string, std::uint16_t>> parse_listen_address(std::string_view text) {
  // The last colon splits off the port, so "[::1]:8080" gives the host "[::1]", then "::1" without
  // brackets, and port 8080. "::1:8080" is refused because its host part still contains a colon.
  // The host is not checked for being a numeric address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    // Three characters is the least that leaves something between the brackets, so "[]" is
    // refused.
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // At most five digits means the sum never passes 99999, so it cannot overflow before the range
  // check. Port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

// A store that cannot be opened, a missing value or one that is not a boolean all count as off.
bool handoff_enabled(const HandoffHost& host) {
  auto store = host.open_store();
  if (!store.ok()) return false;
  const auto value = (*store)->get(kEnabledKey);
  return value && value->is_boolean() && value->get<bool>();
}

void persist_handoff_enabled(const HandoffHost& host, bool enabled) {
  auto store = host.open_store();
  if (!store.ok()) {
    log::warn(kTarget, "handoff could not persist the enabled flag: {}", store.error().chain_text());
    return;
  }
  (*store)->set(std::string(kEnabledKey), enabled);
}

void restore_handoff(const HandoffHost& host, std::shared_ptr<HandoffState> slot) {
  if (!handoff_enabled(host)) {
    log::debug(kTarget, "handoff is disabled; not restoring");
    return;
  }
  // The task may run after this function has returned, so it holds its own copies of the host and
  // the slot pointer.
  host.spawn([host, slot = std::move(slot)] { restore_handoff_in_background(host, slot); });
}

void restore_handoff_in_background(const HandoffHost& host, const std::shared_ptr<HandoffState>& slot) {
  log::info(kTarget, "restoring handoff endpoint in the background");
  auto started = start_handoff_endpoint(host);
  if (!started.ok()) {
    const auto text = started.error().chain_text();
    log::error(kTarget, "failed to restore handoff endpoint: {}", text);
    // The slot is left untouched on failure; the main window gets the same error text as the log.
    log_shell_error(emit_handoff_activity(host, HandoffActivity{.state = "error", .message = text}));
    return;
  }
  // Binding was done without this lock, so a manual start may have filled the slot in the
  // meantime. Both checks and the store below happen under one hold of it.
  std::unique_lock lock(slot->mutex);
  if (slot->endpoint) {
    log::debug(kTarget, "handoff was started manually during restore; dropping the restored one");
    // The shutdown waits for sessions, so the slot is released first and other commands are not
    // held up behind it.
    lock.unlock();
    shutdown_handoff_router(std::move(started).value());
    return;
  }
  // A stop that finished while this one was binding has the last word.
  if (!handoff_enabled(host)) {
    log::debug(kTarget, "handoff was stopped during restore; dropping the restored one");
    lock.unlock();
    shutdown_handoff_router(std::move(started).value());
    return;
  }
  slot->endpoint = std::move(started).value();
  log::info(kTarget, "handoff restored: {}", slot->endpoint->endpoint_id);
  lock.unlock();
  log_shell_error(emit_handoff_activity(host, HandoffActivity{.state = "ready"}));
}

}  // namespace nembrosa::handoff
