#pragma once
// The record of mesh streams: the streams open now, how many were ever opened, how many ended for
// each reason, and the eight most recent ended streams. The process has one, in its context, which
// lives for the whole process (it survives `stop` and `start`); tests make their own.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handback.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"
#include "streams/end_reason.hpp"
#include "streams/stream_control.hpp"

namespace qm::streams {

// One open mesh stream.
struct StreamRecord {
  std::optional<std::uint64_t> job_id;  // none for a job-less stream
  std::string page;
  std::string page_tag;  // the first four characters of the page (all of it when shorter)
  platform::Instant opened{};
  StreamControlRef control;
  const char* state = "opening";  // static text
  std::uint64_t id = 0;
  std::uint64_t beats = 0;
  std::uint64_t bytes = 0;
  std::uint64_t squares_done = 0;
  std::uint64_t squares_total = 0;
  bool lan = false;
};

// One recently ended mesh stream.
struct EndedStream {
  std::string page_tag;
  platform::Instant opened{};
  platform::Instant ended{};
  EndReason reason = EndReason::error;
  std::uint64_t beats = 0;
  std::uint64_t bytes = 0;
  bool lan = false;
};

inline constexpr std::size_t kRecentEnded = 8;

// The recent ended streams, oldest first. The process's registry is made with its context on the
// host's thread and changed by connection threads: its blocks go back to the side that made them.
using RecentStreams = std::deque<EndedStream, platform::SideAllocator<EndedStream>>;

// What the status document shows of one open stream.
struct OpenStreamFacts {
  std::uint64_t id = 0;
  std::string page_tag;
  bool lan = false;
  platform::Instant opened{};
  std::uint64_t beats = 0;
  std::uint64_t bytes = 0;
  const char* state = "opening";  // static text
  std::uint64_t squares_done = 0;
  std::uint64_t squares_total = 0;
};

// What the status document shows of the registry, copied under its lock: the open streams in the
// order of their ids, how many streams were ever opened, the ends counted for each reason in the
// order of `kEndReasons`, and the recent ended streams, newest first.
struct RegistryFacts {
  std::vector<OpenStreamFacts> open;
  std::uint64_t opened = 0;
  std::array<std::uint64_t, kEndReasons.size()> ends{};
  std::vector<EndedStream> recent;
};

// What `newest_open_stream` finds: the stream's control and its job, if it has one.
struct OpenStreamRef {
  StreamControlRef control;
  std::optional<std::uint64_t> job_id;
};

// Threads: connection threads open, update and end streams, waiting for the registry lock, which
// every operation holds for its own record only; a job's stream is opened with the schedule lock held
// (the schedule lock comes first). The host's `status` only tries the lock (`status_facts`, `wait`
// false). The order of the locks: src/concurrency.md.
class StreamRegistry {
 public:
  StreamRegistry() = default;
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Registers a stream in state "opening" and gives its id (ids start at 1, never reused).
  std::uint64_t stream_open(std::string_view page, bool lan, std::optional<std::uint64_t> job_id,
                            StreamControlRef control, platform::Instant opened);

  // The open stream of this page (byte for byte) with the highest id whose replaced flag is clear.
  std::optional<OpenStreamRef> newest_open_stream(std::string_view page);

  // Marks the page's newest open stream replaced (a stream registered without a control has
  // nothing to mark) and returns its job, if it has one: the older side of a page's new request.
  std::optional<std::uint64_t> replace_newest_stream(std::string_view page);

  // Stores the stream's progress; nothing when no open stream has the id.
  void stream_update(std::uint64_t id, std::uint64_t beats, std::uint64_t bytes, const char* state,
                     std::uint64_t squares_done, std::uint64_t squares_total);

  // Records the end of an open stream: its reason's counter, the record moved to the recent list.
  // An id that is not open (never was, or already ended) changes nothing.
  void stream_ended(std::uint64_t id, EndReason reason, platform::Instant ended);

  // The facts of the status document. Waits for the lock, or with `wait` false only tries it (busy
  // when it is held). Only the copies are made under the lock; the open streams are put in order
  // after it is let go.
  platform::Tried<RegistryFacts> status_facts(platform::LockWait how);

 private:
  friend struct StreamsTestAccess;

  platform::Mutex lock_;
  std::vector<StreamRecord> open_ QM_GUARDED_BY(lock_);
  std::uint64_t next_id_ QM_GUARDED_BY(lock_) = 0;
  std::uint64_t opened_ QM_GUARDED_BY(lock_) = 0;
  std::array<std::uint64_t, kEndReasons.size()> ends_ QM_GUARDED_BY(lock_){};
  RecentStreams recent_ QM_GUARDED_BY(lock_);
};

// The first four characters of a page (all of it when shorter).
std::string page_tag(std::string_view page);

}  // namespace qm::streams
