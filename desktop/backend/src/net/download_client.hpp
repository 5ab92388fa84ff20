// The HTTPS client for what the program fetches from the internet (models,
// yt-dlp, uploads): libcurl, HTTPS only, redirects only to https and at most
// kMaxRedirects of them, TLS always verified against the system's authorities.
// It sets no overall time-out: a transfer ends when it completes, fails,
// stalls (nothing moves for the stall limit) or is cancelled through its
// stop token, which acts at once even while the network is silent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace nembrosa::net {

inline constexpr std::size_t kMaxRedirects = 9;
// A transfer that moves no byte either way for this long is wedged, not
// slow: a server that never finishes TLS, never answers or stops mid-body.
// Two minutes is far beyond any pause of a live server or a flaky network,
// and short enough that the user does not stare at a frozen percentage.
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::minutes(2);

// Whom TLS trusts: the system's authorities, and only in the test build one
// more of its own (a PEM file). The shipped program never sets it.
struct DownloadTrust {
  std::optional<std::filesystem::path> extra_authority;
};

// How a client's transfers behave; the defaults are the program's.
struct DownloadClientOptions {
  // Ends a transfer with "The download stalled" when nothing arrives or
  // leaves for this long while it is waited on.
  std::chrono::milliseconds stall_limit = kStallLimit;
};

// Makes a libcurl easy handle (CURL*) trust the extra authority besides the
// system's; nothing without one. Other libcurl clients of the program share it.
void apply_download_trust(void* curl_handle, const DownloadTrust& trust);

// The redirect rule, asked for every redirect answer: `next_url` is where it
// points, `requested` how many URLs the chain has requested so far, the one
// that answered included. Texts: "refusing to follow a redirect to a
// non-https URL", "too many redirects".
Status https_only_redirect_policy(std::string_view next_url, std::size_t requested);

// An absolute URL as libcurl's parser reads it: the scheme in lower case,
// the host (empty when it has none) and the whole URL in normalized form.
struct ParsedUrl {
  std::string scheme;
  std::string normalized;
  std::string host;
};
Result<ParsedUrl> parse_url(std::string_view url);

struct HttpsRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"; the client adds none of its own
  std::optional<std::string> body;
};

struct BodyChunk {
  enum class Kind { Data, End, Cancelled };
  Kind kind = Kind::End;
  std::string bytes;  // Data only
};

// The answer to one request, its head read. Dropping it ends the transfer.
class HttpsResponse {
 public:
  struct Transfer;
  explicit HttpsResponse(std::unique_ptr<Transfer> transfer);
  ~HttpsResponse();
  HttpsResponse(HttpsResponse&&) noexcept;
  HttpsResponse& operator=(HttpsResponse&&) noexcept;

  long status() const;
  // The body length the answer states, none when it states none.
  std::optional<std::uint64_t> content_length() const;
  // The bytes that have arrived (waiting for some when none have), the end,
  // or Cancelled: the stop token is looked at before every wait, and a stop
  // during a wait ends it. A wait in which nothing moves for the stall
  // limit ends the transfer with "The download stalled".
  Result<BodyChunk> next_chunk();

 private:
  std::unique_ptr<Transfer> transfer_;
};

// "HTTP status {status} for url ({url})" for an answer of 400 and above.
std::optional<Error> error_for_status(const HttpsResponse& response, std::string_view url);

class DownloadClient {
 public:
  explicit DownloadClient(DownloadTrust trust, DownloadClientOptions options = {})
      : trust_(std::move(trust)), options_(options) {}
  // Sends the request and waits for the final answer's head, redirects
  // followed. None (no error) when the stop token was triggered first; a
  // stall before the head is an error.
  Result<std::optional<HttpsResponse>> send(const HttpsRequest& request, std::stop_token stop) const;

 private:
  DownloadTrust trust_;
  DownloadClientOptions options_;
};

// Fails when libcurl cannot start or the extra authority cannot be read.
Result<DownloadClient> build_download_client(const DownloadTrust& trust = {}, DownloadClientOptions options = {});

}  // namespace nembrosa::net
