#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) through CMake's "fuzz" preset, against the
# project's library built with clang, coverage instrumentation and ASan + UBSan, and runs each for a
# fixed time from seed inputs kept below (after checking that the request-head and region seeds
# still come to the routes and regions they were made for).
# Usage: scripts/fuzz.sh [seconds per target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/tests/fuzz

# Seed inputs of a target: corpus folder, then name and content pairs.
seed() {
  local corpus="build/fuzz/corpus_$1"
  shift
  mkdir -p "$corpus"
  while [ $# -gt 0 ]; do
    printf "$2" >"$corpus/$1"
    shift 2
  done
}
# Checks that each named seed of a target still comes to what it was made for (the target prints
# "<what>: <outcome>" with QM_FUZZ_SHOW set): lines of seed name and outcome on standard input.
expect() {
  local target="$1" what="$2" name outcome got
  while read -r name outcome; do
    got=$(QM_FUZZ_SHOW=1 "$bin/$target" "build/fuzz/corpus_$target/$name" 2>&1 | sed -n "s/^$what: //p" | head -1)
    if [ "$got" != "$outcome" ]; then
      echo "fuzz: the $target seed $name comes to \"$got\", not \"$outcome\""
      exit 1
    fi
  done
}
# The "areas" and "have" parsers.
seed fuzz_areas ring '12.5,-3.25;100,-200;-100,200' escaped '1.5%%2C2%%3B10%%2c-10%%3b0,20%%7C-5,.5;-1,0;0,-1;1,1' \
  have '0123456789abcdef:10-20,1-2,4,15-30,31' have_max '0123456789ABCDEF%%3A0-18446744073709551615%%2C18446744073709551615'
# Request-head reading and routing (the first byte picks the receive sizes, 1 to 7 bytes too few for
# most heads in the reader's 16 receives): every route, with and without Origin, the terrain and mesh
# routes with their parameters, the Host, Origin and method rules, and a head sent too slowly.
seed fuzz_request_head \
  status '\000GET /v1/status?x=1 HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:5173\r\n\r\n' \
  status_bare '\041GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n' \
  aircraft '\000GET /v1/aircraft HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: https://map.quillmarsh-export.io\r\n\r\n' \
  aircraft_bare '\015GET /v1/aircraft HTTP/1.1\r\nHost: localhost:8080\r\n\r\n' \
  neutrals '\000GET /v1/neutrals HTTP/1.1\r\nHost: LOCALHOST:8080\r\nOrigin: http://10.1.2.3:8000\r\n\r\n' \
  neutrals_bare '\000GET /v1/neutrals?x HTTP/1.1\r\nHost: 192.168.1.20:8080\r\n\r\n' \
  terrain '\000GET /v1/terrain?points=45.1,35.2;1,35;44.9%%2C34.8 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: https://map.quillmarsh-export.io\r\n\r\n' \
  terrain_bare '\011GET /v1/terrain?points=45.1,35.2 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n' \
  mesh '\000GET /v1/mesh?page=map-1&theatre=Syria+North%%21&areas=33.5,65.5;100,0;0,100|1,1;1,0;0,1&have=0123456789abcdef:1-4,9&probe=60&points=1 HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: https://map.quillmarsh-export.io\r\n\r\n' \
  mesh_plain '\035GET /v1/mesh?page=p_2&theatre=Caucasus HTTP/1.1\r\nHost: 192.168.1.20:+08080\r\nOrigin: https://map.quillmarsh-export.io\r\n\r\n' \
  mesh_bare '\000GET /v1/mesh?page=p&theatre=C HTTP/1.1\r\nHost: localhost:8080\r\n\r\n' \
  bad_host '\000GET /v1/status HTTP/1.1\r\nHost: map.example:8080\r\n\r\n' \
  bad_origin '\000GET /v1/aircraft HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://map.example\r\n\r\n' \
  head '\000HEAD /v1/status HTTP/1.1\r\nHost: localhost:8080\r\n\r\n' \
  post '\000POST /v1/terrain?points=1,2 HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: https://map.quillmarsh-export.io\r\nContent-Length: 0\r\n\r\n' \
  not_found '\000GET /v1/other HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: https://map.quillmarsh-export.io\r\n\r\n' \
  folded '\003POST /x HTTP/1.0\r\nHost: a\r\n b\r\n\r\n' \
  slow '\001GET /v1/status HTTP/1.1\r\nHost: localhost:8080\r\n\r\n'
# What each of those seeds comes to ("none" and the answer when no route is reached).
expect fuzz_request_head route <<'EOF'
status status
status_bare status
aircraft aircraft
aircraft_bare none HTTP/1.1 403 Forbidden
neutrals neutrals
neutrals_bare none HTTP/1.1 403 Forbidden
terrain terrain parsed
terrain_bare none HTTP/1.1 403 Forbidden
mesh mesh parsed with areas
mesh_plain mesh parsed
mesh_bare none HTTP/1.1 403 Forbidden
bad_host none HTTP/1.1 421 Misdirected Request
bad_origin none HTTP/1.1 403 Forbidden
head none HTTP/1.1 405 Method Not Allowed
post none HTTP/1.1 405 Method Not Allowed
not_found none HTTP/1.1 404 Not Found
folded none HTTP/1.1 400 Bad Request
slow none (closed unanswered)
EOF
# The mesh request's query.
seed fuzz_mesh_request \
  job 'page=map-1&theatre=Caucasus&areas=33.5,65.5;100,0;0,100|1,1;1,0;0,1&points=1' \
  have 'page=p_2&theatre=Syria+North%%21&have=0123456789abcdef:1-4,9&probe=3600' \
  probe 'theatre=C&page=x&probe=1&areas=&have=' \
  escaped 'page=a&theatre=%%41%%2b&areas=1%%2C2%%3B3,4;5,6&points=0'
# A mesh request's areas and have into the region rasterisation and the drop record (the first byte
# picks the map: origin at 45N or 75N on 35E, on the equator, at 20S on 179E): rings in range and
# refused, one near the cell cap, over each cap, crossing the equator and the 180th meridian, have
# ranges of the current epoch and of another.
seed fuzz_region \
  shapes '\000areas=45.1,35.2;3000,1000;0,3000;-3000,1000;-3000,-1000;0,-3000|45,35.3;2000,3000;0,-3000;-2000,3000|45.2,35;0,0;1,1&have=0123456789abcdef:1-4,9,12-20' \
  refused '\000areas=45,35;100,0;0,100|60,90;100,0;0,100|45.00001,35.00001;-1,2;1,-2' \
  near_cap '\000areas=45.1,35.1;36000,0;0,50000;-36000,0&points=1' \
  cells_cap '\000areas=44,34;500000,0;0,700000;-500000,0' \
  outline_cap '\000areas=45,35;0,36000000;0,-35999900;0,36000000' \
  polar '\001areas=84.99,35;1,0;0,100|85.00001,35;-100,0;0,100|75,35;-5000,100;5000,100' \
  equator '\002areas=-0.01,35;2000,0;0,2000;-2000,0' \
  meridian '\003areas=-20,179.99;0,2000;1000,0;1000,-3000|-20.1,-179.99;0,-2000;-1000,0' \
  escaped '\000areas=45.1%%2C35.2%%3B100,0;0,100%%7c45.2,35.3%%3b-100,0;0,-100&have=0123456789ABCDEF%%3A0-4294967296%%2C18446744073709551615' \
  have '\000have=0123456789abcdef:0-4294967295,4294967297-18446744073709551615,3' \
  have_other '\000areas=45,35;10,0;0,10&have=fedcba9876543210:1-5'
expect fuzz_region region <<'EOF'
shapes 6300 cells, 0 rings refused
refused 14 cells, 1 rings refused
near_cap 385362 cells, 0 rings refused
cells_cap over the cell cap
outline_cap over the outline cap
polar 225 cells, 1 rings refused
equator 1332 cells, 0 rings refused
meridian 1548 cells, 0 rings refused
escaped 22 cells, 0 rings refused
have no areas
have_other 4 cells, 0 rings refused
EOF
# The terrain route's points.
seed fuzz_terrain_points \
  points 'points=45.1,35.2;1,35;45.1,35.2;44.9%%2C34.8' \
  edges 'x=1&points=-90,-180;90,180;0.0000001,-0.00000005;1e2,2E1' \
  first 'points=1,2&points=3,4'

for target in "$bin"/fuzz_*; do
  name=$(basename "$target")
  corpus="build/fuzz/corpus_$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for $seconds s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -15
done
