/*
 * Sends one batch of points through the host's conversion queue and turns its answer table into
 * one result per point. `host_converter` wraps this in a callable bound to one queue set. The
 * steps keep a fixed order: limit check, ask, wait, withdraw, read.
 */
#include "host/map_conversions.hpp"

#include <algorithm>

#include "host/height_queue.hpp"

namespace qm::host {

Conversions convert_points(const std::vector<std::array<double, 2>>& points, PointKind kind,
                           const TheatreRef& theatre, platform::Nanos wait, HeightQueues& queues) {
  Conversions out;
  if (points.empty()) return out;
  // Every result starts as unanswered, so the early return below still gives one result per point.
  out.results.assign(points.size(), platform::failure(Unconverted::unanswered));
  // With 24,990 queued and 20 new points the total is 25,010, over the limit, so the whole batch
  // is refused.
  if (queued_count(QueueKind::conversions, queues) + points.size() > kConversionQueueLimit) {
    out.some_unanswered = true;  // nothing queued: every result stays unanswered
    return out;
  }
  std::vector<QuestionItem> items;
  items.reserve(points.size());
  for (const auto& p : points) items.push_back({p[0], p[1], kind});
  const auto table = ask_heights(QueueKind::conversions, items, theatre, nullptr, queues);
  const bool all_answered = wait_answers(*table, wait).all_answered;
  if (!all_answered) withdraw_heights(QueueKind::conversions, table, queues);
  const auto view = table->view();  // answers that came after the wait count too
  for (std::size_t i = 0; i < points.size(); ++i) {
    const AnswerSlot& slot = view.slots[i];
    ConversionResult& result = out.results[i];
    // A slot counts only when it is answered and the host has seen it. If either is missing, the
    // point is unanswered.
    if (!slot.answered || view.seen[i] == 0) {
      result = platform::failure(Unconverted::unanswered);
      out.some_unanswered = true;
    } else if (slot.a && slot.b) {
      result = std::array{*slot.a, *slot.b};
    } else {
      result = platform::failure(Unconverted::no_pair);
    }
  }
  return out;
}

ConvertPoints host_converter(HeightQueues& queues) {
  // The lambda captures the queues by reference, so the queue set must outlive the returned
  // function.
  return [&queues](const std::vector<std::array<double, 2>>& points, PointKind kind, const TheatreRef& theatre,
                   platform::Nanos wait) { return convert_points(points, kind, theatre, wait, queues); };
}

}  // namespace qm::host
