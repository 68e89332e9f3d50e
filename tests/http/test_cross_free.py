"""No memory crosses between the host's threads and the module's threads.

The simulated host runs with tests/tools/cross_free.c preloaded, which counts every free on a host
thread of a chunk of a module thread's arena, every free on a module thread of a chunk of a host
thread's arena, and every free in an arena that both sides allocate from (either would take the
other side's allocator lock), frees inside the C library included; and every thread that the
module's code creates on a host thread. Meanwhile pages mesh, a client asks for terrain heights,
aircraft and the status, and the host's thread goes through `status`, `lan_status`, `stop` and
`start` twice a second and a new mission (tests/http/cross_free_host.lua). Once the host has ended,
the library's report must hold no crossing, and the host's thread must have created one thread at
most: the module's launcher, at the first `start`, before any thread of the module could end.

Needs the library, which the default build makes (QM_CROSS_FREE names it); a build whose allocator
is a sanitizer's says so in QM_CROSS_FREE_SKIP, and there the test is skipped."""
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qmhttp  # noqa: E402
from test_mesh_have import box  # noqa: E402
from test_mesh_route import Stream  # noqa: E402

BUILD = os.environ.get("QM_BUILD_DIR", "build/default")
SOURCE = os.environ.get("QM_SOURCE_DIR", ".")
LIBRARY = os.environ.get("QM_CROSS_FREE", "")
SKIP = os.environ.get("QM_CROSS_FREE_SKIP", "")
SKIPPED = 77  # the exit code that ctest reports as skipped
SECONDS = 30


def symbolized(frames):
    """Function names of the module's frames (addr2line), the others as they are."""
    names = []
    for frame in frames:
        path, _, offset = frame.rpartition("+")
        if "quillmarsh_exporter" in path:
            out = subprocess.run(["addr2line", "-f", "-C", "-e", path, offset], capture_output=True, text=True)
            names.append(out.stdout.splitlines()[0][:160] if out.stdout else frame)
        else:
            names.append(frame)
    return names


def meshing(port, stop):
    """A page meshing two small areas in turn until stopped."""
    areas = [box(33.52, 65.52, 33.55, 65.56), box(33.56, 65.52, 33.59, 65.56)]
    n = 0
    while not stop.is_set():
        try:
            s = Stream(port, "page=cross&theatre=Afghanistan&areas=%s" % areas[n % 2])
            try:
                while not stop.is_set() and s.frame()[0] != 6:
                    pass
            finally:
                s.close()
        except (OSError, EOFError, ValueError):
            stop.wait(0.5)
        n += 1


def asking(port, stop):
    """Terrain heights, aircraft and the status, a few times a second."""
    headers = [("Host", "127.0.0.1:%d" % port), ("Origin", "http://localhost")]
    while not stop.is_set():
        for target in ("/v1/terrain?points=33.60,65.60;33.61,65.62;33.70,65.70", "/v1/aircraft", "/v1/status"):
            try:
                qmhttp.get(port, target, headers=headers)
            except OSError:
                pass
        stop.wait(0.2)


def test_no_memory_crosses_between_the_host_and_the_module_threads():
    assert LIBRARY and os.path.isfile(LIBRARY), \
        "the crossing counter is not built (QM_CROSS_FREE=%r): this configuration must build it" % LIBRARY
    port = qmhttp.free_port()
    with tempfile.TemporaryDirectory() as tmp:
        report_path = os.path.join(tmp, "report")
        env = dict(qmhttp.host_env(), LD_PRELOAD=LIBRARY, QM_CROSS_FREE_REPORT=report_path)
        cmd = ["lua5.1", os.path.join(SOURCE, "tests", "http", "cross_free_host.lua"), "--module", BUILD,
               "--port", str(port), "--seconds", str(SECONDS)]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        stop = threading.Event()
        output = []
        reader = threading.Thread(target=lambda: output.extend(proc.stdout), daemon=True)
        reader.start()
        try:
            assert qmhttp.wait_for_projection(port), "the host did not serve a projection"
            workers = [threading.Thread(target=f, args=(port, stop), daemon=True) for f in (meshing, asking)]
            for w in workers:
                w.start()
            assert proc.wait(SECONDS + 60) == 0, "".join(output)
        finally:
            stop.set()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        reader.join(5)
        text = "".join(output)
        assert "sim: done: " in text, text
        with open(report_path) as f:
            lines = f.read().splitlines()
    assert lines and lines[-1].startswith("total "), lines
    crossings, spawns = [], []
    for line in lines:
        kind, *rest = line.split()
        if kind == "cross":
            direction, size, count, *frames = rest
            what = "%s %s" % (direction, size)
        elif kind == "shared":
            size, count, *frames = rest
            what = "freed in an arena of both sides, %s" % size
        elif kind == "spawn":
            _, count, *frames = rest
            spawns.append((int(count), frames))
            continue
        else:
            assert kind == "total", line  # nothing went unrecorded
            continue
        crossings.append("%s x%s:\n    %s" % (what, count, "\n    ".join(symbolized(frames)[:10])))
    created = sum(count for count, _ in spawns)
    problems = []
    if crossings:
        problems.append("memory crossed between the host and the module (%s):\n%s" % (
            lines[-1], "\n".join(crossings)))
    if created > 1:
        problems.append("the module created %d threads on the host's thread:\n%s" % (created, "\n".join(
            "x%d:\n    %s" % (count, "\n    ".join(symbolized(frames)[:8])) for count, frames in spawns)))
    assert not problems, "\n".join(problems)
    print("%s; threads the module created on the host's thread: %d" % (lines[-1], created))


def main():
    if SKIP:
        print("skipped: %s" % SKIP)
        sys.exit(SKIPPED)
    qmhttp.run_tests([test_no_memory_crosses_between_the_host_and_the_module_threads])


if __name__ == "__main__":
    main()
