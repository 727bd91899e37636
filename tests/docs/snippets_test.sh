#!/usr/bin/env bash
# The snippet check on a small tree whose faults are known: a C block that does not compile,
# one that compiles only with a warning, a block without an info string and an excerpt that
# has drifted from its file must each fail, naming the page and line; a marked fragment, an
# excerpt that matches and blocks that build must pass.
#   snippets_test.sh CC INCLUDE_DIR IMPORT_LIBRARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cc=${1:?CC} include=${2:?include folder} library=${3:?import library}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/good/docs/sub" "$work/bad/docs" "$work/good/src"

printf 'int TalvorAnswer(void);\nconst int kept = 1;\n' >"$work/good/src/decl.h"
cat >"$work/good/README.md" <<'EOF'
# Good

<!-- snippet: fragment -->
```c
case WM_TIMER: return 0;   /* not a program on its own */
```

<!-- snippet: excerpt src/decl.h -->
```c
int TalvorAnswer(void);
  const int kept = 1;
```

```text
output is never built
```
EOF
cat >"$work/good/docs/sub/page.md" <<'EOF'
```c
#include "talvor.h"
int main(void) { return TalvorGetPort(1) == 1 ? 0 : 1; }
```

````c
/* a declaration, compiled as an object: no main */
#include "talvor.h"
int Twice(int port);
int Twice(int port) { return TalvorGetPort(port) * 2; }
````
EOF

cat >"$work/bad/README.md" <<'EOF'
# Bad

```c
int main(void) { return undefined_name; }
```

```c
int main(void) { int unused; return 0; }
```

```
no info string
```
EOF
cp -r "$work/good/src" "$work/bad/"
cat >"$work/bad/docs/page.md" <<'EOF'
<!-- snippet: excerpt src/decl.h -->
```c
int TalvorAnswer(int drifted);
```
EOF

run() { "$here/snippets_build.sh" c "$1" "$work/out-$2" "$cc" "$include" "$library" >"$work/$2.log" 2>&1; }
run "$work/good" good || { cat "$work/good.log"; echo "FAIL: the good tree does not pass"; exit 1; }
grep -q '^2 built, 0 failed' "$work/good.log" || { cat "$work/good.log"; echo "FAIL: not both good blocks built"; exit 1; }
# The bad tree stops at the extractor's problems; then, without them, at the two C blocks.
if run "$work/bad" bad; then cat "$work/bad.log"; echo "FAIL: the bad tree passes"; exit 1; fi
for expected in 'README.md:11: a code block without an info string' \
                'docs/page.md:3: not a line of src/decl.h: int TalvorAnswer(int drifted);'; do
  grep -qF "$expected" "$work/bad.log" || { cat "$work/bad.log"; echo "FAIL: not reported: $expected"; exit 1; }
done
sed -i '11,13d' "$work/bad/README.md"
rm "$work/bad/docs/page.md"
if run "$work/bad" bad2; then cat "$work/bad2.log"; echo "FAIL: the bad C blocks pass"; exit 1; fi
for expected in 'FAIL: README.md:3:' 'FAIL: README.md:7:' '0 built, 2 failed'; do
  grep -qF "$expected" "$work/bad2.log" || { cat "$work/bad2.log"; echo "FAIL: not reported: $expected"; exit 1; }
done
echo "ok: the snippet check fails each known fault and passes the good blocks"
