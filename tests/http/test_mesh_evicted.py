"""A page that comes back after the store let its pieces go, and a page whose piece the store lets go
while its stream runs. The store's eviction limit is set low when the test wants pieces evicted,
and set back after. Whatever happened meanwhile (a neighbour built over the cells of an evicted
piece, half of its area rebuilt by another page, some of the pieces of a wider view evicted), the
page that comes back naming what it holds ends holding exactly the pieces, id for id and byte for
byte, that a fresh page gets for the same areas; and a stream that ends complete leaves one
surface over every point of the areas it was asked for."""
import contextlib
import json
import math
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qmhttp  # noqa: E402
from test_mesh_have import BOXES, WIDE, Page, assert_holds_what_a_fresh_page_gets, box  # noqa: E402
from test_terrain_route import SimHost, get  # noqa: E402

FULL_LIMIT = 67108864
A, B = BOXES[0], BOXES[1]
A_CORNERS = (33.501, 65.501, 33.505, 65.506)
A_WEST = box(33.501, 65.501, 33.505, 65.5035)  # the western half of A
# A band about 0.7 by 12 km away from A, across squares each built as a group of its own: a stream of
# it runs while a few groups of other pages are built.
FAR = box(33.54, 65.56, 33.546, 65.69)
RADIUS = 6378137.0


def mercator(lat, lon):
    return (RADIUS * math.radians(lon), RADIUS * math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)))


def triangles(payload):
    """The triangles of a piece frame in Web Mercator metres, each three (x, y) corners."""
    x0, y0 = struct.unpack_from("<dd", payload, 0)
    vertices, count, width = struct.unpack_from("<III", payload, 28)
    corners = [(x0 + dx, y0 + dy) for dx, dy, _ in struct.iter_unpack("<fff", payload[40:40 + 12 * vertices])]
    index = struct.unpack_from("<%d%s" % (3 * count, "H" if width == 2 else "I"), payload, 40 + 12 * vertices)
    return [(corners[index[k]], corners[index[k + 1]], corners[index[k + 2]]) for k in range(0, 3 * count, 3)]


def surfaces_over(pieces, points, bucket=100.0):
    """For each point, the number of pieces with a triangle over it."""
    buckets = {}
    for pid, payload in pieces.items():
        for t in triangles(payload):
            xs, ys = [c[0] for c in t], [c[1] for c in t]
            for i in range(math.floor(min(xs) / bucket), math.floor(max(xs) / bucket) + 1):
                for j in range(math.floor(min(ys) / bucket), math.floor(max(ys) / bucket) + 1):
                    buckets.setdefault((i, j), []).append((pid, t))

    def over(t, x, y):
        (ax, ay), (bx, by), (cx, cy) = t
        d = ((bx - ax) * (y - ay) - (by - ay) * (x - ax), (cx - bx) * (y - by) - (cy - by) * (x - bx),
             (ax - cx) * (y - cy) - (ay - cy) * (x - cx))
        return min(d) >= 0 or max(d) <= 0

    return [len({pid for pid, t in buckets.get((math.floor(x / bucket), math.floor(y / bucket)), ())
                 if over(t, x, y)}) for x, y in points]


def points_of(lat1, lon1, lat2, lon2, step=0.0002):
    """A grid of points about 20 m apart inside the box, off its sides."""
    rows, cols = round((lat2 - lat1) / step), round((lon2 - lon1) / step)
    return [mercator(lat1 + (i + 0.5) * (lat2 - lat1) / rows, lon1 + (j + 0.5) * (lon2 - lon1) / cols)
            for i in range(rows) for j in range(cols)]


class StoreLimitHost(SimHost):
    def __init__(self):
        super().__init__("tm", launcher=os.environ["QM_STORE_LIMIT_HOST"], seconds=600)

    def mesh(self):
        code, _, body = get(self.port, "/v1/status")
        assert code == 200, code
        return json.loads(body)["mesh"]

    def store(self):
        return self.mesh()["store"]

    def mesh_streams(self):
        return self.mesh()["streams"]

    def eviction_limit(self, limit):
        self.proc.stdin.write("eviction-limit %d\n" % limit)
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            assert line, "the host ended"
            if line.strip() == "eviction-limit %d" % limit:
                return

    def evict_down_to(self, limit):
        """Lets the store sweep down to `limit` bytes, then gives it its room back."""
        self.eviction_limit(limit)
        qmhttp.wait_until(lambda: self.store()["bytes"] <= limit, interval=0.1,
                          message=lambda: "the store stayed at %r" % self.store())
        self.eviction_limit(FULL_LIMIT)

    def pieces_bytes(self):
        store = self.store()
        return store["bytes"] - 36 * store["samples"]


@contextlib.contextmanager
def store_limit_host():
    host = StoreLimitHost()
    try:
        yield host
    finally:
        host.close()


def come_back_after_eviction(first, other, back):
    """A page shows `first`; every piece is evicted; another page shows `other`; the page comes back
    for `back`, naming what it holds."""
    with store_limit_host() as host:
        page = Page(host.port, "back")
        page.show(first)
        named = set(page.held)
        host.evict_down_to(0)
        assert host.store()["pieces"] == 0
        Page(host.port, "other").show(other)
        page.show(back)
        assert not named & set(page.held), "the page kept an evicted piece"
        assert_holds_what_a_fresh_page_gets(host.port, page, back, "fresh")


def test_a_page_back_after_its_piece_was_evicted_and_a_neighbour_built_over_its_cells():
    come_back_after_eviction([A], [B], [A, B])


def test_a_page_back_after_its_piece_was_evicted_and_half_its_area_rebuilt():
    come_back_after_eviction([A], [A_WEST], [A])


def test_a_page_that_zooms_out_and_back_after_its_oldest_pieces_were_evicted():
    with store_limit_host() as host:
        page = Page(host.port, "zoom")
        page.show([A])
        page.show([WIDE])
        before = host.store()
        host.evict_down_to(host.pieces_bytes() // 2)
        after = host.store()
        assert 0 < after["pieces"] < before["pieces"], (before, after)
        page.show([A])
        assert_holds_what_a_fresh_page_gets(host.port, page, [A], "fresh")


def test_a_page_whose_piece_is_evicted_while_its_stream_runs_and_half_rebuilt_ends_with_one_surface():
    """The page holds A's piece; while its stream of A and a far area runs, the store lets the piece go
    and another page builds the western half of A. The stream ends complete only once the page holds
    one surface over every point of A again: the eastern half built anew, not left bare."""
    with store_limit_host() as host:
        page = Page(host.port, "page")
        page.show([A])
        evicted = host.store()["piecesEvicted"]
        s = page.open([A, FAR])
        reader = threading.Thread(target=page.finish, args=(s,), daemon=True)
        reader.start()
        host.eviction_limit(0)
        qmhttp.wait_until(lambda: host.store()["piecesEvicted"] > evicted, interval=0.05)
        host.eviction_limit(FULL_LIMIT)
        Page(host.port, "half").show([A_WEST])
        assert [s for s in host.mesh_streams()["open"] if s["page"] == "page"], "the stream ended before"
        reader.join(qmhttp.EVENT_LIMIT)
        assert not reader.is_alive(), "the stream did not end"
        assert page.ended, "the stream did not end complete"
        counts = surfaces_over(page.held, points_of(*A_CORNERS))
        assert counts.count(1) == len(counts), "%d of %d points bare, %d under two pieces or more" % (
            counts.count(0), len(counts), len(counts) - counts.count(0) - counts.count(1))
        fresh = Page(host.port, "fresh")
        fresh.show([A])
        assert set(surfaces_over(fresh.held, points_of(*A_CORNERS))) == {1}


if __name__ == "__main__":
    qmhttp.run_tests([test_a_page_back_after_its_piece_was_evicted_and_a_neighbour_built_over_its_cells,
                      test_a_page_back_after_its_piece_was_evicted_and_half_its_area_rebuilt,
                      test_a_page_that_zooms_out_and_back_after_its_oldest_pieces_were_evicted,
                      test_a_page_whose_piece_is_evicted_while_its_stream_runs_and_half_rebuilt_ends_with_one_surface])
