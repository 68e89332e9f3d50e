// Feeds arbitrary bytes to the request-head reader (in receives of sizes the input chooses) and
// routes every complete head, checking that each answer is well formed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/head_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"

namespace {

using namespace qm;

// The first byte of the input picks the receive sizes; the rest are the peer's bytes.
class FuzzSource final : public qm::http::HeadSource {
 public:
  FuzzSource(std::string_view bytes, unsigned step) : bytes_(bytes), step_(step) {}
  qm::platform::Instant now() override { return clock_ += std::chrono::milliseconds(1); }
  qm::http::ReceiveResult receive(char* buffer, std::size_t length, qm::platform::Nanos timeout) override {
    if (timeout <= qm::platform::Nanos::zero()) std::abort();  // a zero time-out would mean "wait forever"
    if (bytes_.empty()) return {qm::http::ReceiveResult::Kind::closed, 0};
    std::size_t n = step_ == 0 ? bytes_.size() : step_;
    n = std::min({n, length, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return {qm::http::ReceiveResult::Kind::data, n};
  }

 private:
  std::string_view bytes_;
  unsigned step_;
  qm::platform::Instant clock_{};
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
class JsonRoutes final : public qm::http::RouteTable {
 public:
  qm::http::Answer status(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override { return json(r); }
  qm::http::Answer aircraft(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override { return json(r); }
  qm::http::Answer neutrals(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override { return json(r); }
  qm::http::Answer terrain(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override { return json(r); }
  qm::http::Routed mesh(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override { return {json(r), nullptr}; }

 private:
  static qm::http::Answer json(const qm::http::RouteRequest& r) { return qm::http::respond_json("{}", r.origin.header_text); }
};

// The server the requests arrive at, made once for the whole run.
struct Records {
  std::atomic<std::uint64_t> requests{0}, rejected{0}, last_request{0};
  std::atomic<std::uint64_t> lan_changes{0};
  JsonRoutes routes;
  std::shared_ptr<qm::http::Server> server = std::make_shared<qm::http::Server>(
      8080, 1, qm::http::LanMode{}, qm::http::ServerWiring{routes, {requests, rejected, last_request}, lan_changes});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned step = data[0] % 8 == 0 ? 0 : data[0];
  FuzzSource source(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), step);
  std::atomic<std::uint64_t> requests{0}, rejected{0}, last{0};
  qm::http::RequestCounters counters{requests, rejected, last};
  const qm::http::HeadRead read = read_request_head(source, qm::http::kServerConfig, qm::platform::Instant{}, rejected);
  if (!read) {
    if (read.error().answer) check_answer(*read.error().answer);
    return 0;
  }
  static Records& records = *new Records();
  qm::http::ConnectionSlot connection(records.server, qm::http::PeerAddress::ipv4(0x7f000001));
  const qm::http::ListenerFacts facts{8080, std::string("192.168.1.20")};
  check_answer(flat(answer_request(*read, facts, counters, records.routes, connection, qm::platform::Instant{}).answer));
  return 0;
}
