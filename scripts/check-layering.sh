#!/usr/bin/env bash
# Fails when a file depends on a package or folder above it.
#
#   check-layering.sh             the includes written in the sources (fast, before a build),
#                                 and no circle of includes between a package's files
#   check-layering.sh --deps DIR  every header each object of the Ninja build in DIR was
#                                 compiled with, as the compiler listed them (-MD output, read
#                                 with `ninja -t deps`), so a rule broken through a chain of
#                                 includes is seen too
#
# Packages: qk-runtime -> qk-proto -> qk-crypto -> qk-transport -> qk-relay -> qk-client-core ->
# qk-ui (each may use those to its left), and qk-capture and qk-encode sit beside qk-proto: they
# may use qk-runtime and qk-proto (and qk-encode qk-capture), and only qk-client-core and qk-ui
# may use them. Every file of a package is checked (headers, sources, tests); the top-level
# tests/, fuzz/ and bench/ may use anything.
#
# Folders: inside qk-client-core, qk-transport and qk-ui each folder of src/ and of the public
# include folder may use its own files and those of the folders FOLDERS lists for it; testing/
# may use the whole package, and the package's tests/ are held to the package rule only. A file
# at the top level of src/ or of the include folder belongs to the folder TOP names for it, else
# to "top", which may use every folder of its package. A folder whose sub-folders FOLDERS names
# (host/link, host/admission, host/streaming) holds each of them to its own rule, and any other
# sub-folder of it has no rule; the files directly in the folder follow the folder's rule.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# What each package may use besides itself.
PACKAGES='
qk-runtime:
qk-proto: qk-runtime
qk-capture: qk-runtime qk-proto
qk-encode: qk-runtime qk-proto qk-capture
qk-crypto: qk-runtime qk-proto
qk-transport: qk-runtime qk-proto qk-crypto
qk-relay: qk-runtime qk-proto qk-crypto qk-transport
qk-client-core: qk-runtime qk-proto qk-crypto qk-transport qk-relay qk-capture qk-encode
qk-ui: qk-runtime qk-proto qk-crypto qk-transport qk-relay qk-capture qk-encode qk-client-core
'

# What each folder may use besides itself.
#   qk-client-core: the errors and the thread seams (top-level files, "base") are below
#   everything; channels/ is the vocabulary every side speaks (the commands and events with
#   their channels); the shared folders come next, each above those it names; host/ and viewer/
#   never use each other; the top level (the service and its environment) wires them together.
#   host/'s own files (its environment and what its three jobs share: the settings cells, the
#   host commands that write them, the PIN, what a session is given) are below its sub-folders:
#   the streaming of a session, then the admission of a viewer (which hands an accepted session
#   to the streaming), then the homebase link (whose loop admits the sessions).
#   qk-transport: framing/, video/ and verify/ stand on the errors alone; the QUIC connections
#   drive the TLS sessions, and the TLS configurations are QUIC configurations, so quic/ and
#   tls/ are one layer over verify/; the top level (rpc) uses them all.
#   qk-ui: the QML items and the embedded assets stand alone; the session's window pieces use
#   the items; the windows' declarations (window/: the contract's tables and the main window's
#   QML base) stand alone, and so do the list models (models/) and the typed bases of the views
#   (views/: the dashboard's, the account view's, the settings view's); the shell puts
#   everything together.
FOLDERS='
qk-client-core/base:
qk-client-core/channels: base
qk-client-core/settings: base channels
qk-client-core/session: base channels settings
qk-client-core/identity: base channels settings session
qk-client-core/homebase: base channels settings identity
qk-client-core/enroll: base channels settings identity homebase
qk-client-core/account: base channels settings homebase
qk-client-core/clipboard: base channels settings session
qk-client-core/transfer: base channels settings session
qk-client-core/host: base channels settings session identity homebase clipboard transfer
qk-client-core/host/streaming: base channels settings session identity homebase clipboard transfer host
qk-client-core/host/admission: base channels settings session identity homebase clipboard transfer host host/streaming
qk-client-core/host/link: base channels settings session identity homebase clipboard transfer host host/admission host/streaming
qk-client-core/viewer: base channels settings session identity homebase clipboard transfer
qk-transport/base:
qk-transport/logging: base
qk-transport/framing: base
qk-transport/video: base
qk-transport/verify: base
qk-transport/tls: base verify quic
qk-transport/quic: base verify tls logging
qk-ui/assets:
qk-ui/fonts: assets
qk-ui/logo: assets
qk-ui/items:
qk-ui/models:
qk-ui/views:
qk-ui/session: items
qk-ui/window:
qk-ui/shell: assets items session window
'

# The folder of a file at the top level of src/ or of the include folder.
TOP='
qk-client-core/error.h: base
qk-client-core/error.cpp: base
qk-client-core/runtime_seams.h: base
qk-client-core/runtime_seams.cpp: base
qk-client-core/threads.h: base
qk-client-core/threads.cpp: base
qk-transport/error.h: base
qk-transport/error.cpp: base
qk-transport/library_logging.h: logging
qk-transport/verify.h: verify
qk-transport/tls.h: tls
qk-ui/ui_assets.h: assets
qk-ui/box_layout.h: items
'

# Reads "FROM TO" lines (paths from the repository's root) and prints each dependency the
# rules forbid; fails when there is one. $1 says how FROM reaches TO ("includes", "reaches").
judge() {
  awk -v verb="$1" -v packages="$PACKAGES" -v folders="$FOLDERS" -v top="$TOP" '
    function table(text, into, n, lines, i, key, rest) {
      n = split(text, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] !~ /:/) continue
        key = substr(lines[i], 1, index(lines[i], ":") - 1)
        rest = substr(lines[i], index(lines[i], ":") + 1)
        into[key] = " " rest " "
      }
    }
    BEGIN { table(packages, may_use); table(folders, folder_may_use); table(top, top_folder)
            for (k in folder_may_use) { n = split(k, p, "/"); has_folders[p[1]] = 1; if (n > 2) has_subfolders[p[1] "/" p[2]] = 1 } }
    function package_of(path) { return (path ~ /^qk-[a-z-]+\//) ? substr(path, 1, index(path, "/") - 1) : "" }
    # The folder of a file of src/ or include/<name>/, or "" for the package tests and others.
    function folder_of(path, pkg, rel, name) {
      rel = substr(path, length(pkg) + 2)
      if (rel ~ /^src\//) rel = substr(rel, 5)
      else if (rel ~ /^include\/[a-z_]+\//) { sub(/^include\/[a-z_]+\//, "", rel) }
      else return ""
      if (index(rel, "/") > 0) {
        name = substr(rel, 1, index(rel, "/") - 1); rel = substr(rel, length(name) + 2)
        # A folder whose sub-folders have rules of their own: a file of a sub-folder belongs to
        # it, a file directly in the folder to the folder.
        if ((pkg "/" name) in has_subfolders && index(rel, "/") > 0) return name "/" substr(rel, 1, index(rel, "/") - 1)
        return name
      }
      name = pkg "/" rel
      if (!(name in top_folder)) return "top"
      name = top_folder[name]; gsub(/ /, "", name)
      return name
    }
    NF == 2 {
      from = $1; to = $2
      fp = package_of(from); tp = package_of(to)
      if (fp == "" || tp == "") next
      if (fp != tp) {
        if (!(fp in may_use)) { print "layering: " fp " has no package rule (" from ")"; bad = 1; next }
        if (index(may_use[fp], " " tp " ") == 0) {
          key = fp " " tp " " from
          if (!(key in seen)) { seen[key] = 1; print "layering: " from " " verb " " to ": " fp " must not use " tp; bad = 1 }
        }
        next
      }
      if (!(fp in has_folders)) next
      ff = folder_of(from, fp); tf = folder_of(to, fp)
      if (ff == "" || tf == "" || ff == tf || ff == "top" || ff == "testing") next
      if (!((fp "/" ff) in folder_may_use)) {
        if (!((fp "/" ff) in told)) { told[fp "/" ff] = 1; print "layering: " fp "/" ff "/ has no folder rule (" from ")"; bad = 1 }
        next
      }
      if (index(folder_may_use[fp "/" ff], " " tf " ") == 0) {
        print "layering: " from " " verb " " to ": " fp "/" ff "/ must not use " tf "/"; bad = 1
      }
    }
    END { exit bad }'
}

# Normalises "a/b/../c" paths and makes them relative to the root; others are dropped.
relative_paths() {
  awk -v root="$ROOT" '
    function norm(p, n, parts, out, m, i) {
      n = split(p, parts, "/"); m = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (m > 0) m--; continue }
        out[++m] = parts[i]
      }
      p = ""
      for (i = 1; i <= m; i++) p = p "/" out[i]
      return p
    }
    { a = norm($1); b = norm($2)
      if (index(a, root "/") == 1 && index(b, root "/") == 1)
        print substr(a, length(root) + 2), substr(b, length(root) + 2) }'
}

# The sources of the packages, and a filter that keeps the lines whose first path is one of them
# (the dependency log still holds objects of sources that were removed).
files=$(find qk-* -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -not -path '*/build/*')
existing_sources() {
  awk -v list="$files" 'BEGIN { n = split(list, all, "\n"); for (i = 1; i <= n; i++) exists[all[i]] = 1 }
    $1 in exists'
}

if [ "${1:-}" = "--deps" ]; then
  build=$(cd "${2:?usage: check-layering.sh --deps BUILD_DIR}" && pwd)
  # ninja prints each object, then its dependencies indented, the source first.
  edges=$(ninja -C "$build" -t deps 2>/dev/null | awk -v build="$build" '
    /^[^ ]/ { source = ""; next }
    /^    / { path = substr($0, 5); if (path !~ /^\//) path = build "/" path
              if (source == "") { source = path; next }
              if (path ~ /\/qk-[a-z-]+\//) print source, path }' | relative_paths | existing_sources)
  if [ -z "$edges" ]; then
    echo "layering: no dependency data in $build (a Ninja build is needed)" >&2
    exit 1
  fi
  if judge reaches <<<"$edges" >&2; then
    echo "layering: every file the compiler read follows the package and folder directions"
    exit 0
  fi
  exit 1
fi

# The includes written in the sources, each resolved as the compiler would find it: beside the
# including file, in its package's src/, or in a package's include folder.
edges=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' $files |
  awk -v list="$files" '
    BEGIN { n = split(list, all, "\n"); for (i = 1; i <= n; i++) exists[all[i]] = 1 }
    { file = substr($0, 1, index($0, ":") - 1)
      match($0, /[<"][^>"]+[>"]/); inc = substr($0, RSTART + 1, RLENGTH - 2)
      pkg = substr(file, 1, index(file, "/") - 1)
      dir = file; sub(/\/[^\/]*$/, "", dir)
      top = inc; sub(/\/.*/, "", top); gsub(/_/, "-", top)
      found = ""
      if ((dir "/" inc) in exists) found = dir "/" inc
      else if ((pkg "/src/" inc) in exists) found = pkg "/src/" inc
      else if ((pkg "/tests/" inc) in exists) found = pkg "/tests/" inc
      else if ((top "/include/" inc) in exists) found = top "/include/" inc
      if (found != "") print file, found }')

status=0
judge includes <<<"$edges" >&2 || status=1
# A circle of includes between headers: tsort names the files on it.
if ! loops=$(awk '$1 ~ /\.h(pp)?$/ && $2 ~ /\.h(pp)?$/' <<<"$edges" | tsort 2>&1 >/dev/null); then
  echo "layering: headers include each other:" >&2
  grep -v 'input contains a loop' <<<"$loops" | sed 's/^tsort: /  /' >&2
  status=1
fi
if [ "$status" -eq 0 ]; then echo "layering: every include follows the package and folder directions"; fi
exit $status
