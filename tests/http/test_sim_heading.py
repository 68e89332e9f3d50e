"""The simulated host's aircraft reach /v1/aircraft with their true course over the ground: the
heading a page draws on a north-up map. The host gives each aircraft's heading from its map's grid
north; the course is measured here from the documents alone, from the aircraft's own positions."""
import json
import math
import os
import subprocess
import sys
import unittest

BUILD = os.environ.get("QM_BUILD_DIR", "build/default")
SOURCE = os.environ.get("QM_SOURCE_DIR", ".")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from qmhttp import EVENT_LIMIT, free_port, get, host_env, wait_until  # noqa: E402

# Mission seconds between the two documents compared: long enough for a slow helicopter's positions,
# written to 6 decimals (about 0.1 m), to give its course within a few hundredths of a degree.
SPAN = 2.0
# Degrees: the document's 0.1 steps, the positions' decimals, and the course measured as a chord.
TOLERANCE = 0.2

# WGS 84, the ellipsoid of the simulated map's latitudes.
FLATTENING = 1 / 298.257223563
E2 = FLATTENING * (2 - FLATTENING)


def true_course(a, b):
    """Degrees clockwise from true north of the short step from position a to b: the azimuth of the
    chord at its middle, with the ellipsoid's radii of curvature there."""
    phi = math.radians((a["lat"] + b["lat"]) / 2)
    w2 = 1 - E2 * math.sin(phi) ** 2
    meridian = (1 - E2) / w2 ** 1.5  # both radii over the semi-major axis
    prime_vertical = 1 / math.sqrt(w2)
    north = math.radians(b["lat"] - a["lat"]) * meridian
    east = math.radians(b["lon"] - a["lon"]) * prime_vertical * math.cos(phi)
    return math.degrees(math.atan2(east, north)) % 360


def angle_between(a, b):
    return abs((a - b + 180) % 360 - 180)


def middle_angle(a, b):
    """The angle halfway from a to b along the shorter way round."""
    return (a + ((b - a + 180) % 360 - 180) / 2) % 360


class SimulatedHeading(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        cmd = ["lua5.1", os.path.join(SOURCE, "sim", "host.lua"), "--module", BUILD, "--port", str(self.port),
               "--map", "tm", "--seconds", "3600"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env())
        line = self.proc.stdout.readline()
        if "serving on" not in line:
            self.tearDown()
            self.fail("the simulated host did not serve: %r" % line)

    def tearDown(self):
        self.proc.terminate()
        try:
            self.proc.communicate(timeout=EVENT_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()

    def aircraft(self):
        try:
            code, _, body = get(self.port, "/v1/aircraft",
                                [("Host", "127.0.0.1:%d" % self.port), ("Origin", "http://localhost")])
        except OSError:
            return None  # not listening yet
        if code != 200:
            return None
        doc = json.loads(body)
        return {a["id"]: a for a in doc["aircraft"]} if doc["state"] == "mission" and doc["aircraft"] else None

    def test_document_heading_is_the_true_course(self):
        first = wait_until(self.aircraft, message="no aircraft in a mission")
        start = max(a["t"] for a in first.values())

        def later():
            doc = self.aircraft()
            return doc if doc and min(a["t"] for a in doc.values()) >= start + SPAN else None
        second = wait_until(later, message="the mission time did not advance")
        errors = {}
        for id_, a in sorted(first.items()):
            b = second.get(id_)
            if b is None or a["heading"] is None or b["heading"] is None:
                continue
            # Each circuit is flown at an even turn in the map's plane, whose chord lies along the
            # course halfway between the two documents.
            heading = middle_angle(a["heading"], b["heading"])
            course = true_course(a, b)
            errors[id_] = (angle_between(heading, course), heading, course)
        self.assertGreaterEqual(len(errors), 18, "aircraft in both documents")
        worst = max(errors.values())
        print("%d aircraft: document heading off the true course by %.3f degrees at most, %.3f on average"
              % (len(errors), worst[0], sum(e[0] for e in errors.values()) / len(errors)))
        for id_, (error, heading, course) in errors.items():
            self.assertLess(error, TOLERANCE, "aircraft %d: document heading %.2f, true course %.2f"
                            % (id_, heading, course))


if __name__ == "__main__":
    unittest.main(verbosity=2)
