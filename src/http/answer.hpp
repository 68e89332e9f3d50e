#pragma once
// HTTP answers: one text from the status line to the body, with a fixed header block. Every
// answer is one per connection and closes it. The writers return the bytes to send; the error
// writers count one rejection first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/shared_text.hpp"
#include "platform/time.hpp"

namespace qm::http {

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// "HTTP/1.1 {code} {reason}\r\nContent-Type: ..\r\nContent-Length: ..\r\n{extra}Cache-Control:
// no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{body}". `extra` holds
// zero or more whole header lines, each ending in "\r\n".
std::string format_answer(unsigned code, std::string_view reason, std::string_view content_type,
                          std::string_view body, std::string_view extra_headers);

// A text built once and read by many answers, which share it by reference count.

// The bytes of one answer: `text`, then the shared text (when there is one) and `tail`. The shared
// part is sent from where it lies, never copied into the answer.
struct Answer {
  std::string text;
  base::SharedText shared;
  std::string tail;

  Answer() = default;
  Answer(std::string whole) : text(std::move(whole)) {}  // a whole answer in one text

  std::size_t size() const { return text.size() + (shared ? shared->size() : 0) + tail.size(); }
};

// The counter every non-2xx answer adds one to (the module's rejected requests, `RequestCounters`).
using RejectedCounter = std::atomic<std::uint64_t>;

// 200 "OK", application/json.
std::string respond_json(std::string_view body, std::string_view extra_headers);
// 200 "OK", application/json, with the body `prefix`, the shared text and `suffix`: the shared text
// goes out by reference.
Answer respond_json(std::string_view prefix, base::SharedText shared, std::string_view suffix,
                    std::string_view extra_headers);
// An error answer with its own body, counted rejected.
std::string respond_text(RejectedCounter& rejected, unsigned code, std::string_view reason, std::string_view body,
                         std::string_view extra_headers);
// An error answer whose body is its reason phrase, counted rejected.
std::string respond_status(RejectedCounter& rejected, unsigned code, std::string_view reason,
                           std::string_view extra_headers);
// The header line "Retry-After: {seconds}\r\n": `retry_after` in whole seconds, rounded up.
std::string retry_after_line(platform::Nanos retry_after);
// 429 "Too Many Requests" (or "Service Unavailable" for any other code) with a Retry-After line
// (the waits are named in http/retry_after.hpp) after the given extra headers, counted rejected.
std::string respond_busy(RejectedCounter& rejected, unsigned code, platform::Nanos retry_after, std::string_view body,
                         std::string_view extra_headers);

}  // namespace qm::http
