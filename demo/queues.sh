#!/usr/bin/env bash
# Makes the demo's queue database "demo" under $VRN_HOME_DIR/oracle with the
# queue-admin tool: the user SCOTT (password tiger) and the RAW queue
# SCOTT.ORDERS, so that a queue adapter card
# "-US scott -PW tiger -C demo -Q ORDERS" connects. Leaves an existing
# database alone.
#   demo/queues.sh [BUILD_DIR]    (default build/normal)
set -euo pipefail
aqadmin="${1:-build/normal}/platform/oci/aqadmin"
: "${VRN_HOME_DIR:?VRN_HOME_DIR names the home directory}"
if [ -e "$VRN_HOME_DIR/oracle/demo.db" ]; then exit 0; fi
echo tiger | "$aqadmin" demo user scott
"$aqadmin" demo queue-table SCOTT.ORDERS_QT
"$aqadmin" demo queue SCOTT.ORDERS SCOTT.ORDERS_QT
echo "Queue database: $VRN_HOME_DIR/oracle/demo.db (user SCOTT, queue SCOTT.ORDERS)"
