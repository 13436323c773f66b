#!/usr/bin/env bash
# Gathers a corpus of real web pages for extract_bench: the UTF-8 HTML manuals of Debian
# documentation packages, copied (and unpacked where gzipped) into one folder, one subfolder per
# package. Pages that are not UTF-8 are left out, as folioscan does not read them.
#
#   bench/fetch_html_pages.sh [OUT]     (OUT defaults to $HOME/folioscan-html-pages)
#   FOLIOSCAN_HTML_PAGES=OUT build-bench/bench/extract_bench --benchmark_filter=RealPages
#
# The packages are installed with apt-get when missing (as root, or through sudo); the corpus is
# about 25 MB (1,358 pages) and is not kept in the repository. A rerun rebuilds the folder; a
# folder that holds anything else (it has no marker file of this script) is refused, so that a
# mistyped argument never deletes anything.
set -euo pipefail
OUT=${1:-$HOME/folioscan-html-pages}
MARKER=.folioscan-html-pages
if [ -e "$OUT" ] && [ ! -f "$OUT/$MARKER" ] &&
  { [ ! -d "$OUT" ] || [ -n "$(ls -A "$OUT")" ]; }; then
  echo "fetch_html_pages.sh: $OUT exists and was not made by this script; give a new folder" >&2
  exit 1
fi
PKGS=(postgresql-doc-15 debian-handbook debian-policy debian-reference-en gnu-standards)
# package label, folder of its HTML
SOURCES=(
  "postgresql /usr/share/doc/postgresql-doc-15/html"
  "debian-handbook /usr/share/doc/debian-handbook/html/en-US"
  "debian-policy /usr/share/doc/debian-policy"
  "debian-reference /usr/share/debian-reference"
  "gnu-standards /usr/share/doc/gnu-standards"
)

missing=()
for p in "${PKGS[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

rm -rf "$OUT"
mkdir -p "$OUT"
: >"$OUT/$MARKER"
count=0
skipped=0
for source in "${SOURCES[@]}"; do
  read -r label root <<<"$source"
  # Links are followed: some packages link their HTML folders to shared ones.
  while IFS= read -r -d '' file; do
    rel=${file#"$root"/}
    dest="$OUT/$label/${rel%.gz}"
    # Non-English translations of the reference have names like ch01.fr.html; English only.
    case "$rel" in *.[a-z][a-z].html | *.[a-z][a-z]-[a-z][a-z].html | *.[a-z][a-z]_[A-Z][A-Z].html)
      case "$rel" in *.en.html) ;; *) continue ;; esac ;;
    esac
    mkdir -p "$(dirname "$dest")"
    case "$file" in
      *.gz) gzip -dc "$file" >"$dest" ;;
      *) cp "$file" "$dest" ;;
    esac
    if iconv -f UTF-8 -t UTF-8 "$dest" >/dev/null 2>&1; then
      count=$((count + 1))
    else
      rm -f "$dest"
      skipped=$((skipped + 1))
    fi
  done < <(find -L "$root" -type f \( -name '*.html' -o -name '*.htm' -o -name '*.html.gz' \) \
    -print0 | sort -z)
done
echo "$count pages ($(du -sh "$OUT" | cut -f1)) in $OUT; $skipped not UTF-8, left out"
