#!/usr/bin/env bash
# Fails when a source file includes across a line the layout forbids (see
# ARCHITECTURE.md). Run by the build before the libraries compile, and by hand.
set -euo pipefail
cd "$(dirname "$0")/../src"

# The folders of ours each folder may include ("self" is implied).
allowed() {
  case "$1" in
    core) echo "core" ;;
    certs) echo "core certs" ;;
    server) echo "core certs server" ;;
    messaging) echo "core certs server messaging" ;;
    printers) echo "core messaging printers" ;;
    devices) echo "core messaging devices" ;;
    printjobs) echo "core messaging printers devices printjobs" ;;
    platform/linux) echo "core certs server messaging printers devices printjobs platform/linux" ;;
    app/gtk) echo "core certs server messaging app/gtk" ;;
    renderer) echo "core messaging printers devices printjobs renderer" ;;
    app) echo "core certs server messaging printers devices printjobs platform/linux app/gtk app" ;;
    router) echo "core router" ;;
    *) echo "" ;;
  esac
}

# System headers only the platform layer and the desktop may use.
platform_only='^(gtk/|gdk/|libayatana|cups/|sane/|poppler|syslog\.h|fontconfig/|glib-unix\.h|gio/|seccomp\.h|linux/landlock\.h)'

folder_of() {
  case "$1" in
    platform/linux/*) echo platform/linux ;;
    app/gtk/*) echo app/gtk ;;
    *) echo "${1%%/*}" ;;
  esac
}

# Crossings still being taken apart; each line goes when its file is mended.
pending=(
)

bad=0
while IFS= read -r file; do
  from=$(folder_of "$file")
  ok=" $(allowed "$from") "
  while IFS= read -r inc; do
    case "$inc" in
      \"*)
        path=${inc#\"}; path=${path%\"}
        [ "$path" = Version.h ] && continue
        to=$(folder_of "$path")
        if [[ "$ok" != *" $to "* && " ${pending[*]/%/ |} " != *" $file $path |"* ]]; then
          echo "$file: includes \"$path\": $from may not use $to" >&2
          bad=1
        fi
        ;;
      \<*)
        path=${inc#<}; path=${path%>}
        if [[ "$from" != platform/linux && "$from" != app/gtk && "$from" != app && "$path" =~ $platform_only ]]; then
          echo "$file: includes <$path>: only the platform layer and the desktop may" >&2
          bad=1
        fi
        ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort)
exit $bad
