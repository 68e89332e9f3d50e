/*
 * Reads one request head into a fixed buffer of `config.head_bytes`, parsing the whole filled
 * prefix again after each receive until the parser reports it complete, bad or over the header
 * count. While nothing has arrived the first-byte deadline applies, afterwards the head deadline;
 * receives are also capped at `config.head_reads`.
 */
#include "http/head_reader.hpp"

#include <algorithm>
#include <vector>

#include "http/server.hpp"

namespace qm::http {

HeadRead read_request_head(HeadSource& source, const ServerConfig& config, platform::Instant start, RejectedCounter& rejected) {
  const platform::Instant head_deadline = start + config.head_timeout;
  // The min keeps the first-byte deadline from falling after the head deadline.
  const platform::Instant first_byte_deadline = start + std::min(config.first_byte_timeout, config.head_timeout);
  std::vector<char> buffer(static_cast<std::size_t>(config.head_bytes));
  std::size_t filled = 0;
  std::uint64_t receives = 0;
  while (true) {
    const platform::Instant deadline = filled == 0 ? first_byte_deadline : head_deadline;
    const platform::Nanos left = saturating_sub(deadline, source.now());
    // A time-out or the cap is counted rejected with no answer: with 16 allowed, 16 partial or
    // interrupted receives end the read on the next pass.
    if (left == platform::Nanos::zero() || receives == config.head_reads) {
      rejected.fetch_add(1, std::memory_order_relaxed);
      return platform::failure(HeadUnread{});
    }
    // A full buffer with the head still partial gets 431; checking before the receive avoids a
    // zero-length receive that could never progress.
    if (filled == buffer.size()) {
      return platform::failure(HeadUnread{respond_status(rejected, 431, "Request Header Fields Too Large", "")});
    }
    const ReceiveResult got = source.receive(buffer.data() + filled, buffer.size() - filled, left);
    switch (got.kind) {
      case ReceiveResult::Kind::setup_failed:
      case ReceiveResult::Kind::closed:
        return platform::failure(HeadUnread{});  // not counted
      case ReceiveResult::Kind::interrupted:
        ++receives;
        continue;
      case ReceiveResult::Kind::failed:
        rejected.fetch_add(1, std::memory_order_relaxed);
        return platform::failure(HeadUnread{});
      case ReceiveResult::Kind::data:
        break;
    }
    // The min guards against a source reporting more bytes than the room it was given.
    filled += std::min(got.bytes, buffer.size() - filled);
    // Parsing the whole prefix each time finds a head whose end arrives split across receives.
    HeadParse parse = parse_request_head(std::string_view(buffer.data(), filled));
    switch (parse.outcome) {
      case HeadOutcome::partial:
        ++receives;
        continue;
      case HeadOutcome::too_many_headers:
        return platform::failure(HeadUnread{respond_status(rejected, 431, "Request Header Fields Too Large", "")});
      case HeadOutcome::bad:
        return platform::failure(HeadUnread{respond_status(rejected, 400, "Bad Request", "")});
      case HeadOutcome::complete:
        return std::move(parse.head);
    }
  }
}

}  // namespace qm::http
