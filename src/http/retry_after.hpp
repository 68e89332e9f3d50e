#pragma once
// How long a busy answer asks its peer to wait (its Retry-After line, in whole seconds): the waits
// the server's answers ask for, each named once for what keeps the answer busy.
#include "platform/time.hpp"

namespace qm::http {

// Busy right now: the server at its connection limits, the peer's terrain requests all in flight,
// the host's heights not answered in time or asked in another theatre; also the shortest wait the
// peer's point lane asks for.
inline constexpr platform::Nanos kRetryAfterMoment = 1s;
// The host is catching up: its height queue full, its mission loading, its map conversions not
// answered in time.
inline constexpr platform::Nanos kRetryAfterHostBusy = 2s;
// What the answer needs is not there yet: no mission, no map projection, no mesh stream free, no
// terrain job.
inline constexpr platform::Nanos kRetryAfterNotReady = 5s;
// The longest wait asked for: the terrain work cannot run, or the peer's point lane refills that
// slowly.
inline constexpr platform::Nanos kRetryAfterLongest = 60s;

}  // namespace qm::http
