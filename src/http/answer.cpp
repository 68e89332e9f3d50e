/*
 * Builds the bytes of HTTP/1.1 answers. `answer_head` writes the status line and header block,
 * `format_answer` appends a body held inline, and the shared-text `respond_json` leaves the shared
 * body out of the string so the sender can gather it from where it lies. The error writers all go
 * through `respond_text`, which adds one to the rejected counter before formatting; `respond_busy`
 * appends a Retry-After line to the caller's extra headers.
 */
#include "http/answer.hpp"

namespace qm::http {

namespace {

// The status line and the header block of an answer whose body has `body_length` bytes, with room
// for `room` bytes more.
std::string answer_head(unsigned code, std::string_view reason, std::string_view content_type,
                        std::size_t body_length, std::string_view extra_headers, std::size_t room) {
  // Code and length are turned into text first so the reserve below knows their exact sizes; the
  // 64 covers the literal pieces of the first three lines (46 bytes), so with `room` the string is
  // sized once.
  const std::string code_text = std::to_string(code);
  const std::string length_text = std::to_string(body_length);
  static constexpr std::string_view kFixed =
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  std::string out;
  out.reserve(64 + code_text.size() + reason.size() + content_type.size() + length_text.size() +
              extra_headers.size() + kFixed.size() + room);
  out += "HTTP/1.1 ";
  out += code_text;
  out += ' ';
  out += reason;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: ";
  out += length_text;
  out += "\r\n";
  // Extra headers are copied as they stand, so each must already end in CRLF; `kFixed` ends with
  // the blank line that closes the head.
  out += extra_headers;
  out += kFixed;
  return out;
}

}  // namespace

std::string format_answer(unsigned code, std::string_view reason, std::string_view content_type,
                          std::string_view body, std::string_view extra_headers) {
  // Room equals the body size, so appending the body does not grow the string again.
  std::string out = answer_head(code, reason, content_type, body.size(), extra_headers, body.size());
  out += body;
  return out;
}

std::string respond_json(std::string_view body, std::string_view extra_headers) {
  return format_answer(200, "OK", kContentTypeJson, body, extra_headers);
}

Answer respond_json(std::string_view prefix, base::SharedText shared, std::string_view suffix,
                    std::string_view extra_headers) {
  // Content-Length counts all three parts, a null shared text counting zero, though only the
  // prefix goes into `text`; that is why the room is just `prefix.size()`.
  const std::size_t length = prefix.size() + (shared ? shared->size() : 0) + suffix.size();
  Answer answer;
  answer.text = answer_head(200, "OK", kContentTypeJson, length, extra_headers, prefix.size());
  answer.text += prefix;
  answer.shared = std::move(shared);
  answer.tail = suffix;
  return answer;
}

std::string respond_text(RejectedCounter& rejected, unsigned code, std::string_view reason, std::string_view body,
                         std::string_view extra_headers) {
  // The count is only a tally, so no ordering with other memory is asked for.
  rejected.fetch_add(1, std::memory_order_relaxed);
  return format_answer(code, reason, kContentTypeText, body, extra_headers);
}

std::string respond_status(RejectedCounter& rejected, unsigned code, std::string_view reason,
                           std::string_view extra_headers) {
  // The reason doubles as the body, e.g. a 431 answer whose body reads "Request Header Fields Too
  // Large".
  return respond_text(rejected, code, reason, reason, extra_headers);
}

std::string retry_after_line(platform::Nanos retry_after) {
  std::string line("Retry-After: ");
  // Rounded up to whole seconds: 1.2 s gives "Retry-After: 2", exactly 3 s gives 3, zero gives 0.
  line += std::to_string(std::chrono::ceil<std::chrono::seconds>(retry_after).count());
  line += "\r\n";
  return line;
}

std::string respond_busy(RejectedCounter& rejected, unsigned code, platform::Nanos retry_after, std::string_view body,
                         std::string_view extra_headers) {
  std::string extra(extra_headers);
  extra += retry_after_line(retry_after);
  // Any code other than 429 gets the "Service Unavailable" phrase, while the status line keeps the
  // code given.
  return respond_text(rejected, code, code == 429 ? "Too Many Requests" : "Service Unavailable", body, extra);
}

}  // namespace qm::http
