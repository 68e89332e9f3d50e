"""Soak benchmark of the terrain store running past its byte limit into its steady state.

The simulated host (scripts/soak_host.lua) with map pages asking for meshes until the terrain store
has been evicting pieces for a while, a client polling GET /v1/status, and the host's Lua side calling
`status` a few times a second. Prints progress every 10 s (with the host's resident memory beside
the store's estimate and the reservations), then the figures and one summary line. The figures are
judged from the moment the store first evicted a piece (piecesEvicted > 0), or over the whole run
when it never did: the module's memory (the host's RSS over the idle host's, measured before the
pages start: its maximum, and its growth over the last 10 and the last 5 minutes), Lua `status`
busy answers, GET /v1/status latency, pieces built per 10 s after against before.

Page patterns (--pattern, a comma-separated list; with one pattern --pages pages of it, default 3,
with several one page each unless --pages says otherwise, the list repeated):
  views   a view of --view-km (12 km) panning east by half a view per stream, row after row
  sparse  ~350 rings of ~30 m per stream, each in a different 2 km map square, over the whole map
          (the ground around airfields or waypoints), as many as fit the 16 KiB request head
  rough   1.97 km boxes panning like views over rough ground: the host's hills get --relief metres
          (20 unless given) of short-wavelength relief; beside pages of other patterns the rough
          pages pan over one 8 km square and the relief is only there, as in mixed
  wander  views jumping across the map and zooming in and out (2 to 32 km), moving on after
          15 to 45 s whether or not the stream has ended, and after a refusal; each box under the
          route's cell cap
  mixed   (alone) two views, one sparse, one rough page panning over one 8 km square (the relief
          only there) and one wander
  drop    a random 4 to 38 km view anywhere on the map, its first 1 to 3 frames read, then the next
          view opened at once (the stream dropped, as a page panned and zoomed in a hurry does)

    python3 scripts/soak.py [--pattern views] [--pages 3] [--minutes 10] [--settle 10] [--max-minutes 60]
                            [--relief M] [--rest 30] [--module-dir DIR] [--view-km 12] [--budget 1000]
                            [--peers N] [--strict]

With --peers N the pages connect from N loopback addresses, page i from 127.0.0.(2 + i % N) (so
that the server's per-peer limits on connections and streams fall on pages that share an address),
and each page comes back under a new name with nothing held after every stream it finishes: pages
that come and go. Without it each page has an address of its own and keeps its name.

Each page's line counts its refused requests and failed squares. Once the pages stop, the module's
memory --rest seconds later (30) is held to the store's estimate then plus 48 MiB.

The run lasts at least --minutes, then until pieces have been evicted for --settle minutes, and never
longer than --max-minutes (--max-minutes equal to --minutes gives a run of fixed length).

Exits 1 when the run itself broke (host gone, no status, nothing built or failed), or with --strict when a goal
failed; otherwise 0 (the verdict is printed)."""
import random
import argparse
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "tests", "support"), os.path.join(ROOT, "tests", "http")]
import qmhttp  # noqa: E402
from test_mesh_have import box, id_ranges, piece_id  # noqa: E402
from test_mesh_route import Stream, headers  # noqa: E402

MIB = 1024 * 1024
WINDOW = 10.0
KM_LAT, KM_LON = 1 / 110.9, 1 / 92.8   # degrees per km near 33.5N (the simulated map's origin)
WEST, EAST = 65.3, 67.9                # land from the coast to the map's eastern edge


def rss_bytes(pid):
    """The process's resident set (VmRSS) in bytes; None where /proc does not say."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


HEAD_LIMIT = 16384     # the module's request head limit (bytes)
SQUARE = 2048          # the map's squares (terrain units, metres)
RING_M = 30            # side of a sparse page's rings (metres)
SPARSE_RINGS = 350


class Page(threading.Thread):
    """A map page: asks for its areas one stream after another, holds the piece ids of its last two
    streams and names them in "have". Subclasses say which areas."""

    def __init__(self, port, index, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.name, self.source = "soak%d" % index, "127.0.2.%d" % (index + 1)
        self.renamed = False     # each stream under a new page name, holding nothing (--peers)
        self.step = 0
        self.held, self.epoch = {}, None     # piece id -> step it came in
        self.pieces = self.piece_bytes = self.errors = 0
        self.ends, self.refusals = {}, {}
        self.failed = 0          # failed squares, summed over the streams' ends
        self.leave_at = None     # when set, the page moves on at that time (monotonic) however far its stream got

    def areas(self):
        raise NotImplementedError

    def query(self):
        q = "page=%s&theatre=Afghanistan&areas=%s" % (self.name, self.areas())
        if self.held and self.epoch:
            have = "&have=%s:%s" % (self.epoch, id_ranges(self.held))
            if head_bytes(self.port, q + have) <= HEAD_LIMIT:
                q += have
        return q

    def run(self):
        while not self.stop.is_set():
            try:
                s = Stream(self.port, self.query(), source=self.source)
            except (OSError, EOFError):
                self.errors += 1
                self.stop.wait(1)
                continue
            try:
                code = int(s.head.split()[1])
                if code != 200:
                    reason = "%d %s" % (code, s.buf[:60].decode("latin-1"))
                    self.refusals[reason] = self.refusals.get(reason, 0) + 1
                    retry = [line for line in s.head.split("\r\n") if line.startswith("Retry-After:")]
                    self.stop.wait(min(5.0, float(retry[0].split()[1])) if retry else 2.0)
                    self.refused(code)
                    continue
                if self.read(s):
                    self.step += 1
                    self.held = {i: n for i, n in self.held.items() if n >= self.step - 2}
                    if self.renamed:
                        # The page goes; another comes in its place under a name of its own.
                        self.name = "%s-%d" % (self.name.split("-")[0], self.step)
                        self.held, self.epoch = {}, None
            except (OSError, EOFError, ValueError):
                self.errors += 1
                self.stop.wait(1)
            finally:
                s.close()

    def refused(self, code):
        """Called after a refused request (status `code`), before the next; the page asks the same again."""

    def read(self, s):
        """Reads the stream to its end; True when it ended (any reason), False when stopped."""
        while not self.stop.is_set():
            if self.leave_at is not None and time.monotonic() >= self.leave_at:
                self.ends["left early"] = self.ends.get("left early", 0) + 1
                return True
            kind, payload = s.frame()
            if kind == 1:
                if payload["epoch"] != self.epoch:
                    self.held = {}
                self.epoch = payload["epoch"]
            elif kind == 3:
                self.held[piece_id(payload)] = self.step
                self.pieces += 1
                self.piece_bytes += len(payload)
            elif kind == 2:
                for part in payload["drop"].split(","):
                    first, _, last = part.partition("-")
                    for i in range(int(first), int(last or first) + 1):
                        self.held.pop(i, None)
            elif kind == 6:
                reason = payload.get("end", "?")
                if payload.get("failed"):
                    reason += " (failed squares)"
                    self.failed += int(payload["failed"])
                self.ends[reason] = self.ends.get(reason, 0) + 1
                return True
        return False


class Views(Page):
    """A square view panning east by half its view per stream, row after row; the pages of this kind
    take alternate rows."""

    def __init__(self, port, index, stop, view_km, nth, of, south=33.55):
        super().__init__(port, index, stop)
        self.nth, self.of, self.south = nth, of, south
        self.dlat, self.dlon = view_km * KM_LAT, view_km * KM_LON

    def areas(self):
        per_row = int((EAST - WEST - self.dlon) / (self.dlon / 2))
        row, col = divmod(self.step, per_row)
        lat = self.south + (row * self.of + self.nth) * 1.4 * self.dlat
        lon = WEST + col * self.dlon / 2
        return box(lat, lon, lat + self.dlat, lon + self.dlon)


class RegionViews(Views):
    """Boxes of view_km panning east by half a box per stream over one square region of region_km
    (south-west corner south, west), row after row, and from its first box again after its last."""

    def __init__(self, port, index, stop, view_km, south, west, region_km):
        super().__init__(port, index, stop, view_km, 0, 1, south)
        self.west = west
        self.per_row = self.rows = int((region_km - view_km) / (view_km / 2)) + 1

    def areas(self):
        row, col = divmod(self.step % (self.rows * self.per_row), self.per_row)
        lat, lon = self.south + row * self.dlat / 2, self.west + col * self.dlon / 2
        return box(lat, lon, lat + self.dlat, lon + self.dlon)


class Sparse(Page):
    """Many small areas: rings of RING_M metres at the centres of map squares, each ring of a stream in
    a square of its own, going through all the map's land squares in a shuffled order (the pages of
    this kind start at different points of it); as many rings, up to SPARSE_RINGS, as fit the head."""

    def __init__(self, port, index, stop, centres, nth, of):
        super().__init__(port, index, stop)
        self.centres = centres
        self.next = nth * len(centres) // of
        self.rings = 0

    def areas(self):
        dlat, dlon = round(RING_M / 1000 * KM_LAT * 1e5), round(RING_M / 1000 * KM_LON * 1e5)
        fixed = head_bytes(self.port, "page=%s&theatre=Afghanistan&areas=" % self.name)
        rings, size = [], fixed
        while len(rings) < SPARSE_RINGS:
            lat, lon = self.centres[(self.next + len(rings)) % len(self.centres)]
            ring = "%.5f,%.5f;0,%d;%d,0;0,%d" % (lat - dlat / 2e5, lon - dlon / 2e5, dlon, dlat, -dlon)
            if size + len(ring) + 1 > HEAD_LIMIT:
                break
            rings.append(ring)
            size += len(ring) + 1
        self.rings = len(rings)
        return "|".join(rings)

    def read(self, s):
        ended = super().read(s)
        if ended:
            self.next = (self.next + self.rings) % len(self.centres)
        return ended


class Wander(Page):
    """A view that jumps across the map, zooms in and out (2 to 32 km, a screen's 16:10 shape) and
    pans a little, moving on after 15 to 45 s whether or not its stream has ended (its next request
    replaces the stream, as a page's user who moves on does); the same path for the same page on
    every run. Its box stays under the mesh route's cell cap (a 32 km view south of about 34.5 N
    would pass it), and after a refusal it moves on: zoomed in after a 413, elsewhere after any
    other."""

    def __init__(self, port, index, stop):
        super().__init__(port, index, stop)
        self.rng = random.Random(4711 + index)
        self.km = 8.0
        self.jump()

    def jump(self):
        self.lat, self.lon = self.rng.uniform(31.7, 35.4), self.rng.uniform(WEST + 0.2, EAST - 0.3)

    def areas(self):
        self.leave_at = time.monotonic() + self.rng.uniform(15, 45)
        km = self.km * min(1.0, math.sqrt(CELL_CAP * 0.97 / box_cells(self.lat, self.km, 1.6 * self.km)))
        half_lat, half_lon = km * KM_LAT / 2, 1.6 * km * KM_LON / 2
        return box(self.lat - half_lat, self.lon - half_lon, self.lat + half_lat, self.lon + half_lon)

    def refused(self, code):
        if code == 413:
            self.km = max(2.0, self.km / 2)
        else:
            self.jump()

    def read(self, s):
        ended = super().read(s)
        if ended:
            move = self.rng.random()
            if move < 0.3:
                self.jump()
            elif move < 0.55:
                self.km = max(2.0, self.km / 2)
            elif move < 0.8:
                self.km = min(32.0, self.km * 2)
            else:
                self.lat += self.rng.choice((-0.5, 0.5)) * self.km * KM_LAT
                self.lon += self.rng.choice((-0.5, 0.5)) * 1.6 * self.km * KM_LON
        return ended


CELL = 64               # the route's map cells (terrain units)
CELL_CAP = 400000       # the most cells a mesh request's areas may cover (413 past it)


def box_cells(lat, height_km, width_km):
    """About how many of the route's cells a box of height_km by width_km (as the pages make it from
    KM_LAT and KM_LON) centred at lat covers: a degree of longitude is longer to the south."""
    height = height_km * 1000
    width = width_km * KM_LON * 111320 * math.cos(math.radians(lat))
    return (height / CELL + 2) * (width / CELL + 2)


def head_bytes(port, query):
    """Bytes of the request head a Stream sends for this query."""
    lines = ["GET /v1/mesh?%s HTTP/1.1" % query] + ["%s: %s" % h for h in headers(port)]
    return len(("\r\n".join(lines) + "\r\n\r\n").encode())


def square_centres():
    """(lat, lon) of the centre of every map square on land, by the simulated world's own map, in a
    shuffled order that is the same on every run."""
    script = ('package.path = [[%s/?.lua;]] .. package.path\n' % os.path.join(ROOT, "sim") +
              'local W = require("world")\n'
              'local w = W.new("tm")\n'
              'local S, last = %d, math.floor(W.EXTENT / %d) - 1\n' % (SQUARE, SQUARE) +
              'for i = -last, last - 1 do\n'
              '  for j = -last, last - 1 do\n'
              '    local x, z = (i + 0.5) * S, (j + 0.5) * S\n'
              '    if z > W.features.coast(x) + S then\n'
              '      io.write(string.format("%.7f %.7f\\n", w.map.to_latlon(x, z)))\n'
              '    end\n'
              '  end\n'
              'end\n')
    out = subprocess.run(["lua5.1", "-e", script], capture_output=True, text=True, check=True).stdout
    centres = [tuple(float(v) for v in line.split()) for line in out.splitlines()]
    random.Random(2048).shuffle(centres)
    return centres


class StatusPoller(threading.Thread):
    """GET /v1/status every `period` seconds: latency of each answer and the terrain figures."""

    def __init__(self, port, period, stop, limit):
        super().__init__(daemon=True)
        self.port, self.period, self.stop, self.limit = port, period, stop, limit
        self.latencies, self.failures = [], 0
        self.answered = []          # (t, latency) of every answer
        self.last = None            # (t, store, work) of the latest answer
        self.limit_at = None        # time the store first reached its limit
        self.evict_at = None        # time the store was first seen to have evicted a piece
        self.lock = threading.Lock()

    def run(self):
        start = time.monotonic()
        n = 0
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                code, _, body = qmhttp.get(self.port, "/v1/status", source="127.0.3.1")
                took = time.monotonic() - began
                mesh = json.loads(body)["mesh"] if code == 200 else None
            except (OSError, ValueError):
                code, mesh = None, None
            with self.lock:
                if mesh is None:
                    self.failures += 1
                else:
                    self.latencies.append(took)
                    self.answered.append((began, took))
                    store, work = mesh["store"], mesh["work"]
                    self.last = (began, store, work)
                    reached = store["bytes"] >= self.limit or store["piecesEvicted"] or store["samplesEvicted"]
                    if reached and self.limit_at is None:
                        self.limit_at = began
                    if store["piecesEvicted"] and self.evict_at is None:
                        self.evict_at = began
            n += 1
            self.stop.wait(max(0.0, start + n * self.period - time.monotonic()))


class HostOutput(threading.Thread):
    """Reads the host's output: keeps its latest status counts, echoes everything else."""

    def __init__(self, proc):
        super().__init__(daemon=True)
        self.proc = proc
        self.calls = self.busy = self.other = 0
        self.slowest = "?"
        self.serving = threading.Event()

    def take(self, line):
        """Keeps what a line of the host's own figures says; false for any other line."""
        if not line.startswith("soak-host: "):
            return False
        f = dict(kv.split("=") for kv in line.split()[1:])
        self.calls, self.busy, self.other = int(f["calls"]), int(f["busy"]), int(f["other"])
        self.slowest = f["slowest"]
        return True

    def run(self):
        for line in self.proc.stdout:
            if self.take(line):
                continue
            if "serving on" in line:
                self.serving.set()
            sys.stdout.write("host| " + line)
            sys.stdout.flush()


class Drop(Page):
    """A view of 4 to 38 km at a random place, dropped after its first 1 to 3 frames for the next
    one at once; the same views for the same page on every run."""

    def __init__(self, port, index, stop):
        super().__init__(port, index, stop)
        self.rng = random.Random(9173 + index)

    def areas(self):
        km = self.rng.uniform(4.0, 38.0)
        lat = self.rng.uniform(31.7, 35.4 - km * KM_LAT)
        lon = self.rng.uniform(WEST + 0.2, EAST - 0.1 - km * KM_LON)
        return box(lat, lon, lat + km * KM_LAT, lon + km * KM_LON)

    def read(self, s):
        for _ in range(self.rng.randint(1, 3)):
            if self.stop.is_set():
                return False
            kind, payload = s.frame()
            if kind == 6:
                self.ends[payload.get("end", "?")] = self.ends.get(payload.get("end", "?"), 0) + 1
                return True
            if kind == 3:
                self.pieces += 1
                self.piece_bytes += len(payload)
        self.ends["dropped"] = self.ends.get("dropped", 0) + 1
        return True


def mib(n):
    return n / MIB


PATTERNS = ("views", "sparse", "rough", "wander", "drop", "mixed")
MIXED = ("views", "views", "sparse", "rough", "wander")
ROUGH_KM = 1.97
ROUGH_RELIEF = 20.0
REGION = (31.8, 65.3, 8.0)  # the mixed pattern's rough ground: south-west corner (lat, lon) and side (km)
MODULE_LIMIT_MIB = 160.0    # the store's 64 MiB and the reservations' 96 MiB
FLAT_MIB = 2.0              # the most the module's memory may grow over the window judged
REST_MIB = 48.0             # the most the module may hold beside the store's estimate once the pages stop


def make_pages(args, port, stop, kinds):
    centres = square_centres() if "sparse" in kinds else None
    pages = []
    for i, kind in enumerate(kinds):
        nth, of = kinds[:i].count(kind), kinds.count(kind)
        if kind == "views":
            pages.append(Views(port, i, stop, args.view_km, nth, of))
        elif kind == "rough" and args.relief_region:
            pages.append(RegionViews(port, i, stop, ROUGH_KM, *REGION))
        elif kind == "rough":
            pages.append(Views(port, i, stop, ROUGH_KM, nth, of, south=31.8))
        elif kind == "sparse":
            pages.append(Sparse(port, i, stop, centres, nth, of))
        elif kind == "drop":
            pages.append(Drop(port, i, stop))
        else:
            pages.append(Wander(port, i, stop))
        pages[-1].kind = kind
        if args.peers:
            pages[-1].source, pages[-1].renamed = "127.0.0.%d" % (2 + i % args.peers), True
    return pages


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=__doc__.split("\n\n", 2)[2],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pattern", default="views",
                    help="page patterns, comma-separated: views, sparse, rough, wander, drop, or mixed alone (default views)")
    ap.add_argument("--pages", type=int, default=None,
                    help="pages (default 3 for one pattern, one per pattern for several)")
    ap.add_argument("--minutes", type=float, default=10.0, help="the shortest run (minutes)")
    ap.add_argument("--settle", type=float, default=10.0,
                    help="after --minutes, run until pieces have been evicted this long (minutes)")
    ap.add_argument("--max-minutes", type=float, default=None,
                    help="the longest run (minutes; default the larger of 60 and --minutes)")
    ap.add_argument("--relief", type=float, default=None,
                    help="the host's short-wavelength relief (metres; default 20 with a rough page, else 0)")
    ap.add_argument("--view-km", type=float, default=12.0, help="side of a views page's square view")
    ap.add_argument("--budget", type=int, default=1000, help="host terrain budget (microseconds)")
    ap.add_argument("--status-ms", type=float, default=200.0, help="GET /v1/status period")
    ap.add_argument("--lua-status-every", type=int, default=15, help="frames between Lua status calls")
    ap.add_argument("--limit-mib", type=float, default=64.0, help="the store's byte limit that the run is judged against (MiB; the module's own, 64, which this does not change)")
    ap.add_argument("--module-dir", "--module", dest="module", default=os.path.join(ROOT, "build", "default"),
                    help="build directory of the module the host loads (default build/default)")
    ap.add_argument("--rest", type=float, default=30.0,
                    help="seconds after the pages stop at which the module's memory is held to the store's")
    ap.add_argument("--peers", type=int, default=0,
                    help="pages from this many source addresses, page i from 127.0.0.(2 + i %% N), each stream "
                         "under a new page name (pages that come and go); 0: each page from its own address "
                         "under one name")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--strict", action="store_true", help="exit 1 when a goal fails")
    args = ap.parse_args()
    if not 0 <= args.peers <= 250:
        ap.error("--peers is 0 to 250")
    patterns = [p.strip() for p in args.pattern.split(",") if p.strip()]
    wrong = [p for p in patterns if p not in PATTERNS]
    if not patterns or wrong or ("mixed" in patterns and len(patterns) > 1):
        ap.error("--pattern takes %s (comma-separated; mixed alone), not %r" % (", ".join(PATTERNS), args.pattern))
    # Rough ground in one region when rough pages go beside pages of other patterns, so that those
    # stay on plain ground.
    args.relief_region = patterns == ["mixed"] or ("rough" in patterns and len(set(patterns)) > 1)
    if patterns == ["mixed"]:
        patterns = list(MIXED)
    count = args.pages if args.pages is not None else (3 if len(patterns) == 1 else len(patterns))
    if count < 1:
        ap.error("--pages must be at least 1")
    kinds = [patterns[i % len(patterns)] for i in range(count)]
    if args.relief is None:
        args.relief = ROUGH_RELIEF if "rough" in kinds else 0.0
    if args.max_minutes is None:
        args.max_minutes = max(60.0, args.minutes)
    if args.max_minutes < args.minutes:
        ap.error("--max-minutes is shorter than --minutes")
    if not os.path.isdir(args.module):
        ap.error("no build directory %s" % args.module)
    port = args.port or qmhttp.free_port()
    limit = int(args.limit_mib * MIB)

    cmd = ["lua5.1", os.path.join(ROOT, "scripts", "soak_host.lua"),
           "--status-every", str(args.lua_status_every), "--module", os.path.abspath(args.module),
           "--port", str(port), "--budget", str(args.budget), "--relief", "%g" % args.relief,
           "--seconds", str(int(args.max_minutes * 60) + 120)]
    if args.relief_region:
        south, west, side = REGION
        cmd[2:2] = ["--relief-region", "%g,%g,%g,%g" % (south, west, south + side * KM_LAT, west + side * KM_LON)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=qmhttp.host_env())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    stop = threading.Event()
    try:
        return run(args, kinds, port, limit, proc, stop)
    finally:
        stop.set()
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def describe(kinds, args):
    parts = []
    for kind in dict.fromkeys(kinds):
        n = kinds.count(kind)
        what = {"views": "%g km views" % args.view_km, "sparse": "sparse (%d rings of %d m)" % (SPARSE_RINGS, RING_M),
                "rough": "rough (%g km boxes%s)" % (ROUGH_KM, " in one %g km square" % REGION[2]
                                                    if args.relief_region else ""),
                "wander": "wander (2-32 km)", "drop": "drop (4-38 km)"}[kind]
        parts.append("%d %s" % (n, what))
    if args.peers:
        parts.append("from %d peers under new names" % args.peers)
    return ", ".join(parts)


def run(args, kinds, port, limit, proc, stop):
    host = HostOutput(proc)
    host.start()
    if not host.serving.wait(20):
        print("soak: the host did not start serving")
        return 1
    if not qmhttp.wait_for_projection(port):
        print("soak: no map projection in time")
        return 1

    idle = rss_bytes(proc.pid)
    poller = StatusPoller(port, args.status_ms / 1000, stop, limit)
    pages = make_pages(args, port, stop, kinds)
    for t in [poller] + pages:
        t.start()
    print("soak: port %d, pages: %s; relief %g m; %g to %g min (settle %g min after the first eviction), "
          "store limit %.0f MiB, module %s"
          % (port, describe(kinds, args), args.relief, args.minutes, args.max_minutes, args.settle, args.limit_mib,
             os.path.abspath(args.module)))

    started = time.monotonic()
    marks = []     # (t, built) every 10 s
    rss = []       # (t, host RSS bytes) every 10 s
    busy_at_evict = None  # the host's (busy, calls) when the first eviction was seen
    broke = None
    k = 0
    while True:
        k += 1
        stop.wait(max(0.0, started + k * WINDOW - time.monotonic()))
        if proc.poll() is not None:
            broke = "the host exited (code %s)" % proc.returncode
            break
        with poller.lock:
            last, lat = poller.last, list(poller.latencies)
        elapsed = k * WINDOW
        evict_at = poller.evict_at
        done = (elapsed >= args.max_minutes * 60 - 1e-6 or
                (elapsed >= args.minutes * 60 - 1e-6 and evict_at is not None
                 and time.monotonic() - evict_at >= args.settle * 60))
        if last is None:
            if done:
                break
            continue
        t, store, work = last
        marks.append((t, work["built"]))
        now_rss = rss_bytes(proc.pid)
        if now_rss is not None:
            rss.append((time.monotonic(), now_rss))
        if evict_at is not None and busy_at_evict is None:
            busy_at_evict = (host.busy, host.calls)
        delta = work["built"] - marks[-2][1] if len(marks) > 1 else 0
        print("t=%4.0fs built=%d (+%d) store=%.1fMiB pinned=%.1fMiB reserved=%.1fMiB rss=%s owners=%d evicted=%d/%d"
              " busy=%d/%d status p99=%.1fms%s%s"
              % (t - started, work["built"], delta, mib(store["bytes"]), mib(store["pinnedBytes"]),
                 mib(store["reservedBytes"]), "%.1fMiB" % mib(now_rss) if now_rss is not None else "?",
                 store["ownerSquares"], store["piecesEvicted"], store["samplesEvicted"],
                 host.busy, host.calls, 1000 * percentile(lat[-50:], 99),
                 " [over limit]" if poller.limit_at else "", " [evicting]" if evict_at else ""))
        sys.stdout.flush()
        if done:
            break
    stop.set()
    for t in pages + [poller]:
        t.join(12)
    rest = None if broke or idle is None else rest_after(args, port, proc, idle)
    return report(args, poller, pages, host, marks, started, broke, (idle, rss, busy_at_evict), rest)


def rest_after(args, port, proc, idle):
    """Once the pages have stopped: the module's memory and the store's figures every 10 s up to --rest
    seconds, as (module bytes, store) at the last; None when the host or its status did not answer."""
    stopped = time.monotonic()
    k, last = 0, None
    while k * WINDOW < args.rest:
        k += 1
        time.sleep(max(0.0, stopped + min(k * WINDOW, args.rest) - time.monotonic()))
        now_rss = rss_bytes(proc.pid)
        try:
            code, _, body = qmhttp.get(port, "/v1/status", source="127.0.3.1")
            store = json.loads(body)["mesh"]["store"] if code == 200 else None
        except (OSError, ValueError):
            store = None
        if proc.poll() is not None or now_rss is None or store is None:
            print("rest: no figures %.0f s after the pages stopped" % (time.monotonic() - stopped))
            return None
        last = (now_rss - idle, store)
        print("rest t=+%.0fs module=%.1fMiB store=%.1fMiB pieces=%d samples=%d"
              % (time.monotonic() - stopped, mib(last[0]), mib(store["bytes"]), store["pieces"], store["samples"]))
    return last


def growth_over(series, end, window):
    """Growth (bytes) of (t, bytes) samples over the last `window` seconds before `end`: the mean of
    its last minute less the mean of its first minute; with the span it covers (s). None when the
    samples cover less than two minutes."""
    tail = [(t, r) for t, r in series if t >= end - window]
    if not tail or tail[-1][0] - tail[0][0] < 120:
        return None, 0.0
    first = [r for t, r in tail if t < tail[0][0] + 60]
    last = [r for t, r in tail if t >= end - 60]
    return statistics.mean(last) - statistics.mean(first), end - tail[0][0]


def memory_report(idle, rss, at, started):
    """Prints the host's RSS figures and the module's memory from `at` (the first eviction, or the
    start when None). Returns the module's maximum, its growth over the last 10 min and over the
    last 5 min (MiB; None where there is nothing to say), and the seconds judged."""
    if idle is None or not rss:
        print("host RSS: not measured (no /proc)")
        return None, None, None, 0.0
    print("host RSS: idle %.1f MiB, last %.1f MiB, max %.1f MiB" % (mib(idle), mib(rss[-1][1]), mib(max(r for _, r in rss))))
    after = [(t, r - idle) for t, r in rss if at is None or t >= at]
    if not after:
        print("module memory after the first eviction: no sample")
        return None, None, None, 0.0
    module = max(r for _, r in after)
    end = after[-1][0]
    span = end - after[0][0]
    growths = []
    texts = []
    for window in (600, 300):
        g, covered = growth_over(after, end, window)
        growths.append(g)
        if g is None:
            texts.append("last %d min: too short" % (window // 60))
        else:
            texts.append("last %d min%s: %+.1f MiB" % (window // 60, "" if covered >= window - WINDOW
                                                       else " (only %.0f s)" % covered, mib(g)))
    print("module memory %s (RSS over the idle host's, %.0f s): max %.1f MiB, last %.1f MiB; growth (last minute's "
          "mean less the first minute's) %s"
          % ("after the first eviction" if at is not None else "over the whole run", span, mib(module),
             mib(after[-1][1]), ", ".join(texts)))
    return (mib(module), None if growths[0] is None else mib(growths[0]),
            None if growths[1] is None else mib(growths[1]), span)


def fmt(value, form="%.1f"):
    return "?" if value is None else form % value


def report(args, poller, pages, host, marks, started, broke, memory=(None, [], None), rest=None):
    idle, rss, busy_at_evict = memory
    at = poller.evict_at if busy_at_evict else None    # as the last 10 s line saw it
    before, after, bars = [], [], []
    marked = False
    for (t0, b0), (t1, b1) in zip(marks, marks[1:]):
        rate = (b1 - b0) * WINDOW / (t1 - t0)
        if at is None or t1 <= at:
            if b0 > 0:
                before.append(rate)
        elif t0 >= at:
            after.append(rate)
        bar = "| " if at is not None and t1 > at and not marked else ""
        marked = marked or bool(bar)
        bars.append(bar + "%.0f" % rate)
    print()
    print("built per 10 s (| = pieces first evicted): " + " ".join(bars))
    for p in pages:
        print("page %s (%s): %d streams, %d pieces (%.1f MiB), %d refused, %d failed squares, ends %s, refusals %s, "
              "errors %d" % (p.name, p.kind, p.step, p.pieces, mib(p.piece_bytes), sum(p.refusals.values()), p.failed,
                             p.ends or "{}", p.refusals or "{}", p.errors))
    if poller.last is None:
        print("soak: no status answer at all")
        return 1
    _, store, work = poller.last
    print("store: bytes=%.1fMiB evictable=%.1fMiB pinned=%.1fMiB reserved=%.1fMiB pieces=%d samples=%d "
          "ownerSquares=%d piecesEvicted=%d samplesEvicted=%d squaresForgotten=%d pinsOver=%s"
          % (mib(store["bytes"]), mib(store["evictableBytes"]), mib(store["pinnedBytes"]),
             mib(store["reservedBytes"]), store["pieces"], store["samples"], store["ownerSquares"],
             store["piecesEvicted"], store["samplesEvicted"], store["squaresForgotten"], store["pinsOver"]))
    print("work: " + " ".join("%s=%s" % (k, work[k]) for k in
                              ("started", "built", "cancelled", "conflicts", "failed", "returned", "heldBack",
                               "buildsStopped", "owedBytes", "error")))
    end = marks[-1][0] if marks else started
    print("store limit reached: " + ("at t=%.0fs" % (poller.limit_at - started) if poller.limit_at else "never"))
    if at is not None:
        print("pieces first evicted at t=%.0fs; judged: the %.0f s after it" % (at - started, end - at))
    else:
        print("pieces never evicted: judged: the whole run (%.0f s)" % (end - started))
    scope = "after the first eviction" if at is not None else "over the whole run"
    lat = [1000 * x for x in poller.latencies]
    p50, p99, longest = percentile(lat, 50), percentile(lat, 99), max(lat, default=float("nan"))
    print("GET /v1/status: %d answers, %d failed, p50=%.1fms p99=%.1fms max=%.1fms"
          % (len(lat), poller.failures, p50, p99, longest))
    busy = 100.0 * host.busy / host.calls if host.calls else float("nan")
    print("Lua status: %d calls, %d busy (%.2f%%), %d other, slowest %s" % (host.calls, host.busy, busy, host.other,
                                                                          host.slowest))
    share = lambda b, c: 100.0 * b / c if c else float("nan")
    if busy_at_evict:
        busy_before = share(*busy_at_evict)
        busy_judged = share(host.busy - busy_at_evict[0], host.calls - busy_at_evict[1])
        calls_judged = host.calls - busy_at_evict[1]
    else:
        busy_before, busy_judged, calls_judged = float("nan"), busy, host.calls
    judged_lat = [1000 * took for t, took in poller.answered if at is None or t >= at]
    j99, jmax = percentile(judged_lat, 99), max(judged_lat, default=float("nan"))
    if at is not None:
        print("Lua status busy before the first eviction %.2f%%, after %.2f%%; GET /v1/status after it: %d answers, "
              "p99=%.1fms max=%.1fms" % (busy_before, busy_judged, len(judged_lat), j99, jmax))
    module, growth10, growth5, span = memory_report(idle, rss, at, started)
    # Flat is judged over the last 10 minutes, or the last 5 for a shorter span; not under 5.
    growth = growth10 if span >= 600 - WINDOW else growth5 if span >= 300 - WINDOW else None
    growth_name = "10 min" if span >= 600 - WINDOW else "5 min"

    rest_module = rest_store = None
    if rest is not None:
        rest_module, rest_store = mib(rest[0]), mib(rest[1]["bytes"])
        print("%g s after the pages stopped: module memory %.1f MiB, the store's estimate %.1f MiB (%d pieces, "
              "%d samples): %+.1f MiB beside it" % (args.rest, rest_module, rest_store, rest[1]["pieces"],
                                                   rest[1]["samples"], rest_module - rest_store))

    rb = statistics.mean(before) if before else float("nan")
    ra = statistics.mean(after) if after else float("nan")
    ratio = ra / rb if before and after and rb > 0 else float("nan")
    # The mean hides stalls that recover, so every window after the first eviction is held to the goal too.
    slow = [r for r in after if r < rb / 2]
    worst = min(after, default=float("nan"))
    goals = [
        ("pieces/10s after the first eviction within a factor 2 of before (mean and every window)",
         None if at is None else bool(before and after and 0.5 <= ratio <= 2.0 and not slow),
         "ratio %.2f, worst window %.0f, %d of %d windows under half the before rate"
         % (ratio, worst, len(slow), len(after)) if after
         else "pieces never evicted: not judged" if at is None else "no window after it"),
        ("Lua status busy under 5% " + scope, calls_judged > 0 and busy_judged < 5.0,
         "%.2f%% of %d calls" % (busy_judged, calls_judged)),
        ("GET /v1/status p99 under 100 ms " + scope, bool(judged_lat) and j99 < 100.0 and not poller.failures,
         "p99 %.1fms, max %.1fms, %d failed" % (j99, jmax, poller.failures)),
        ("module memory at most %.0f MiB %s" % (MODULE_LIMIT_MIB, scope),
         module is not None and module <= MODULE_LIMIT_MIB, "max %s MiB" % fmt(module)),
        ("module memory flat (at most %+.0f MiB over the last %s)" % (FLAT_MIB, growth_name),
         None if growth is None else growth <= FLAT_MIB,
         "%s MiB" % fmt(growth, "%+.1f") if growth is not None else "too short a span to say (%.0f s)" % span),
        ("module memory %g s after the pages stop at most the store's estimate + %.0f MiB" % (args.rest, REST_MIB),
         None if rest is None else rest_module <= rest_store + REST_MIB,
         "not measured" if rest is None else "%.1f MiB beside %.1f MiB" % (rest_module, rest_store)),
    ]
    for text, ok, detail in goals:
        print("%s: %s (%s)" % ("n/a" if ok is None else "PASS" if ok else "FAIL", text, detail))
    if broke:
        print("soak: run broke: " + broke)
    names = ("pieces", "busy", "status", "memory", "flat", "rest")
    failed = [n for n, (_, ok, _) in zip(names, goals) if ok is False]
    print("soak: pattern=%s evictedFrom=%s judged=%.0fs pieces/10s before=%.1f after=%.1f ratio=%.2f worst=%.0f "
          "slow=%d/%d busy=%.1f%% (before %.1f%%, judged %.1f%%) status p50=%.1fms p99=%.1fms max=%.1fms "
          "judgedP99=%.1fms judgedMax=%.1fms store=%.1fMiB pinned=%.1fMiB evicted=%d samplesEvicted=%d "
          "owners=%d built=%d failed=%d moduleMiB=%s growth10MiB=%s growth5MiB=%s restMiB=%s restStoreMiB=%s "
          "refused=%s failedSquares=%s goals=%s"
          % (pages_kinds(pages), "%.0fs" % (at - started) if at is not None else "never",
             end - (at if at is not None else started), rb, ra, ratio, worst, len(slow), len(after), busy,
             busy_before, busy_judged, p50, p99, longest, j99, jmax, mib(store["bytes"]),
             mib(store["pinnedBytes"]), store["piecesEvicted"], store["samplesEvicted"], store["ownerSquares"],
             work["built"], work["failed"], fmt(module), fmt(growth10, "%+.1f"), fmt(growth5, "%+.1f"),
             fmt(rest_module), fmt(rest_store), "/".join(str(sum(p.refusals.values())) for p in pages),
             "/".join(str(p.failed) for p in pages), "FAIL(" + ",".join(failed) + ")" if failed else "PASS"))
    # Groups given up (failed) are the module at work too; nothing built and nothing failed is not.
    if broke or not (work["built"] or work["failed"]):
        return 1
    return 1 if args.strict and failed else 0


def pages_kinds(pages):
    """The pages' patterns as "views*2,sparse"."""
    kinds = [p.kind for p in pages]
    return ",".join(k if kinds.count(k) == 1 else "%s*%d" % (k, kinds.count(k)) for k in dict.fromkeys(kinds))


if __name__ == "__main__":
    sys.exit(main())
