#!/bin/sh
# check.sh SOURCE_DIR: every folder includes only the folders it may (HACKING.md, Layering).
# Prints each include that breaks the rule, as FILE:LINE: TEXT, and exits 1 when there is one.
set -eu
cd "$1"
status=0
check() {
  folder=$1
  shift
  allowed=$(printf '%s|' "$@")
  if bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$folder" \
      --include='*.h' --include='*.cpp' | grep -vE "#[[:space:]]*include[[:space:]]*\"(${allowed%|})/"); then
    printf '%s\n' "$bad" | sed "s|\$|  ($folder/ may include only: $*)|"
    status=1
  fi
}
check platform platform
check common common platform
check hook hook common platform
check settings settings common platform
check host host common platform
check sim sim host common platform
exit $status
