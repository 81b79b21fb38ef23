#!/usr/bin/env bash
# Every relative link of README.md and docs/*.md resolves: the file it names exists, and a
# "#heading" part names a heading of that file (as the web view derives its anchors).
# Usage: check-links.sh SOURCE_DIR
set -uo pipefail
src=$1
cd "$src" || exit 1
failed=0

# The anchors of a Markdown file's headings: lower case, punctuation dropped, blanks as '-'.
anchors() {
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

for doc in README.md docs/*.md; do
  dir=$(dirname "$doc")
  # Inline links [text](target); code spans are dropped first so that examples are not links.
  links=$(sed 's/`[^`]*`//g' "$doc" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//')
  for link in $links; do
    case "$link" in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${link%%#*}
    anchor=
    [[ "$link" == *"#"* ]] && anchor=${link#*#}
    if [ -z "$path" ]; then
      target=$doc
    else
      target=$dir/$path
    fi
    if [ ! -e "$target" ]; then
      echo "FAIL: $doc links to $link: no $target"
      failed=1
      continue
    fi
    if [ -n "$anchor" ] && ! anchors "$target" | grep -qx -- "$anchor"; then
      echo "FAIL: $doc links to $link: $target has no heading #$anchor"
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] && echo "docs: every relative link resolves"
exit "$failed"
