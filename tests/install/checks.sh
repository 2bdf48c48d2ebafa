# Checks shared by the install test and the package test (sourced).

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# check_relocatable PREFIX BUILD: every ELF file under PREFIX has no run path, or one relative to
# itself ($ORIGIN), and none names the build tree outside its debug information.
check_relocatable() {
  local prefix=$1 build=$2 file path stripped
  stripped=$(mktemp)
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    path=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    case "$path" in
      "" | '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "${file#"$prefix"/} has the run path $path" ;;
    esac
    strip -o "$stripped" "$file" 2>/dev/null || cp "$file" "$stripped"
    ! grep -qF "$build" "$stripped" || fail "${file#"$prefix"/} names the build tree $build"
  done < <(find "$prefix" -type f -print0)
  rm -f "$stripped"
}

# check_scenario PREFIX SOURCE [OPTION...]: the example scenario runs from PREFIX with every
# expectation held.
check_scenario() {
  local prefix=$1 source=$2 out
  shift 2
  out=$("$prefix/bin/kelvane-sim" "$@" "$source/examples/lock-cycle.scn" 2>&1) ||
    fail "kelvane-sim $* exited with $? from $prefix: $(tail -5 <<<"$out")"
  grep -qE '^expectations: [1-9][0-9]* passed, 0 failed$' <<<"$out" ||
    fail "kelvane-sim $* from $prefix held no expectation: $(tail -5 <<<"$out")"
}

# check_prefs PREFIX SOURCE ROOT: a kelvane-prefs script passes from PREFIX on the device root
# ROOT and stores its settings there.
check_prefs() {
  local prefix=$1 source=$2 root=$3 out
  out=$("$prefix/bin/kelvane-prefs" --root "$root" \
    --script "$source/tests/settings/scripts/root-pane.prefs" 2>&1) ||
    fail "kelvane-prefs exited with $? from $prefix: $(tail -5 <<<"$out")"
  grep -qE '^expectations: [1-9][0-9]* passed, 0 failed$' <<<"$out" ||
    fail "kelvane-prefs from $prefix held no expectation: $(tail -5 <<<"$out")"
  [ -f "$root/var/mobile/Library/Preferences/com.zorvix.kelvane.plist" ] ||
    fail "kelvane-prefs from $prefix stored no settings in $root"
}
