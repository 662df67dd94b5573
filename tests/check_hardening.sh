#!/usr/bin/env bash
# Reads the ELF data of the programs as installed and fails when a hardening
# measure is missing.
#   check_hardening.sh --build BUILD_DIR   installs a build into a scratch
#                                          prefix and checks both programs
#   check_hardening.sh PROGRAM...          checks these files
# A static program (the daemon of the static preset) has no shared library
# to import the C library's checks from: for it the symbol table stands in
# for the imports, and the item about shared libraries says so.
set -euo pipefail
programs=()
if [ "${1:-}" = --build ]; then
    prefix=$(mktemp -d)
    trap 'rm -rf "$prefix"' EXIT
    cmake --install "$2" --prefix "$prefix" >/dev/null
    programs=("$prefix/bin/guichet" "$prefix/sbin/guichetd")
else
    programs=("$@")
fi
[ "${#programs[@]}" -gt 0 ] || { echo "usage: check_hardening.sh --build DIR | PROGRAM..."; exit 2; }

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

check_program() {
    local binary=$1
    [ -x "$binary" ] || { echo "MISSING $binary"; failures=$((failures + 1)); return; }
    echo "-- $binary"
    local header dynamic segments imports switches main_code properties static=no
    header=$(readelf --file-header --wide "$binary")
    dynamic=$(readelf --dynamic --wide "$binary")
    segments=$(readelf --program-headers --wide "$binary")
    grep -q INTERP <<<"$segments" || static=yes
    if [ "$static" = yes ]; then
        imports=$(readelf --syms --wide "$binary")
    else
        imports=$(readelf --dyn-syms --wide "$binary")
    fi
    # The switches each of the program's own translation units was compiled with.
    switches=$(readelf --string-dump=.GCC.command.line "$binary" 2>/dev/null | grep 'GNU C++' || true)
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
    if [ "$static" = yes ]; then
        check "static: no shared library and no loader" test -z "$(grep NEEDED <<<"$dynamic")"
        echo "differs static: the C library is linked in, so its fixes come with a rebuild, not with a package upgrade"
    else
        check "linked against the C library alone" \
            test "$(grep -c NEEDED <<<"$dynamic")" = 1 -a -n "$(grep 'NEEDED.*libc\.so\.6' <<<"$dynamic")"
    fi
    if grep -q 'IBT' <<<"$properties" && grep -q 'SHSTK' <<<"$properties"; then
        echo "ok      marked for indirect branch tracking and shadow stacks (IBT, SHSTK)"
    else
        echo "absent  IBT/SHSTK marking: the C start files carry none, so control-flow protection is not enforced"
    fi
}

for program in "${programs[@]}"; do
    check_program "$program"
done
if [ "$failures" -ne 0 ]; then
    echo "$failures hardening measure(s) missing"
    exit 1
fi
