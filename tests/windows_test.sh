#!/bin/sh
# tiltmend.exe under wine, driven from the Linux side where only it can:
#  - Ctrl+C (a SIGINT to the wine process reaches the console handler): the
#    run stops between two chunks, every repair made has its line, and the
#    status is STATUS_CONTROL_C_EXIT, of which a Linux parent sees the low
#    byte (0x3A);
#  - a console (wine makes one on a terminal, here script's): the lines and
#    the report written as UTF-16 show a CJK name as it is;
#  - a start from Explorer, in a console of the tool's own (wine shows
#    consoles on an X display, here Xvfb's): the window waits for a key
#    after the report, and no start from a script or with input redirected
#    waits;
#  - reports redirected to a file or a pipe: UTF-8 under any code page;
#  - the read-only attribute, for a user who is not root (wine lets root
#    write read-only files): "Cannot open djvu file.", status 10, the file
#    unchanged, also where it needs no repair.
#  - the batch recipe of the README for Windows, as written there, over a
#    tree with a damaged file, a held one and twenty sound ones.
# Usage: windows_test.sh TILTMEND_EXE DOCUMENTS HOLD_EXE EXPLORER_EXE README_WINDOWS
set -eu
exe=$1
documents=$2
hold=$3
explorer=$4
readme=$5
command -v wine >/dev/null || { echo "wine is not installed (tools/deps windows)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cd "$work"
# A copy in the test's folder: a start as Explorer makes one names it by a
# short path, and the build's folder may be closed to the user the
# read-only rows run as (a clone in a folder of mktemp's).
cp "$exe" tiltmend.exe
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A document of 32,768 pages at its top level: "AT&T", then page forms of
# one INFO chunk each with its flags 0.
printf 'FORM\000\000\000\026DJVUINFO\000\000\000\012\000\000\000\000\000\000\000\000\000\000' > page
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    cat page page > pages && mv pages page
done
{ printf 'AT&T'; cat page; } > zeroed.djvu
rm page

# Ctrl+C while the tool waits on a full pipe: the pipe holds 64 KiB of the
# 786 KiB of lines, so the tool is still walking when the signal comes.
# Wine at times ends a process that a SIGINT reached with SIGKILL before
# its handler runs (status 137; seen in 3 of about 25 runs here, the lines
# matching the bytes changed all the same): up to three tries, one of which
# must end as Ctrl+C ends a Windows program.
cr=$(printf '\r')
ctrl_c() {
    cp zeroed.djvu f.djvu
    rm -f out
    mkfifo out
    wine "$exe" f.djvu > out 2> err &
    pid=$!
    exec 3< out
    blocked=no
    for i in $(seq 300); do
        grep -q pipe_write "/proc/$pid/wchan" 2>/dev/null && blocked=yes && break
        sleep 0.1
    done
    [ $blocked = yes ] || fail "Ctrl+C: the tool never waited on its output"
    kill -INT "$pid"
    cat <&3 > lines
    exec 3<&-
    status=0
    wait "$pid" || status=$?
    lines=$(grep -c "^correcting orientation$cr\$" lines || true)
    changed=$(cmp -l f.djvu zeroed.djvu | wc -l)
    [ -s err ] && fail "Ctrl+C: a report: $(cat err)"
    [ "$lines" -lt 32768 ] || fail "Ctrl+C: the run was not stopped"
    [ "$lines" = "$changed" ] || fail "Ctrl+C: $lines lines for $changed bytes changed"
    [ "$(wc -c < lines)" = $((lines * 24)) ] || fail "Ctrl+C: a torn line"
    echo "Ctrl+C: status $status, $lines lines, $changed bytes changed"
}
for try in 1 2 3; do
    ctrl_c
    [ $status = 137 ] || break
done
[ $status = 58 ] || fail "Ctrl+C: status $status, not 58"

# On a console. What the terminal shows, without wine's cursor codes and
# the terminal's carriage returns, is what a user reads.
cp "$documents/zeroed/bundled.djvu" "$(printf 'book-\346\233\270.djvu')"
script -qc "wine '$exe' $(printf 'book-\346\233\270.djvu') $(printf 'missing-\346\233\270.djvu')" /dev/null < /dev/null |
    sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' | tr -d '\r' > console
expected=$(printf 'correcting orientation\ncorrecting orientation\ncorrecting orientation\ntiltmend: Cannot open djvu file.: missing-\346\233\270.djvu: : ')
case "$(cat console)" in
"$expected"?*) echo "console: $(tail -n 2 console | head -n 1)" ;;
*) fail "console: $(cat console)" ;;
esac

# Started as Explorer starts it, with a sound file and a missing one: the
# report stays on the screen under the prompt until a key, success or not.
# From cmd, or with input from NUL, the same console ends without one.
if command -v xvfb-run >/dev/null; then
    cp "$documents/zeroed/bundled.djvu" dropped.djvu
    cp "$documents/zeroed/bundled.djvu" clicked.djvu
    TMPDIR=$work xvfb-run -a sh -c "
        wine '$explorer' press tiltmend.exe dropped.djvu missing.djvu > dropped.out
        wine '$explorer' press tiltmend.exe clicked.djvu > clicked.out
        wine '$explorer' none cmd /c tiltmend.exe dropped.djvu missing.djvu > from-cmd.out
        wine '$explorer' none cmd /c 'tiltmend.exe clicked.djvu < NUL' > input-redirected.out
        " 2> xvfb.err || fail "Explorer: $(cat xvfb.err)"
    tr -d '\r' < dropped.out > shown
    expected=$(printf 'correcting orientation\ncorrecting orientation\ncorrecting orientation\ntiltmend: Cannot open djvu file.: missing.djvu: : ')
    case "$(cat shown)" in
    "$expected"*"
Press a key to close this window.
"*"status 10") echo "Explorer, a missing file: waited for a key under the report, status 10" ;;
    *) fail "Explorer, a missing file: $(cat shown)" ;;
    esac
    [ "$(tr -d '\r' < clicked.out)" = "$(printf 'correcting orientation\ncorrecting orientation\ncorrecting orientation\nPress a key to close this window.\n\nstatus 0')" ] ||
        fail "Explorer, a sound file: $(cat clicked.out)"
    cmp -s clicked.djvu "$documents/original/bundled.djvu" || fail "Explorer: the sound file not repaired"
    for start in from-cmd input-redirected; do
        grep -q '^status [01]' $start.out || fail "Explorer, $start: $(cat $start.out)"
    done
    echo "Explorer: from cmd $(cat from-cmd.out), input redirected $(cat input-redirected.out), no key"
else
    fail "xvfb-run is not installed (tools/deps windows)"
fi

# Redirected to a file or a pipe, lines and reports are UTF-8 whatever the
# console's code pages, which wine takes from the locale: Russian (866 and
# 1251) and US English (437 and 1252). Windows' own type and more show them
# after chcp 65001, as the README for Windows says.
# The two locales are made here, for wine to convert the arguments by.
book=$(printf 'missing-\320\272\320\275\320\270\320\263\320\260-\346\233\270.djvu')
mkdir locales
for locale in ru_RU en_US; do
    localedef -i $locale -f UTF-8 "locales/$locale.UTF-8" 2>/dev/null || fail "cannot make the locale $locale.UTF-8"
done
LOCPATH=$work/locales
export LOCPATH
for lang in ru_RU.UTF-8 en_US.UTF-8; do
    for way in file pipe; do
        status=0
        if [ $way = file ]; then
            LANG=$lang wine "$exe" "$book" > printed 2> err || status=$?
        else
            { LANG=$lang wine "$exe" "$book" 2>&1 >/dev/null || echo "status $?" >&2; } 2> status.txt | cat > err
            status=$(sed -n 's/^status //p' status.txt)
        fi
        [ "$status" = 10 ] || fail "$lang, $way: status $status, not 10"
        case "$(head -n 1 err)" in
        "tiltmend: Cannot open djvu file.: $book: : "?*) echo "$lang, $way: $(head -n 1 err)" ;;
        *) fail "$lang, $way: report $(cat err)" ;;
        esac
    done
done
unset LOCPATH

# The README's batch recipe over a tree: the sound files repaired, the
# damaged one and the one a viewer holds named, status 1.
sed -n '/^    @echo off/,/^    exit \/b %failed%/p' "$readme" | sed 's/^    //; s/$/\r/' > repair-tree.bat
[ -s repair-tree.bat ] || fail "no batch recipe in $readme"
# Names that cmd could read as more than a name, of every DjVu extension.
names=$(printf '%s\n' "book (1).djvu" "War%20and%20Peace.djvu" "100% done.djvu" "a%PATH%b.djvu" "wow!.djvu" \
    "caret^name.DJVU" "this & that.djv" "$(printf '\320\272\320\275\320\270\320\263\320\260').DJV" \
    "semi;colon.djvu" "plain.djvu")
for shelf in a b; do
    mkdir -p "tree/$shelf"
    echo "$names" | while IFS= read -r name; do
        cp "$documents/zeroed/bundled.djvu" "tree/$shelf/$name"
    done
done
head -c 300 "$documents/zeroed/bundled.djvu" > tree/b/damaged.djvu
cp "$documents/zeroed/photo.djvu" tree/a/held.djvu
cp tree/a/held.djvu held-before
mkfifo hold-input
wine "$hold" "$(winepath -w tree/a/held.djvu)" < hold-input > hold-output &
holder=$!
exec 4> hold-input
for i in $(seq 100); do
    grep -q held hold-output 2>/dev/null && break
    sleep 0.1
done
status=0
WINEPATH=$(winepath -w "$(dirname "$exe")") wine cmd /c repair-tree.bat "$(winepath -w tree)" > recipe.out 2> recipe.err ||
    status=$?
exec 4>&-
wait $holder || true
[ $status = 1 ] || fail "batch recipe: status $status, not 1"
for name in damaged.djvu held.djvu; do
    grep -q "^failed: .*$name" recipe.err || fail "batch recipe: $name not named: $(cat recipe.err)"
done
[ "$(grep -c '^failed: ' recipe.err)" = 2 ] || fail "batch recipe: $(cat recipe.err)"
repaired=$(for shelf in a b; do
    echo "$names" | while IFS= read -r name; do
        if cmp -s "tree/$shelf/$name" "$documents/original/bundled.djvu"; then
            echo repaired
        else
            echo "batch recipe: not repaired: $shelf/$name" >&2
        fi
    done
done | grep -c repaired)
[ "$repaired" = 20 ] || fail "batch recipe: $repaired of 20 sound files repaired"
cmp -s tree/a/held.djvu held-before || fail "batch recipe: the held file changed"
echo "batch recipe: status $status, $repaired repaired, $(grep -c '^failed: ' recipe.err) named"

# The read-only attribute: wine shows a file without write permission so.
cp "$documents/zeroed/bundled.djvu" zeroed-ro.djvu
cp "$documents/original/bundled.djvu" upright-ro.djvu
chmod a-w zeroed-ro.djvu upright-ro.djvu
if [ "$(id -u)" = 0 ]; then
    # As nobody, in a prefix of its own: wine takes no prefix that another
    # user owns.
    mkdir prefix
    chown 65534:65534 prefix
    # The user nobody runs the copy in the test's folder.
    exe=$work/tiltmend.exe
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=$work WINEPREFIX=$work/prefix"
    $as_user wineboot -i > /dev/null 2>&1 || true
else
    as_user=
fi
for name in zeroed-ro.djvu upright-ro.djvu; do
    cp "$name" before
    status=0
    $as_user wine "$exe" "$name" > printed 2> err || status=$?
    [ $status = 10 ] || fail "read-only $name: status $status, not 10"
    [ -s printed ] && fail "read-only $name: printed $(cat printed)"
    # The system's text, in the report's layout with CRLF line ends.
    grep -q "^tiltmend: Cannot open djvu file.: $name: : ..*$cr\$" err ||
        fail "read-only $name: report $(cat err)"
    [ "$(wc -l < err)" = 2 ] || fail "read-only $name: report of $(wc -l < err) lines"
    cmp -s before "$name" || fail "read-only $name: changed"
    echo "read-only $name: status $status, $(head -n 1 err)"
done
[ -n "$as_user" ] && $as_user wineserver -k 2>/dev/null || true

[ $failures = 0 ]
