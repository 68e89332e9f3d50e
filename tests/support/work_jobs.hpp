#pragma once
// The jobs that the terrain work's tests file: a page's job of a theatre that wants some cells.
#include <initializer_list>
#include <utility>

#include "base/shared_text.hpp"
#include "work/schedule.hpp"

namespace qm::test {

// A job of the theatre that wants the cells, with their squares counted; `requested`: its page
// asked for them.
template <class Cells>
work::Job job_wanting(base::SharedText theatre, const Cells& cells, bool requested = true) {
  work::Job job;
  job.theatre = std::move(theatre);
  for (const work::Cell& c : cells) {
    job.wanted.insert(c);
    job.squares.insert(c);
    if (requested) job.requested.insert(c);
  }
  job.square_count = job.squares.square_count();
  return job;
}
inline work::Job job_wanting(base::SharedText theatre, std::initializer_list<work::Cell> cells, bool requested = true) {
  return job_wanting<std::initializer_list<work::Cell>>(std::move(theatre), cells, requested);
}

}  // namespace qm::test
