#!/bin/sh
# Every public header must compile as C: with TinyCC (the hosted application's
# compiler) and with gcc in strict C99, each header alone and all together.
# With TUZ_FEATURE_SELECT each header must also compile given only its own
# switches and their prerequisites, and stop with its fixed message when a
# prerequisite is missing.
set -eu
inc=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
all="$tmp/all.c"
: > "$all"
for h in "$inc"/tuz/*.h; do
  name=$(basename "$h")
  printf '#include <tuz/%s>\n' "$name" > "$tmp/one.c"
  printf '#include <tuz/%s>\n' "$name" >> "$all"
  tcc -I"$inc" -c "$tmp/one.c" -o "$tmp/one.o" || { echo "tcc: $name"; fail=1; }
  gcc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$inc" "$tmp/one.c" || { echo "gcc -std=c99: $name"; fail=1; }
done
tcc -I"$inc" -c "$all" -o "$tmp/all.o" || { echo "tcc: all headers together"; fail=1; }
gcc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$inc" "$all" || { echo "gcc -std=c99: all headers together"; fail=1; }
g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$inc" "$all" || { echo "g++: all headers together"; fail=1; }
# Switches of each header followed by every prerequisite switch it needs.
selected() {
  case $1 in
    buffer.h) echo BUFFER CODEC ;;
    charset.h) echo UNICODE ;;
    error_format.h) echo ERROR_FORMAT ;;
    file.h) echo FILE DIRECTORY ;;
    future.h) echo FUTURE CANCEL WAIT MUTEX ;;
    future_bridge.h) echo FUTURE_BRIDGE FUTURE CANCEL WAIT MUTEX ;;
    memory_debug.h) echo MEMORY_DEBUG ;;
    memory_stats.h) echo MEMORY_STATS ;;
    path.h) echo PATH PATH_SAFE PATH_SYSTEM STRING UNICODE ;;
    slot_map.h) echo SLOT_MAP ARRAY ;;
    spin.h) echo SPIN ATOMIC ;;
    sync.h) echo MUTEX COND SEMAPHORE EVENT RWLOCK WAIT ;;
    thread.h) echo THREAD ONCE WAIT ;;
    time.h) echo TIME TIME_LOCAL TIME_TEXT ;;
    vfs.h) echo VFS VFS_MEMORY VFS_PACK FILE DIRECTORY MUTEX COND UNICODE ;;
    core.h|error.h) ;;
    *) basename "$1" .h | tr a-z A-Z ;;
  esac
}

for h in "$inc"/tuz/*.h; do
  name=$(basename "$h")
  { echo '#define TUZ_FEATURE_SELECT 1'
    for s in $(selected "$name"); do echo "#define TUZ_FEATURE_$s 1"; done
    printf '#include <tuz/%s>\n' "$name"
    echo 'int tuz_selected_probe;'
  } > "$tmp/sel.c"
  tcc -I"$inc" -c "$tmp/sel.c" -o "$tmp/sel.o" || { echo "tcc selected: $name"; fail=1; }
  gcc -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$inc" "$tmp/sel.c" || { echo "gcc -std=c99 selected: $name"; fail=1; }
done

# Every switch a header asks for must be one that some header defines.
for s in $(grep -ho '!defined(TUZ_FEATURE_[A-Z0-9_]*)' "$inc"/tuz/*.h | sed 's/!defined(\(.*\))/\1/' | sort -u); do
  grep -q "^#define $s 1\$" "$inc"/tuz/*.h || { echo "no header defines $s"; fail=1; }
done

# header|switches defined|expected message
while IFS='|' read -r name switches message; do
  { echo '#define TUZ_FEATURE_SELECT 1'
    for s in $switches; do echo "#define TUZ_FEATURE_$s 1"; done
    printf '#include <tuz/%s>\n' "$name"
  } > "$tmp/miss.c"
  for cc in "gcc -std=c99 -pedantic -fsyntax-only" "tcc -c -o $tmp/miss.o"; do
    if $cc -I"$inc" "$tmp/miss.c" > "$tmp/miss.log" 2>&1; then
      echo "$cc: $name with $switches compiled"; fail=1
    elif ! grep -qF "$message" "$tmp/miss.log"; then
      echo "$cc: $name with $switches: expected \"$message\""; cat "$tmp/miss.log"; fail=1
    fi
  done
done <<'EOF'
spin.h|SPIN|TUZ_FEATURE_SPIN requires atomic
slot_map.h|SLOT_MAP|TUZ_FEATURE_SLOT_MAP requires array
buffer.h|BUFFER|TUZ_FEATURE_BUFFER requires codec
thread.h|THREAD ONCE|TUZ_FEATURE_THREAD requires wait
sync.h|MUTEX COND|TUZ_FEATURE_COND requires mutex and wait
sync.h|COND WAIT|TUZ_FEATURE_COND requires mutex and wait
sync.h|EVENT|TUZ_FEATURE_EVENT requires wait
file.h|DIRECTORY|TUZ_FEATURE_DIRECTORY requires file
future.h|FUTURE CANCEL WAIT|TUZ_FEATURE_FUTURE requires cancel, wait and mutex
vfs.h|VFS FILE DIRECTORY UNICODE|TUZ_FEATURE_VFS requires directory, mutex and unicode
path.h|PATH|TUZ_FEATURE_PATH requires string
EOF

[ $fail -eq 0 ] && echo "headers: all compile as C"
exit $fail
