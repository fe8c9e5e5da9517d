#!/usr/bin/env bash
# Fails when a package includes a header of a package above it. The direction is
#   qk-runtime -> qk-proto -> qk-crypto -> qk-transport -> qk-relay -> qk-client-core -> qk-ui
# (each may include those to its left), and qk-capture and qk-encode sit beside qk-proto:
# they may include qk-runtime and qk-proto (and qk-encode qk-capture), and only qk-client-core
# and qk-ui may include them. Checks every file of each package (headers, sources, tests);
# the top-level tests/, fuzz/ and bench/ may include anything. Inside qk-client-core the folders
# keep a direction too (see below).
set -euo pipefail
cd "$(dirname "$0")/.."

# What each package may include besides itself.
declare -A ALLOWED=(
  [qk-runtime]=""
  [qk-proto]="qk_runtime"
  [qk-capture]="qk_runtime qk_proto"
  [qk-encode]="qk_runtime qk_proto qk_capture"
  [qk-crypto]="qk_runtime qk_proto"
  [qk-transport]="qk_runtime qk_proto qk_crypto"
  [qk-relay]="qk_runtime qk_proto qk_crypto qk_transport"
  [qk-client-core]="qk_runtime qk_proto qk_crypto qk_transport qk_relay qk_capture qk_encode"
  [qk-ui]="qk_runtime qk_proto qk_crypto qk_transport qk_relay qk_capture qk_encode qk_client_core"
)

status=0
for pkg in "${!ALLOWED[@]}"; do
  [ -d "$pkg" ] || continue
  # Lines such as: #include <qk_transport/tls.h>   #include "qk_proto/wire.h"
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]qk_[a-z_]+/' "$pkg" \
      --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' |
    awk -v pkg="$pkg" -v allowed=" ${pkg//-/_} ${ALLOWED[$pkg]} " '
      { match($0, /[<"]qk_[a-z_]+\//); dep = substr($0, RSTART + 1, RLENGTH - 2)
        if (index(allowed, " " dep " ") == 0) { print "layering: " pkg " must not include " dep ": " $0; bad = 1 } }
      END { exit bad }' >&2 || status=1
done

# Inside qk-client-core the host side (host/) and the viewer side (viewer/) never include each
# other, and the shared folders (homebase/, session/, identity/, account/, settings/, clipboard/,
# transfer/) include neither. The package's top-level files (the service, its environment,
# commands and events) wire both sides together, and testing/ holds fakes of either side.
core_status=0
for dir in qk-client-core/src qk-client-core/include/qk_client_core; do
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(qk_client_core/)?[a-z_]+/' "$dir" \
      --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' |
    awk -v root="$dir/" '
      { file = substr($0, 1, index($0, ":") - 1); rel = substr(file, length(root) + 1)
        from = (index(rel, "/") > 0) ? substr(rel, 1, index(rel, "/") - 1) : ""
        match($0, /"(qk_client_core\/)?[a-z_]+\//); to = substr($0, RSTART + 1, RLENGTH - 2)
        sub(/^qk_client_core\//, "", to)
        if (from == "" || from == "testing" || from == to) next
        if (to != "host" && to != "viewer") next
        print "layering: qk-client-core/" from "/ must not include " to "/: " $0; bad = 1 }
      END { exit bad }' >&2 || core_status=1
done
[ "$core_status" -eq 0 ] || status=1

if [ "$status" -eq 0 ]; then echo "layering: every include follows the package and folder directions"; fi
exit $status
