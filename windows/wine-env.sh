# Sourced by the Windows test scripts: a headless 32-bit Wine with its own
# prefix, created once and then reused.
#   . windows/wine-env.sh      (then: wine PROGRAM.exe ...; quv_wine_stop at the end)
export WINEPREFIX=${QUV_WINE_PREFIX:-/var/cache/quv-wine-prefix}
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko installers (nothing here uses .NET or HTML), no windows.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

quv_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating the prefix $WINEPREFIX" >&2
    mkdir -p "$(dirname "$WINEPREFIX")"
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
}

# Ends the wineserver of this prefix (and so every Wine process in it).
quv_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}
