#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "http/head_reader.hpp"
#include "http/request_head.hpp"
#include "http/server.hpp"

namespace qm {
namespace {

// A request line and n header lines, without the blank line that ends the head.
std::string open_fields(int n) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s;
}

std::string many_fields(int n) { return open_fields(n) + "\r\n"; }

TEST(HttpHead, OutcomesOfTheParse) {
  struct Case {
    std::string bytes;
    http::HeadOutcome outcome;
  };
  const Case cases[] = {
      {"", http::HeadOutcome::partial},
      {"GET /v1/status HTTP/1.1\r\n", http::HeadOutcome::partial},
      {"GET /v1/status HTTP/1.1\r\nHost: localhost:80\r\n", http::HeadOutcome::partial},
      {"GET /v1/status HTTP/1.1\r\nHost: localhost:80\r\n\r\n", http::HeadOutcome::complete},
      {"GET / HTTP/1.0\r\n\r\n", http::HeadOutcome::complete},
      {"GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", http::HeadOutcome::complete},
      {many_fields(32), http::HeadOutcome::complete},
      {many_fields(33), http::HeadOutcome::too_many_headers},
      {many_fields(200), http::HeadOutcome::too_many_headers},
      // A 33rd header line is too many as soon as its first byte is there; up to then the head
      // waits for its blank line. A wrong line before it is still a bad head.
      {open_fields(32), http::HeadOutcome::partial},
      {open_fields(32) + "\r", http::HeadOutcome::partial},
      {open_fields(32) + "X", http::HeadOutcome::too_many_headers},
      {open_fields(31) + "Bad Name: x\r\nX", http::HeadOutcome::bad},
      {open_fields(31) + "X-G: y\nX", http::HeadOutcome::too_many_headers},
      // Lines may end in a bare line feed, and empty lines before the request line are skipped.
      {"GET / HTTP/1.1\nHost: a:1\n\n", http::HeadOutcome::complete},
      {"GET / HTTP/1.1\r\nHost: a:1\n\r\n", http::HeadOutcome::complete},
      {"GET / HTTP/1.1\nHost: a:1\n", http::HeadOutcome::partial},
      {"\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", http::HeadOutcome::complete},
      {"\r\n\n", http::HeadOutcome::partial},
      {"\r\n\r", http::HeadOutcome::partial},
      {"\r\rGET / HTTP/1.1\r\n\r\n", http::HeadOutcome::bad},
      {"GET / HTTP/1.1\r\nHost: a:1\r\r\n\r\n", http::HeadOutcome::bad},
      // Bad or repeated lengths are errors of the parser.
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", http::HeadOutcome::bad},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", http::HeadOutcome::bad},
      // Folded header lines and targets that are not UTF-8 are refused by our own checks.
      {"GET / HTTP/1.1\r\nHost: a:1\r\n continued\r\n\r\n", http::HeadOutcome::bad},
      {"GET / HTTP/1.1\r\nX-A: a\r\n\tcontinued\r\nHost: a:1\r\n\r\n", http::HeadOutcome::bad},
      {"GET /\xff HTTP/1.1\r\n\r\n", http::HeadOutcome::bad},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", http::HeadOutcome::complete},
      {"GET / HTTP/2.0\r\n\r\n", http::HeadOutcome::bad},
      {"GET / FTP/1.1\r\n\r\n", http::HeadOutcome::bad},
      {"G(T / HTTP/1.1\r\n\r\n", http::HeadOutcome::bad},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", http::HeadOutcome::bad},
      {"HTTP/1.1 200 OK\r\n\r\n", http::HeadOutcome::bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::parse_request_head(c.bytes).outcome, c.outcome) << c.bytes;
  }
}

TEST(HttpHead, KeepsMethodTargetAndFields) {
  const std::string bytes = "POST /v1/status?x=1 HTTP/1.1\r\nHost:  localhost:8080 \r\nOrigin: http://a\r\nhost: b\r\n\r\n";
  const http::HeadParse p = http::parse_request_head(bytes);
  ASSERT_EQ(p.outcome, http::HeadOutcome::complete);
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/v1/status?x=1");
  EXPECT_EQ(p.head.length, bytes.size());
  ASSERT_EQ(p.head.fields.size(), 3u);
  EXPECT_EQ(p.head.fields[0].value, "localhost:8080");
  const auto hosts = field_values(p.head, "HOST");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1], "b");

  // The same head with bare line feeds, after two empty lines, and with the start of a body.
  const std::string bare = "\n\r\nPOST /v1/status?x=1 HTTP/1.1\nHost:  localhost:8080 \nOrigin: http://a\nhost: b\n\n";
  const http::HeadParse q = http::parse_request_head(bare + "body");
  ASSERT_EQ(q.outcome, http::HeadOutcome::complete);
  EXPECT_EQ(q.head.method, "POST");
  EXPECT_EQ(q.head.target, "/v1/status?x=1");
  EXPECT_EQ(q.head.length, bare.size());
  ASSERT_EQ(q.head.fields.size(), 3u);
  EXPECT_EQ(q.head.fields[0].value, "localhost:8080");
  EXPECT_EQ(q.head.fields[2].value, "b");
}

// A scripted source: each step is one receive; the clock advances by a fixed step per receive.
class ScriptSource final : public http::HeadSource {
 public:
  struct Step {
    http::ReceiveResult::Kind kind;
    std::string bytes;
    platform::Nanos advance;
  };
  std::deque<Step> steps;
  platform::Instant clock = platform::Instant{} + 1us;
  std::vector<platform::Nanos> timeouts;

  platform::Instant now() override { return clock; }
  http::ReceiveResult receive(char* buffer, std::size_t length, platform::Nanos timeout) override {
    timeouts.push_back(timeout);
    if (steps.empty()) {  // nothing more comes: the receive times out
      clock += timeout;
      return {http::ReceiveResult::Kind::failed, 0};
    }
    Step s = steps.front();
    steps.pop_front();
    clock += s.advance;
    const std::size_t n = std::min(length, s.bytes.size());
    std::copy_n(s.bytes.data(), n, buffer);
    return {s.kind, s.kind == http::ReceiveResult::Kind::data ? n : 0};
  }
};

using K = http::ReceiveResult::Kind;

// What a read leads to: the head, a close with an answer, or a close without one.
enum class Read { complete, close, answer };
Read read_kind(const http::HeadRead& r) {
  if (r) return Read::complete;
  return r.error().answer ? Read::answer : Read::close;
}

TEST(HttpHeadReader, CompleteHeadInPieces) {
  ScriptSource src;
  src.steps = {{K::data, "GET / HT", 1ms}, {K::data, "TP/1.1\r\n\r", 1ms}, {K::data, "\n", 1ms}};
  http::RejectedCounter rejected{0};
  const http::HeadRead r = read_request_head(src, http::kServerConfig, src.clock, rejected);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "/");
  EXPECT_EQ(rejected.load(), 0u);
  // The first receive waits for the first byte (500 ms), later ones for the whole head.
  ASSERT_EQ(src.timeouts.size(), 3u);
  EXPECT_EQ(src.timeouts[0], http::kServerConfig.first_byte_timeout);
  EXPECT_EQ(src.timeouts[1], http::kServerConfig.head_timeout - 1ms);
}

TEST(HttpHeadReader, SilentClientTimesOutCountedWithoutAnswer) {
  ScriptSource src;
  http::RejectedCounter rejected{0};
  const http::HeadRead r = read_request_head(src, http::kServerConfig, src.clock, rejected);
  EXPECT_EQ(read_kind(r), Read::close);
  EXPECT_EQ(rejected.load(), 1u);
  EXPECT_EQ(src.timeouts, std::vector<platform::Nanos>{http::kServerConfig.first_byte_timeout});
}

TEST(HttpHeadReader, SixteenReceivesAtMost) {
  ScriptSource src;
  const std::string head = "GET / HTTP/1.1\r\n\r\n";
  for (char c : head) src.steps.push_back({K::data, std::string(1, c), 1ns});
  http::RejectedCounter rejected{0};
  const http::HeadRead r = read_request_head(src, http::kServerConfig, src.clock, rejected);
  EXPECT_EQ(read_kind(r), Read::close);
  EXPECT_EQ(rejected.load(), 1u);
  EXPECT_EQ(src.timeouts.size(), 16u);
}

TEST(HttpHeadReader, OutcomesByReceive) {
  struct Case {
    std::vector<ScriptSource::Step> steps;
    Read outcome;
    std::uint64_t rejected;
    std::string answer_start;
  };
  const std::string full(16384, 'a');
  const Case cases[] = {
      {{{K::closed, "", 1ms}}, Read::close, 0, ""},
      {{{K::data, "GET", 1ms}, {K::closed, "", 1ms}}, Read::close, 0, ""},
      {{{K::setup_failed, "", 0ns}}, Read::close, 0, ""},
      {{{K::failed, "", 1ms}}, Read::close, 1, ""},
      {{{K::interrupted, "", 1ms}, {K::data, "GET / HTTP/1.1\r\n\r\n", 1ms}}, Read::complete, 0, ""},
      {{{K::data, "GET / HTTP/1.1\r\n", 1ms}, {K::data, std::string(16384, 'x'), 1ms}},
       Read::answer, 1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {{{K::data, many_fields(40), 1ms}}, Read::answer, 1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {{{K::data, "GET / HTTP/1.1\r\nX: y\r\n \r\n\r\n", 1ms}}, Read::answer, 1, "HTTP/1.1 400 Bad Request\r\n"},
      {{{K::data, "\r\nGET / HTTP/1.1\nX: y\n", 1ms}, {K::data, "\n", 1ms}}, Read::complete, 0, ""},
      // 33 header lines and no blank line yet: answered at once, without waiting for the deadline.
      {{{K::data, open_fields(20), 1ms}, {K::data, open_fields(13).substr(16), 1ms}},
       Read::answer, 1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // The first byte comes too late: the head deadline is not reached, but the first-byte one is.
      {{{K::interrupted, "", 600ms}, {K::data, "GET / HTTP/1.1\r\n\r\n", 1ms}}, Read::close, 1, ""},
      // A head still incomplete when 2 s have passed.
      {{{K::data, "GET", 100ms}, {K::data, " /", 1950ms}, {K::data, " HTTP/1.1\r\n\r\n", 1ms}},
       Read::close, 1, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ScriptSource src;
    src.steps.assign(cases[i].steps.begin(), cases[i].steps.end());
    http::RejectedCounter rejected{0};
    const http::HeadRead r = read_request_head(src, http::kServerConfig, src.clock, rejected);
    EXPECT_EQ(read_kind(r), cases[i].outcome) << "case " << i;
    EXPECT_EQ(rejected.load(), cases[i].rejected) << "case " << i;
    const std::string answer = r ? "" : r.error().answer.value_or("");
    EXPECT_EQ(answer.substr(0, cases[i].answer_start.size()), cases[i].answer_start) << "case " << i;
  }
}

// Up to its deadline a receive waits what is left, however little; at the deadline the head is given
// up without another receive.
TEST(HttpHeadReader, TheTimeLeftIsWaitedUpToTheDeadlineAndNoneAtIt) {
  const platform::Nanos first = http::kServerConfig.first_byte_timeout;
  {
    ScriptSource src;
    src.steps = {{K::interrupted, "", first - 1ns}, {K::data, "GET / HTTP/1.1\r\n\r\n", 0ns}};
    http::RejectedCounter rejected{0};
    EXPECT_EQ(read_kind(read_request_head(src, http::kServerConfig, src.clock, rejected)), Read::complete);
    EXPECT_EQ(src.timeouts, (std::vector<platform::Nanos>{first, 1ns}));
  }
  {
    ScriptSource src;
    src.steps = {{K::interrupted, "", first}, {K::data, "GET / HTTP/1.1\r\n\r\n", 0ns}};
    http::RejectedCounter rejected{0};
    EXPECT_EQ(read_kind(read_request_head(src, http::kServerConfig, src.clock, rejected)), Read::close);
    EXPECT_EQ(rejected.load(), 1u);
    EXPECT_EQ(src.timeouts, std::vector<platform::Nanos>{first});
  }
}

}  // namespace
}  // namespace qm
