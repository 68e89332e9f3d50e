// The Lua side of the terrain exchange: `terrain_take`, `terrain_point` and `terrain_answer` on the
// calling thread's batch, and the end of the exchange's frame that `frame_end` runs (statistics and
// deliveries to the askers' answer tables).
#include "base/clock.hpp"
#include "lua/exchange_hook.hpp"
#include "base/fault.hpp"
#include "host/host_state.hpp"
#include "lua/lua_frame.hpp"
#include "lua/lua_functions.hpp"
#include "lua/module_context.hpp"
#include "host/stats.hpp"
#include "host/terrain_exchange.hpp"
#include "base/thread_own.hpp"
#include "platform/time.hpp"

namespace qm::lua {

namespace {

// Exclusive use of the calling thread's `TerrainExchange`.
class ExchangeBorrow : public base::ThreadOwnBorrow<host::TerrainExchange> {
 public:
  ExchangeBorrow() : ThreadOwnBorrow("terrain exchange") {}
};

}  // namespace

// Reads the sampler's asking flag before borrowing the exchange, and updates the statistics only
// after the borrow's scope ends. Each flag of the result counts on its own, so one frame may count
// as both sampling and dry.
void end_exchange_frame(routes::Context& context) {
  const bool asking = context.queues.sampler_asking.load(std::memory_order_relaxed) != 0;
  host::FrameEndResult result;
  {
    ExchangeBorrow exchange;
    result = exchange_frame_end(*exchange, asking);
  }
  host::TerrainCostStats& stats = context.terrain_cost;
  // The cost is stamped with the time since the clock origin.
  if (result.cost) stats.add(*result.cost, base::since_origin(platform::monotonic_now()));
  if (result.sampling) stats.sampling_frames.fetch_add(1, std::memory_order_relaxed);
  if (result.dry) stats.dry_frames.fetch_add(1, std::memory_order_relaxed);
}

// Gathers the take's inputs outside the borrow: the theatre, the monotonic time, the budget set by
// `start` and the sampler's flag. It answers the taken count as a Lua number.
Answer terrain_take(lua_State* L) {
  routes::Context& context = table_context(L);
  const std::optional<base::SharedText> theatre = host::current_own_theatre();
  host::TakeInputs in;
  // An absent theatre, or one whose text tests false, goes in as null.
  in.theatre = theatre && *theatre ? theatre->get() : nullptr;
  in.now = platform::monotonic_now();
  in.budget = context.terrain_budget.load(std::memory_order_relaxed);
  in.sampler_asking = context.queues.sampler_asking.load(std::memory_order_relaxed) != 0;
  host::TakeResult result;
  {
    ExchangeBorrow exchange;
    result = exchange_take(*exchange, in, context.queues);
  }
  // A cold take adds one frame and its point count to the cost statistics.
  if (result.cold) {
    host::TerrainCostStats& stats = context.terrain_cost;
    stats.cold_frames.fetch_add(1, std::memory_order_relaxed);
    stats.cold_points.fetch_add(result.cold_points, std::memory_order_relaxed);
  }
  Answer answer;
  answer.number(static_cast<double>(result.count));
  return answer;
}

// Answers nil when `exchange_index` rejects the index. Otherwise it answers x, y and the point
// kind as a number.
Answer terrain_point(lua_State* L) {
  const std::optional<double> i = number_arg(L, 1);
  std::optional<host::HeightJob> job;
  {
    ExchangeBorrow exchange;
    if (const auto entry = exchange_index(*exchange, i)) {
      const auto& taken = (*exchange).batch[*entry].job;
      // Only the index, coordinates and kind are copied, with both pointer fields null, so the
      // answer is built after the borrow ends.
      job = host::HeightJob{nullptr, nullptr, taken.index, taken.x, taken.y, taken.point_kind};
    }
  }
  Answer answer;
  if (!job) {
    answer.nil();
    return answer;
  }
  answer.number(job->x).number(job->y).number(point_kind_number(job->point_kind));
  return answer;
}

// The arguments are read before the borrow. An index that `exchange_index` rejects is silently
// ignored, and an empty answer is returned either way.
Answer terrain_answer(lua_State* L) {
  const std::optional<double> i = number_arg(L, 1);
  const std::optional<double> a = number_arg(L, 2);
  const std::optional<double> b = number_arg(L, 3);
  ExchangeBorrow exchange;
  if (const auto entry = exchange_index(*exchange, i)) exchange_answer(*exchange, *entry, a, b);
  return {};
}

}  // namespace qm::lua
