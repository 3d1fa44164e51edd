#!/usr/bin/env bash
# What one request costs: list_profiles (shared and static builds) against
# its two floors, a C program on the shared GLib that prints the same
# document with g_printf, and a static binary that writes it with one write.
#
# Usage: bench/run.sh
#   BENCH_RUNS=500     runs per program for wall time and peak memory
#   BENCH_SECONDS=5    seconds of load per program and round through lighttpd
#   BENCH_ROUNDS=2     rounds of load (the programs take turns in each)
#   BENCH_OUT=bench/results   where latest.md, latest.tsv and latest.png go
#
# Prints one table and writes it with the figures and a plot. Exits non-zero
# only when something could not be measured (a build failed, the outputs
# differ); a missed target is reported, not fatal.
set -euo pipefail
# lighttpd is in /usr/sbin, which a normal user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
runs=${BENCH_RUNS:-500}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-2}
out=$(realpath -m "${BENCH_OUT:-bench/results}")
mkdir -p "$out"

# The benchmark's own tools, beside what building and serving need.
scripts/deps.sh bench

echo "== building" >&2
jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build build -j "$jobs" --target list_profiles glib_floor write_floor bench_runner \
  glib_floor_gio glib_floor_cxx without_seccomp >/dev/null
cmake --preset static >/dev/null
# The static link warns that GLib's user-database calls would need NSS at run
# time; the request path never makes them.
cmake --build build-static -j "$jobs" --target list_profiles >/dev/null 2>&1 ||
  cmake --build build-static -j "$jobs" --target list_profiles

work=$(mktemp -d)
lighttpd_pid=
cleanup() {
  if [ -n "$lighttpd_pid" ]; then kill "$lighttpd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

names=(list_profiles glib_floor list_profiles_static write_floor)
# The GLib floor with what list_profiles keeps off its request path linked in.
references=(glib_floor_gio glib_floor_cxx)
declare -A program=(
  [list_profiles]=$top/build/list_profiles
  [glib_floor]=$top/build/bench/glib_floor
  [list_profiles_static]=$top/build-static/list_profiles
  [write_floor]=$top/build/bench/write_floor
  [glib_floor_gio]=$top/build/bench/glib_floor_gio
  [glib_floor_cxx]=$top/build/bench/glib_floor_cxx
)
programs=()
for name in "${names[@]}" "${references[@]}"; do programs+=("${program[$name]}"); done
cgi_env=(env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING=schemaversion=1.3
         SERVER_PROTOCOL=HTTP/1.1 SCRIPT_NAME=/cgi-bin/list_profiles.cgi)

echo "== checking that every program writes the same document" >&2
"${cgi_env[@]}" "${program[list_profiles]}" >"$work/expected"
grep -q '<Name>networkloadbalancing</Name>' "$work/expected" ||
  { echo "list_profiles did not write the profile list" >&2; exit 1; }
for name in "${names[@]}" "${references[@]}"; do
  "${cgi_env[@]}" "${program[$name]}" >"$work/$name.out"
  cmp "$work/expected" "$work/$name.out" ||
    { echo "$name does not write what list_profiles writes" >&2; exit 1; }
done

declare -A instr rss wall rps size
echo "== instructions (callgrind under without_seccomp, dynamic loader included)" >&2
for name in "${names[@]}" "${references[@]}"; do
  instr[$name]=$(bench/count_instructions.sh build/bench/without_seccomp "${program[$name]}" "$work/callgrind.$name")
  strip -o "$work/$name.stripped" "${program[$name]}"
  size[$name]=$(stat -c %s "$work/$name.stripped")
done
mkdir -p build/bench-results
cp "$work"/callgrind.* build/bench-results/

echo "== wall time and peak memory ($runs runs each, in turns)" >&2
while read -r path ns kib; do
  for name in "${names[@]}" "${references[@]}"; do
    if [ "${program[$name]}" = "$path" ]; then wall[$name]=$ns; rss[$name]=$kib; fi
  done
done < <(build/bench/bench_runner run "$runs" "${programs[@]}")

echo "== requests per second through lighttpd on 127.0.0.1 ($rounds x ${seconds}s each)" >&2
serve() {  # serve NAME: lighttpd on a free port with NAME as the CGI
  local state=$work/lighttpd.$1
  mkdir -p "$state"
  port=$(build/bench/bench_runner port)
  scripts/lighttpd-conf.sh "${program[$1]}" "$port" "$state" >"$state/lighttpd.conf"
  lighttpd -D -f "$state/lighttpd.conf" &
  lighttpd_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.05
  done
  echo "lighttpd did not start for $1" >&2
  exit 1
}
stop() {
  kill "$lighttpd_pid"
  wait "$lighttpd_pid" 2>/dev/null || true
  lighttpd_pid=
}
url_path=/cgi-bin/list_profiles.cgi?schemaversion=1.3
tail -n +3 "$work/expected" >"$work/expected.body"
for name in "${names[@]}"; do rps[$name]=0; done
for round in $(seq "$rounds"); do
  order=("${names[@]}")
  # Every other round in reverse, so no program always follows the same one.
  if [ $((round % 2)) -eq 0 ]; then order=(write_floor list_profiles_static glib_floor list_profiles); fi
  for name in "${order[@]}"; do
    serve "$name"
    curl -s "http://127.0.0.1:$port$url_path" >"$work/$name.body"
    cmp "$work/expected.body" "$work/$name.body" ||
      { echo "$name answers otherwise through lighttpd" >&2; exit 1; }
    wrk -t1 -c4 -d"${seconds}s" "http://127.0.0.1:$port$url_path" >"$work/wrk.$name.$round"
    if grep -q 'Non-2xx' "$work/wrk.$name.$round"; then
      echo "$name: wrk saw failed requests" >&2
      cat "$work/wrk.$name.$round" >&2
      exit 1
    fi
    r=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.$name.$round")
    rps[$name]=$(awk -v a="${rps[$name]}" -v b="$r" -v n="$rounds" 'BEGIN { printf "%.1f", a + b / n }')
    stop
  done
done

echo "== results" >&2
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
check() {  # check LABEL VALUE OP LIMIT
  if awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN { exit !(op == "<=" ? v <= l : v >= l) }'; then
    echo "- $1: $2 (target $3 $4) met"
  else
    echo "- $1: $2 (target $3 $4) MISSED"
  fi
}
g=glib_floor w=write_floor
{
  echo "| program | instructions | x GLib floor | x write floor | peak RSS KiB | x GLib floor | wall us (median) | x GLib floor | requests/s | x GLib floor | stripped size |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for name in "${names[@]}"; do
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" \
      "${instr[$name]}" "$(ratio "${instr[$name]}" "${instr[$g]}")" \
      "$(ratio "${instr[$name]}" "${instr[$w]}")" \
      "${rss[$name]}" "$(ratio "${rss[$name]}" "${rss[$g]}")" \
      "$(awk -v n="${wall[$name]}" 'BEGIN { printf "%.0f", n / 1000 }')" \
      "$(ratio "${wall[$name]}" "${wall[$g]}")" \
      "${rps[$name]}" "$(ratio "${rps[$name]}" "${rps[$g]}")" "${size[$name]}"
  done
  echo
  echo "What list_profiles keeps off its request path: the GLib floor with it linked, never called."
  echo
  echo "| program | links | instructions | added | peak RSS KiB | added |"
  echo "|---|---|---:|---:|---:|---:|"
  for name in "${references[@]}"; do
    printf '| %s | %s | %s | %s | %s | %s |\n' "$name" \
      "$(readelf -d "${program[$name]}" | awk -F'[][]' '/NEEDED/ { printf "%s ", $2 }' | sed 's/ $//')" \
      "${instr[$name]}" "$((instr[$name] - instr[$g]))" "${rss[$name]}" "$((rss[$name] - rss[$g]))"
  done
  echo
  echo "Shared libraries that list_profiles loads before main:" \
       "$(readelf -d "${program[list_profiles]}" | awk -F'[][]' '/NEEDED/ { printf "%s ", $2 }')"
  # One .init_array entry is the compiler's own frame_dummy.
  echo "Constructors of list_profiles' own code that run before main:" \
       "$(readelf -d "${program[list_profiles]}" | awk '/INIT_ARRAYSZ/ { print $3 / 8 - 1 }')"
  echo
  echo "Targets:"
  check "list_profiles instructions x GLib floor" "$(ratio "${instr[list_profiles]}" "${instr[$g]}")" "<=" 1.10
  check "list_profiles peak RSS x GLib floor" "$(ratio "${rss[list_profiles]}" "${rss[$g]}")" "<=" 1.10
  check "list_profiles requests/s x GLib floor" "$(ratio "${rps[list_profiles]}" "${rps[$g]}")" ">=" 0.90
  check "list_profiles_static instructions x write floor" \
    "$(ratio "${instr[list_profiles_static]}" "${instr[$w]}")" "<=" 1.50
} >"$work/table.md"

{
  echo "# Benchmark: one request for the profile list (schemaversion=1.3)"
  echo
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') at $(git rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")" \
       "on $(nproc) x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
       "Linux $(uname -r), glibc $(ldd --version | awk 'NR == 1 { print $NF }')," \
       "GLib $(pkg-config --modversion glib-2.0)."
  echo "Instructions: callgrind's total, dynamic loader included (under without_seccomp, as the" \
       "CGI's confinement would refuse callgrind's profile). Wall time and peak RSS:" \
       "median of $runs runs each. Requests/s: wrk -t1 -c4 against lighttpd's CGI," \
       "mean of $rounds rounds of ${seconds}s."
  echo
  cat "$work/table.md"
} >"$out/latest.md"

{
  echo "# program instructions rss_kib wall_us requests_per_s"
  for name in "${names[@]}"; do
    echo "$name ${instr[$name]} ${rss[$name]} $(awk -v n="${wall[$name]}" 'BEGIN { printf "%.1f", n / 1000 }') ${rps[$name]}"
  done
} >"$out/latest.tsv"

gnuplot <<PLOT
set terminal pngcairo size 1400,440 font ",10" noenhanced
set output "$out/latest.png"
set multiplot layout 1,4 title "One request for the profile list (schemaversion=1.3): list_profiles against its floors"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.8
set key off
set grid ytics
set xtics rotate by -30 scale 0 font ",9"
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set title "instructions (callgrind)"
plot "$out/latest.tsv" using 2:xtic(1) lc rgb "#4472c4", "" using 0:2:2 with labels offset 0,0.8 font ",8"
set title "peak RSS (KiB, median)"
plot "$out/latest.tsv" using 3:xtic(1) lc rgb "#ed7d31", "" using 0:3:3 with labels offset 0,0.8 font ",8"
set title "wall time per request (us, median)"
plot "$out/latest.tsv" using 4:xtic(1) lc rgb "#70ad47", "" using 0:4:(sprintf("%.0f", \$4)) with labels offset 0,0.8 font ",8"
set title "requests/s through lighttpd (wrk)"
plot "$out/latest.tsv" using 5:xtic(1) lc rgb "#7f6000", "" using 0:5:(sprintf("%.0f", \$5)) with labels offset 0,0.8 font ",8"
unset multiplot
PLOT

cat "$work/table.md"
echo
echo "Written: $out/latest.md, $out/latest.tsv, $out/latest.png;" \
     "callgrind profiles in build/bench-results/"
