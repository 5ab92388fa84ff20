// The HTTP client of one transcription server (libcurl): plain HTTP to
// loopback, a pool of kept-alive connections, JSON posts and a streamed
// multipart upload whose reply is read line by line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs_util.hpp"

namespace nembrosa::server {

inline constexpr std::size_t kEventLineLimit = 64ull * 1024 * 1024;

// Cuts a byte stream into lines at each line feed, dropping the line feed and
// one carriage return before it. Lines must be UTF-8 and at most `limit`
// bytes before their line feed.
class LineCutter {
 public:
  explicit LineCutter(std::size_t limit = kEventLineLimit) : limit_(limit) {}
  // Appends complete lines to `out`; an error ends the cutting.
  std::optional<std::string> feed(std::string_view bytes, std::vector<std::string>& out);
  // The rest after the last line feed, unless nothing or a lone carriage return.
  std::optional<std::string> finish(std::vector<std::string>& out);

 private:
  std::optional<std::string> emit(std::string line, std::vector<std::string>& out);
  std::size_t limit_;
  std::string pending_;
};

struct SendError {
  enum class Kind { Connect, Request, Other };
  Kind kind = Kind::Other;
  std::string text;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// One part of a multipart form: a text field, or a file streamed from `fd`.
struct FormPart {
  std::string name;
  std::string value;
  UniqueFd file;  // a file part when valid; kept open until the transfer ends
  std::uint64_t size = 0;
  std::string filename;
  std::string content_type;
};

// What a streamed reply yields, one item at a time.
struct StreamItem {
  enum class Kind { Line, Error, End };
  Kind kind = Kind::End;
  std::string text;
};

class ResponseStream;

class HttpClient {
 public:
  struct Settings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::seconds pool_idle{15};
    std::chrono::seconds keepalive{15};
  };
  static Result<std::shared_ptr<HttpClient>> create(Settings settings);
  static Result<std::shared_ptr<HttpClient>> create() { return create(Settings{}); }
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST with a JSON body; the whole reply is read. Safe from any thread.
  std::variant<HttpResponse, SendError> post_json(const std::string& url,
                                                  const nlohmann::json& body);
  // POST a multipart form; returns once the reply's head has arrived.
  std::variant<std::unique_ptr<ResponseStream>, SendError> post_form(const std::string& url,
                                                                     std::vector<FormPart> parts);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  friend class ResponseStream;
};

// The reply of a streamed request. Dropping it aborts the transfer.
class ResponseStream {
 public:
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  long status() const;
  // For a reply outside 2xx: the whole body (empty when it cannot be read).
  std::string read_all();
  // For a 2xx reply: the next line, an error (once, then the end), or the end.
  StreamItem next();
  // Ends the transfer from any thread, even while another thread waits in
  // next(): the server sees the disconnect within about a second.
  std::function<void()> canceller() const;

  struct Shared;
  explicit ResponseStream(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace nembrosa::server
