#!/usr/bin/env bash
# Mutation run: proves that every check of the module is pinned by a test.
#
# scripts/mutants.txt lists one-line mutants of the module's sources, each
# found by the text of its line rather than by a line number. For each one
# this script writes the mutated file into a copy of the tree, rebuilds only
# the module there (the checked build kor_nvapi_checked, for a mutant that
# says "build: checked"), and runs the module's test programs (all but those
# left_out names below) against that build with --gtest_fail_fast, the
# fastest first, until one fails. A mutant that no program notices survives.
# scripts/mutants-equivalent.txt names the survivors that no test can tell
# from the original, each with its reason.
#
# The tree itself is never written: every worker has its own copy and build
# under build/mutants, configured once and brought back to the tree's
# contents at the start of each run, so an interrupted run leaves nothing
# behind. The test programs are the ones of the default build (built first
# when they are out of date); they load the mutated module through
# KOR_MODULE_PATH.
#
# Fails (non-zero exit) on a mutant whose anchor no longer finds its line or
# whose text is not on it, on a mutant that does not build, and on a survivor
# not listed as equivalent. A listed equivalent that a test kills is named at
# the end: a thread race can kill one now and then, which must not fail a
# run, but one killed every time belongs off the list.
#
#   scripts/mutants.sh               every mutant
#   scripts/mutants.sh --only 3,get-size-pass
#                                    the mutants of these numbers or names
#   scripts/mutants.sh --list        number, name, kind, place and reason of each
#   scripts/mutants.sh --check       only tests that every mutant applies
#   --jobs N                         mutants built and tested at once (default: the cores)
#   --tests DIR                      build whose test programs run (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

list=scripts/mutants.txt
equivalents=scripts/mutants-equivalent.txt
tests_build=build/default
work=build/mutants
jobs=$(nproc)
mode=run
# Module test programs the run leaves out. The overlap of requests with
# ActionDestroy looks for faults that the sanitizer runs see and a plain
# build does not, and kills no mutant here; on two cores its thirteen busy
# threads take over 20 s a run, which every mutant that reaches it would pay.
left_out=(destroy_overlap_test)
only=()

die() { echo "mutants: $*" >&2; exit 2; }

while [ "$#" -gt 0 ]; do
  case "$1" in
    --list) mode=list ;;
    --check) mode=check ;;
    --only) [ "$#" -ge 2 ] || die "--only needs a number or name"
            IFS=, read -r -a picked <<<"$2"; only+=("${picked[@]}"); shift ;;
    --jobs) [ "$#" -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || die "--jobs needs a positive number"
            jobs=$2; shift ;;
    --tests) [ "$#" -ge 2 ] || die "--tests needs a build folder"; tests_build=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
  shift
done

[ -f "$list" ] || die "no mutant list at $list"

# ---------------------------------------------------------------------------
# The list: stanzas of "key: value" lines, separated by blank lines; "#"
# starts a comment line. Each stanza becomes one line of fields separated by
# \x1f: number, id, file, after, line, from, to, kind, build, why.

parse_list() {
  awk '
    function flush() {
      if (n_keys == 0) return
      for (k in required) if (!(k in f)) fail("mutant \"" f["id"] "\" lacks \"" k ":\"")
      if (f["id"] in seen) fail("mutant name \"" f["id"] "\" is used twice")
      if (f["from"] == f["to"]) fail("mutant \"" f["id"] "\" changes nothing")
      if (!(f["kind"] in kinds)) fail("mutant \"" f["id"] "\" has unknown kind \"" f["kind"] "\"")
      if (!("build" in f)) f["build"] = "module"
      if (f["build"] != "module" && f["build"] != "checked")
        fail("mutant \"" f["id"] "\" has unknown build \"" f["build"] "\"")
      seen[f["id"]] = 1
      ++count
      printf "%d\037%s\037%s\037%s\037%s\037%s\037%s\037%s\037%s\037%s\n", count, f["id"], f["file"],
             f["after"], f["line"], f["from"], f["to"], f["kind"], f["build"], f["why"]
      delete f
      n_keys = 0
    }
    function fail(message) { print "mutants: " FILENAME ":" FNR ": " message > "/dev/stderr"; failed = 1; exit 2 }
    BEGIN {
      split("id file from to kind why", r, " "); for (i in r) required[r[i]] = 1
      split("id file after line from to kind build why", a, " "); for (i in a) allowed[a[i]] = 1
      split("size-pass size-bound size-strict status-pass null-pass check-pass level-never report-never", c, " ")
      for (i in c) kinds[c[i]] = 1
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      colon = index($0, ":")
      key = substr($0, 1, colon - 1)
      if (colon == 0 || !(key in allowed)) fail("not a \"key: value\" line of a mutant: " $0)
      value = substr($0, colon + 1)
      sub(/^[ ]+/, "", value); sub(/[ \t]+$/, "", value)
      if (index(value, "\t") || index(value, "\037")) fail("tab in a value")
      if (key in f) fail("\"" key ":\" twice in one mutant")
      if (value == "" && key != "to") fail("\"" key ":\" is empty")
      f[key] = value
      ++n_keys
    }
    END { if (!failed) flush() }
  ' "$list"
}

parsed=$(parse_list) || exit 2
[ -n "$parsed" ] || die "$list lists no mutant"
mapfile -t mutants <<<"$parsed"

declare -A equivalent_reason=()
if [ -f "$equivalents" ]; then
  while IFS= read -r entry; do
    case "$entry" in ''|'#'*) continue ;; esac
    name=${entry%%[[:space:]]*}
    reason=${entry#"$name"}
    reason=${reason#"${reason%%[![:space:]]*}"}
    [ -n "$reason" ] || die "$equivalents: \"$name\" gives no reason"
    equivalent_reason[$name]=$reason
  done <"$equivalents"
fi
declare -A listed=()
for entry in "${mutants[@]}"; do
  IFS=$'\x1f' read -r _ id _ <<<"$entry"
  listed[$id]=1
done
for name in "${!equivalent_reason[@]}"; do
  [ -n "${listed[$name]:-}" ] || die "$equivalents names \"$name\", which $list does not list"
done

# The selected mutants (all, or those --only names), as indexes into mutants.
selected=()
if [ "${#only[@]}" -eq 0 ]; then
  selected=("${!mutants[@]}")
else
  for pick in "${only[@]}"; do
    found=""
    for i in "${!mutants[@]}"; do
      IFS=$'\x1f' read -r number id _ <<<"${mutants[$i]}"
      if [ "$pick" = "$number" ] || [ "$pick" = "$id" ]; then found=$i; fi
    done
    [ -n "$found" ] || die "--only $pick: no such mutant number or name in $list"
    selected+=("$found")
  done
fi

# apply SOURCE OUTPUT AFTER LINE FROM TO: writes SOURCE with the mutant into
# OUTPUT and prints the number of the mutated line. The anchor is LINE (or
# FROM, when LINE is empty): it must be on exactly one line of the file, or,
# with AFTER, the first line after the one line that holds AFTER. FROM must
# occur exactly once on that line.
apply() {
  M_AFTER=$3 M_LINE=$4 M_FROM=$5 M_TO=$6 M_OUT=$2 awk '
    function fail(message) { print message > "/dev/stderr"; failed = 1; exit 3 }
    function occurrences(text, part,   count, at) {
      count = 0
      while ((at = index(text, part)) > 0) { ++count; text = substr(text, at + length(part)) }
      return count
    }
    { line[NR] = $0 }
    END {
      if (failed) exit 3
      after = ENVIRON["M_AFTER"]; anchor = ENVIRON["M_LINE"]
      from = ENVIRON["M_FROM"]; to = ENVIRON["M_TO"]
      if (anchor == "") anchor = from
      start = 1
      if (after != "") {
        hits = 0
        for (i = 1; i <= NR; ++i) if (index(line[i], after)) { ++hits; start = i + 1 }
        if (hits != 1) fail("\"after\" text is on " hits " lines, not one: " after)
        target = 0
        for (i = start; i <= NR && !target; ++i) if (index(line[i], anchor)) target = i
        if (!target) fail("anchor is on no line after the \"after\" text: " anchor)
      } else {
        hits = 0
        for (i = 1; i <= NR; ++i) if (index(line[i], anchor)) { ++hits; target = i }
        if (hits != 1) fail("anchor is on " hits " lines, not one: " anchor)
      }
      hits = occurrences(line[target], from)
      if (hits != 1) fail("\"from\" text occurs " hits " times on line " target ", not once: " from)
      at = index(line[target], from)
      line[target] = substr(line[target], 1, at - 1) to substr(line[target], at + length(from))
      out = ENVIRON["M_OUT"]
      for (i = 1; i <= NR; ++i) print line[i] > out
      print target
    }
  ' "$1"
}

# Every selected mutant must apply to the tree as it is; checked before
# anything is built. Fills place[i] with file:line.
declare -A place=()
check_all() {
  local scratch bad=0 i number id file after line from to kind build why at
  scratch=$(mktemp)
  for i in "${selected[@]}"; do
    IFS=$'\x1f' read -r number id file after line from to kind build why <<<"${mutants[$i]}"
    if [ ! -f "$file" ]; then
      echo "mutants: $number $id: no file $file" >&2; bad=1; continue
    fi
    if ! at=$(apply "$file" "$scratch" "$after" "$line" "$from" "$to" 2>&1); then
      echo "mutants: $number $id ($file): $at" >&2; bad=1; continue
    fi
    place[$i]="$file:$at"
  done
  rm -f "$scratch"
  [ "$bad" -eq 0 ] || die "the mutant list no longer fits the sources; re-anchor the mutants above"
}

check_all

if [ "$mode" = list ]; then
  for i in "${selected[@]}"; do
    IFS=$'\x1f' read -r number id file after line from to kind build why <<<"${mutants[$i]}"
    mark=""
    [ -n "${equivalent_reason[$id]:-}" ] && mark=" [equivalent]"
    printf '%3d  %-40s %-12s %s%s\n       %s -> %s\n       %s\n' "$number" "$id" "$kind" \
      "${place[$i]}" "$mark" "$from" "$to" "$why"
  done
  exit 0
fi
if [ "$mode" = check ]; then
  echo "mutants: all ${#selected[@]} mutants apply; ${#equivalent_reason[@]} listed as equivalent"
  exit 0
fi

# ---------------------------------------------------------------------------
# The run.

started=$(date +%s)
[ -d "$tests_build" ] || die "no build in $tests_build; build it first (cmake --workflow --preset default)"
cmake --build "$tests_build" >/dev/null || die "building $tests_build failed"
mapfile -t found < <(ctest --test-dir "$tests_build" -N -V -L module |
  sed -n 's/^.*Test command: \([^ ]*_test\)\( .*\)\{0,1\}$/\1/p' | sort -u)
programs=()
for program in "${found[@]}"; do
  [[ " ${left_out[*]} " == *" $(basename "$program") "* ]] || programs+=("$program")
done
[ "${#programs[@]}" -gt 0 ] || die "no module test programs in $tests_build"

[ "$jobs" -le "${#selected[@]}" ] || jobs=${#selected[@]}
mkdir -p "$work"
rm -rf "$work/results" "$work/logs"
mkdir -p "$work/results" "$work/logs"

# The copy of the tree each worker builds from: every file of the tree but
# its builds and history, copied only where it differs, so that the build
# folder's state stays valid and only what changed is rebuilt.
sync_tree() {
  local to=$1 path
  mkdir -p "$to"
  while IFS= read -r -d '' path; do
    path=${path#./}
    if ! cmp -s "$path" "$to/$path"; then
      mkdir -p "$(dirname "$to/$path")"
      cp "$path" "$to/$path"
    fi
  done < <(find . \( -path ./build -o -path ./.git -o -path ./dist -o -path ./.cache \) -prune \
             -o -type f -print0)
  # Files the tree no longer has.
  while IFS= read -r -d '' path; do
    path=${path#"$to"/}
    [ -e "$path" ] || rm -f "$to/$path"
  done < <(find "$to" -type f -print0)
}

# Configures a worker's build once (again only when these settings change):
# the module alone, as the default build compiles it but without debug data,
# and without warnings, so that a mutant that warns still builds whatever the
# targets make errors of.
configure_args=(-G Ninja --compile-no-warning-as-error -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG -w" -DCMAKE_CXX_COMPILER=g++
  -DKOR_BUILD_TESTS=OFF -DKOR_BUILD_TOOLS=OFF)
prepare_worker() {
  local w=$1 dir="$work/w$1"
  sync_tree "$dir/tree"
  if [ ! -f "$dir/build/CMakeCache.txt" ] ||
     [ "$(cat "$dir/configured-with" 2>/dev/null)" != "${configure_args[*]}" ]; then
    rm -rf "$dir/build" "$dir/configured-with"
    cmake -S "$dir/tree" -B "$dir/build" "${configure_args[@]}" >"$dir/configure.log" 2>&1 ||
      { echo "mutants: configuring worker $w failed ($dir/configure.log)" >&2; return 1; }
    echo "${configure_args[*]}" >"$dir/configured-with"
  fi
  cmake --build "$dir/build" --target kor_nvapi kor_nvapi_checked >"$dir/build.log" 2>&1 ||
    { echo "mutants: the unmutated module does not build in worker $w ($dir/build.log)" >&2; return 1; }
}

# The module a worker builds: the module's own build, or with "checked" the
# checked build.
module_of() {
  if [ "${2:-module}" = checked ]; then
    echo "$work/w$1/build/Sources/libkor_nvapi_checked.so"
  else
    echo "$work/w$1/build/Sources/libkor_nvapi.so"
  fi
}
target_of() { if [ "$1" = checked ]; then echo kor_nvapi_checked; else echo kor_nvapi; fi; }

# Runs the programs (in the order given) against a module; prints "pass" or
# "fail PROGRAM: TEST" and leaves their output in LOG.
run_programs() {
  local module=$1 log=$2 program status failed
  shift 2
  : >"$log"
  for program in "$@"; do
    echo "==== $(basename "$program")" >>"$log"
    status=0
    KOR_MODULE_PATH="$module" timeout "${limit[$program]:-120}" "$program" --gtest_fail_fast \
      --gtest_brief=1 >>"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | head -n 1)
      [ "$status" -eq 124 ] && failed="timed out"
      [ -n "$failed" ] || failed="exit status $status"
      echo "fail $(basename "$program"): $failed"
      return 0
    fi
  done
  echo pass
}

pids=()
stop_workers() {
  local pid w
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The copies back to the tree's contents, so none is left holding a mutant.
  for ((w = 1; w <= jobs; ++w)); do
    [ -d "$work/w$w/tree" ] && sync_tree "$work/w$w/tree"
  done
}
trap 'stop_workers; echo "mutants: interrupted" >&2; exit 130' INT TERM

# Job control gives each worker a process group of its own, so that an
# interrupted run stops the builds and tests it started.
set -m
for ((w = 1; w <= jobs; ++w)); do
  prepare_worker "$w" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid" || { stop_workers; exit 2; }; done
pids=()

# The unmutated module must pass every program; their times order them, the
# fastest first, and bound each one at ten times its time (at least 30 s).
declare -A limit=()
baseline_times=()
for program in "${programs[@]}"; do
  t0=$(date +%s%N)
  KOR_MODULE_PATH="$(module_of 1)" timeout 300 "$program" --gtest_brief=1 \
    >"$work/logs/baseline-$(basename "$program").log" 2>&1 ||
    die "the unmutated module fails $(basename "$program") ($work/logs/baseline-$(basename "$program").log)"
  t1=$(date +%s%N)
  ms=$(( (t1 - t0) / 1000000 ))
  baseline_times+=("$ms $program")
  limit[$program]=$(( ms / 100 > 30 ? ms / 100 : 30 ))
done
mapfile -t programs < <(printf '%s\n' "${baseline_times[@]}" | sort -n | cut -d' ' -f2-)

echo "mutants: ${#selected[@]} mutants, $jobs at once, against the test programs of $tests_build"
echo "mutants: unmutated, fastest first (ms):$(printf '%s\n' "${baseline_times[@]}" | sort -n |
  while read -r ms program; do printf ' %s %s' "$(basename "$program")" "$ms"; done)"

# Workers take the next mutant from a shared counter.
echo 0 >"$work/next"
worker() {
  local w=$1 dir="$work/w$1" index i number id file after line from to kind build why result at
  while :; do
    index=$(flock "$work/next" sh -c 'n=$(cat "$1"); echo $((n + 1)) >"$1"; echo "$n"' _ "$work/next")
    [ "$index" -lt "${#selected[@]}" ] || return 0
    i=${selected[$index]}
    IFS=$'\x1f' read -r number id file after line from to kind build why <<<"${mutants[$i]}"
    log="$work/logs/$number-$id.log"
    if ! at=$(apply "$root/$file" "$dir/tree/$file" "$after" "$line" "$from" "$to" 2>"$log"); then
      result="noapply"
    elif ! cmake --build "$dir/build" --target "$(target_of "$build")" >>"$log" 2>&1; then
      result="nobuild"
    else
      result=$(run_programs "$(module_of "$w" "$build")" "$log.tests" "${programs[@]}")
      cat "$log.tests" >>"$log"
      rm -f "$log.tests"
    fi
    cp "$root/$file" "$dir/tree/$file"
    echo "$result" >"$work/results/$i"
  done
}

for ((w = 1; w <= jobs; ++w)); do
  worker "$w" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid" || { stop_workers; die "a worker failed"; }; done
pids=()
set +m
trap - INT TERM

# ---------------------------------------------------------------------------
# The verdict.

killed=0 equivalent=0 survivors=() errors=() unexpected=()
for i in "${selected[@]}"; do
  IFS=$'\x1f' read -r number id file after line from to kind build why <<<"${mutants[$i]}"
  result=$(cat "$work/results/$i" 2>/dev/null || echo "not run")
  reason=${equivalent_reason[$id]:-}
  case "$result" in
    fail*)
      [ -z "$reason" ] || unexpected+=("$number $id: killed by ${result#fail }")
      killed=$((killed + 1))
      verdict="killed by ${result#fail }" ;;
    pass)
      if [ -n "$reason" ]; then
        equivalent=$((equivalent + 1)); verdict="equivalent"
      else
        survivors+=("$number $id (${place[$i]}, $kind): $why"); verdict="SURVIVED"
      fi ;;
    *) errors+=("$number $id: $result (log: $work/logs/$number-$id.log)"); verdict="$result" ;;
  esac
  printf '%3d  %-40s %-28s %s\n' "$number" "$id" "${place[$i]}" "$verdict"
done

elapsed=$(( $(date +%s) - started ))
echo
echo "mutants: ${#selected[@]} run with $jobs at once in ${elapsed} s: $killed killed," \
     "$equivalent equivalent, ${#survivors[@]} survived, ${#errors[@]} errors"
status=0
if [ "${#unexpected[@]}" -gt 0 ]; then
  echo "Listed as equivalent in $equivalents, yet killed this time:"
  printf '  %s\n' "${unexpected[@]}"
fi
if [ "${#survivors[@]}" -gt 0 ]; then
  echo "Survivors (no test notices them; logs in $work/logs):"
  printf '  %s\n' "${survivors[@]}"
  status=1
fi
if [ "${#errors[@]}" -gt 0 ]; then
  echo "Errors:"
  printf '  %s\n' "${errors[@]}"
  status=1
fi
exit "$status"
