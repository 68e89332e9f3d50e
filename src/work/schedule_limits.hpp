#pragma once
// The fixed limits of the terrain work's schedule and store, named once for the schedule that
// holds them and for the status facts that report them.
#include <cstdint>

#include "platform/time.hpp"

namespace qm::work {

inline constexpr std::uint64_t kDefaultJobByteLimit = 4194304;   // 4 MiB per job
inline constexpr std::uint64_t kEvictionLimit = 67108864;        // 64 MiB
inline constexpr std::uint64_t kReservationCap = 100663296;      // 96 MiB
inline constexpr std::uint64_t kOwnerSquareLimit = 4096;
inline constexpr std::uint64_t kUnmeasuredGroupBytes = 386547;   // mean group size before any build
inline constexpr platform::Nanos kRetryDelay = 5s;                          // a released job's retry instant
inline constexpr std::uint64_t kGroupMemoryLimit = 268435456;    // 256 MiB: a group's estimated memory
// The groups being sampled at once, unless a test sets its own run-ahead limit.
inline constexpr std::uint64_t kRunAheadLimit = 2;
// With this many sampled groups waiting for the builder, the sampler starts no more groups and
// counts the time as run-ahead-full while it could start more.
inline constexpr std::uint64_t kSampledBacklogLimit = 2;
// A group's new cells keep more than this many cells (Chebyshev distance) from every frame filed before.
inline constexpr int kGroupClearance = 3;

}  // namespace qm::work
