#pragma once
// Opening a terrain job for a mesh stream: the page's cells become a Job within the byte budget
// that all open jobs share, the page's older stream is replaced and the new stream is registered.
// On a refusal nothing of the request stays behind.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "geo/block_fit.hpp"
#include "geo/region.hpp"
#include "platform/result.hpp"
#include "streams/mesh_request.hpp"
#include "streams/registry.hpp"
#include "streams/stream_control.hpp"
#include "streams/job_lease.hpp"
#include "work/page_jobs.hpp"
#include "work/schedule_limits.hpp"
#include "work/terrain_state.hpp"

namespace qm::streams {

// What a job reserves of the budget that all open jobs share (`work::kReservationCap`), in two parts.
// Every job: the store bytes that one job's own work may hold, its byte limit (the groups it has in
// work and the pieces it pins, `work::kDefaultJobByteLimit`; nothing sets another limit).
inline constexpr std::uint64_t kJobBaseBytes = work::kDefaultJobByteLimit;
// And per square of the area's frontier, the widest row of its squares (those sharing one first
// square coordinate): two groups at the mean group size assumed before any group is measured
// (`work::kUnmeasuredGroupBytes`) and 128 KiB beside them, 2 * 386547 + 131072 = 904166 bytes.
inline constexpr std::uint64_t kJobSquareRowBytes = 2 * work::kUnmeasuredGroupBytes + 128 * 1024;

using JobRefused = work::PageJobRefused;

struct JobOpened {
  std::uint64_t job_id = 0;
  std::optional<geo::BlockFitMap> blocks;     // the page's block fits; none under transverse Mercator
  std::vector<std::uint64_t> refused;    // the region's refused ring indices, unchanged
  StreamControlRef control;
  work::SquareMask request_squares;            // every requested cell
  std::set<std::uint64_t> kept_ids;      // piece ids of the page's cells that it holds already
  std::uint64_t square_count = 0;        // squares the job delivers
  std::uint64_t stream_id = 0;
  // Declared in this order so that the ticket is released before the lease.
  JobLease lease;
  JobTicket ticket;
};

using JobOpening = platform::Result<JobOpened, JobRefused>;

// The bytes a request of these squares reserves: `kJobBaseBytes` (4 MiB) plus `kJobSquareRowBytes`
// (904166) per square of the row (same first square coordinate) with the most squares.
std::uint64_t job_bytes_needed(const work::SquareMask& request_squares);

// The points of an opening past which something can still fail; tests strike there.
enum class OpeningStep : std::uint8_t { reserved, registered, unlocked };
using OpeningProbe = void (*)(OpeningStep);

// Files the job and registers its stream, or refuses for want of bytes. Takes the schedule lock,
// and the registry's lock inside it; wakes the workers after releasing it. A refusal leaves the
// schedule as it was; a fault once the job is filed gives back what was made (the job's claims
// through its lease, the stream's record through its ticket).
JobOpening schedule_open_stream(const work::TerrainStateRef& state, const MeshRequest& request, const geo::Region& region,
                                std::optional<geo::BlockFitMap> blocks, bool lan, StreamRegistry& registry,
                                OpeningProbe probe = nullptr);

// The text of a refusal's 503 answer.
std::string refusal_text(const JobRefused& refused);

}  // namespace qm::streams
