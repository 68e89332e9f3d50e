/*
 * Runs a group of cells through sampling, the refine pass, the face build and the face pieces,
 * stepping each the way the sampler thread does. It times each stage, counts the fake host's
 * questions per stage and, when the heap is counted, records each step's heap peak beside the
 * memory estimate given for it. The finished Pipeline then yields digests of every stage, its
 * error against the true terrain, and a filed BuildRequest. filed_request moves the run and refine
 * work out of the pipeline, so take digests and surface errors before it.
 */
#include "faces_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "heap_meter.hpp"
#include "base/fault.hpp"
#include "work/sampler_steps.hpp"

namespace qm::mesh::fixture {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// FNV-1a over the bytes of the values written, in order.
class Digest {
 public:
  // Each byte is xored into the state and then multiplied, so the same values in another order
  // give another digest.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < n; ++k) {
      h_ ^= b[k];
      h_ *= 0x100000001b3ull;
    }
  }
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // The bit pattern is hashed, not the value, so 0.0 and -0.0 digest differently.
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  // The count goes in first, so the lists {1},{2,3} and {1,2},{3} give different digests.
  template <class T>
  void list(const std::vector<T>& v, auto each) {
    u64(v.size());
    for (const T& x : v) each(x);
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// Covers every level in stored order: its step, keys, heights, match counts and patch planes.
std::uint64_t sampling_digest(const std::vector<Level>& levels) {
  Digest d;
  d.list(levels, [&](const Level& l) {
    d.f64(l.step);
    d.list(l.keys, [&](const LatticeKey& k) {
      d.i64(k.first);
      d.i64(k.second);
    });
    d.list(l.heights, [&](double h) { d.f64(h); });
    d.list(l.matched, [&](std::uint32_t m) { d.u64(m); });
    d.list(l.patches, [&](const PatchPlane& p) {
      for (const double v : {p.x0, p.y0, p.c, p.a, p.b}) d.f64(v);
    });
  });
  return d.value();
}

std::uint64_t refine_digest(const Pipeline& p) {
  const RefinePoints& w = p.refined.points;
  Digest d;
  d.list(w.xs, [&](double v) { d.f64(v); });
  d.list(w.ys, [&](double v) { d.f64(v); });
  d.list(w.hs, [&](double v) { d.f64(v); });
  d.list(w.point_faces, [&](const std::vector<std::uint32_t>& ids) { d.list(ids, [&](std::uint32_t id) { d.u64(id); }); });
  // Plane ids are sorted first, so the digest follows id order whatever order the map iterates in.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, plane] : w.planes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  d.list(ids, [&](std::uint32_t id) {
    d.u64(id);
    const Plane& plane = w.planes.at(id);
    for (const double v : {plane.c, plane.a, plane.b}) d.f64(v);
  });
  // Members are hashed in the map's own iteration order, each id followed by its list.
  d.u64(w.members.size());
  for (const auto& [id, members] : w.members) {
    d.u64(id);
    d.list(members, [&](std::uint64_t m) { d.u64(m); });
  }
  // The face id counter, iteration, asked count and refine questions are part of the digest, so
  // equal points reached by different work still differ.
  d.u64(w.last_face_id);
  d.u64(p.refined.iteration);
  d.u64(p.refined.asked);
  d.u64(p.refine_questions);
  return d.value();
}

std::uint64_t faces_digest(const FaceSet& f) {
  Digest d;
  d.list(f.triangles, [&](const std::array<std::uint64_t, 3>& t) {
    for (const std::uint64_t c : t) d.u64(c);
  });
  d.list(f.triangle_kinds, [&](TriangleKind k) { d.u64(static_cast<std::uint64_t>(k)); });
  d.list(f.triangle_faces, [&](const TriangleFaces& t) {
    d.u64(t.present);
    for (const std::uint32_t id : t.faces) d.u64(id);
  });
  d.list(f.point_candidates, [&](const std::vector<std::uint32_t>& ids) { d.list(ids, [&](std::uint32_t id) { d.u64(id); }); });
  return d.value();
}

void key_digest(Digest& d, const PointKey& k) {
  d.u64(static_cast<std::uint64_t>(k.kind));
  d.u64(k.first);
  d.u64(k.second);
}

std::uint64_t pieces_digest(const FacePieces& p) {
  Digest d;
  d.list(p.pieces, [&](const FacePiece& piece) {
    d.u64(static_cast<std::uint64_t>(piece.owner.kind));
    d.u64(piece.owner.value);
    d.list(piece.ring, [&](const PointKey& k) { key_digest(d, k); });
  });
  d.u64(p.points.size());
  for (const auto& [key, at] : p.points) {
    key_digest(d, key);
    for (const double v : at) d.f64(v);
  }
  return d.value();
}

// Runs one step of the group and records it (when the heap is counted): the estimate given, and
// the group's heap peak above `base` while the step ran.
template <class Step>
void measured(Pipeline& p, std::uint64_t base, std::string_view stage, std::uint64_t estimate, Step&& step) {
  // Without heap counting the step still runs, but nothing is recorded and p.memory stays empty.
  if (!heap_counting()) {
    step();
    return;
  }
  // Restarting the peak makes heap_peak cover only this step.
  heap_restart_peak();
  step();
  const std::uint64_t peak = heap_peak();
  HeapUncounted outside;
  // The peak is reported above `base`, and as 0 when the step never rose above it.
  p.memory.push_back(MemoryStep{stage, estimate, peak > base ? peak - base : 0});
}

}  // namespace

Pipeline run_pipeline(const std::set<Cell>& cells, FakeHost& host) {
  Pipeline p;
  AnswerStore store;
  // The group's run and refine pass as the sampler holds them, and the memory it held before.
  std::optional<SamplingRun> run;
  std::optional<FaceWork> work;
  // The live heap before the run is the base that every step's peak is measured from.
  const std::uint64_t base = heap_live();

  auto t0 = std::chrono::steady_clock::now();
  std::uint64_t estimate = 0;
  run = new_run(cells);
  // model_step's tag ends the loop; the estimate is always taken before that step's pending points
  // are answered.
  for (bool done = false; !done;) {
    // As the sampler does: the estimate before the step's points are asked, the answers, the step.
    estimate = qm::work::group_memory_estimate(run, work);
    measured(p, base, "sampling", estimate, [&] {
      const mesh::HeightAnswers answers = answer_pending(run->lattice.pending, host, store);
      done = model_step(*run, answers).tag == AdvanceTag::done;
    });
  }
  p.sampling_seconds = seconds_since(t0);
  // The host's count here is the sampling's alone; refine's share is the difference, taken below.
  p.sampling_questions = host.questions();

  {
    // The levels for the digests, kept aside before the refine pass releases them.
    HeapUncounted outside;
    p.levels = run->lattice.levels;
    p.samples = run->lattice.samples.size();
  }
  // The refine pass starts in the step that finished the run.
  t0 = std::chrono::steady_clock::now();
  const std::clock_t cpu0 = std::clock();
  // The first refine step is measured against the last sampling estimate, since it starts in the
  // step that finished the run.
  measured(p, base, "refine", estimate, [&] {
    platform::Result<FaceWork, Stopped> made = refine(*run, {});
    base::check(made.ok(), "an unstopped refine pass gives its work");
    work = std::move(made).value();
  });
  while (!work->done) {
    // As the sampler thread does: take the wanted points, ask, add the answers, go on while an
    // answer added a point.
    measured(p, base, "refine", qm::work::group_memory_estimate(run, work), [&] {
      std::vector<TerrainPoint> taken;
      // Swapping leaves work->wanted empty, ready for refine_faces to fill with the next points.
      taken.swap(work->wanted);
      bool added = false;
      for (const TerrainPoint& q : taken) {
        const std::optional<double> h = answer_of(q, host, store);
        if (!h) continue;
        // Points are added relative to the work's origin: a key of 1005 with origin_x 1000 gives x
        // = 5.
        added |= add_point(work->points, static_cast<double>(static_cast<std::int64_t>(q.first) - work->points.origin_x),
                           static_cast<double>(static_cast<std::int64_t>(q.second) - work->points.origin_y), *h);
      }
      work->asked += taken.size();
      // The pass ends when nothing was wanted or no answer added a point; last_faces is dropped
      // then.
      if (taken.empty() || !added) {
        work->done = true;
        work->last_faces.reset();
        return;
      }
      (void)refine_faces(*work, {});
    });
  }
  p.refine_iterations = work->iteration;
  p.refine_seconds = seconds_since(t0);
  p.refine_cpu_seconds = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  p.refine_questions = host.questions() - p.sampling_questions;

  // The piece build's face build and face pieces, on the filed group.
  estimate = qm::work::group_memory_estimate(run, work);
  t0 = std::chrono::steady_clock::now();
  measured(p, base, "faces", estimate, [&] {
    // faces_build gets a copy, so work->points stays as refine left it for faces_pieces,
    // refine_digest and surface_error.
    RefinePoints copy = work->points;
    platform::Result<FaceSet, Stopped> faces = faces_build(copy, kPieceMode, {});
    base::check(faces.ok(), "an unstopped face build gives its faces");
    p.faces = std::move(faces).value();
  });
  p.build_seconds = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  // The pieces step reuses the estimate taken before the face build.
  measured(p, base, "pieces", estimate, [&] { p.pieces = faces_pieces(work->points, p.faces); });
  p.pieces_seconds = seconds_since(t0);
  // The run and the work are moved out only after every stage has used them.
  p.run = std::move(*run);
  p.refined = std::move(*work);
  return p;
}

// Samples and refines the cells against `terrain` with a fresh FakeHost, then files the result.
BuildRequest sampled_request(const std::set<Cell>& cells, const Terrain& terrain) {
  FakeHost host(terrain);
  Pipeline p = run_pipeline(cells, host);
  return filed_request(p, cells);
}

BuildRequest filed_request(Pipeline& p, const std::set<Cell>& cells) {
  BuildRequest r;
  // Each cell becomes a holder with no value in its third field.
  for (const Cell& c : cells) r.holders.push_back(CellHolder{c.first, c.second, std::nullopt});
  r.sampling = std::move(p.run);
  // The request is marked as having finished phase 1 with its refine pass done.
  r.phase = 1;
  r.refined = std::move(p.refined);
  r.refine_done = 1;
  r.cells = cells;
  return r;
}

// Each piece's ring is fanned from ring[0] into triangles. Each triangle is probed at its centroid
// and at three points pulled toward its corners, each probe standing for a quarter of its area: a
// triangle of area 8 adds 2 per probe. The model height comes from the face's plane, or from the
// corners' heights for pieces not owned by a face.
SurfaceError surface_error(const Pipeline& p, const Terrain& terrain) {
  SurfaceError out;
  double sum = 0.0;
  const RefinePoints& w = p.refined.points;
  const double ox = w.origin_x, oy = w.origin_y;
  for (const FacePiece& piece : p.pieces.pieces) {
    const auto& ring = piece.ring;
    const auto& v0 = p.pieces.points.at(ring[0]);
    for (std::size_t k = 1; k + 1 < ring.size(); ++k) {
      const auto& v1 = p.pieces.points.at(ring[k]);
      const auto& v2 = p.pieces.points.at(ring[k + 1]);
      const double area = 0.5 * ((v1[0] - v0[0]) * (v2[1] - v0[1]) - (v1[1] - v0[1]) * (v2[0] - v0[0]));
      // Triangles of zero or negative area, and NaN areas, add nothing.
      if (!(area > 0.0)) continue;
      const double weights[4][3] = {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 6, 1.0 / 6}, {1.0 / 6, 2.0 / 3, 1.0 / 6}, {1.0 / 6, 1.0 / 6, 2.0 / 3}};
      for (const auto& l : weights) {
        const double x = l[0] * v0[0] + l[1] * v1[0] + l[2] * v2[0];
        const double y = l[0] * v0[1] + l[1] * v1[1] + l[2] * v2[1];
        const double model = piece.owner.kind == PieceOwner::Kind::face
                                 ? plane_height(w, static_cast<std::uint32_t>(piece.owner.value), x, y)
                                 : l[0] * v0[2] + l[1] * v1[2] + l[2] * v2[2];
        const std::optional<double> truth = terrain.height(x + ox, y + oy);
        // Points where the terrain has no height are left out of both the sum and the area.
        if (!truth) continue;
        const double e = std::fabs(model - *truth);
        out.worst = std::max(out.worst, e);
        sum += e * e * area / 4.0;
        out.area += area / 4.0;
      }
    }
  }
  // With no area measured the RMS is 0, not a division by zero.
  out.rms = out.area > 0 ? std::sqrt(sum / out.area) : 0.0;
  return out;
}

// The four digests, one per stage, let a test compare whole runs with one number each.
PipelineDigests pipeline_digests(const Pipeline& p) {
  return PipelineDigests{sampling_digest(p.levels), refine_digest(p), faces_digest(p.faces), pieces_digest(p.pieces)};
}

}  // namespace qm::mesh::fixture
