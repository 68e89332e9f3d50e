#!/usr/bin/env bash
# Builds the Windows Lua 5.1 interpreter the Windows tests run under Wine: Debian's Lua 5.1.5 source
# package, cross-compiled with mingw-w64 into <dll name> (default lua51.dll) and lua.exe; compiled as
# C (errors are longjmps), or with "c++" compiled as C++ as Debian's liblua5.1-c++ is (errors are
# C++ throws; the API keeps C linkage, and the DLL exports what cmake/lua51.def lists).
# Usage: scripts/windows-lua.sh [dll name] [c|c++]
# Everything stays under build/windows-lua: the deb-src list, apt's lists and cache, the source and
# the result (build/windows-lua/<dll name>/, or build/windows-lua/c++/<dll name>/). Nothing under
# /etc is read or written. A re-run with a finished result does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
dll="${1:-lua51.dll}"
language="${2:-c}"
case "$dll" in
  *.dll) ;;
  *) echo "windows-lua.sh: the DLL name must end in .dll: $dll" >&2; exit 2 ;;
esac
root="$PWD/build/windows-lua"
case "$language" in
  c) out="$root/$dll" ;;
  c++) out="$root/c++/$dll" ;;
  *) echo "windows-lua.sh: the language must be c or c++: $language" >&2; exit 2 ;;
esac
if [ -f "$out/lua.exe" ] && [ -f "$out/$dll" ] && [ -f "$out/.done" ]; then
  exit 0
fi

exec 8>"$(mkdir -p "$root" && echo "$root/.lock")"
flock 8   # two builds at once share one source tree
if [ -f "$out/lua.exe" ] && [ -f "$out/$dll" ] && [ -f "$out/.done" ]; then
  exit 0
fi

src_dir="$root/source"
if [ ! -f "$src_dir/.done" ]; then
  apt_dir="$root/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
EOF
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
    -qq
  )
  apt-get "${apt_opts[@]}" update
  rm -rf "$src_dir"
  mkdir -p "$src_dir"
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --only-source lua5.1 >/dev/null)
  tree=$(find "$src_dir" -maxdepth 1 -type d -name 'lua5.1-5.1.5*' | head -1)
  [ -n "$tree" ] && [ -f "$tree/src/lua.c" ] || { echo "windows-lua.sh: no Lua 5.1.5 source tree in $src_dir" >&2; exit 1; }
  ln -sfn "$(basename "$tree")" "$src_dir/lua"
  touch "$src_dir/.done"
fi

lua_src="$src_dir/lua/src"
core=(lapi lcode ldebug ldo ldump lfunc lgc llex lmem lobject lopcodes lparser lstate lstring ltable
      ltm lundump lvm lzio lauxlib lbaselib ldblib liolib lmathlib loslib ltablib lstrlib loadlib linit)
if [ "$language" = c ]; then
  cc=(x86_64-w64-mingw32-gcc-posix)
  flags=(-O2 -DLUA_BUILD_AS_DLL)
  exports=()
  runtime=(-static-libgcc)
else
  # g++ compiles the .c files as C++, as Debian's build does; Debian's luaconf.h then declares the
  # API extern "C". LUA_BUILD_AS_DLL would drop that, so the export list comes from the .def file.
  cc=(x86_64-w64-mingw32-g++-posix)
  flags=(-O2)
  exports=("$PWD/cmake/lua51.def")
  runtime=(-static)
fi
work="$root/obj-$language-$dll"
rm -rf "$work" "$out"
mkdir -p "$work" "$out"
objs=()
for f in "${core[@]}"; do
  "${cc[@]}" "${flags[@]}" -c "$lua_src/$f.c" -o "$work/$f.o"
  objs+=("$work/$f.o")
done
# The C runtime and libgcc (and for C++ libstdc++ and winpthread) are linked in: the two files need nothing beside
# what Windows has.
"${cc[@]}" -shared "${runtime[@]}" -s -o "$out/$dll" "${objs[@]}" "${exports[@]}" "-Wl,--out-implib,$work/libimport.a"
"${cc[@]}" "${flags[@]}" -c "$lua_src/lua.c" -o "$work/lua.o"
"${cc[@]}" "${runtime[@]}" -s -o "$out/lua.exe" "$work/lua.o" "$work/libimport.a"
touch "$out/.done"
echo "windows-lua.sh: built $out/lua.exe and $out/$dll"
