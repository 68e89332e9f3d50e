/*
 * Runs answer_request over parsed heads on a loopback connection to a server on port 8080 and
 * checks which rule answers. A wrong Host gives 421, a disallowed Origin 403, a wrong method 405
 * and an unknown path 404, and the data routes need an allowed Origin. Each case builds fresh
 * counters and a fresh connection, so the rejected and request tallies and the last-request stamp
 * reflect that one request only.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/request_head.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "server_records.hpp"

namespace qm {
namespace {

using Counters = test::RequestTally;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Everything after the first blank line, which is the body of a formatted answer.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
// True only when both the allow-origin line and Vary: Origin are present.
bool has_origin_headers(const std::string& answer) {
  return answer.find("\r\nAccess-Control-Allow-Origin: ") != std::string::npos &&
         answer.find("\r\nVary: Origin\r\n") != std::string::npos;
}

// A connection to route over: each route answers its name, the query and the Origin lines it was
// given.
struct Connection {
  // The records give both the server's wiring and the stub routes. Each stub echoes its name, its
  // query in brackets and the Origin lines it received.
  test::ServerRecords records;
  http::ConnectionSlot slot{std::make_shared<http::Server>(8080, 1, http::LanMode{}, records.wiring()), http::PeerAddress::ipv4(0x7f000001)};

  std::string answer(const http::RequestHead& head, const http::ListenerFacts& facts, http::RequestCounters& counters, platform::Instant now) {
    return flat(answer_request(head, facts, counters, records.routes, slot, now).answer);
  }
};

std::string request(const std::string& method, const std::string& target, const std::string& extra) {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost:8080\r\n" + extra + "\r\n";
}

TEST(HttpRouter, RulesAndRoutes) {
  const std::string origin = "Origin: http://localhost:5173\r\n";
  const std::string bad_origin = "Origin: http://example.com\r\n";
  struct Case {
    std::string bytes;
    std::string line;  // status line, or the route's marker
    std::string body;
    bool origin_headers;
    // rejected counts refusals written, and requests counts requests handed to a route.
    std::uint64_t rejected, requests;
    bool stamped;
  };
  const std::string data_body = "game data is served to pages: an allowed Origin header is required";
  // The cases fix the order of the checks. Host comes before Origin, so a missing Host with a bad
  // Origin is 421. Origin comes before method and path, so a POST with a bad Origin is 403. Method
  // comes before path, so POST /nope is 405. Method and path are matched case-sensitively.
  const Case cases[] = {
      {request("GET", "/v1/status", ""), "STATUS[]", "", false, 0, 1, false},
      {request("GET", "/v1/status?x=1&y", origin), "STATUS[x=1&y]Access-Control-Allow-Origin: http://localhost:5173", "", true, 0, 1, false},
      {request("GET", "/v1/Status", ""), "HTTP/1.1 404 Not Found", "Not Found", false, 1, 0, false},
      {request("GET", "/nope", origin), "HTTP/1.1 404 Not Found", "Not Found", true, 1, 0, false},
      {request("GET", "/v1/status", bad_origin), "HTTP/1.1 403 Forbidden", "Forbidden", false, 1, 0, false},
      {request("POST", "/v1/status", bad_origin), "HTTP/1.1 403 Forbidden", "Forbidden", false, 1, 0, false},
      {request("POST", "/nope", ""), "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", false, 1, 0, false},
      {request("HEAD", "/v1/status", origin), "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", true, 1, 0, false},
      {request("get", "/v1/status", ""), "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", false, 1, 0, false},
      {"GET /v1/status HTTP/1.1\r\nHost: localhost:8081\r\n\r\n", "HTTP/1.1 421 Misdirected Request", "Misdirected Request", false, 1, 0, false},
      {"GET /v1/status HTTP/1.1\r\n" + bad_origin + "\r\n", "HTTP/1.1 421 Misdirected Request", "Misdirected Request", false, 1, 0, false},
      {request("GET", "/v1/aircraft", ""), "HTTP/1.1 403 Forbidden", data_body, false, 1, 0, false},
      {request("GET", "/v1/neutrals", ""), "HTTP/1.1 403 Forbidden", data_body, false, 1, 0, false},
      {request("GET", "/v1/terrain?points=1,2", ""), "HTTP/1.1 403 Forbidden", data_body, false, 1, 0, false},
      {request("GET", "/v1/mesh", ""), "HTTP/1.1 403 Forbidden", data_body, false, 1, 0, false},
      // With an allowed Origin the data routes answer; all but the mesh route stamp the request.
      {request("GET", "/v1/aircraft", origin), "AIRCRAFT[]Access-Control-Allow-Origin: http://localhost:5173", "", true, 0, 1, true},
      {request("GET", "/v1/neutrals?x", origin), "NEUTRALS[x]Access-Control-Allow-Origin: http://localhost:5173", "", true, 0, 1, true},
      {request("GET", "/v1/terrain?points=1,2", origin), "TERRAIN[points=1,2]Access-Control-Allow-Origin: http://localhost:5173", "", true, 0, 1, true},
      {request("GET", "/v1/mesh?page=1", origin), "MESH[page=1]Access-Control-Allow-Origin: http://localhost:5173", "", true, 0, 1, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const http::HeadParse p = http::parse_request_head(c.bytes);
    ASSERT_EQ(p.outcome, http::HeadOutcome::complete) << i;
    Counters n;
    Connection connection;
    // The listener is on port 8080 with no LAN address, so a Host on port 8081 is misdirected.
    const std::string answer = connection.answer(p.head, http::ListenerFacts{8080, std::nullopt}, n.view, platform::Instant{});
    // A marker is followed by the Origin lines, so only its prefix is compared.
    if (c.line.rfind("HTTP/", 0) != 0) {  // a route's marker
      EXPECT_EQ(answer.substr(0, c.line.size()), c.line) << i;
    } else {
      EXPECT_EQ(status_line(answer), c.line) << i;
      EXPECT_EQ(body_of(answer), c.body) << i;
      // Refusals keep an allowed Origin's headers, as in the 404 and the HEAD 405, but carry none
      // for a disallowed Origin.
      EXPECT_EQ(has_origin_headers(answer), c.origin_headers) << i;
    }
    EXPECT_EQ(n.rejected.load(), c.rejected) << i;
    EXPECT_EQ(n.requests.load(), c.requests) << i;
    // Only the aircraft, neutrals and terrain routes leave a nonzero last-request stamp; status
    // and mesh do not.
    EXPECT_EQ(n.last_request.load() != 0, c.stamped) << i;
  }
}

TEST(HttpRouter, LanRequestMustNameTheLanAddress) {
  Counters n;
  Connection connection;
  const http::HeadParse p = http::parse_request_head("GET /v1/status HTTP/1.1\r\nHost: 192.168.1.20:8080\r\n\r\n");
  ASSERT_EQ(p.outcome, http::HeadOutcome::complete);
  EXPECT_EQ(connection.answer(p.head, http::ListenerFacts{8080, "192.168.1.20"}, n.view, platform::Instant{}).substr(0, 6), "STATUS");
  EXPECT_EQ(status_line(connection.answer(p.head, http::ListenerFacts{8080, "192.168.1.21"}, n.view, platform::Instant{})),
            "HTTP/1.1 421 Misdirected Request");
}

}  // namespace
}  // namespace qm
