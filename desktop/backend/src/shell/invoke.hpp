// What a command handler needs of the shell: the invoke that carries one page
// call, the resolver that answers it and the channel of ordered messages to
// the calling page. The application itself is in app.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace nembrosa::shell {

class App;
struct AppInner;

// JSON as text, invalid UTF-8 replaced: what replies and events carry, so a
// value written in a fixed member order reaches the page in that order.
std::string write_json(const nlohmann::json& value);
std::string write_json(const nlohmann::ordered_json& value);

// Answers one page call, once, from any thread. Later answers are ignored.
class Resolver {
 public:
  // `json_text` is the written JSON of the result or the rejection.
  using Finish = std::function<void(bool ok, std::string json_text)>;
  // Sends a successful reply as raw bytes (an octet-stream body).
  using FinishBytes = std::function<void(std::string bytes)>;
  explicit Resolver(Finish finish, FinishBytes finish_bytes = {});
  Resolver() = default;

  void resolve(nlohmann::json result) const;
  void reject(nlohmann::json value) const;
  // Members keep their order (records whose member order is part of the reply).
  void resolve_ordered(const nlohmann::ordered_json& result) const;
  void reject_ordered(const nlohmann::ordered_json& value) const;
  // Already-written JSON text, passed on as it is.
  void resolve_json_text(std::string json_text) const;
  // Bytes go back as a byte body; a resolver without one sends a list of numbers.
  void resolve_bytes(std::string bytes) const;
  // A report rejects as its full form, the convention of most commands.
  void reject_error(const Error& error) const;
  bool answered() const;

 private:
  struct Shared {
    Finish finish;
    FinishBytes finish_bytes;
    std::atomic<bool> answered{false};
    // A call nobody answered is rejected rather than left pending forever.
    ~Shared();
  };
  std::shared_ptr<Shared> shared_;
};

// One call from a page: the command, its arguments, the calling window.
struct Invoke {
  std::string command;
  nlohmann::json args;  // an object for JSON bodies, a binary value for byte bodies
  std::string window_label;
  std::shared_ptr<AppInner> app;
  Resolver resolver;
  // With a byte body, the other arguments: the JSON object of the request's
  // "Nembrosa-Args" header (percent-encoded), else an empty object.
  nlohmann::json body_args = nlohmann::json::object();

  App handle() const;
};

// The sending side of a page's channel: ordered messages to one page callback,
// from any thread. Commands get one from an argument the page passed.
class Channel {
 public:
  // The channel named by `arg` ("__CHANNEL__:N" as the page writes it).
  static Result<Channel> from_arg(const Invoke& invoke, const nlohmann::json& arg);
  void send(const nlohmann::json& message) const;
  // Tells the page the channel is done; later sends are dropped by the page.
  void close() const;

 private:
  struct Shared {
    std::shared_ptr<AppInner> app;
    std::string window_label;
    std::uint64_t id = 0;
    std::atomic<std::uint64_t> next_index{0};
  };
  std::shared_ptr<Shared> shared_;
  void post(nlohmann::json body) const;
};

}  // namespace nembrosa::shell
