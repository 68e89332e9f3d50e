#pragma once
// What a page holds while its job runs, and what it keeps once the job is done. A page ends a
// complete stream holding, for each requested cell, exactly one surface, and pieces that meet
// where they border: the pieces it holds that the store still keeps, and of those the store let
// go (evicted, or re-cut away) the newest over cells that nothing kept covers, unless a piece
// built since borders it. A requested cell that none of them covers is sent again from the store,
// or built again. All of it under the schedule lock, through the Schedule's operations.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "work/schedule.hpp"

namespace qm::work {

// Sorts the job's cells of one square: a cell that an entry covers (`keys`: the square's keys in
// the cell map, null for none) is sent from the store, its key appended to `stored` (once for each
// such cell: sort_keys makes the list a set); a cell whose build failed before (`failed`: the cells
// failed in the job's theatre, null for none) counts as failed for this job too, recorded with its
// square; the cells left, returned, are to want.
CellBits sort_square(Job& job, Square square, CellBits cells, const CellMap::SquareKeys* keys, const SquareMask* failed,
                     std::vector<std::uint64_t>& stored);

// Sorts the keys ascending and drops repeats: what sort_square gathered, in pin order.
void sort_keys(std::vector<std::uint64_t>& keys);

// Notes that the job's page holds the piece stored under the key, over the cells.
void hold_piece(Job& job, std::uint64_t key, const mesh::CellSet& cells);

// Notes that the job's page holds the entry that the store keeps under the key now (as hold_piece,
// over the entry's cells), and so what the job knows of its pieces being stored.
void hold_stored_piece(Job& job, const Store& store, std::uint64_t key, const mesh::CellMesh& entry);

// A piece is built over the cells (not a re-cut of an older one: its sides are made anew), and
// the older pieces under `dropped` were re-cut away by the same build. Every page piece of the job,
// if of the theatre, that the store let go before and that the new piece reaches or borders turns
// stale. `reach` keeps the new piece's reach for the next job (made when first needed).
void note_built(Job& job, const Store& store, const base::SharedText& theatre, const mesh::CellSet& cells,
                const std::vector<std::uint64_t>& dropped, std::optional<SquareMask>& reach);

// The job wants the requested cells among `cells` again: a cell the store covers pins the entry
// that covers it, a cell whose build failed before (`failed`: the cells failed in the job's
// theatre, null for none) counts as failed, and the others are wanted (and counted in the job's
// squares). True when it added anything.
bool want_again(Job& job, const Store& store, const SquareMask* failed, const SquareMask& cells);

// Settles the page of a job that has nothing left to give: the ids it keeps (ascending, each once),
// every other piece it holds to be dropped; or none when a requested cell is covered by no piece it
// keeps, in which case the job now wants it again (want_again) and has more to give.
std::optional<std::vector<std::uint32_t>> settle_page(Job& job, const Store& store, const SquareMask* failed);

// The job's stream let it go (it waits for its retry instant): nothing settles its page again, so
// the pieces the page holds go. With no pin left nothing can want a requested cell again either
// (only an evicted pin does), so the requested and recorded cells go too, and its squares shrink to
// those with a wanted cell. What the workers read stays: wanted cells, failed squares, pins, theatre.
// What it let go of, to destroy after the schedule lock.
Job forget_page(Job& job);

}  // namespace qm::work
