// Prints what one piece build costs, stage by stage, and a hash of what it gives: per analytic
// terrain a build over 6 by 6 cells, and on rough ground (the simulated host's hills with 3 and 20
// units of short-wavelength relief) also the build of a 2 by 2 window framed by one ring of older
// cells, the way a group narrowed to small windows is built (the frame's piece seeds the border and
// is cut back). The hash covers every vertex and triangle of the new piece and of the re-cut one, bit
// for bit, so that two builds of the builder can be compared. The build's time is the process's CPU
// time (the machine may be busy), the best of a few runs (one for a build over 2 s); the stages'
// times are their spans' (wall clock) in that run. Before it, the refine pass that made the case's
// request: its iterations and its CPU time (one run). The peak is how far the first run raised the
// process's resident memory above what it held when the run began, with the heap's free memory
// handed back to the system first (Linux with glibc only; 0 elsewhere): whatever the build holds
// at once, from the heap and mapped blocks alike. An argument runs only the cases whose name holds
// it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/testing.hpp"
#include "faces_pipeline.hpp"
#include "mesh/build/piece_build.hpp"

using namespace qm::mesh;
using namespace qm::mesh::fixture;

namespace {

// FNV-1a over the bytes of the values written, in order.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < n; ++k) {
      h ^= b[k];
      h *= 0x100000001b3ull;
    }
  }
  void mesh(const CellMesh& m) {
    const std::uint64_t sizes[2] = {m.vertices.size(), m.triangles.size()};
    bytes(sizes, sizeof sizes);
    bytes(m.vertices.data(), m.vertices.size() * sizeof m.vertices[0]);
    bytes(m.triangles.data(), m.triangles.size() * sizeof m.triangles[0]);
  }
};

std::uint64_t piece_digest(const MeshPiece& piece) {
  Digest d;
  if (piece.mesh) d.mesh(*piece.mesh);
  for (const RecutPiece& recut : piece.recut) {
    d.bytes(&recut.id, sizeof recut.id);
    if (recut.mesh) d.mesh(*recut.mesh);
  }
  return d.h;
}

struct Case {
  std::string name;
  BuildRequest request;
  BuildSnapshot snapshot;
  double refine_cpu = 0.0;  // the CPU seconds of the request's refine pass
  std::uint64_t refine_iterations = 0;
};

// A case over the cells, with what its refine pass cost.
Case pipeline_case(const std::string& name, const std::set<Cell>& cells, const Terrain& terrain) {
  FakeHost host(terrain);
  Pipeline p = run_pipeline(cells, host);
  Case c{name, {}, {}, p.refine_cpu_seconds, p.refine_iterations};
  c.request = filed_request(p, cells);
  return c;
}

// A 2 by 2 window of new cells in the middle of a 4 by 4 frame whose other cells an older piece
// (built over them first) holds: the build seeds its border from that piece and cuts it back.
Case framed_window(const std::string& name, const Terrain& terrain, const StopCheck& poll) {
  const std::set<Cell> frame = rect_cells(0, 0, 4, 4);
  const std::set<Cell> window = rect_cells(1, 1, 2, 2);
  std::set<Cell> ring;
  std::set_difference(frame.begin(), frame.end(), window.begin(), window.end(), std::inserter(ring, ring.end()));
  MeshPiece older = scheme_build(sampled_request(ring, terrain), BuildSnapshot{}, poll).value();
  older.mesh->id = 5;
  Case c = pipeline_case(name, frame, terrain);
  c.request.ring = ring;
  for (const Cell& cell : frame) {
    const bool held = ring.contains(cell);
    c.request.holders.push_back(CellHolder{cell.first, cell.second, held ? std::optional<std::uint64_t>(5) : std::nullopt});
    if (held) c.snapshot.holder_map[cell] = 5;
  }
  c.snapshot.meshes[5] = *older.mesh;
  return c;
}

// A kibibyte figure of /proc/self/status ("VmRSS:", "VmHWM:"), or 0.
std::uint64_t status_kib(const char* field) {
  std::uint64_t kib = 0;
#if defined(__linux__) && defined(__GLIBC__)
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0) kib = std::strtoull(line + n, nullptr, 10);
  std::fclose(f);
#else
  (void)field;
#endif
  return kib;
}

// Hands the heap's free memory back and restarts the resident peak; gives the resident KiB then.
std::uint64_t restart_resident_peak() {
#if defined(__linux__) && defined(__GLIBC__)
  (void)malloc_trim(0);
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
#endif
  return status_kib("VmRSS:");
}

double span_seconds(const char* name) {
  for (const qm::base::SpanEntry& span : qm::base::thread_span_table())
    if (std::strcmp(span.name, name) == 0) return span.total_seconds;
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;  // runs only the cases whose name holds it
  const std::atomic<bool> clear{false};
  const StopFlags flags{&clear, &clear};
  const StopCheck poll = scheme_stop_check(flags);

  // The cases by name, each made only when it runs.
  std::vector<std::pair<std::string, std::function<Case()>>> cases;
  for (const Terrain& terrain : all_terrains())
    cases.emplace_back(terrain.name, [terrain] { return pipeline_case(terrain.name, rect_cells(0, 0, 6, 6), terrain); });
  for (const double relief : {3.0, 20.0}) {
    const Terrain terrain = rough_hills(relief);
    const std::string name = "rough " + std::to_string(static_cast<int>(relief));
    cases.emplace_back(name + " 6x6", [terrain, name] { return pipeline_case(name + " 6x6", rect_cells(0, 0, 6, 6), terrain); });
    cases.emplace_back(name + " window", [terrain, name, &poll] { return framed_window(name + " window", terrain, poll); });
  }

  const char* stages[] = {"faces.delaunay",     "faces.pieces",         "twostage.reference", "twostage.creases",
                          "scheme.build.outline", "twostage.triangulate", "twostage.corners",  "twostage.rounds",
                          "twostage.remove",    "twostage.flips",       "scheme.build.cut"};
  std::printf("%-20s %9s %5s %10s %9s %12s %9s |", "case", "points", "iters", "refine ms", "vertices", "build cpu ms",
              "peak MiB");
  for (const char* stage : stages) std::printf(" %8.8s", std::strrchr(stage, '.') + 1);
  std::printf(" | %16s\n", "piece hash");
  for (const auto& [name, make] : cases) {
    if (only != nullptr && name.find(only) == std::string::npos) continue;
    const Case c = make();
    MeshPiece piece;
    double best = 1e300;
    std::vector<double> spent(std::size(stages), 0.0);
    std::uint64_t peak_kib = 0;
    for (int run = 0; run < 3 && (run == 0 || best < 2.0); ++run) {
      piece = MeshPiece{};
      std::vector<double> before;
      for (const char* stage : stages) before.push_back(span_seconds(stage));
      const std::uint64_t resident = run == 0 ? restart_resident_peak() : 0;
      const std::clock_t t0 = std::clock();
      piece = scheme_build(c.request, c.snapshot, poll).value();
      const double took = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
      if (run == 0) peak_kib = std::max(status_kib("VmHWM:"), resident) - resident;
      if (took < best) {
        best = took;
        for (std::size_t k = 0; k < std::size(stages); ++k) spent[k] = span_seconds(stages[k]) - before[k];
      }
    }
    std::printf("%-20s %9zu %5llu %10.2f %9zu %12.2f %9.1f |", c.name.c_str(), c.request.refined->points.xs.size(),
                static_cast<unsigned long long>(c.refine_iterations), c.refine_cpu * 1e3,
                piece.mesh ? piece.mesh->vertices.size() : std::size_t{0}, best * 1e3,
                static_cast<double>(peak_kib) / 1024.0);
    for (const double s : spent) std::printf(" %8.2f", s * 1e3);
    std::printf(" | %016llx\n", static_cast<unsigned long long>(piece_digest(piece)));
    std::fflush(stdout);
  }
  return 0;
}
