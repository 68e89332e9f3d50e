// Feeds arbitrary bytes to the request-head reader (in receives of sizes the input chooses) and
// routes every complete head, checking that each answer is well formed. The terrain and mesh routes
// run their query parsers, the only part of a route that reads the request's bytes; the other
// routes read nothing of the request but its Origin. With QM_FUZZ_SHOW set, each input prints the
// route it reached (and whether that route's parser accepted its query) to stderr.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/head_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "geo/terrain_points.hpp"
#include "streams/mesh_request.hpp"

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

// The epoch a mesh request's "have" names to be taken as current.
constexpr std::uint64_t kEpoch = 0x0123456789abcdef;

const bool show_route = std::getenv("QM_FUZZ_SHOW") != nullptr;
bool route_shown = false;

void shown(std::string_view route, std::string_view outcome = {}) {
  route_shown = true;
  if (show_route) std::fprintf(stderr, "route: %.*s%s%.*s\n", static_cast<int>(route.size()), route.data(),
                               outcome.empty() ? "" : " ", static_cast<int>(outcome.size()), outcome.data());
}

// Every route answers an empty JSON object, or the 400 of its query's parser as the module's routes
// do; the mesh route opens no stream.
class JsonRoutes final : public qm::http::RouteTable {
 public:
  explicit JsonRoutes(qm::http::RejectedCounter& rejected) : rejected_(rejected) {}
  qm::http::Answer status(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override {
    shown("status");
    return json(r);
  }
  qm::http::Answer aircraft(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override {
    shown("aircraft");
    return json(r);
  }
  qm::http::Answer neutrals(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override {
    shown("neutrals");
    return json(r);
  }
  qm::http::Answer terrain(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override {
    const auto points = qm::geo::parse_terrain_points(r.query);
    if (!points) {
      shown("terrain", "refused");
      return qm::http::respond_text(rejected_, 400, "Bad Request", points.error(), r.origin.header_text);
    }
    shown("terrain", "parsed");
    return json(r);
  }
  qm::http::Routed mesh(qm::http::ConnectionSlot&, const qm::http::RouteRequest& r) const override {
    const auto request = qm::streams::parse_mesh_request(r.query, kEpoch);
    if (!request) {
      shown("mesh", "refused");
      return {qm::http::respond_text(rejected_, 400, "Bad Request", request.error(), r.origin.header_text), nullptr};
    }
    shown("mesh", request->areas_given() ? "parsed with areas" : "parsed");
    return {json(r), nullptr};
  }

 private:
  static qm::http::Answer json(const qm::http::RouteRequest& r) { return qm::http::respond_json("{}", r.origin.header_text); }
  qm::http::RejectedCounter& rejected_;
};

// The server the requests arrive at, made once for the whole run.
struct Records {
  std::atomic<std::uint64_t> requests{0}, rejected{0}, last_request{0};
  std::atomic<std::uint64_t> lan_changes{0};
  JsonRoutes routes{rejected};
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
    const std::optional<std::string>& answer = read.error().answer;
    shown("none", answer ? std::string_view(*answer).substr(0, answer->find('\r')) : "(closed unanswered)");
    if (answer) check_answer(*answer);
    return 0;
  }
  static Records& records = *new Records();
  qm::http::ConnectionSlot connection(records.server, qm::http::PeerAddress::ipv4(0x7f000001));
  const qm::http::ListenerFacts facts{8080, std::string("192.168.1.20")};
  route_shown = false;
  const std::string answer = flat(answer_request(*read, facts, counters, records.routes, connection, qm::platform::Instant{}).answer);
  if (!route_shown) shown("none", std::string_view(answer).substr(0, answer.find('\r')));
  check_answer(answer);
  return 0;
}
