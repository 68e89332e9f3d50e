#pragma once
// Reading one request head under the connection's two deadlines: at most 0.5 s to the first byte,
// 2 s for the whole head, at most 16 receives and 16384 bytes. The bytes come from a `HeadSource`
// (the connection's socket, or a test's script of receives).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/answer.hpp"
#include "http/request_head.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace qm::http {

struct ServerConfig;

struct ReceiveResult {
  enum class Kind {
    data,          // `bytes` > 0 bytes arrived
    closed,        // the peer closed or shut down (0 bytes, or the error for a connection shut down)
    interrupted,   // an interrupted receive: counts as one receive
    failed,        // any other error, a time-out included
    setup_failed,  // the receive time-out could not be set
  } kind = Kind::failed;
  std::size_t bytes = 0;
};

class HeadSource {
 public:
  virtual ~HeadSource() = default;
  virtual platform::Instant now() = 0;
  // One receive into `buffer`, waiting at most `timeout` (positive).
  virtual ReceiveResult receive(char* buffer, std::size_t length, platform::Nanos timeout) = 0;
};

// Why no request head was read: the connection closes, after sending `answer` (431 or 400, already
// counted rejected) or without an answer (counted rejected or not, as the case says).
struct HeadUnread {
  std::optional<std::string> answer;
};

// The request head, or why there is none.
using HeadRead = platform::Result<RequestHead, HeadUnread>;

HeadRead read_request_head(HeadSource& source, const ServerConfig& config, platform::Instant start, RejectedCounter& rejected);

}  // namespace qm::http
