#pragma once
// The jobs that the terrain work's tests file: a page's job of a theatre that wants some cells;
// and a piece built over cells as the builder commits one.
#include <initializer_list>
#include <set>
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

// Files a group of the held theatre over the cells and commits the piece for it at once, its mesh
// (made when it has none) over the cells. The piece's key.
inline std::uint64_t commit_over(work::Schedule& s, const std::set<work::Cell>& cells, mesh::MeshPiece piece) {
  work::SampledGroup group;
  group.theatre = s.store().theatre();
  group.set_cells(cells);
  group.set_frame(cells);
  const std::uint64_t id = s.file_group(std::move(group));
  if (!piece.mesh) piece.mesh.emplace();
  piece.mesh->cells = cells;
  return *s.commit_group(id, piece).piece;
}

}  // namespace qm::test
