# Sourced by the scripts that build a tree or a cache under a lock which the
# test command's background pre-builds may hold.
#
# quv_lock FD FILE: takes the lock on FD, open on FILE, waiting as long as it
# takes, and notes in FILE.owner which process group holds it, at which
# priority. The pre-builds run at the lowest priority; a stage that waits for
# a tree they are still building would otherwise wait at their priority: any
# other work of its own (the Windows stage builds and tests two architectures
# side by side) would take the cores first, and the tree it waits for would
# come last. So while it waits, the holder's process group runs at the
# waiter's priority, and at its own again once the lock is free. Raising a
# priority needs root (or CAP_SYS_NICE); without it the waiter simply waits.
quv_lock() {
  local fd=$1 file=$2 group="" niceness="" mine
  mine=$(nice)
  if ! flock -n "$fd"; then
    read -r group niceness <"$file.owner" 2>/dev/null || true
    if [ -n "$group" ] && [ -n "$niceness" ] && [ "$niceness" -gt "$mine" ] &&
        renice -n "$mine" -g "$group" >/dev/null 2>&1; then
      flock "$fd"
      renice -n "$niceness" -g "$group" >/dev/null 2>&1 || true
    else
      flock "$fd"
    fi
  fi
  # The process group: the fifth field of /proc/PID/stat, the third after
  # the command's name in parentheses.
  group=$(sed 's/.*) //' "/proc/$BASHPID/stat" | cut -d' ' -f3)
  echo "$group $mine" >"$file.owner"
}
