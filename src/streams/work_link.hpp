#pragma once
// A mesh stream's view of the terrain work: its mission phase, the worker message, the change
// signal, its job's pieces and counts under the schedule lock, the asked points and block fits.
#include <memory>
#include <optional>
#include <string>

#include "streams/mesh_records.hpp"
#include "streams/stream_session.hpp"
#include "work/terrain_state.hpp"

namespace qm::streams {

class WorkStreamTerrain final : public StreamTerrain {
 public:
  explicit WorkStreamTerrain(const MeshRecords& records);

  platform::Instant now() override;
  host::MissionPhase phase() override;
  std::optional<std::string> worker_message() override;
  std::uint64_t change_counter() override;
  std::uint64_t wait_for_change(std::uint64_t last_seen, platform::Instant deadline) override;
  JobTurn job_turn(std::uint64_t job_id, const StreamControl& control, std::uint64_t pending_bytes) override;
  work::AskedBatches asked_since(std::uint64_t after, std::string_view theatre) override;
  platform::Result<geo::BlockFitMap, host::Unanswered> block_fits(std::string_view theatre, const std::vector<geo::BlockKey>& keys,
                                             platform::Nanos wait) override;

 private:
  MeshRecords records_;  // its terrain work is null before it exists
};

// Registers a job-less stream in the records' registry: under the schedule lock the page's older
// open stream is marked replaced and its job (with its reservation and pins) dropped; then the
// workers are woken.
std::uint64_t open_jobless_stream(const MeshRecords& records, std::string_view page, bool lan,
                                  const StreamControlRef& control);

}  // namespace qm::streams
