// Plays the phone: connects to a desktop endpoint at a given address, pinned
// to its id, sends one request on one stream and prints every line that comes
// back. Switches make it misbehave the ways a hostile or broken phone could.
//
// Exit status: 0 the reply ended normally, 2 no connection, 3 the connection
// or stream ended with an error, 64 bad usage.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.hpp"

using namespace nembrosa;
using namespace nembrosa::transport;

namespace {

constexpr const char* kUsage =
    "usage: nembrosa-test-peer --address HOST:PORT --id HEX [options]\n"
    "  --alpn PROTO        application protocol (default nembrosa/handoff/0)\n"
    "  --header JSON       send JSON as the header frame (4-byte big-endian length first)\n"
    "  --raw-hex HEX       send these bytes as they are, after the header if any\n"
    "  --audio FILE        send the file's bytes after the header\n"
    "  --wrong-id          pin an id that differs from --id in one bit\n"
    "  --stall SECONDS     open the stream and send nothing for that long\n"
    "  --no-fin            never finish the sending direction\n"
    "  --second-stream     try to open a second stream\n"
    "  --close-early       close the connection right after sending\n"
    "  --close-after-line  close the connection once the first reply line arrived\n"
    "  --timeout SECONDS   give up waiting after this long (default 30)\n"
    "  --source ADDRESS    local address to send from (default: any)\n";

struct Options {
  std::string host;
  std::uint16_t port = 0;
  std::optional<EndpointId> id;
  std::string alpn = "nembrosa/handoff/0";
  std::optional<std::string> header;
  std::vector<std::uint8_t> raw;
  std::optional<std::string> audio;
  bool wrong_id = false;
  std::optional<double> stall;
  bool no_fin = false;
  bool second_stream = false;
  bool close_early = false;
  bool close_after_line = false;
  double timeout = 30;
  std::optional<std::string> source;
};

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(text.substr(i, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--address") {
      auto v = value();
      if (!v) return std::nullopt;
      auto colon = v->rfind(':');
      if (colon == std::string::npos) return std::nullopt;
      o.host = v->substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoul(v->substr(colon + 1)));
    } else if (a == "--id") {
      auto v = value();
      if (!v || !(o.id = parse_id_text(*v))) return std::nullopt;
    } else if (a == "--alpn") {
      auto v = value();
      if (!v) return std::nullopt;
      o.alpn = *v;
    } else if (a == "--header") {
      if (!(o.header = value())) return std::nullopt;
    } else if (a == "--raw-hex") {
      auto v = value();
      auto bytes = v ? parse_hex(*v) : std::nullopt;
      if (!bytes) return std::nullopt;
      o.raw = *bytes;
    } else if (a == "--audio") {
      if (!(o.audio = value())) return std::nullopt;
    } else if (a == "--wrong-id") {
      o.wrong_id = true;
    } else if (a == "--stall") {
      auto v = value();
      if (!v) return std::nullopt;
      o.stall = std::stod(*v);
    } else if (a == "--no-fin") {
      o.no_fin = true;
    } else if (a == "--second-stream") {
      o.second_stream = true;
    } else if (a == "--close-early") {
      o.close_early = true;
    } else if (a == "--close-after-line") {
      o.close_after_line = true;
    } else if (a == "--timeout") {
      auto v = value();
      if (!v) return std::nullopt;
      o.timeout = std::stod(*v);
    } else if (a == "--source") {
      auto v = value();
      if (!v) return std::nullopt;
      o.source = *v;
    } else {
      return std::nullopt;
    }
  }
  if (o.host.empty() || o.port == 0 || !o.id) return std::nullopt;
  return o;
}

Status send_file(Stream& stream, const std::string& path, const Wait& wait) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot open {}", path));
  std::vector<char> buf(kMaxChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    NEMBROSA_TRY(
        stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n), wait));
  }
  return {};
}

int run(const Options& o) {
  auto wait = [&] {
    return Wait::within(std::chrono::milliseconds(static_cast<long>(o.timeout * 1000)));
  };
  bool v6 = o.host.find(':') != std::string::npos;
  // Several phones behind one address share its connection slots, so tests that
  // hold connections open give each phone an address of its own.
  auto ep = Endpoint::client(ClientConfig{o.source.value_or(v6 ? "::" : "0.0.0.0"), {}});
  if (!ep) {
    std::cerr << "cannot open the endpoint: " << ep.error().chain_text() << "\n";
    return 2;
  }
  EndpointId pinned = *o.id;
  if (o.wrong_id) pinned[0] ^= 1;
  auto conn = (*ep)->connect(o.host, o.port, pinned, o.alpn, wait());
  if (!conn) {
    std::cerr << "connect failed: " << conn.error().chain_text() << "\n";
    return 2;
  }
  std::cerr << "connected\n";
  auto stream = conn->open_bi(wait());
  if (!stream) {
    std::cerr << "cannot open a stream: " << stream.error().chain_text() << "\n";
    return 3;
  }
  if (o.second_stream) {
    auto second = conn->open_bi(wait());
    if (second) {
      std::cerr << "second stream: opened\n";
    } else {
      std::cerr << "second stream: refused: " << second.error().chain_text() << "\n";
    }
  }
  if (o.stall) {
    auto until = std::chrono::milliseconds(static_cast<long>(*o.stall * 1000));
    if (conn->wait_closed(Wait::within(until))) {
      std::cerr << "closed: " << conn->close_reason() << "\n";
      return 3;
    }
  }
  Status sent;
  if (o.header) {
    std::uint32_t n = static_cast<std::uint32_t>(o.header->size());
    std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    sent = stream->write_all(std::span<const std::uint8_t>(len, 4), wait());
    if (sent) sent = stream->write_all(*o.header, wait());
  }
  if (sent && !o.raw.empty()) sent = stream->write_all(o.raw, wait());
  if (sent && o.audio) sent = send_file(*stream, *o.audio, wait());
  if (!sent) std::cerr << "send failed: " << sent.error().chain_text() << "\n";
  if (sent && !o.no_fin) sent = stream->finish();
  if (o.close_early) {
    conn->close(0, "bye");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cerr << "closed early\n";
    return 0;
  }
  std::string pending;
  if (o.close_after_line) {
    while (pending.find('\n') == std::string::npos) {
      auto chunk = stream->read_chunk(kMaxChunk, wait());
      if (!chunk || chunk->end) break;
      pending.append(reinterpret_cast<const char*>(chunk->data.data()), chunk->data.size());
    }
    std::cout << pending << std::flush;
    conn->close(0, "gone");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cerr << "closed after a line\n";
    return 0;
  }
  for (;;) {
    auto chunk = stream->read_chunk(kMaxChunk, wait());
    if (!chunk) {
      if (!pending.empty()) std::cout << pending << std::flush;
      std::cerr << "read failed: " << chunk.error().chain_text() << "\n";
      return 3;
    }
    if (chunk->end) break;
    pending.append(reinterpret_cast<const char*>(chunk->data.data()), chunk->data.size());
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::cout << pending.substr(0, nl + 1) << std::flush;
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) std::cout << pending << std::flush;
  std::cerr << "end of stream\n";
  conn->close(0, "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 64;
  }
  return run(*options);
}
