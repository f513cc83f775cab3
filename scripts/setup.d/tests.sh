#!/usr/bin/env bash
# Before the test packages: PostgreSQL's packages make no cluster of their own
# (the database tests start servers of their own with initdb and pg_ctl; no
# system service is made or started for them). Idempotent.
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
conf=/etc/postgresql-common/createcluster.d/quv-no-main-cluster.conf
[ -e "$conf" ] && exit 0
"${sudo_cmd[@]}" mkdir -p "$(dirname "$conf")"
echo "create_main_cluster = false" | "${sudo_cmd[@]}" tee "$conf" >/dev/null
