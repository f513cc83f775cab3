#!/usr/bin/env bash
# Before the test packages: PostgreSQL's packages make no cluster of their own
# (the database tests start servers of their own with initdb and pg_ctl; no
# system service is made or started for them).
set -euo pipefail
conf=/etc/postgresql-common/createcluster.d/quv-no-main-cluster.conf
if [ ! -e "$conf" ]; then
  mkdir -p "$(dirname "$conf")"
  echo "create_main_cluster = false" >"$conf"
fi
