-- A small harness for the Lua-level tests: named cases, equality checks, one closing line.
local M = {}
local passed, failed = 0, 0

function M.case(name, fn)
  local ok, err = pcall(fn)
  if ok then
    passed = passed + 1
  else
    failed = failed + 1
    io.stderr:write("FAIL ", name, ": ", tostring(err), "\n")
  end
end

function M.eq(actual, expected, what)
  if actual ~= expected then
    error(string.format("%s: expected %q, got %q", what or "value", tostring(expected), tostring(actual)), 2)
  end
end

function M.truthy(value, what)
  if not value then error((what or "condition") .. " does not hold", 2) end
end

function M.pack(...) return { n = select("#", ...), ... } end

function M.finish()
  print(string.format("%d passed, %d failed", passed, failed))
  os.exit(failed == 0 and 0 or 1)
end

-- How long a test waits for something it expects: only a fault runs into it.
M.event_limit = 60

-- Calls `what` until it gives a true value, and returns that value; fails once `limit` seconds
-- (`event_limit` by default) have passed first. Needs lua-socket for its clock and sleep.
function M.wait_until(what, message, limit)
  local socket = require("socket")
  local deadline = socket.gettime() + (limit or M.event_limit)
  while true do
    local value = what()
    if value then return value end
    if socket.gettime() > deadline then
      local text = type(message) == "function" and message() or message
      error((text or "still not there") .. " after the time limit", 2)
    end
    socket.sleep(0.01)
  end
end

-- This process's threads (Linux): a list of { tid = ..., name = ... }, the main thread's first;
-- nil where they cannot be listed (the shell that lists them does not run with a ThreadSanitizer
-- runtime preloaded).
function M.threads()
  local pid = assert(io.open("/proc/self/stat")):read("*l"):match("^(%d+)")
  local function name_of(tid)
    local file = io.open("/proc/" .. pid .. "/task/" .. tid .. "/comm")
    if not file then return nil end
    local name = file:read("*l")
    file:close()
    return name
  end
  local threads, listed = { { tid = tonumber(pid), name = name_of(pid) } }, false
  local list = io.popen("ls /proc/" .. pid .. "/task 2>/dev/null")
  if not list then return nil end
  for tid in list:lines() do
    listed = true
    local name = tid ~= pid and name_of(tid)
    if name then threads[#threads + 1] = { tid = tonumber(tid), name = name } end
  end
  list:close()
  return listed and threads or nil
end

-- The names of this process's threads, the main thread's first; nil where they cannot be listed.
function M.thread_names()
  local threads = M.threads()
  if not threads then return nil end
  local names = {}
  for i, thread in ipairs(threads) do names[i] = thread.name end
  return names
end

-- How many of this process's threads have the name; nil where they cannot be listed.
function M.count_threads(name)
  local names = M.thread_names()
  if not names then return nil end
  local n = 0
  for _, got in ipairs(names) do
    if got == name then n = n + 1 end
  end
  return n
end

-- The module's launcher, which starts the module's other threads for the host's calls; a thread it
-- starts has its name until it names itself.
local LAUNCHER = "qm-launcher"

-- Whether a thread has not run yet: it still has the interpreter's name, which the launcher has
-- until it names itself, or the launcher's. A sanitizer's runtime has a thread of the interpreter's
-- name too: it starts just before the module's first thread, the launcher, so it is older.
local function some_not_run_yet(threads)
  local launcher, launchers = nil, 0
  for _, thread in ipairs(threads) do
    if thread.name == LAUNCHER then
      launchers = launchers + 1
      launcher = math.min(launcher or thread.tid, thread.tid)
    end
  end
  if launchers > 1 then return true end
  for i = 2, #threads do
    if threads[i].name == threads[1].name and (not launcher or threads[i].tid > launcher) then return true end
  end
  return false
end

-- Whether the launcher has done what it was handed: it sleeps in its wait for more, a futex wait
-- (x86-64 system call 202) with a time limit, whose address, the fourth number, is not 0; the waits
-- for the C library's locks have none.
local function at_rest(threads)
  local pid = threads[1].tid
  for _, thread in ipairs(threads) do
    if thread.name == LAUNCHER then
      local file = io.open("/proc/" .. pid .. "/task/" .. thread.tid .. "/syscall")
      if not file then return false end
      local line = file:read("*l") or ""
      file:close()
      local call, timeout = line:match("^(%d+) %S+ %S+ %S+ (%S+)")
      return call == "202" and timeout ~= nil and timeout ~= "0x0"
    end
  end
  return true  -- no launcher yet: nothing was handed to it
end

-- Waits until the launcher has started every thread it was handed so far, every thread started so
-- far has run and named itself, and none has the name `gone` (a short-lived thread still at work).
-- False, at once, where the threads cannot be listed.
function M.threads_settled(gone)
  if not M.threads() then return false end
  M.wait_until(function()
    local threads = M.threads()
    for _, thread in ipairs(threads) do
      if thread.name == gone then return false end
    end
    return not some_not_run_yet(threads) and at_rest(threads)
  end, function() return "threads still starting or at work: " .. table.concat(M.thread_names(), ", ") end)
  return true
end

return M
