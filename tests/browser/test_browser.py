"""A real browser reads the module's documents and meshes: headless chromium, driven by
playwright-core, opens test pages served from http://localhost on another port. One page fetches
/v1/status and /v1/aircraft and shows the aircraft count; the same page from a disallowed origin (a
made-up host name that chromium resolves to 127.0.0.1) gets no data. Another reads /v1/mesh streams
of the simulated host with fetch() and a ReadableStream, decodes every frame in its own script, keeps
the pieces, names them in "have" and applies the drop record, and shows what it holds."""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QM_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BUILD = os.environ.get("QM_BUILD_DIR", os.path.join(SOURCE, "build", "default"))
sys.path[:0] = [os.path.join(SOURCE, "tests", "support"), os.path.join(SOURCE, "tests", "http")]
from test_documents import Host  # noqa: E402
from test_terrain_route import SimHost  # noqa: E402

SKIP = 77  # ctest's skip code for this test
MADE_UP_HOST = "made-up-host.test"


def chromium_path():
    for candidate in ("/usr/bin/chromium", shutil.which("chromium")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def install_driver():
    """playwright-core from npm into the build directory (no browser download), once per lock file."""
    work = os.path.join(BUILD, "browser")
    os.makedirs(work, exist_ok=True)
    for name in ("package.json", "package-lock.json", "check_page.mjs"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(work, name))
    marker = os.path.join(work, "node_modules", ".installed-lock")
    with open(os.path.join(HERE, "package-lock.json"), "rb") as f:
        lock = f.read()
    installed = b""
    if os.path.exists(marker):
        with open(marker, "rb") as f:
            installed = f.read()
    if installed != lock:
        env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=work, check=True, env=env, timeout=300)
        with open(marker, "wb") as f:
            f.write(lock)
    return work


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_pages():
    """This folder over HTTP on a free port of 127.0.0.1; shut it down with `stop_pages`."""
    pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=HERE))
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    return pages


def stop_pages(pages):
    pages.shutdown()
    pages.server_close()


def show_pages(work, rules, wait_seconds, *urls):
    """Opens each page in headless chromium; for each, what it showed and the module's answers."""
    with tempfile.TemporaryDirectory(prefix="qm-chromium-") as profile:
        run = subprocess.run(["node", os.path.join(work, "check_page.mjs"), chromium_path(), profile, rules,
                              str(wait_seconds)] + list(urls), capture_output=True, text=True,
                             timeout=wait_seconds * len(urls) + 120)
    if run.returncode != 0:
        raise AssertionError(run.stdout + run.stderr)
    return json.loads(run.stdout.strip().splitlines()[-1])


def rectangle(lat, lon, dlat, dlon):
    return [[lat, lon], [lat, lon + dlon], [lat + dlat, lon + dlon], [lat + dlat, lon]]


# Two areas near the simulated map's origin (33.5N 65.5E on its transverse Mercator map), 1.1 km
# apart, so that meshing one re-cuts no piece of the other: A, 450 m by 2.8 km, spans two of the
# terrain work's squares (32 by 32 cells of 64 m) and comes in more than one piece; B is a square of
# 450 m.
AREA_A = rectangle(33.501, 65.501, 0.004, 0.03)
AREA_B = rectangle(33.511, 65.501, 0.004, 0.005)
# How far the pieces may reach past an area, in degrees: the cells along its outline are 64 m
# squares, and a cell counts when it comes within 32 m of the outline, so every point of it lies
# within 32 + 64 * sqrt(2), about 123 m, of the outline; 150 m in latitude and longitude at 33.5N.
MARGIN_LAT = 150 / 111000.0
MARGIN_LON = 150 / (111000.0 * 0.834)


class Browser(unittest.TestCase):
    def test_page_on_an_allowed_origin_reads_the_documents_and_a_disallowed_one_gets_none(self):
        work = install_driver()
        host = Host()
        pages = serve_pages()
        try:
            self.assertEqual(host.command("mission own"), "ok")
            host.wait_for("/v1/aircraft", lambda d: d["state"] == "mission" and len(d["aircraft"]) == 3)
            _, _, before = host.document("/v1/status")
            page_port = pages.server_address[1]
            api = "http://127.0.0.1:%d" % host.port
            allowed = "http://localhost:%d/page.html?api=%s" % (page_port, api)
            refused = "http://%s:%d/page.html?api=%s" % (MADE_UP_HOST, page_port, api)
            rules = "MAP %s 127.0.0.1, MAP localhost 127.0.0.1" % MADE_UP_HOST
            shown = show_pages(work, rules, 60, allowed, refused)

            self.assertEqual(shown[0]["shown"], "state mission aircraft 3", shown)
            self.assertIn(["/v1/status", 200], shown[0]["answers"])
            self.assertIn(["/v1/aircraft", 200], shown[0]["answers"])

            self.assertTrue(shown[1]["shown"].startswith("failed: "), shown)
            self.assertNotIn(["/v1/status", 200], shown[1]["answers"])
            self.assertNotIn(["/v1/aircraft", 200], shown[1]["answers"])
            _, _, after = host.document("/v1/status")
            self.assertGreater(after["health"]["rejected"], before["health"]["rejected"],
                               "the disallowed origin was answered 403")
        finally:
            stop_pages(pages)
            host.close()

    def test_page_streams_meshes_keeps_their_pieces_and_applies_the_drop_record(self):
        """The page meshes area A; then A and B naming A's pieces in "have", so that only B's come;
        then B alone, naming all it holds, and the drop record takes A's pieces away."""
        work = install_driver()
        host = SimHost("tm")
        pages = serve_pages()
        try:
            plan = {"areas": {"A": AREA_A, "B": AREA_B},
                    "steps": [{"areas": ["A"], "have": False}, {"areas": ["A", "B"], "have": True},
                              {"areas": ["B"], "have": True}]}
            url = "http://localhost:%d/mesh_page.html?%s" % (pages.server_address[1], urllib.parse.urlencode(
                {"api": "http://127.0.0.1:%d" % host.port, "theatre": "Afghanistan", "plan": json.dumps(plan)}))
            shown = show_pages(work, "MAP localhost 127.0.0.1", 600, url)
            self.assertEqual(shown[0]["answers"], [["/v1/mesh", 200]] * 3, shown)
            reports = json.loads(shown[0]["shown"])
            self.assertIsInstance(reports, list, reports)
            first, second, third = reports
            held = set()
            for report in reports:
                self.assertEqual((report["status"], report["contentType"]), (200, "application/octet-stream"), report)
                self.assertEqual(report["errors"], [], report)
                self.assertEqual(report["decoded"], report["frames"], report)
                self.assertEqual(report["afterEnd"], 0, report)
                self.assertEqual(report["end"], {"end": "complete", "failed": 0}, report)
                self.assertEqual(report["head"]["projection"], "tm", report)
                self.assertEqual(report["head"]["refused"], [], report)
                # The page holds what it held and what came, less what the drop record named: every
                # id it names is one the page holds, and no two pieces left overlap.
                self.assertEqual(report["unknownDropped"], 0, report)
                held = (held | set(report["pieces"])) - set(report["dropped"])
                self.assertEqual(report["held"], sorted(held), report)
                self.assertEqual(report["overlaps"], 0, report)

            # A: its pieces cover it and reach no further than its outline's cells. A piece that a
            # neighbour's build re-cut after it was sent is named in the drop record.
            self.assertGreaterEqual(first["head"]["squares"], 1, first)
            self.assertGreater(len(first["held"]), 0, first)
            self.assertEqual(first["coverage"], {"A": 1.0, "B": 0.0}, first)
            self.assert_bounds_within(first["bounds"], AREA_A)

            # A and B with A's pieces named: only B's pieces come, and the page keeps A's.
            self.assertGreaterEqual(second["head"]["squares"], 1, second)
            self.assertGreater(len(second["pieces"]), 0, second)
            self.assertFalse(set(second["pieces"]) & set(first["held"]), second)
            self.assertTrue(set(first["held"]) <= set(second["held"]), second)
            self.assertEqual(second["coverage"], {"A": 1.0, "B": 1.0}, second)

            # B alone with everything named: nothing is left to mesh or send, and the drop record
            # names exactly A's pieces, which the page removes; what is left covers B and no more.
            self.assertEqual(third["head"]["squares"], 0, third)
            self.assertEqual(third["pieces"], [], third)
            self.assertEqual(sorted(third["dropped"]), first["held"], third)
            self.assertEqual(third["coverage"], {"A": 0.0, "B": 1.0}, third)
            self.assert_bounds_within(third["bounds"], AREA_B)
        finally:
            stop_pages(pages)
            host.close()

    def assert_bounds_within(self, bounds, ring):
        """The pieces span the ring and reach past it by no more than its outline's cells."""
        south, west, north, east = bounds
        lats = [lat for lat, _ in ring]
        lons = [lon for _, lon in ring]
        self.assertTrue(south <= min(lats) and north >= max(lats) and west <= min(lons) and east >= max(lons),
                        (bounds, ring))
        self.assertGreaterEqual(south, min(lats) - MARGIN_LAT, bounds)
        self.assertLessEqual(north, max(lats) + MARGIN_LAT, bounds)
        self.assertGreaterEqual(west, min(lons) - MARGIN_LON, bounds)
        self.assertLessEqual(east, max(lons) + MARGIN_LON, bounds)


if __name__ == "__main__":
    missing = [name for name, found in (("chromium", chromium_path()), ("node", shutil.which("node")),
                                        ("npm", shutil.which("npm"))) if not found]
    if missing:
        print("SKIPPED: the browser test needs %s (install chromium with scripts/setup.sh and Node.js with npm)"
              % " and ".join(missing))
        sys.exit(SKIP)
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
