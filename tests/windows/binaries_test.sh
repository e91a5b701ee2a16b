#!/usr/bin/env bash
# The Windows binaries as the add-on folder carries them: the library exports its entry
# function and nothing else, and neither binary needs a DLL that Windows does not have (the
# MinGW runtimes and every library are linked in).
#   binaries_test.sh <tarsel_core.dll> <program.exe>...
set -euo pipefail
objdump=x86_64-w64-mingw32-objdump
system_dlls='^(kernel32|user32|gdi32|ole32|oleaut32|advapi32|shell32|winmm|ws2_32|msvcrt|ucrtbase|bcrypt|ntdll|shlwapi|api-ms-win-.*)\.dll$'
status=0
dll=$1
exports=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[ *[0-9]+\]/ { print $NF }')
if [ "$exports" != "tarsel_core_init" ]; then
  echo "$dll exports: $(echo $exports)" >&2
  status=1
fi
for binary in "$@"; do
  while read -r name; do
    if ! echo "$name" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls"; then
      echo "$binary needs $name" >&2
      status=1
    fi
  done < <("$objdump" -p "$binary" | awk '/DLL Name:/ { print $3 }')
done
exit $status
