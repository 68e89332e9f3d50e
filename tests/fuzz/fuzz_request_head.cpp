// Feeds arbitrary bytes to the request-head reader (in receives of sizes the input chooses) and
// routes every complete head, checking that each answer is well formed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/stats.hpp"
#include "http/head_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"

namespace {

using namespace qm::server;

// The first byte of the input picks the receive sizes; the rest are the peer's bytes.
class FuzzSource final : public HeadSource {
 public:
  FuzzSource(std::string_view bytes, unsigned step) : bytes_(bytes), step_(step) {}
  qm::Instant now() override { return clock_ += std::chrono::milliseconds(1); }
  ReceiveResult receive(char* buffer, std::size_t length, qm::Nanos timeout) override {
    if (timeout <= qm::Nanos::zero()) std::abort();  // a zero time-out would mean "wait forever"
    if (bytes_.empty()) return {ReceiveResult::Kind::closed, 0};
    std::size_t n = step_ == 0 ? bytes_.size() : step_;
    n = std::min({n, length, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return {ReceiveResult::Kind::data, n};
  }

 private:
  std::string_view bytes_;
  unsigned step_;
  qm::Instant clock_{};
};

void check_answer(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) std::abort();
  const std::string_view tail = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close";
  if (answer.compare(end - tail.size(), tail.size(), tail) != 0) std::abort();
  const std::size_t at = answer.find("\r\nContent-Length: ");
  if (at == std::string::npos) std::abort();
  const std::size_t length = std::strtoull(answer.c_str() + at + 18, nullptr, 10);
  if (length != answer.size() - end - 4) std::abort();
  // A header block never carries a line break that the peer smuggled in.
  const std::string head = answer.substr(0, end + 2);
  for (std::size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
}

// Every route answers an empty JSON object; the mesh route opens no stream.
class JsonRoutes final : public RouteTable {
 public:
  Answer status(ConnectionSlot&, const RouteRequest& r) const override { return json(r); }
  Answer aircraft(ConnectionSlot&, const RouteRequest& r) const override { return json(r); }
  Answer neutrals(ConnectionSlot&, const RouteRequest& r) const override { return json(r); }
  Answer terrain(ConnectionSlot&, const RouteRequest& r) const override { return json(r); }
  Routed mesh(ConnectionSlot&, const RouteRequest& r) const override { return {json(r), nullptr}; }
  bool run_stream(std::unique_ptr<OpenedStream>, ConnectionSlot&, qm::platform::Socket&) const override {
    return false;
  }

 private:
  static Answer json(const RouteRequest& r) { return respond_json("{}", r.origin.header_text); }
};

// The server the requests arrive at, made once for the whole run.
struct Records {
  qm::ModuleStats stats;
  std::atomic<std::uint64_t> lan_changes{0};
  JsonRoutes routes;
  std::shared_ptr<Server> server =
      std::make_shared<Server>(8080, 1, LanMode{}, ServerWiring{routes, stats, lan_changes});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 8 == 0 ? 0 : data[0];
  FuzzSource source(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), step);
  std::atomic<std::uint64_t> requests{0}, rejected{0}, last{0};
  RequestCounters counters{requests, rejected, last};
  const HeadRead read = read_request_head(source, server_config, qm::Instant{}, rejected);
  if (!read) {
    if (read.error().answer) check_answer(*read.error().answer);
    return 0;
  }
  static Records& records = *new Records();
  ConnectionSlot connection(records.server, PeerAddress::ipv4(0x7f000001));
  const ListenerFacts facts{8080, std::string("192.168.1.20")};
  check_answer(flat(answer_request(*read, facts, counters, records.routes, connection, qm::Instant{}).answer));
  return 0;
}
