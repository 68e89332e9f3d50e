"""Under Wine, the module's threads never call the process heap or the C runtime's allocator, and
the host's thread never calls the module's own heap: a preempted module thread holds no heap lock
that the host's allocations need, and the host never waits for the module heap's lock.

tests/windows/heap_host.lua runs the module in Wine's lua.exe with qm_heap_sides installed, which
counts every heap call that goes through the module's imports by the calling thread's side (the
host's thread is the one that installed it, every other caller is a module thread). Meanwhile this
side has pages mesh, asks for terrain heights, aircraft and the status over 127.0.0.1, and the host
goes through `status`, `lan_status`, a new mission, and a stop and start of the server. The
system's own allocations inside Windows' DLLs (sockets, thread creation, the C runtime DLL's
internal work) do not go through the module's imports and are not counted.

Environment: QM_WINE (the command that runs a Windows program, "|" between words), QM_LUA_EXE,
QM_SOURCE_DIR, QM_BUILD_DIR (the Windows build), QM_HEAP_SIDES_DIR (the folder of qm_heap_sides.dll)."""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

WINE = os.environ["QM_WINE"].split("|")
LUA_EXE = os.environ["QM_LUA_EXE"]
SOURCE_DIR = os.environ["QM_SOURCE_DIR"]
BUILD_DIR = os.environ["QM_BUILD_DIR"]
HEAP_SIDES_DIR = os.environ["QM_HEAP_SIDES_DIR"]
DLL = os.path.join(BUILD_DIR, "quillmarsh_exporter.dll")
OBJDUMP = "x86_64-w64-mingw32-objdump"

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "http"))
import qmhttp  # noqa: E402
from qmhttp import EVENT_LIMIT  # noqa: E402
from test_cross_free import asking, meshing  # noqa: E402

# The C runtime's functions that hand out or take back a caller's block: the module must import none
# of them, since its own allocator serves every part linked into it, and a block of the C runtime's
# heap reaching the module's free would be freed into the wrong heap.
CRT_ALLOCATORS = {
    "malloc", "calloc", "realloc", "free", "_strdup", "strdup", "_wcsdup", "_mbsdup", "_msize",
    "_expand", "_recalloc", "_aligned_malloc", "_aligned_realloc", "_aligned_recalloc", "_aligned_free",
    "_aligned_msize", "_aligned_offset_malloc", "_aligned_offset_realloc", "_aligned_offset_recalloc",
    "_malloc_base", "_calloc_base", "_realloc_base", "_free_base", "_getcwd", "_wgetcwd", "_getdcwd",
    "_wgetdcwd", "_fullpath", "_wfullpath", "_tempnam", "_wtempnam", "_dupenv_s", "_wdupenv_s",
}


def z(path):
    return "Z:" + path


def imports(path):
    """{dll name (lower case): [function names]} of a PE file's import table."""
    text = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, check=True).stdout
    table, current = {}, None
    for line in text.splitlines():
        named = re.match(r"\s*DLL Name: (\S+)", line)
        if named:
            current = table.setdefault(named.group(1).lower(), [])
            continue
        entry = re.match(r"\s+[0-9a-f]+\s+[0-9]+\s+(\S+)$", line)
        if current is not None and entry:
            current.append(entry.group(1))
    return table


def image_base(path):
    text = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", text).group(1), 16)


def named_site(offset):
    """The module's function at an offset of the DLL image (addr2line), for a failure message."""
    address = "0x%x" % (image_base(DLL) + offset - 1)
    out = subprocess.run(["x86_64-w64-mingw32-addr2line", "-f", "-C", "-e", DLL, address],
                         capture_output=True, text=True)
    return (out.stdout.splitlines() or ["?"])[0][:160]


def test_the_module_imports_no_allocator_of_the_c_runtime():
    table = imports(DLL)
    crt = {name: functions for name, functions in table.items()
           if name.startswith(("msvcr", "ucrtbase", "api-ms-win-crt"))}
    assert crt, "the module imports no C runtime at all: %r" % sorted(table)
    found = sorted("%s!%s" % (name, f) for name, functions in crt.items() for f in functions if f in CRT_ALLOCATORS)
    assert not found, "the module imports the C runtime's allocation functions: %s" % ", ".join(found)
    assert "HeapCreate" in table.get("kernel32.dll", []), "the module makes no heap of its own"


def streams_completed_and_requests(port):
    """(mesh streams that completed, requests routed) as the module's status counts them."""
    code, _, body = qmhttp.get(port, "/v1/status")
    if code != 200:
        return 0, 0
    status = json.loads(body)
    return status["mesh"]["streams"]["ends"]["complete"], status["health"]["requests"]


def run_counted_host():
    """Runs heap_host.lua while pages mesh and ask; returns the lines it printed."""
    port = qmhttp.free_port()
    with tempfile.TemporaryDirectory() as tmp:
        stop_file = os.path.join(tmp, "stop")
        env = dict(os.environ)
        env["LUA_CPATH"] = "%s/?.dll;%s/?.dll" % (z(BUILD_DIR), z(HEAP_SIDES_DIR))
        env["LUA_PATH"] = "%s/sim/?.lua;%s/tests/windows/?.lua" % (z(SOURCE_DIR), z(SOURCE_DIR))
        script = z(os.path.join(SOURCE_DIR, "tests", "windows", "heap_host.lua"))
        proc = subprocess.Popen(WINE + [LUA_EXE, script, str(port), z(stop_file)], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(line.rstrip("\r\n") for line in proc.stdout), daemon=True)
        reader.start()
        stop = threading.Event()
        try:
            qmhttp.wait_until(lambda: any(line.startswith("serving ") for line in lines) or proc.poll() is not None,
                              limit=120, message="the host did not start")
            assert proc.poll() is None, "the host ended: %s" % "\n".join(lines)
            patched = int(next(line for line in lines if line.startswith("serving ")).split()[1])
            assert patched > 0, "no heap function of the module was counted"
            assert qmhttp.wait_for_projection(port, limit=EVENT_LIMIT), "the host did not serve a projection"
            workers = [threading.Thread(target=f, args=(port, stop), daemon=True) for f in (meshing, asking)]
            for w in workers:
                w.start()
            # Two finished meshes and a few rounds of every route: the module's threads have done
            # each kind of their work.
            seen = [(0, 0)]

            def enough():
                seen[0] = streams_completed_and_requests(port)
                return seen[0][0] >= 2 and seen[0][1] >= 40
            qmhttp.wait_until(enough, limit=240, interval=0.5,
                              message=lambda: "streams completed, requests: %r" % (seen[0],))
            stop.set()
            for w in workers:
                w.join(EVENT_LIMIT)
            open(stop_file, "w").close()
            assert proc.wait(120) == 0, "\n".join(lines)
        finally:
            stop.set()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        reader.join(EVENT_LIMIT)
    assert lines and lines[-1] == "end", "\n".join(lines)
    return lines


def test_module_threads_and_the_host_keep_to_their_own_heaps():
    lines = run_counted_host()
    counts = dict(item.split("=") for item in next(line for line in lines if line.startswith("sides ")).split()[1:])
    counts = {key: int(value) for key, value in counts.items()}
    print("heap calls by side:", " ".join("%s=%d" % item for item in sorted(counts.items())))
    crossings = []
    for line in lines:
        if line.startswith("cross unrecorded "):
            crossings.append("%s more at other sites" % line.split()[2])
        elif line.startswith("cross "):
            _, side, target, function, offset, count = line.split()
            site = named_site(int(offset[1:], 16))
            crossings.append("%s thread -> %s heap via %s x%s at %s" % (side, target, function, count, site))
    assert not crossings, "heap calls across the sides:\n  " + "\n  ".join(crossings)
    assert counts["module.process"] == 0 and counts["module.crt"] == 0 and counts["host.other"] == 0, counts
    assert counts["module.other"] > 0, "no module thread was seen allocating: %r" % counts
    assert counts["host.process"] > 0, "the host's thread was not seen allocating: %r" % counts


if __name__ == "__main__":
    qmhttp.run_tests([test_the_module_imports_no_allocator_of_the_c_runtime,
                      test_module_threads_and_the_host_keep_to_their_own_heaps])
