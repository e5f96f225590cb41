#!/usr/bin/env bash
# check-manual-page.sh PAGE.1.gz COMMAND...
# The system's own man tools are the judge of a manual page: groff reads it
# with every warning on and must have nothing to say, and man renders it,
# after which its words (the page's header and footer lines left out) must
# be exactly the words COMMAND prints: the help text the page was made from.
set -euo pipefail
page=$1
shift
# Missing tools fail the test where the tree requires them (CI), else skip it (77).
for tool in man groff; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing (scripts/install-deps.sh installs it)"
    [ "${VORNA_REQUIRE_TESTDATA:-0}" = 1 ] && exit 1 || exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gzip -dc "$page" >"$work/page.1"

groff -man -Tutf8 -ww -z "$work/page.1" 2>"$work/groff.err" || { cat "$work/groff.err"; exit 1; }
if [ -s "$work/groff.err" ]; then
  echo "groff warns about $page:"
  cat "$work/groff.err"
  exit 1
fi

# Rendered as a reader sees it; words, one per line.
LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man -l "$page" >"$work/rendered" 2>"$work/man.err" ||
  { cat "$work/man.err"; exit 1; }
[ -s "$work/man.err" ] && { echo "man complains about $page:"; cat "$work/man.err"; exit 1; }
words() { tr -s ' \t\n' '\n' | sed '/^$/d'; }
sed '1d;$d' "$work/rendered" | words >"$work/page.words"
"$@" | words >"$work/help.words"
if ! diff -u "$work/help.words" "$work/page.words" >"$work/diff"; then
  echo "the rendered page of $page says something else than '$*' (word by word, help text first):"
  head -40 "$work/diff"
  exit 1
fi
head -1 "$work/rendered" | grep -q "(1)" || { echo "no manual header in $page"; exit 1; }
echo "$page: $(wc -l <"$work/page.words") words, as in '$*'"
