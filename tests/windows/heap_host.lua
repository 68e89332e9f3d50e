-- A host for Wine's lua.exe that plays a mission on the module's own server with the module's heap
-- calls counted by thread side (qm_heap_sides): 60 frames a second answering every terrain question
-- from the simulated world, `status` every 3 frames and `lan_status` every 7. Once the file
-- STOP_FILE exists it stops the mission and starts it again, stops the server, starts it again,
-- stops it once more, runs on for a second of frames and prints the counts.
--
--   lua.exe tests/windows/heap_host.lua PORT STOP_FILE      (LUA_PATH: sim/ and this folder)
local port, stop_file = tonumber(arg[1]), arg[2]
local m = require("quillmarsh_exporter")
local sides = require("qm_heap_sides")
local world = require("world").new("tm")
local terrain_loop = require("terrain_loop")

local patched = sides.install("quillmarsh_exporter.dll")

local function start_mission()
  m.mission_start(require("world").OWN_SERVER, "Heap sides", world.theatre, 43200)
  m.projection_anchors(unpack(world.anchors()))
  m.set_self(1001)
  m.scan_begin()
  for _, u in ipairs(world.units) do
    local lat, lon, alt, heading, ground = world.position(u, 0)
    m.unit(u.id, 0, u.coalition, u.levels[1], u.levels[2], u.levels[3], u.levels[4], u.human or false,
      false, u.type, u.name, u.group, lat, lon, alt, heading, ground)
  end
  m.scan_end()
end

local frames, mission_time = 0, 0
local function frame()
  frames = frames + 1
  mission_time = mission_time + 1 / 60
  m.frame(mission_time)
  terrain_loop.run(function(name, ...) return m[name](...) end, world)
  m.frame_end()
  m.export_frame()
  if frames % 3 == 0 then m.status() end
  if frames % 7 == 0 then m.lan_status() end
  m.export_frame_end()
  sides.sleep(1 / 60)
end

local function stopped()
  local f = io.open(stop_file, "r")
  if f then f:close() end
  return f ~= nil
end

assert(m.start(port, false, nil, 300) == true, "start")
m.frame(0)
start_mission()
m.frame_end()
io.write("serving ", patched, "\n")
io.flush()

repeat
  frame()
until frames % 30 == 0 and stopped()

m.frame(mission_time)
m.mission_stop()
start_mission()
m.frame_end()
for _ = 1, 30 do frame() end
m.stop()
assert(m.start(port, false, nil, 300) == true, "start again")
for _ = 1, 30 do frame() end
m.stop()
for _ = 1, 60 do frame() end
io.write(sides.report(), "end\n")
io.flush()
