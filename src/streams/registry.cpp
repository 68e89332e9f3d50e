/*
 * Keeps the open stream records in an unordered vector and the ended ones in a bounded deque, all
 * under one mutex. stream_open gives ids from a counter, newest_open_stream and
 * replace_newest_stream search a page for its highest unreplaced id, stream_update and
 * stream_ended find a record by id with a linear scan, and status_facts copies it all for the
 * status document.
 */
#include "streams/registry.hpp"
#include "platform/mutex.hpp"

#include <algorithm>

namespace qm::streams {

namespace {

// The counter of a reason, or none for a value that names no reason.
std::optional<std::size_t> reason_index(EndReason reason) {
  // A value outside the listed reasons is counted nowhere, but its stream still moves to the
  // recent list.
  const auto index = static_cast<std::size_t>(reason);
  if (index < kEndReasons.size()) return index;
  return std::nullopt;
}

}  // namespace

std::string page_tag(std::string_view page) {
  std::size_t end = 0;
  std::size_t characters = 0;
  // The loop stops at the fifth character's lead byte, so "abcdef" gives "abcd", and a multi-byte
  // character is taken whole with its continuation bytes.
  while (end < page.size()) {
    // A character is a lead byte and the continuation bytes that follow it.
    std::size_t next = end + 1;
    while (next < page.size() && (static_cast<unsigned char>(page[next]) & 0xC0) == 0x80) ++next;
    if (characters == 4) break;
    ++characters;
    end = next;
  }
  return std::string(page.substr(0, end));
}

std::uint64_t StreamRegistry::stream_open(std::string_view page, bool lan, std::optional<std::uint64_t> job_id,
                                          StreamControlRef control, platform::Instant opened) {
  // The record is built before the lock, so only the push and the counters run under it.
  StreamRecord record;
  record.job_id = job_id;
  record.page.assign(page);
  record.page_tag = page_tag(page);
  record.opened = opened;
  record.control = std::move(control);
  record.lan = lan;
  platform::MutexLock guard(lock_);
  // Reserving first means a failed allocation throws before next_id_ and opened_ change, so no id
  // is spent on a stream that isn't stored.
  open_.reserve(open_.size() + 1);
  next_id_ += 1;
  opened_ += 1;
  record.id = next_id_;
  open_.push_back(std::move(record));
  return next_id_;
}

std::optional<OpenStreamRef> StreamRegistry::newest_open_stream(std::string_view page) {
  platform::MutexLock guard(lock_);
  const StreamRecord* best = nullptr;
  for (const StreamRecord& r : open_) {
    if (r.page != page) continue;
    // Marked streams are skipped, so a second replace on the same page finds the next newest; a
    // record without a control is never skipped.
    if (r.control && r.control->is_replaced()) continue;
    if (!best || r.id > best->id) best = &r;
  }
  if (!best) return std::nullopt;
  return OpenStreamRef{best->control, best->job_id};
}

std::optional<std::uint64_t> StreamRegistry::replace_newest_stream(std::string_view page) {
  // The lookup takes the lock and lets it go before the mark, which is made on the shared control.
  const std::optional<OpenStreamRef> older = newest_open_stream(page);
  if (!older) return std::nullopt;
  if (older->control) older->control->mark_replaced();
  return older->job_id;
}

void StreamRegistry::stream_update(std::uint64_t id, std::uint64_t beats, std::uint64_t bytes, const char* state,
                                   std::uint64_t squares_done, std::uint64_t squares_total) {
  platform::MutexLock guard(lock_);
  for (StreamRecord& r : open_) {
    if (r.id != id) continue;
    r.beats = beats;
    r.bytes = bytes;
    r.state = state;
    r.squares_done = squares_done;
    r.squares_total = squares_total;
    return;
  }
}

void StreamRegistry::stream_ended(std::uint64_t id, EndReason reason, platform::Instant ended) {
  platform::MutexLock guard(lock_);
  const auto it = std::find_if(open_.begin(), open_.end(), [id](const StreamRecord& r) { return r.id == id; });
  if (it == open_.end()) return;
  const std::optional<std::size_t> index = reason_index(reason);
  if (index) ends_[*index] += 1;
  EndedStream done;
  done.page_tag = std::move(it->page_tag);
  done.opened = it->opened;
  done.ended = ended;
  done.reason = reason;
  done.beats = it->beats;
  done.bytes = it->bytes;
  done.lan = it->lan;
  // The last record takes the ended one's place.
  if (it != open_.end() - 1) *it = std::move(open_.back());
  open_.pop_back();
  // At kRecentEnded (8) records the oldest is dropped first.
  if (recent_.size() >= kRecentEnded) recent_.pop_front();
  recent_.push_back(std::move(done));
}

platform::Tried<RegistryFacts> StreamRegistry::status_facts(platform::LockWait how) {
  RegistryFacts facts;
  {
    // When the lock is only tried, a held lock gives busy at once instead of a wait.
    platform::UniqueLock guard(lock_, std::defer_lock);
    if (!guard.take(how)) return platform::busy();
    facts.open.reserve(open_.size());
    for (const StreamRecord& r : open_) {
      facts.open.push_back(OpenStreamFacts{r.id, r.page_tag, r.lan, r.opened, r.beats, r.bytes, r.state,
                                           r.squares_done, r.squares_total});
    }
    facts.opened = opened_;
    facts.ends = ends_;
    // Copied in reverse so the newest end comes first.
    facts.recent.assign(recent_.rbegin(), recent_.rend());
  }
  std::sort(facts.open.begin(), facts.open.end(),
            [](const OpenStreamFacts& a, const OpenStreamFacts& b) { return a.id < b.id; });
  return facts;
}

}  // namespace qm::streams
