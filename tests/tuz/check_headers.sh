#!/bin/sh
# Every public header must compile as C: with TinyCC (the hosted application's
# compiler) and with gcc in strict C99, each header alone and all together.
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
[ $fail -eq 0 ] && echo "headers: all compile as C"
exit $fail
