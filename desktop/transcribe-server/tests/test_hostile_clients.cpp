// Local processes that hold connections open, trickle, flood or lie about
// sizes: each gets a clear answer quickly, and the server keeps serving the
// desktop program, in bounded memory, leaving no upload behind.
#include <zlib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace nembrosa::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends its own line but not the head, so a caller can add more header lines or a bare CR LF to
// finish.
std::string host(const Server& s) { return "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n"; }

// A gzip member that inflates to `mib` MiB of zeros, about 1 KB per MiB.
// Deflating that much takes seconds; after a full flush every 1 MiB piece of
// zeros compresses to the same bytes, so one piece is made and repeated.
std::string gzip_of_zeros(size_t mib) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  // The negative window size asks for raw deflate with no wrapper, which is why the gzip header
  // and trailer are added by hand below.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The 64 extra bytes leave room for the flush marker, so that one deflate call can put out the
  // whole piece.
  std::string piece(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(piece.data());
  z.avail_out = static_cast<uInt>(piece.size());
  // A full flush ends on a byte boundary and forgets earlier data, without marking a last block.
  // That is what lets copies of the piece follow one another in a single stream.
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  piece.resize(piece.size() - z.avail_out);
  deflateEnd(&z);
  const uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = piece_crc;
  // Joins checksums instead of reading the zeros again: the first piece is already counted, so 512
  // MiB takes 511 joins.
  for (size_t i = 1; i < mib; ++i) crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(zeros.size()));
  // The explicit lengths here and for the final block keep the zero bytes, at which a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (size_t i = 0; i < mib; ++i) out += piece;
  out += std::string("\x03\x00", 2);  // an empty final block
  const uint32_t size = static_cast<uint32_t>(mib << 20);
  // The gzip trailer is the CRC and then the inflated length modulo 2^32, both with the low byte
  // first.
  for (uint32_t v : {static_cast<uint32_t>(crc), size})
    for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
  return out;
}

// A failed ASSERT leaves only this helper, so a caller looping over cases goes on to the next one.
void expect_error(const std::string& response, int status, const std::string& needle) {
  EXPECT_EQ(status_of(response), status) << response.substr(0, 300);
  json body;
  ASSERT_NO_THROW(body = json::parse(body_of(response))) << response.substr(0, 300);
  const std::string message = body.at("error").at("message");
  EXPECT_NE(message.find(needle), std::string::npos) << message;
}

TEST(HostileClients, IdleAndTricklingConnectionsLeaveTheServerAnswering) {
  Server s;
  load_model(s, data("multi.bin"));
  const std::string head = "GET /health HTTP/1.1\r\n" + host(s) + "\r\n";
  // More silent connections than the server keeps open: the oldest give way.
  std::vector<std::unique_ptr<RawConnection>> silent, trickling;
  // The vector keeps the connections open on the client's side, so any close seen later is the
  // server's doing.
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<RawConnection>(s.port()));
  for (int i = 0; i < 20; ++i) {
    trickling.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(trickling.back()->send(head.substr(0, 1)));
  }
  // Taken once every trickling connection has sent its first byte; both time limits further down
  // count from here.
  const auto first_byte = Clock::now();
  std::atomic<bool> stop{false};
  std::jthread drip([&] {
    // Stops short of the last two bytes, the blank line, so the head stays incomplete. With a
    // five-digit port the head has 47 bytes, so k runs from 1 to 44, about 44 seconds of dripping
    // and well past the 13 seconds allowed below.
    for (size_t k = 1; k + 2 < head.size() && !stop; ++k) {
      // Ten short naps make up the second between bytes, so a stop is noticed within about 100 ms.
      for (int t = 0; t < 10 && !stop; ++t) std::this_thread::sleep_for(100ms);
      // The result is ignored because the server may already have closed some of these
      // connections.
      for (auto& c : trickling) c->send(head.substr(k, 1));
    }
  });
  // A failed ASSERT returns from the test early. The jthread then joins in its destructor, and
  // since the loop watches only this flag, the join would otherwise last until the whole head had
  // been dripped.
  struct StopDrip {
    std::atomic<bool>& stop;
    ~StopDrip() { stop = true; }
  } stop_drip{stop};  // destroyed before drip is joined

  // Each probe is a new connection, made while the silent and trickling ones are still held by the
  // client.
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(head));
    ASSERT_EQ(status_of(c.read_response(1s)), 200) << "no answer within a second";
    EXPECT_LT(Clock::now() - t0, 1s);
  }
  const auto r = transcribe(s, data("speech.wav"), pinned());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto ev = events_of(r.body);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().at("type"), "result") << ev.back();

  // A head still incomplete after its deadline is answered and closed.
  for (auto& c : trickling) {
    // The wait runs to one shared moment, 13 seconds after the first bytes, so twenty connections
    // do not add up to twenty waits.
    const auto got = c->read_until_closed(std::chrono::duration_cast<std::chrono::milliseconds>(first_byte + 13s - Clock::now()));
    ASSERT_TRUE(got.has_value()) << "a trickling connection is still open";
    EXPECT_EQ(status_of(*got), 408) << *got;
  }
  EXPECT_GT(Clock::now() - first_byte, 9s) << "cut off before the deadline";
  for (auto& c : silent) EXPECT_TRUE(c->read_until_closed(1s).has_value()) << "a silent connection is still open";
}

TEST(HostileClients, BadHeadsAndSizesGetAClearErrorAtOnce) {
  Server s;
  ASSERT_EQ(get(s, "/health").status, 200);
  // Read after one answered request, so that the server is up and its resting size is the baseline
  // for the peak below.
  const long idle_kb = proc_status_kb(s.pid(), "VmRSS");
  const std::string h = host(s);
  // Leaves the head open: each case adds its own framing headers and the blank line.
  const std::string load = "POST /v1/models/load HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n";
  // About half a megabyte to send but 512 MiB once inflated, so inflating it in memory would break
  // the 300 MiB limit at the end.
  const std::string bomb = gzip_of_zeros(512);
  std::string flood;
  // 200,000 lines come to about 3.7 MB of headers.
  for (int i = 0; i < 200000; ++i) flood += "X-Flood-" + std::to_string(i) + ": y\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string needle;
  };
  // The cases with a huge declared length send no body at all, so their answer has to come from
  // the head alone.
  const Case cases[] = {
      {"negative length", load + "Content-Length: -1\r\n\r\n", 400, "malformed Content-Length"},
      {"overflowing length", load + "Content-Length: 99999999999999999999999\r\n\r\n", 400, "malformed Content-Length"},
      {"two lengths", load + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, "more than one Content-Length"},
      {"huge JSON body", load + "Content-Length: 1073741824\r\n\r\n", 413, "larger than the 65536 bytes"},
      {"compressed body", load + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       415, "Content-Encoding"},
      {"unknown transfer coding", load + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "Transfer-Encoding"},
      {"length and chunks", load + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400, "both Content-Length"},
      {"header flood", "GET /health HTTP/1.1\r\n" + h + flood + "\r\n", 431, "more than 100 header lines"},
      {"huge header line", "GET /health HTTP/1.1\r\n" + h + "X-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431,
       "longer than"},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\n\n", 400, "CR LF"},
      {"upload larger than the disk",
       "POST /v1/audio/transcriptions HTTP/1.1\r\n" + h +
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1152921504606846976\r\n\r\n",
       507, "does not fit in the temporary folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(s.port());
    const auto t0 = Clock::now();
    // Sent from a second thread because the server may answer and stop reading midway. A large
    // request sent first and read afterwards could block before the answer was looked at.
    std::thread sender([&] { conn.send(c.request); });
    const std::string response = conn.read_response(3s);
    sender.join();
    expect_error(response, c.status, c.needle);
    // Measured after the join, so it also covers a sender that stays blocked.
    EXPECT_LT(Clock::now() - t0, 2s);
  }

  // A chunked body has no length to check up front: it is cut off at the limit.
  RawConnection conn(s.port());
  std::thread sender([&] {
    if (!conn.send(load + "Transfer-Encoding: chunked\r\n\r\n")) return;
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, the 1 << 20 spaces that follow. One chunk
    // is already past the 65536-byte limit; the loop offers up to 1 GiB and ends at the first
    // failed send.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    for (int i = 0; i < 1024 && conn.send(chunk); ++i) {
    }
  });
  const std::string response = conn.read_response(5s);
  sender.join();
  expect_error(response, 413, "larger than the 65536 bytes");

  EXPECT_EQ(get(s, "/health").status, 200);
  // VmHWM is the highest resident size the process has reached, so a short spike counts even if
  // the memory was given back.
  const long peak_kb = proc_status_kb(s.pid(), "VmHWM");
  EXPECT_LT(peak_kb - idle_kb, 300 * 1024) << "peak " << peak_kb << " kB, idle " << idle_kb << " kB";
  EXPECT_TRUE(std::filesystem::is_empty(s.tmpdir()));
}

TEST(HostileClients, UploadCutShortLeavesNoFile) {
  Server s;
  load_model(s, data("multi.bin"));
  {
    // The inner block ends the connection's life in the middle of the upload, once the file has
    // been seen.
    RawConnection conn(s.port());
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n";
    // Declares 10,000,000 bytes but sends little more than 1 MiB and no closing boundary, so the
    // server is left waiting for the rest.
    ASSERT_TRUE(conn.send("POST /v1/audio/transcriptions HTTP/1.1\r\n" + host(s) +
                          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n" + part +
                          std::string(1 << 20, '\0')));
    bool stored = false;
    // Polls for up to two seconds. Without first seeing the file, the check for an empty folder
    // below would also pass if nothing had been stored.
    for (int i = 0; i < 200 && !stored; ++i) {
      stored = !std::filesystem::is_empty(s.tmpdir());
      if (!stored) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stored) << "the upload never reached the temporary folder";
  }
  bool gone = false;
  // The server notices the lost client in its own time, so the removal is polled for too.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = std::filesystem::is_empty(s.tmpdir());
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the upload of a client that went away is still there";
  EXPECT_EQ(get(s, "/health").status, 200);
}

TEST(Connections, PipelinedRequestsAreAnsweredInTurnAndUnreadBodiesEndTheConnection) {
  Server s;
  const std::string body = json{{"path", data("en.bin").string()}}.dump();
  RawConnection conn(s.port());
  // Both requests go out in one send, so the server has to use Content-Length to find where the
  // JSON ends and the GET begins.
  ASSERT_TRUE(conn.send("POST /v1/models/metadata HTTP/1.1\r\n" + host(s) + "Content-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                        "GET /health HTTP/1.1\r\n" + host(s) + "\r\n"));
  // Declarators are initialised from left to right, so the first answer on the wire goes to first.
  const std::string first = conn.read_response(5s), second = conn.read_response(5s);
  ASSERT_EQ(status_of(first), 200) << first;
  EXPECT_EQ(json::parse(body_of(first)).at("format"), "ggml");
  ASSERT_EQ(status_of(second), 200) << second;
  EXPECT_EQ(json::parse(body_of(second)).at("status"), "ok");

  // Refused before its body is read: what follows cannot be told from a next
  // request, so the answer closes the connection and says so.
  RawConnection refused(s.port());
  // The GET line lies within the 1000 bytes declared as body. A server that kept the connection
  // after refusing the Origin could take it for a new request.
  ASSERT_TRUE(refused.send("POST /v1/models/load HTTP/1.1\r\n" + host(s) +
                           "Origin: http://evil.example\r\nContent-Length: 1000\r\n\r\n"
                           "GET /health HTTP/1.1\r\n"));
  const auto got = refused.read_until_closed(5s);
  ASSERT_TRUE(got.has_value()) << "the connection stayed open";
  EXPECT_EQ(status_of(*got), 403) << *got;
  EXPECT_NE(got->find("Connection: close"), std::string::npos) << *got;
}

}  // namespace
}  // namespace nembrosa::test
