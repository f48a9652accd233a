#!/usr/bin/env bash
# Runs `bash scripts/demo.sh` as a new user would: in a fresh Debian 12
# minbase root (mmdebstrap) made from this machine's own apt sources, as root,
# on a copy of this checkout (its files, tracked and untracked but not
# ignored, so no build folders, and its branch's history). demo.sh there
# installs what it needs through apt-get from the same sources. Passes only
# on the demo's PASS line, its last.
#
#   bash scripts/clean-room.sh [--cache DIR | --no-cache] [-- COMMAND...]
#
# --cache DIR   .deb files kept between runs (default
#               /var/cache/kor_nvapi/clean-room); --no-cache downloads all.
# -- COMMAND    runs COMMAND in the copy's folder instead of the demo, and
#               passes on its exit status alone.
#
# Needs root, for chroot and mounts (through sudo otherwise). Everything runs
# in a mount namespace of its own, so that no mount outlives the script; the
# mounts are undone before the root is removed, and the root is removed only
# when nothing is mounted in it.
set -euo pipefail
fail() { printf '%s: %s\n' "$me" "$*" >&2; exit 1; }

# Ends what still runs inside the root (an interrupted apt and its dpkg),
# undoes the mounts, newest first, and removes the work folder only when
# nothing is mounted inside it any more, never crossing into another file
# system.
cleanup() {
  local status=$? index inside
  trap - EXIT INT TERM
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    mapfile -t inside < <(find /proc/[0-9]*/root -maxdepth 0 -lname "$root" 2>/dev/null | cut -d/ -f3)
    [ "${#inside[@]}" -eq 0 ] && break
    kill -KILL "${inside[@]}" 2>/dev/null || true
    sleep 0.5
  done
  for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
    umount "${mounts[index]}" || printf '%s: cannot unmount %s\n' "$me" "${mounts[index]}" >&2
  done
  if findmnt --list --noheadings --output TARGET | awk -v root="$work" \
       '$0 == root || index($0, root "/") == 1 { found = 1 } END { exit !found }'; then
    printf '%s: %s is left in place: something is still mounted inside it\n' "$me" "$work" >&2
    exit 1
  fi
  rm -rf --one-file-system -- "$work"
  if [ -n "$passed" ]; then
    printf '%s: %s passed in a fresh Debian 12 root, made and removed in %s min\n' "$me" "$passed" \
      "$(awk -v s=$((SECONDS - start)) 'BEGIN { printf "%.1f", s / 60 }')" >&2
  fi
  exit "$status"
}
mount_in() {  # TYPE OPTIONS FOLDER
  local error
  error=$(mount -t "$1" -o "$2" "$1" "$root/$3" 2>&1) ||
    fail "mounts are not allowed here: cannot mount $1 on /$3 (${error##*: })"
  mounts+=("$root/$3")
}

# The whole script is one block, read before it runs: a run can take long,
# and an edit of this file meanwhile must not change it.
{
cd "$(dirname "$0")/.."
checkout=$PWD
me=clean-room.sh
arguments=("$@")

cache=/var/cache/kor_nvapi/clean-room
command=(bash scripts/demo.sh)
demo=1
while [ "$#" -gt 0 ]; do
  case $1 in
    --cache)
      if [ "$#" -lt 2 ] || [ -z "$2" ]; then fail "--cache takes a folder"; fi
      cache=$2; shift 2 ;;
    --no-cache) cache=""; shift ;;
    --) shift; [ "$#" -gt 0 ] || fail "-- takes a command"; command=("$@"); demo=0; break ;;
    *) fail "unknown argument '$1' (usage: $me [--cache DIR | --no-cache] [-- COMMAND...])" ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || fail "needs root, for chroot and mounts, and there is no sudo"
  exec sudo --preserve-env=CMAKE_BUILD_PARALLEL_LEVEL,CTEST_PARALLEL_LEVEL -- \
    bash "$checkout/scripts/clean-room.sh" "${arguments[@]}"
fi
if [ -z "${KOR_CLEAN_ROOM_NAMESPACE-}" ]; then
  bash scripts/deps.sh mmdebstrap >&2
  unshare --mount --propagation private true 2>/dev/null ||
    fail "mounts are not allowed here: unshare cannot make a mount namespace"
  KOR_CLEAN_ROOM_NAMESPACE=1 exec unshare --mount --propagation private -- \
    bash "$checkout/scripts/clean-room.sh" "${arguments[@]}"
fi

# The checkout may be another user's: git, run as root, is told it is safe.
git() { command git -c safe.directory="$checkout" "$@"; }
git -C "$checkout" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  fail "$checkout is no git checkout: the copy is made from its file list"

# The machine's own apt sources, wherever apt is told to read them.
sources=() list="" parts=""
eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
for file in "$list" "$parts"*.list "$parts"*.sources; do
  if [ -f "$file" ] && grep -q '^[^#[:space:]]' "$file"; then sources+=("$file"); fi
done
[ "${#sources[@]}" -gt 0 ] || fail "this machine has no apt source (${list}, ${parts}*)"

start=$SECONDS
work=$(mktemp -d /var/tmp/kor_nvapi-clean-room.XXXXXX)
chmod 755 "$work"  # apt downloads as its own user
root=$work/root
mounts=()
passed=""

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Whether this machine lets the script chroot and mount at all.
error=$(chroot / true 2>&1) || fail "chroot is not allowed here (${error##*: })"
mkdir "$work/probe"
error=$(mount -t tmpfs -o size=1m tmpfs "$work/probe" 2>&1) ||
  fail "mounts are not allowed here (${error##*: })"
umount "$work/probe"
rmdir "$work/probe"

printf '%s: a fresh Debian 12 minbase root from %s\n' "$me" "${sources[*]}" >&2
archives=/var/cache/apt/archives
hooks=(--skip=essential/unlink --skip=cleanup/apt/cache)
if [ -n "$cache" ]; then
  mkdir -p "$cache"
  export KOR_CLEAN_ROOM_CACHE=$cache
  hooks+=(--setup-hook="mkdir -p \"\$1$archives\" && find \"\$KOR_CLEAN_ROOM_CACHE\" -maxdepth 1 -name '*.deb' -exec cp -t \"\$1$archives\" {} +")
fi
mmdebstrap --mode=root --variant=minbase "${hooks[@]}" bookworm "$root" "${sources[@]}" ||
  fail "mmdebstrap could not make the root"

mount_in proc nosuid,nodev,noexec proc
mount_in sysfs ro,nosuid,nodev,noexec sys
mount_in devpts newinstance,ptmxmode=0666,mode=0620,gid=5 dev/pts
ln -sf pts/ptmx "$root/dev/ptmx"
mount_in tmpfs nosuid,nodev,mode=1777 dev/shm
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# An installed system names itself in /etc/hosts (Debian's installer writes
# it; a minbase root has none), and Wine, for one, looks its own name up.
if [ ! -e "$root/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(uname -n)" >"$root/etc/hosts"
fi

# The copy: the checkout's files as they are, owned by root, and its
# branch's history as .git, so that git there sees the same commit and the
# same changes.
copy=$root/root/kor_nvapi
mkdir "$copy"
git -C "$checkout" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar -C "$checkout" --null --no-recursion -T - -cf - | tar -C "$copy" --no-same-owner -xf -
branch=$(git -C "$checkout" symbolic-ref --quiet --short HEAD || echo main)
git init --quiet --bare "$copy/.git"
git -C "$checkout" push --quiet "$copy/.git" "HEAD:refs/heads/$branch"
git --git-dir="$copy/.git" symbolic-ref HEAD "refs/heads/$branch"
git --git-dir="$copy/.git" config core.bare false
git --git-dir="$copy/.git" --work-tree="$copy" reset --quiet

# KOR_CLEAN_ROOM tells test-all.sh that it cannot make another root in here.
environment=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin KOR_CLEAN_ROOM=1)
for name in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
  if [ -n "${!name-}" ]; then environment+=("$name=${!name}"); fi
done
printf '%s: running %s in it\n' "$me" "${command[*]}" >&2
status=0
chroot "$root" /usr/bin/env -i "${environment[@]}" /bin/bash -c 'cd /root/kor_nvapi && exec "$@"' bash \
  "${command[@]}" </dev/null | tee "$work/stdout" || status=$?

if [ -n "$cache" ]; then
  # The cache keeps what it held and what this run downloaded, less what the
  # sources no longer offer (apt's autoclean, which needs the package lists
  # that an apt-get update in the root left); each file is written whole
  # before it takes its name.
  if compgen -G "$root/var/lib/apt/lists/*_Packages*" >/dev/null; then
    chroot "$root" apt-get autoclean -qq >/dev/null 2>&1 || true
  fi
  for deb in "$root$archives"/*.deb; do
    name=${deb##*/}
    if [ -e "$deb" ] && [ ! -e "$cache/$name" ]; then
      cp "$deb" "$cache/.$name.$$"
      mv "$cache/.$name.$$" "$cache/$name"
    fi
  done
  for deb in "$cache"/*.deb; do
    if [ -e "$deb" ] && [ ! -e "$root$archives/${deb##*/}" ]; then rm -f "$deb"; fi
  done
fi

[ "$status" -eq 0 ] || fail "${command[*]} failed in the fresh root (exit $status)"
if [ "$demo" -eq 1 ] && ! tail -n 1 "$work/stdout" | grep -Eqx 'PASS: [0-9]+ expectations met, 0 violations'; then
  fail "${command[*]} ended without the demo's PASS line"
fi
passed="${command[*]}"
exit
}
