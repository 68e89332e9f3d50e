/*
 * Checks how HTTP answers are built. format_answer lays a fixed header block around a body. The
 * respond_* writers wrap it, and each refusal they write adds one to a shared counter.
 * retry_after_line turns a wait into whole seconds. An Answer can hold a shared text by reference
 * between a prefix and a suffix until it is flattened.
 */
#include <gtest/gtest.h>

#include "http/answer.hpp"
#include "http/testing.hpp"

namespace qm {
namespace {

TEST(HttpAnswer, FormatsTheFixedHeaderBlock) {
  // The order is fixed: the status line, Content-Type and Content-Length, then Cache-Control,
  // X-Content-Type-Options, Connection: close, a blank line and the body.
  EXPECT_EQ(http::format_answer(200, "OK", http::kContentTypeJson, "{}", ""),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}");
  // An empty body still gets Content-Length: 0. The extra header text goes right after
  // Content-Length, ahead of the three fixed lines.
  EXPECT_EQ(http::format_answer(204, "X", http::kContentTypeText, "", "A: b\r\n"),
            "HTTP/1.1 204 X\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\nA: b\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  // The length counts bytes, not characters.
  EXPECT_NE(http::format_answer(200, "OK", http::kContentTypeJson, "\"\xc3\xa9\"", "").find("Content-Length: 4\r\n"),
            std::string::npos);
}

TEST(HttpAnswer, WritersAndTheirCounting) {
  http::RejectedCounter rejected{0};
  const std::string origin = "Access-Control-Allow-Origin: http://localhost\r\nVary: Origin\r\n";
  EXPECT_EQ(http::respond_json("[]", origin), http::format_answer(200, "OK", http::kContentTypeJson, "[]", origin));
  // A JSON answer is not a refusal, so the count stays 0. Each status, text or busy answer below
  // adds one, reaching 4.
  EXPECT_EQ(rejected.load(), 0u);
  EXPECT_EQ(http::respond_status(rejected, 404, "Not Found", ""),
            http::format_answer(404, "Not Found", http::kContentTypeText, "Not Found", ""));
  EXPECT_EQ(rejected.load(), 1u);
  EXPECT_EQ(http::respond_text(rejected, 403, "Forbidden", "why", ""), http::format_answer(403, "Forbidden", http::kContentTypeText, "why", ""));
  EXPECT_EQ(rejected.load(), 2u);
  // respond_busy takes the reason phrase from the status code and puts its Retry-After line after
  // the caller's extra headers.
  EXPECT_EQ(http::respond_busy(rejected, 503, 5s, "busy, try again", origin),
            http::format_answer(503, "Service Unavailable", http::kContentTypeText, "busy, try again", origin + "Retry-After: 5\r\n"));
  EXPECT_EQ(http::respond_busy(rejected, 429, 1s, "slow down", ""),
            http::format_answer(429, "Too Many Requests", http::kContentTypeText, "slow down", "Retry-After: 1\r\n"));
  EXPECT_EQ(rejected.load(), 4u);
}

TEST(HttpAnswer, RetryAfterIsWholeSecondsRoundedUp) {
  // A wait is never asked shorter than the one meant.
  const struct {
    platform::Nanos wait;
    std::string_view line;
  } cases[] = {{1s, "Retry-After: 1\r\n"}, {60s, "Retry-After: 60\r\n"}, {1500ms, "Retry-After: 2\r\n"},
               {1ns, "Retry-After: 1\r\n"}, {2001ms, "Retry-After: 3\r\n"}};
  // Any fraction adds a whole second: 1500 ms gives 2 and 2001 ms gives 3.
  for (const auto& c : cases) EXPECT_EQ(http::retry_after_line(c.wait), c.line) << c.wait.count();
}

TEST(HttpAnswer, AJsonAnswerAroundASharedTextKeepsItByReference) {
  const base::SharedText shared = std::make_shared<const std::string>("[1,2,3]");
  const std::string origin = "Access-Control-Allow-Origin: http://localhost\r\nVary: Origin\r\n";
  // The body is the prefix, the shared text and then the suffix, so flattening gives
  // {"a":[1,2,3]}.
  const http::Answer answer = http::respond_json("{\"a\":", shared, "}", origin);
  EXPECT_EQ(answer.shared, shared) << "the shared text is not copied";
  EXPECT_EQ(flat(answer), http::respond_json("{\"a\":[1,2,3]}", origin));
  EXPECT_EQ(answer.size(), flat(answer).size());
  EXPECT_EQ(http::flat(http::Answer(http::respond_json("{}", ""))), http::respond_json("{}", ""));
}

}  // namespace
}  // namespace qm
