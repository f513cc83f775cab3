# Sourced by the test stages that run a second build beside their checks: a
# scratch folder $work, removed at exit, and $second, the process ID of one
# background job started with setsid (so in a process group of its own), which
# is stopped with all its processes at exit while it still runs. A stage sets
# $second when it starts the job and clears it once it has waited for it.
work=$(mktemp -d)
second=""
cleanup() {
  if [ -n "$second" ]; then kill -- "-$second" 2>/dev/null || true; wait "$second" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
