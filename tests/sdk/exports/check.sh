#!/usr/bin/env bash
# Compares what a built libquorvel-sdk2 exports with the checked-in list, so
# that an export nobody meant (or a lost one) fails the tests.
#
#   check.sh LIBRARY LIST            compare
#   check.sh LIBRARY LIST --update   rewrite LIST from LIBRARY (use a plain
#                                    build, and review the difference)
#
# LIST holds one export per line, sorted: nm's type letter and the demangled
# name. Strong definitions must match it exactly, both ways. Weak ones (nm
# types W, V, u: out-of-line copies of inline functions, template instances,
# type information and virtual tables) come and go with the optimiser and
# the sanitizers' instrumentation, so a weak export passes when it is listed
# or when it belongs to one of our classes (or a template instance on our
# types) that the list already exports from; a listed weak one may be
# missing. Symbols the version script leaves local never reach this list,
# and neither do the sanitizer runtimes, which live in their own libraries.
#
# The list is the library's ABI. A change to it that removes an export or
# changes one incompatibly also bumps QUORVEL_SDK2_SOVERSION in
# src/CMakeLists.txt (the N of the SONAME libquorvel-sdk2.so.N), in the same
# commit; the project's version does not move the SONAME.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 LIBRARY LIST [--update]" >&2; exit 2; }
library=$1 list=$2

exports() {
  nm -DC --defined-only "$library" | cut -d ' ' -f 2- | LC_ALL=C sort
}

if [ "${3:-}" = "--update" ]; then
  exports >"$list"
  echo "wrote $(wc -l <"$list") exports of $library to $list"
  exit 0
fi

exports | LC_ALL=C awk -v list="$list" '
  # The class (or namespace) a symbol belongs to: the name without its last
  # component, its parameters and a function template'"'"'s return type.
  function scope(name,    i, c, depth, head, cut) {
    # Type information and virtual tables belong to the class they describe.
    if (sub(/^(typeinfo name|typeinfo|vtable|VTT|construction vtable) for /, "", name)) return name
    sub(/^guard variable for /, "", name)
    gsub(/operator /, "operator_", name)
    depth = 0
    head = name
    for (i = 1; i <= length(name); i++) {
      c = substr(name, i, 1)
      if (c == "<") depth++
      else if (c == ">") depth--
      else if (c == "(" && depth == 0) { head = substr(name, 1, i - 1); break }
    }
    # A return type ends at the last blank outside template arguments.
    depth = 0
    cut = 0
    for (i = 1; i <= length(head); i++) {
      c = substr(head, i, 1)
      if (c == "<") depth++
      else if (c == ">") depth--
      else if (c == " " && depth == 0) cut = i
    }
    head = substr(head, cut + 1)
    depth = 0
    cut = 0
    for (i = 1; i < length(head); i++) {
      c = substr(head, i, 1)
      if (c == "<") depth++
      else if (c == ">") depth--
      else if (c == ":" && substr(head, i + 1, 1) == ":" && depth == 0) cut = i
    }
    return cut ? substr(head, 1, cut - 1) : ""
  }
  function weak(type) { return type ~ /^[WVuvw]$/ }
  function split_line(line) {
    type = substr(line, 1, 1)
    name = substr(line, 3)
  }
  BEGIN {
    while ((getline line < list) > 0) {
      split_line(line)
      listed[line]++
      if (!weak(type)) strong_listed[line]++
      s = scope(name)
      if (s ~ /quorvel|^HardwareInfo/) ours[s] = 1
    }
  }
  {
    split_line($0)
    if (weak(type)) {
      if (!($0 in listed) && !(scope(name) in ours)) unexpected[++nu] = $0
    } else if (strong_listed[$0] > 0) {
      strong_listed[$0]--
    } else {
      unexpected[++nu] = $0
    }
  }
  END {
    for (line in strong_listed) for (k = 0; k < strong_listed[line]; k++) missing[++nm] = line
    if (nu) {
      print "exported, but not in " list ":"
      for (k = 1; k <= nu; k++) print "  " unexpected[k] | "sort"
      close("sort")
    }
    if (nm) {
      print "in " list ", but not exported:"
      for (k = 1; k <= nm; k++) print "  " missing[k] | "sort"
      close("sort")
    }
    if (nu || nm) {
      print "If the change is meant, rewrite the list from a plain build with"
      print "  tests/sdk/exports/check.sh build/src/libquorvel-sdk2.so " list " --update"
      print "and review its difference. If an export went away or changed incompatibly,"
      print "bump QUORVEL_SDK2_SOVERSION in src/CMakeLists.txt in the same commit."
      exit 1
    }
    print "the exports match " list
  }'
