# Sourced by the Windows test scripts: a headless Wine with its own prefix,
# created once and then reused; 32-bit, or 64-bit with QUV_WINE_ARCH=win64.
#   . windows/wine-env.sh      (then: "$quv_wine" PROGRAM.exe ...; quv_wine_stop at the end)
# The 32-bit prefix is QUV_WINE_PREFIX (default /var/cache/quv-wine-prefix), the
# 64-bit one QUV_WINE_PREFIX64 (default /var/cache/quv-wine64-prefix).
case ${QUV_WINE_ARCH:-win32} in
  win32)
    export WINEPREFIX=${QUV_WINE_PREFIX:-/var/cache/quv-wine-prefix}
    export WINEARCH=win32
    quv_wine=wine ;;
  win64)
    export WINEPREFIX=${QUV_WINE_PREFIX64:-/var/cache/quv-wine64-prefix}
    export WINEARCH=win64
    quv_wine=/usr/lib/wine/wine64 ;;
  *) echo "wine-env: QUV_WINE_ARCH is win32 or win64" >&2; return 2 ;;
esac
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
