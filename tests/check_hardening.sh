#!/usr/bin/env bash
# Installs the program from a build folder into a scratch prefix and reads
# the installed binary's ELF data: fails when a hardening measure is missing.
#   check_hardening.sh BUILD_DIR
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
binary=$prefix/bin/guichet
[ -x "$binary" ] || { echo "not installed: $binary"; exit 1; }

failures=0
check() { # description, then a command that must succeed
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "ok      $what"
    else
        echo "MISSING $what"
        failures=$((failures + 1))
    fi
}

header=$(readelf --file-header --wide "$binary")
dynamic=$(readelf --dynamic --wide "$binary")
segments=$(readelf --program-headers --wide "$binary")
imports=$(readelf --dyn-syms --wide "$binary")
# The switches each of the program's own translation units was compiled with.
switches=$(readelf --string-dump=.GCC.command.line "$binary" | grep 'GNU C++' || true)

# The first instructions of main, where -fcf-protection puts a landing pad.
main_code=$(objdump --disassemble --no-show-raw-insn "$binary" | grep -A2 '<main>:' || true)
# The kernel enforces indirect branch tracking and shadow stacks only for a
# program marked for them, and the linker marks it only when every object in
# it is marked. Debian 12's C start files are not, so the landing pads are
# there but nothing enforces them: say so rather than claim the protection.
properties=$(readelf --notes --wide "$binary" | grep 'Properties:' || true)

every_unit_has() { # a compiler switch that every recorded unit must show
    [ -n "$switches" ] && ! grep -v -e "$1" <<<"$switches" | grep -q .
}

check "position-independent executable (PIE)" grep -q 'Type:.*DYN' <<<"$header"
check "PIE flag in the dynamic section" grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
check "read-only relocations (-z relro)" grep -q 'GNU_RELRO' <<<"$segments"
check "immediate binding (-z now)" grep -q -E 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
check "stack protector in use (__stack_chk_fail)" grep -q '__stack_chk_fail' <<<"$imports"
check "fortified C library calls (__*_chk)" grep -q -E ' __[a-z]+_chk' <<<"$imports"
check "compiled with -O2" every_unit_has ' -O2 '
check "compiled with -fstack-protector-strong" every_unit_has '-fstack-protector-strong'
check "compiled with -fstack-clash-protection" every_unit_has '-fstack-clash-protection'
check "compiled with -fcf-protection" every_unit_has '-fcf-protection=full'
check "endbr64 landing pad at the entry of main" grep -q -E '^\s*[0-9a-f]+:\s+endbr64' <<<"$main_code"
check "linked against the C library alone" \
    test "$(grep -c NEEDED <<<"$dynamic")" = 1 -a -n "$(grep 'NEEDED.*libc\.so\.6' <<<"$dynamic")"

if grep -q 'IBT' <<<"$properties" && grep -q 'SHSTK' <<<"$properties"; then
    echo "ok      marked for indirect branch tracking and shadow stacks (IBT, SHSTK)"
else
    echo "absent  IBT/SHSTK marking: the C start files carry none, so control-flow protection is not enforced"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures hardening measure(s) missing from $binary"
    exit 1
fi
