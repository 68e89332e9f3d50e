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
// The terrain work's own memory: the working memory of the groups in flight together (those being
// sampled, those waiting for the builder and the one in build), each by its estimate
// (group_memory_estimate in work/sampler_steps.hpp) counted at kBuildStagesPercent of it for the
// builder's stages past its face pieces. With the store's
// eviction limit and its tables it keeps the module within 160 MiB (README, "What the module's
// memory comes to"); the sampler starts, steps and gives back groups to stay within it.
inline constexpr std::uint64_t kTerrainWorkBound = 67108864;     // 64 MiB
// A group's share: a group estimated past it is given back and its cells are sampled as smaller
// windows, down to a single cell (which goes on past it). A whole 36 x 36 frame of ground like a
// real elevation model is estimated at 36 MiB and stays one window; a group whose claim passes
// the bound goes only once no older group and none past its sampling holds memory (room_for).
inline constexpr std::uint64_t kGroupMemoryShare = 41943040;     // 40 MiB
// A narrowed window's claim at most, projected: this percent of the bound, so that a group of a
// narrowed square need not wait for every other group to give its memory back. (Half the bound
// would narrow ground refined to spacing 2 everywhere to single cells, whose frames re-cut up to
// eight times their own cells: on 3 m of relief a page then completed no stream in 5 minutes.)
inline constexpr std::uint64_t kNarrowedClaimPercent = 100;
// The builder's stages past the face pieces hold up to 2.3 times the group's estimate
// (bench_faces_pipeline's whole piece build), counted as 2.5 times: in percent.
inline constexpr std::uint64_t kBuildStagesPercent = 250;
// The side of a square's windows, in cells, until a group there is given back for its memory.
inline constexpr std::int32_t kWindowSide = 32;
// The rings of older cells a window's frame takes in around its new cells (each ring the covered
// cells next to the frame so far), to be re-cut by its piece. A narrowed window takes in one: its
// new cells are few, so with two its build would mostly re-cut older cells (a 2 x 2 window's frame
// is then up to 6 x 6 cells), and a single cell's frame of rough neighbours could claim past the
// bound. One ring still turns the older pieces' sides along the new cells into the inside of the
// new piece, whose own border then follows the older pieces' meshes.
inline constexpr int kFrameRings = 2;
inline constexpr int kNarrowedFrameRings = 1;
// The groups being sampled at once, unless a test sets its own run-ahead limit.
inline constexpr std::uint64_t kRunAheadLimit = 2;
// With this many sampled groups waiting for the builder, the sampler starts no more groups and
// counts the time as run-ahead-full while it could start more.
inline constexpr std::uint64_t kSampledBacklogLimit = 2;
// How far a job may be ahead of another in the builder's time (Job::build_nanos) before its
// sampled group waits for that job's group being sampled: a whole square of plain ground builds in
// 0.1 to 1 s, a narrowed window's frame on rough ground in several seconds; within it the builder
// takes whatever is sampled.
inline constexpr platform::Nanos kBuildLead = 1s;
// A group's new cells keep more than this many cells (Chebyshev distance) from every frame filed before.
inline constexpr int kGroupClearance = 3;

}  // namespace qm::work
