#!/usr/bin/env bash
# check_links.py on a small tree whose broken links are known: it must report exactly those,
# fail for them, and pass the good ones (anchors as GitHub makes them, links in code ignored).
set -euo pipefail
python=${1:?python3} checker=${2:?check_links.py}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs" "$work/build" "$work/.hidden"

cat >"$work/docs/a.md" <<'EOF'
# Top of a

## Second part

## Notes

## Notes

## `WM_HOST_MSG_ARRIVED` notice

## C, C++ and .NET

### *Emphasis* and [a link](../good.md)

<a id="made-by-hand"></a>

[back to good](../good.md#good-links)
EOF
: >"$work/docs/my page.md"

cat >"$work/good.md" <<'EOF'
# Good links

[a file](docs/a.md) [a folder](docs/) [a file with a space](docs/my%20page.md)
[a heading](docs/a.md#second-part) [the second of two](docs/a.md#notes-1)
[code in a heading](docs/a.md#wm_host_msg_arrived-notice) [punctuation](docs/a.md#c-c-and-net)
[emphasis and a link](docs/a.md#emphasis-and-a-link) [an anchor of HTML](docs/a.md#made-by-hand)
[this page](#good-links) [another site](https://example.org/none.md) [title](docs/a.md "A")
`[a code span](none.md)` and ``a ](none.md) in code``

```md
[in a code block](none.md)
```
EOF

cat >"$work/bad.md" <<'EOF'
# Bad links

[no file](docs/none.md)
[no heading](docs/a.md#third-part) fine [here](docs/a.md) but [not here](#nowhere)
[the third of two](docs/a.md#notes-2)
[no file above the root](../outside.md)

[ref]: docs/missing.md
EOF

# Not checked: the build folder and hidden folders.
echo "[broken](none.md)" >"$work/build/x.md"
echo "[broken](none.md)" >"$work/.hidden/x.md"

status=0
fail() { echo "FAIL: $*"; status=1; }

if out=$("$python" "$checker" "$work" "$work/good.md" "$work/docs/a.md"); then
  echo "$out"
else
  fail "good links reported as broken:"; echo "$out"
fi

expected="bad.md:3: docs/none.md: no such file: docs/none.md
bad.md:4: docs/a.md#third-part: no heading for #third-part in docs/a.md
bad.md:4: #nowhere: no heading for #nowhere in bad.md
bad.md:5: docs/a.md#notes-2: no heading for #notes-2 in docs/a.md
bad.md:6: ../outside.md: no such file: ../outside.md
bad.md:8: docs/missing.md: no such file: docs/missing.md"
# The whole tree: only bad.md's links, each once.
if out=$("$python" "$checker" "$work"); then
  fail "the broken links passed"
fi
got=$(grep -v '^check_links: ' <<<"$out" || true)
if [ "$got" != "$expected" ]; then
  fail "reported links differ"
  diff <(echo "$expected") <(echo "$got") || true
fi
grep -q '^check_links: 6 of [0-9]* links broken$' <<<"$out" || fail "no summary of 6 broken links: $out"

[ $status = 0 ] && echo "ok: 6 broken links found, the good ones passed"
exit $status
