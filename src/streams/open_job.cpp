/*
 * Turns a page's region into a filed terrain job and a registered stream. schedule_open_stream
 * builds the square mask and its byte need before any lock, then work::file_page_job calls back
 * into Filing under the schedule lock to find and replace the page's older stream, take the lease
 * once the job is filed and register the new stream with its ticket. Everything the callbacks make
 * lands in one JobOpened, which then takes the rest of its fields from the filing result.
 */
#include "streams/open_job.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "platform/time.hpp"
#include "base/fault.hpp"
#include "base/json.hpp"
#include "work/page_jobs.hpp"

namespace qm::streams {

namespace {

// The ranges must be sorted by first and not overlap: upper_bound finds the first range starting
// after id, and only the range before it can hold id. With [3,5] and [9,12], id 10 checks [9,12]
// and is inside; id 7 checks [3,5] and is outside.
bool inside(const geo::HaveRanges& have, std::uint32_t id) {
  const auto it = std::upper_bound(have.begin(), have.end(), std::uint64_t{id},
                                   [](std::uint64_t v, const geo::HaveRange& r) { return v < r.first; });
  if (it == have.begin()) return false;
  return id <= std::prev(it)->last;
}

// The requested cells, square by square.
work::SquareMask squares_of(const geo::Region& region) {
  work::SquareMask request_squares;
  for (const auto& [x, spans] : region.columns)
    for (const geo::RowSpan& span : spans)
      for (std::int64_t y = span.first; y <= span.last; ++y) request_squares.insert({x, static_cast<std::int32_t>(y)});
  return request_squares;
}

// The stream's side of filing its job, under the schedule lock: the page's older stream in the
// registry, and what gives the job back (its lease and ticket, put into `opened` at once).
class Filing final : public work::PageSide {
 public:
  Filing(const work::TerrainStateRef& state, const MeshRequest& request, bool lan, StreamRegistry& registry,
         OpeningProbe probe, const StreamControlRef& control, JobOpened& opened)
      : state_(state), request_(request), lan_(lan), registry_(registry), probe_(probe), control_(control),
        opened_(opened) {}

  std::optional<std::uint64_t> older_job() override {
    const std::optional<OpenStreamRef> older = registry_.newest_open_stream(request_.page);
    return older ? older->job_id : std::nullopt;
  }
  void filed(std::uint64_t job_id) override {
    opened_.job_id = job_id;
    opened_.lease = JobLease(state_, control_, job_id);
    if (probe_) probe_(OpeningStep::reserved);
  }
  std::optional<std::uint64_t> replace_older() override { return registry_.replace_newest_stream(request_.page); }
  void register_stream(std::optional<std::uint64_t> job_id) override {
    opened_.stream_id = registry_.stream_open(request_.page, lan_, job_id, control_, platform::monotonic_now());
    opened_.ticket = JobTicket(opened_.stream_id, registry_);
    if (probe_) probe_(OpeningStep::registered);
  }

 private:
  // These are references to schedule_open_stream's arguments and locals, so a Filing must not
  // outlive that call.
  const work::TerrainStateRef& state_;
  const MeshRequest& request_;
  bool lan_;
  StreamRegistry& registry_;
  OpeningProbe probe_;
  const StreamControlRef& control_;
  JobOpened& opened_;
};

}  // namespace

// Squares are counted per first coordinate and only the largest count is charged: squares (0,0),
// (0,1) and (1,0) make rows of 2 and 1, so the need is kJobBaseBytes + 2 * kJobSquareRowBytes.
std::uint64_t job_bytes_needed(const work::SquareMask& request_squares) {
  std::map<std::int32_t, std::uint64_t> per_row;
  std::uint64_t widest = 0;
  for (const auto& [square, bits] : request_squares.squares()) widest = std::max(widest, ++per_row[square.first]);
  return kJobBaseBytes + kJobSquareRowBytes * widest;
}

std::string refusal_text(const JobRefused& refused) {
  std::string text = "the store can't hold this area's frontier now: ";
  base::json_uint(text, refused.needed);
  text += " bytes needed, ";
  base::json_uint(text, refused.free);
  text += " free";
  return text;
}

JobOpening schedule_open_stream(const work::TerrainStateRef& state, const MeshRequest& request, const geo::Region& region,
                                std::optional<geo::BlockFitMap> blocks, bool lan, StreamRegistry& registry,
                                OpeningProbe probe) {
  // The requested cells, square by square, before the lock.
  work::SquareMask request_squares = squares_of(region);
  const StreamControlRef control = new_stream_control();
  work::PageJobRequest page_request{base::make_text(request.theatre), request_squares, nullptr,
                                    job_bytes_needed(request_squares)};
  // With no have ranges, holds stays null.
  if (!request.have.empty()) page_request.holds = [&request](std::uint32_t id) { return inside(request.have, id); };

  // Made before the lock, so that a fault while it is held releases the lock first and then the
  // ticket and the lease that filing put in it give back.
  JobOpened opened;
  Filing filing(state, request, lan, registry, probe, control, opened);
  platform::Result<work::PageJobFiled, work::PageJobRefused> filed = work::file_page_job(*state, page_request, filing);
  // The refusal goes back as it is; refusal_text turns it into the 503 body.
  if (!filed) return platform::failure(filed.error());
  if (probe) probe(OpeningStep::unlocked);

  // The rest is filled after the lock: the filed square count and kept ids, the caller's block
  // fits and the region's refused rings.
  opened.square_count = filed->square_count;
  opened.blocks = std::move(blocks);
  opened.refused = region.refused;
  opened.control = control;
  opened.request_squares = std::move(request_squares);
  opened.kept_ids = std::move(filed->kept);
  return opened;
}

}  // namespace qm::streams
