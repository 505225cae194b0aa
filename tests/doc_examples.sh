#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs each example of the documents as they write it, read from the
# documents themselves, and checks what it makes: on Linux the README's and
# the man page's (as man shows it), under Wine the Windows zip's README.TXT
# and MANUAL.TXT with the zip's qordext.exe, in DOSBox or FreeDOS the DOS
# zip's with its QORDEXT.COM (the loop on FreeDOS only: DOSBox's shell has no
# FOR). Where the documents name the installed sample, the sources' is used.
# Typed lines run as typed (in sh, in Wine's cmd); the DOS prompt's run from
# a batch file, with % doubled as the manual says.
#   doc_examples.sh linux SOURCE_DIR BUILD_DIR PROGRAM [EMULATOR...]
#   doc_examples.sh windows SOURCE_DIR BUILD_DIR WINE...
#   doc_examples.sh dos SOURCE_DIR BUILD_DIR LAUNCHER [FREEDOS]
set -eu
system=$1 source=$2 build=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample="$source/examples/sample.bin"
text="$source/examples/sample.txt"
version=$(sed -n 's/^project(qordext VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")

fail() { echo "doc_examples: $*" >&2; exit 1; }
# FILE holds the sample's text.
converted() { cmp -s "$1" "$text" || fail "$2: $(basename "$1") is not the sample's text"; }
# The example that the first line of FILE ($1) holding TEXT ($2) brings in:
# the lines indented by COLUMNS ($3) or more that come next after it, with
# those columns and CR taken off.
block() {
  tr -d '\r' <"$1" | awk -v text="$2" -v indent="$3" '
    BEGIN { margin = sprintf("%" indent "s", "") }
    found && substr($0, 1, indent) == margin && length($0) > indent { print substr($0, indent + 1); taken = 1; next }
    taken { exit }
    !found && index($0, text) { found = 1 }'
}
# A fresh folder for one run, its path printed.
folder() { mktemp -d "$work/run.XXXXXX"; }
# Expects a non-empty example: the documents changed without this script.
some() { [ -n "$1" ] || fail "no example found: $2"; }

# The configurations of the loop examples, each name a case a loop must take.
loop_folder() {
  dir=$(folder)
  for name in "$@"; do cp "$sample" "$dir/$name"; done
  echo "$dir"
}

# Linux: the README's and the man page's examples, in sh, with qordext and
# qordext-textconv on the PATH.
linux() {
  program=$1
  shift
  mkdir "$work/bin"
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$*" "$program" >"$work/bin/qordext"
  chmod +x "$work/bin/qordext"
  cp "$source/cli/qordext-textconv" "$work/bin/"
  PATH="$work/bin:$PATH"
  export PATH
  installed=/usr/share/doc/qordext/examples/
  fence='```'
  if command -v man >/dev/null 2>&1; then
    MANWIDTH=80 man -l "$build/qordext.1" 2>/dev/null >"$work/manual.txt"
  else
    LC_ALL=C groff -man -Tascii -P-cbou "$build/qordext.1" >"$work/manual.txt"
  fi

  # The README's first example: exactly the console it shows.
  sed -n "/^${fence}console\$/,/^${fence}\$/p" "$source/README.md" | sed '1d;$d' >"$work/console.md"
  command=$(sed -n '1s/^\$ //p' "$work/console.md")
  some "$command" "README.md's console"
  sed 1d "$work/console.md" >"$work/console.expected"
  dir=$(folder)
  (cd "$dir" && sh -c "$(echo "$command" | sed "s|$installed|$source/examples/|")") >"$work/console.out" ||
    fail "README.md: $command failed"
  cmp -s "$work/console.out" "$work/console.expected" ||
    fail "README.md: $command shows $(od -c "$work/console.out" | head -n 3)"
  converted "$dir/out.txt" "README.md: $command"

  # The README's list of commands, each line in a folder with CONFIG.BIN and
  # the loop's configurations.
  sed -n "/^${fence}sh\$/,/^${fence}\$/p" "$source/README.md" | awk -v fence="$fence" '$0 == fence { exit } NR > 1' >"$work/commands.sh"
  grep -q '^qordext ' "$work/commands.sh" || fail "no example found: README.md's commands"
  while IFS= read -r line; do
    dir=$(loop_folder CONFIG.BIN sample.bin 'MY CONFIG.BIN' other.Bin)
    (cd "$dir" && sh -c "$line") >"$work/line.out" || fail "README.md: '$line' failed"
    case $line in
    "qordext CONFIG.BIN CONFIG.TXT"*) converted "$dir/CONFIG.TXT" "README.md: $line" ;;
    "qordext --version"*)
      shown=$(echo "$line" | sed 's/.*# //')
      [ "$(cat "$work/line.out")" = "$shown" ] || fail "README.md: $line prints $(cat "$work/line.out")" ;;
    "for "*)
      for name in CONFIG sample 'MY CONFIG' other; do converted "$dir/$name.txt" "README.md: $line"; done ;;
    esac
  done <"$work/commands.sh"

  # The man page's typed commands.
  grep '^ *\$ ' "$work/manual.txt" | sed 's/^ *\$ //' >"$work/typed.sh"
  some "$(cat "$work/typed.sh")" "qordext(1)'s typed commands"
  while IFS= read -r line; do
    dir=$(loop_folder CONFIG.BIN sample.bin 'MY CONFIG.BIN' other.Bin)
    (cd "$dir" && sh -c "$(echo "$line" | sed "s|$installed|$source/examples/|")") >/dev/null ||
      fail "qordext(1): '$line' failed"
    case $line in
    "qordext "*) converted "$dir/out.txt" "qordext(1): $line" ;;
    "for "*) for name in CONFIG sample 'MY CONFIG' other; do converted "$dir/$name.txt" "qordext(1): $line"; done ;;
    *) fail "qordext(1): an example this script does not know: $line" ;;
    esac
  done <"$work/typed.sh"

  # The man page's script: it goes on after a conversion, and says so when
  # there was none, the old text kept.
  block "$work/manual.txt" "goes on only when the conversion completed" 11 >"$work/script.sh"
  some "$(cat "$work/script.sh")" "qordext(1)'s script"
  dir=$(folder)
  cp "$sample" "$dir/CONFIG.BIN"
  out=$(cd "$dir" && sh "$work/script.sh" 2>&1) || fail "qordext(1)'s script failed"
  [ "$(echo "$out" | tail -n 1)" = converted ] || fail "qordext(1)'s script ends with: $out"
  converted "$dir/CONFIG.TXT" "qordext(1)'s script"
  dir=$(folder)
  printf 'old' >"$dir/CONFIG.TXT"
  out=$(cd "$dir" && sh "$work/script.sh" 2>&1 >/dev/null) || fail "qordext(1)'s script failed"
  [ "$out" = "not converted: CONFIG.TXT is as it was" ] || fail "qordext(1)'s script says: $out"
  [ "$(cat "$dir/CONFIG.TXT")" = old ] || fail "qordext(1)'s script changed CONFIG.TXT"

  # git, as the README and the man page set it up: git diff shows the slot
  # that changed as a line.
  sed -n "/^${fence}sh\$/,/^${fence}\$/p" "$source/README.md" | grep -e '^echo .*gitattributes' -e '^git ' >"$work/git-readme.sh"
  block "$work/manual.txt" "set the driver once" 11 >"$work/git-manual.sh"
  for script in git-readme git-manual; do
    some "$(cat "$work/$script.sh")" "the git lines of $script"
    dir=$(folder)
    mkdir "$dir/home" "$dir/repository"
    cp "$sample" "$dir/repository/CONFIG.BIN"
    (
      cd "$dir/repository"
      HOME="$dir/home" GIT_CONFIG_NOSYSTEM=1
      GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
      export HOME GIT_CONFIG_NOSYSTEM GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL
      git init -q . && git add CONFIG.BIN && git commit -qm configuration
      sh -e "$work/$script.sh" >/dev/null
      printf '/PRINTER=LPT2' | dd of=CONFIG.BIN bs=1 seek=80 conv=notrunc 2>/dev/null
      git diff >"$dir/diff.txt"
    ) || fail "$script: the git lines failed"
    if ! grep -qx '+/PRINTER=LPT2' "$dir/diff.txt" || ! grep -qx -- '-/PRINTER=LPT1' "$dir/diff.txt"; then
      fail "$script: git diff shows $(cat "$dir/diff.txt")"
    fi
  done
}

# The zip this build makes, unpacked into $work/zip.
unzipped() {
  cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
  mkdir "$work/zip"
  for zip in "$work/packages"/*.zip; do (cd "$work/zip" && cmake -E tar xf "$zip"); done
}

# Windows: the zip's README.TXT and MANUAL.TXT, typed into Wine's cmd with
# the zip's folder on the PATH, and the manual's batch file.
windows() {
  unzipped
  zip=$(echo "$work/zip"/qordext-*)
  [ -f "$zip/qordext.exe" ] || fail "the zip holds no qordext.exe"
  wine_path=$("$@" winepath -w "$zip" 2>/dev/null)
  {
    block "$zip/README.TXT" "QORDEXT turns" 4 | sed -n 's/^\(qordext .*\)/\1/p' | sed 's/   .*//'
    block "$zip/README.TXT" "holds a sample configuration" 4
    block "$zip/README.TXT" "each into a .TXT file of its own name" 4
    tr -d '\r' <"$zip/MANUAL.TXT" | sed -n 's/^    C:\\TRELVANE>//p'
  } >"$work/typed.txt"
  some "$(grep '^for ' "$work/typed.txt")" "the Windows loops"
  while IFS= read -r line; do
    dir=$(loop_folder CONFIG.BIN SAMPLE.BIN 'MY CONFIG.BIN' OTHER.BIN)
    printf '%s\r\nexit\r\n' "$line" | (cd "$dir" && WINEPATH=$wine_path "$@" cmd) >"$work/cmd.out" 2>&1 ||
      fail "Windows: '$line' failed: $(cat "$work/cmd.out")"
    case $line in
    "qordext CONFIG.BIN CONFIG.TXT") converted "$dir/CONFIG.TXT" "Windows: $line" ;;
    "qordext SAMPLE.BIN OUT.TXT") converted "$dir/OUT.TXT" "Windows: $line" ;;
    "qordext --version")
      grep -q "qordext $version" "$work/cmd.out" || fail "Windows: $line shows $(cat "$work/cmd.out")" ;;
    "qordext --help") grep -q 'USAGE' "$work/cmd.out" || fail "Windows: $line shows $(cat "$work/cmd.out")" ;;
    "for "*)
      for name in CONFIG SAMPLE 'MY CONFIG' OTHER; do converted "$dir/$name.TXT" "Windows: $line"; done ;;
    *) fail "Windows: an example this script does not know: $line" ;;
    esac
  done <"$work/typed.txt"
  # The manual's batch file: it goes on after a conversion, and says so when
  # there was none.
  block "$zip/MANUAL.TXT" "goes on only when the conversion completed" 4 | sed 's/$/\r/' >"$work/CHECK.BAT"
  some "$(cat "$work/CHECK.BAT")" "the Windows batch file"
  for config in yes no; do
    dir=$(folder)
    cp "$work/CHECK.BAT" "$dir/"
    [ "$config" = no ] || cp "$sample" "$dir/CONFIG.BIN"
    (cd "$dir" && WINEPATH=$wine_path "$@" cmd /c CHECK.BAT) >"$work/cmd.out" 2>&1 || true
    if [ "$config" = yes ]; then
      converted "$dir/CONFIG.TXT" "Windows: the batch file"
      grep -q '^converted' "$work/cmd.out" || fail "Windows: the batch file shows $(cat "$work/cmd.out")"
    else
      grep -q '^not converted: CONFIG.TXT is as it was' "$work/cmd.out" ||
        fail "Windows: the batch file shows $(cat "$work/cmd.out")"
    fi
  done
}

# DOS: the zip's README.TXT and MANUAL.TXT, QORDEXT.COM copied into the
# folder as the README says; a batch file runs from a folder of its own
# through the launcher, and ends qemu where FreeDOS runs it.
dos() {
  launcher=$1 freedos=${2:-}
  unzipped
  zip="$work/zip/QORDEXT"
  [ -f "$zip/QORDEXT.COM" ] || fail "the zip holds no QORDEXT.COM"
  # Runs the batch file $2 (LF lines) in FOLDER $1 in DOS.
  batch() {
    mkdir -p "$work/batch"
    { cat "$2"; [ -z "$freedos" ] || echo 'D:\EXIT.COM'; } | sed 's/$/\r/' >"$work/batch/EXAMPLE.BAT"
    cp "$zip/QORDEXT.COM" "$1/"
    (cd "$1" && QORDEXT_DOSBOX_PROGRAM="$work/batch/EXAMPLE.BAT" QORDEXT_DOSBOX_CONSOLE='D:\BATCH.TXT' \
      "$launcher") >/dev/null || fail "DOS: $(basename "$2") did not run"
  }
  block "$zip/README.TXT" "QORDEXT turns" 4 | sed -n 's/^\(QORDEXT .*\)/\1/p' | sed 's/   .*//' >"$work/typed.txt"
  tr -d '\r' <"$zip/README.TXT" | sed -n 's/.*"\(QORDEXT SAMPLE.BIN [A-Z0-9]*\.TXT\)".*/\1/p' >>"$work/typed.txt"
  tr -d '\r' <"$zip/MANUAL.TXT" | sed -n 's/^    C:\\TRELVANE>\(QORDEXT .*\)/\1/p' >>"$work/typed.txt"
  some "$(cat "$work/typed.txt")" "the DOS commands"
  while IFS= read -r line; do
    dir=$(folder)
    cp "$sample" "$dir/CONFIG.BIN"
    cp "$sample" "$dir/SAMPLE.BIN"
    # shellcheck disable=SC2086 # the command's words, as DOS splits them
    (cd "$dir" && QORDEXT_DOSBOX_PROGRAM="$zip/QORDEXT.COM" "$launcher" ${line#QORDEXT }) >"$work/dos.out" ||
      fail "DOS: '$line' failed: $(cat "$work/dos.out")"
    case $line in
    "QORDEXT CONFIG.BIN CONFIG.TXT") converted "$dir/CONFIG.TXT" "DOS: $line" ;;
    "QORDEXT SAMPLE.BIN "*) converted "$dir/${line##* }" "DOS: $line" ;;
    "QORDEXT --version") grep -q "^qordext $version" "$work/dos.out" || fail "DOS: $line shows $(cat "$work/dos.out")" ;;
    "QORDEXT /?") grep -q 'USAGE' "$work/dos.out" || fail "DOS: $line shows $(cat "$work/dos.out")" ;;
    *) fail "DOS: an example this script does not know: $line" ;;
    esac
  done <"$work/typed.txt"
  # The README's batch file, with a Trelvane that notes its import.
  block "$zip/README.TXT" "converts the configuration and then imports it" 4 >"$work/import.bat"
  some "$(cat "$work/import.bat")" "the DOS README's batch file"
  for config in yes no; do
    dir=$(folder)
    [ "$config" = no ] || cp "$sample" "$dir/CONFIG.BIN"
    { echo '@ECHO OFF'; echo 'ECHO imported> IMPORTED.TXT'; [ -z "$freedos" ] || echo 'D:\EXIT.COM'; } |
      sed 's/$/\r/' >"$dir/TRELVANE.BAT"
    batch "$dir" "$work/import.bat"
    if [ "$config" = yes ]; then
      converted "$dir/CONFIG.TXT" "DOS: the README's batch file"
      [ -f "$dir/IMPORTED.TXT" ] || fail "DOS: the README's batch file did not go on to Trelvane"
    elif [ -f "$dir/IMPORTED.TXT" ]; then
      fail "DOS: the README's batch file went on to Trelvane without a conversion"
    fi
  done
  if [ -z "$freedos" ]; then
    echo "doc_examples: DOSBox's shell has no FOR: the DOS loops run on FreeDOS"
  else
    # The README's loop, and the manual's as typed at the prompt.
    block "$zip/README.TXT" "each into a .TXT file of its name in TEXT" 4 >"$work/readme-loop.bat"
    tr -d '\r' <"$zip/MANUAL.TXT" | sed -n 's/^    C:\\TRELVANE>//p' | grep -v '^QORDEXT ' | sed 's/%/%%/g' >"$work/manual-loop.bat"
    for loop in readme-loop manual-loop; do
      some "$(cat "$work/$loop.bat")" "the DOS $loop"
      dir=$(loop_folder CONFIG.BIN SAMPLE.BIN OTHER.BIN)
      batch "$dir" "$work/$loop.bat"
      for name in CONFIG SAMPLE OTHER; do converted "$dir/TEXT/$name.TXT" "DOS: the $loop"; done
    done
  fi
}

case $system in
linux) linux "$@" ;;
windows) windows "$@" ;;
dos) dos "$@" ;;
*) fail "unknown system $system" ;;
esac
echo "doc_examples: $system: every example ran as the documents write it ($(find "$work" -maxdepth 1 -name 'run.*' | wc -l) runs)"
