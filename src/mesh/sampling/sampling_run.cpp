/*
 * Advances one sampling run: each call feeds the host's answers to the lattice. Once the lattice
 * finishes, the call builds a planar model, records its self-check share in history, and either
 * restarts on a finer lattice or marks the run finished.
 */
#include "mesh/sampling/sampling_run.hpp"

#include "base/fault.hpp"
#include "base/span.hpp"
#include "mesh/sampling/model.hpp"
#include "mesh/sampling/sampler.hpp"

namespace qm::mesh {

// Example: spacing 2.0 with share 0.30 fails the 0.329 test and passes 0.281, giving 1.0. A NaN
// share fails the negated test and gives nothing.
std::optional<double> finer_spacing(double spacing, double share) {
  if (spacing != 2.0 || !(share >= 0.181)) return std::nullopt;
  if (share >= 0.329) return 0.7;
  if (share >= 0.281) return 1.0;
  return 1.4;
}

AdvanceResult model_step(SamplingRun& run, const HeightAnswers& answers) {
  Lattice& l = run.lattice;
  // A finished run is never advanced again; it only reports its lattice's state.
  if (run.finished) {
    return AdvanceResult{l.level, l.step, l.pending.size(), l.finished ? AdvanceTag::done : AdvanceTag::ask};
  }
  const AdvanceResult r = sampler_advance(l, answers);
  if (r.tag == AdvanceTag::wait) return AdvanceResult{r.first, 0.0, 0, AdvanceTag::wait};
  if (r.tag == AdvanceTag::ask) return r;

  double share;
  {
    base::SpanTimer span("selfcheck.share");
    if (!l.finished) base::fault("a model is made from a finished run");
    const Model model = build_model(l);
    share = self_check_share(l, run.cover, model);
  }
  run.history.emplace_back(l.spacing, share);
  // The new lattice's spacing is below 2.0, so finer_spacing refuses it and the re-run happens at
  // most once.
  const std::optional<double> finer = run.finer != 0 ? finer_spacing(l.spacing, share) : std::nullopt;
  if (finer) {
    run.lattice = lattice_new(run.cover, *finer);
    return AdvanceResult{run.lattice.level, run.lattice.step, run.lattice.pending.size(), AdvanceTag::ask};
  }
  run.finished = 1;
  return r;
}

void release_levels(SamplingRun& run) {
  // Swapping with empty temporaries releases the capacity, not just the size.
  std::vector<Level>().swap(run.lattice.levels);
  run.lattice.samples = base::HashMap<TerrainPoint, double>();
  std::vector<TerrainPoint>().swap(run.lattice.pending);
}

}  // namespace qm::mesh
