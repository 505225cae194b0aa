#!/bin/sh
# SPDX-License-Identifier: MIT
# qordext-textconv as git's textconv driver, with the real git, in a fresh
# repository with a HOME of its own, set up as the README says: the driver in
# the global configuration, .gitattributes committed. A configuration whose
# slot 1 changes shows as a changed line in `git diff` of the work tree,
# `git diff HEAD~1 HEAD` and `git log -p`, never as "Binary files differ",
# also under a name that holds a "?", and in a second clone of the
# repository too; a file that is no configuration at all (3 bytes) diffs
# without an error. The qordext the driver finds takes nothing but a path to
# a regular file, as qordext.exe does under Git for Windows' sh.
#   textconv.sh QORDEXT QORDEXT-TEXTCONV
set -eu
qordext=$1
textconv=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "textconv: $*" >&2; exit 1; }
command -v git >/dev/null 2>&1 || fail "git is missing (apt-get install git)"

# The tool and the driver side by side, as a package installs them; the tool
# behind a stand-in that refuses a device or a pipe as its input.
mkdir "$work/bin" "$work/home" "$work/repo"
cp "$qordext" "$work/bin/qordext.real"
cat >"$work/bin/qordext" <<STANDIN
#!/bin/sh
case \$1 in /dev/* | /proc/*) echo "qordext: not a file: \$1" >&2; exit 3 ;; esac
[ -f "\$1" ] || { echo "qordext: not a file: \$1" >&2; exit 3; }
exec "$work/bin/qordext.real" "\$@"
STANDIN
chmod +x "$work/bin/qordext"
cp "$textconv" "$work/bin/qordext-textconv"
export HOME="$work/home" PATH="$work/bin:$PATH" GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
unset GIT_DIR GIT_WORK_TREE

# config FILE SLOT0 SLOT1: a configuration with two texts, the rest NUL.
config() {
  { printf '%s' "$2"; head -c $((80 - ${#2})) /dev/zero
    printf '%s' "$3"; head -c $((1520 - ${#3})) /dev/zero; } >"$1"
}

cd "$work/repo"
git init -q
git config user.name qordext
git config user.email qordext@example.org
printf '*.bin diff=trelvane\n*.BIN diff=trelvane\n' >> .gitattributes
git config --global diff.trelvane.textconv qordext-textconv

# shows WHAT OUTPUT: OUTPUT has the old and the new slot 1 as changed lines.
shows() {
  grep -qx -- '-/PRINTER=LPT1' "$2" || fail "$1 lacks -/PRINTER=LPT1: $(cat "$2")"
  grep -qx -- '+/PRINTER=LPT2' "$2" || fail "$1 lacks +/PRINTER=LPT2: $(cat "$2")"
  if grep -q 'Binary files' "$2"; then fail "$1: $(cat "$2")"; fi
  [ ! -s "$work/errors" ] || fail "$1 said: $(cat "$work/errors")"
}

for name in CONFIG.BIN 'odd?name.bin'; do
  config "$name" '/PATH=C:\TRELVANE' '/PRINTER=LPT1'
  git add .gitattributes "$name"
  git commit -q -m "settings in $name"
  config "$name" '/PATH=C:\TRELVANE' '/PRINTER=LPT2'
  git diff -- "$name" >"$work/out" 2>"$work/errors" || true
  shows "git diff of $name" "$work/out"
  git commit -q -a -m "another printer in $name"
  git diff HEAD~1 HEAD -- "$name" >"$work/out" 2>"$work/errors" || true
  shows "git diff HEAD~1 HEAD of $name" "$work/out"
  git log -p -1 -- "$name" >"$work/out" 2>"$work/errors" || true
  shows "git log -p of $name" "$work/out"
done

# A second clone of the repository: .gitattributes came with it, and the
# driver is the global one.
git clone -q "$work/repo" "$work/clone"
for name in CONFIG.BIN 'odd?name.bin'; do
  # From the first of the file's two commits to the second.
  (cd "$work/clone" && git diff "$(git log --format=%H -2 -- "$name" | tail -n 1)" HEAD -- "$name") \
    >"$work/out" 2>"$work/errors" || true
  shows "git diff of $name in a clone" "$work/out"
  (cd "$work/clone" && git log -p -1 -- "$name") >"$work/out" 2>"$work/errors" || true
  shows "git log -p of $name in a clone" "$work/out"
done

printf 'abc' >short.bin
git add short.bin
git commit -q -m "not a configuration"
printf 'abd' >short.bin
git diff -- short.bin >"$work/out" 2>"$work/errors" || fail "git diff of short.bin failed: $(cat "$work/errors")"
[ ! -s "$work/errors" ] || fail "git diff of short.bin said: $(cat "$work/errors")"
grep -qx -- '+abd' "$work/out" || fail "git diff of short.bin: $(cat "$work/out")"
echo "textconv: git diff, git diff HEAD~1 HEAD and git log -p show the slots as text, in a clone too"
