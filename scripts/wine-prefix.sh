# Sourced by the scripts that run Windows programs under Wine: makes a Wine
# prefix in a fresh temporary folder, exported as KOR_WINEPREFIX (which
# cmake/wine-run.sh uses), and removes it, its wineserver stopped first, when
# the sourcing script exits.
wine_home=$(mktemp -d "${TMPDIR:-/tmp}/kor_nvapi-wine.XXXXXX")
export KOR_WINEPREFIX="$wine_home/prefix"
wine_prefix_cleanup() {
  for server in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    if [ -x "$server" ]; then
      WINEPREFIX="$KOR_WINEPREFIX" "$server" -k 2>/dev/null || true
      break
    fi
  done
  rm -rf "$wine_home"
}
trap wine_prefix_cleanup EXIT
