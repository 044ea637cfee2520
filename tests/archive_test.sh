#!/bin/bash
# The README's archive recipes, run as written on a generated archive: one
# job per file with GNU parallel (names on every line, a job log, resuming
# what failed), and the batch forms with parallel -X and xargs; with "ssh",
# the several-hosts form instead, against an sshd of the test's own on the
# loopback address.
#   archive_test.sh TILTMEND DOCUMENTS_DIR [ssh]
# DOCUMENTS_DIR holds zeroed/ and original/: the same documents with zero
# flags and as the encoders wrote them. Exits 77 without GNU parallel, and
# in the ssh form without an OpenSSH server and client.
set -euo pipefail
tool=$1
documents=$2
command -v parallel >/dev/null || { echo "GNU parallel is not installed"; exit 77; }

work=$(mktemp -d /tmp/tiltmend-archive-XXXXXX)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
# The unprivileged user must reach the binary, wherever the build is.
mkdir "$work/bin"
cp "$tool" "$work/bin/tiltmend"
chmod 755 "$work/bin/tiltmend"
PATH=$work/bin:$PATH
export PATH
cd "$work"

fail() {
    echo "archive test: $*" >&2
    exit 1
}

# Runs its arguments as an unprivileged user when root, so that a read-only
# file fails to open as it does for the archive's owner: through util-linux's
# setpriv, which systems other than Linux lack.
if [ "$(id -u)" = 0 ] && ! command -v setpriv >/dev/null; then
    echo "setpriv (util-linux) is not installed: root cannot drop to an unprivileged user"
    exit 77
fi
as_user() {
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work" "$@"
    else
        "$@"
    fi
}

newline='
'
# count documents in nested folders whose names hold spaces, quotes and a
# newline; each a copy of one of the encoder-made documents with zero flags,
# and one more of each as .djv, .DJV and .DJVU, as old archives name them.
make_archive() {
    rm -rf archive
    for shelf in "shelf one" "it's \"quoted\"" "new${newline}line"; do
        for box in a b; do
            mkdir -p "archive/$shelf/$box"
            for original in "$documents"/zeroed/*.djvu; do
                name=$(basename "$original" .djvu)
                n=0
                while [ "$n" -lt "$1" ]; do
                    cp "$original" "archive/$shelf/$box/$n $name.djvu"
                    n=$((n + 1))
                done
                for extension in djv DJV DJVU; do
                    cp "$original" "archive/$shelf/$box/$n $name.$extension"
                done
            done
        done
    done
}

# The README's way to find every DjVu file below archive.
find_documents() {
    find "$@" \( -iname '*.djvu' -o -iname '*.djv' \) -print0
}

# Fails unless every file below archive, but those named in $skip (each
# between bars), is byte-identical to the encoders' original it was copied from.
check_repaired() {
    find_documents "$work/archive" -type f | sort -z | while IFS= read -r -d '' f; do
        f=${f#"$work/"}
        case "$skip" in *"|$f|"*) continue ;; esac
        name=${f##*/[0-9]* }
        cmp -s "$f" "$documents/original/${name%.*}.djvu" || fail "not repaired: $f"
    done
    # Every name of every case was there to repair.
    for extension in djvu djv DJV DJVU; do
        test "$(find "$work/archive" -name "*.$extension" | grep -c "\.$extension\$")" -gt 0 ||
            fail "no file named .$extension"
    done
}

# The README's recipe: one job per file, each line tagged with its file's
# name, a job log, progress on the terminal; extra options before the
# command, and the lines added to repair.out where into is ">>". Sets
# status to parallel's: the number of jobs that failed.
repair_each() {
    status=0
    as_user sh -c 'find archive \( -iname "*.djvu" -o -iname "*.djv" \) -print0 | sort -z | parallel -0 --tag --joblog repair.log '"$*"' --bar "tiltmend {} 2>&1" '"${into:->}"' repair.out 2> progress' || status=$?
}

# How many lines of the job log, past its header, end with a status other
# than 0 (field 7 is the exit value).
failed_jobs() {
    awk -F '\t' 'NR > 1 && $7 != 0' repair.log | wc -l
}

# Succeeds when repair.out holds the report text for file, whole, each of
# its lines tagged with the file's name.
has_report() {
    local out
    out=$(cat repair.out)
    case "$newline$out$newline" in
    *"$newline$1	$2$newline"*) return 0 ;;
    esac
    return 1
}

# repair.out less the reports of the files named, as lines.
without_reports() {
    local out
    out=$(cat repair.out)$newline
    while [ $# -gt 0 ]; do
        out=${out//"$1	$2$newline"/}
        shift 2
    done
    printf %s "$out"
}

# Several hosts that see the archive at one path: this machine (":") and
# itself again over ssh, as a second host would be.
if [ "${3:-}" = ssh ]; then
    sshd=/usr/sbin/sshd
    [ -x "$sshd" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null ||
        { echo "the OpenSSH server and client are not installed"; exit 77; }
    # As root the server wants its privilege-separation folder, which its
    # service makes at boot; .ci/run makes it.
    [ "$(id -u)" != 0 ] || [ -d /run/sshd ] || { echo "/run/sshd is missing"; exit 77; }
    ssh-keygen -q -t ed25519 -N '' -f host_key
    ssh-keygen -q -t ed25519 -N '' -f client_key
    cp client_key.pub authorized_keys
    started=
    for port in 22022 22122 22222 22322 22422; do
        cat > sshd_config <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
EOF
        "$sshd" -f "$work/sshd_config" -E "$work/sshd.log"
        ssh_command="ssh -p $port -i $work/client_key -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
        n=0
        while [ "$n" -lt 50 ] && ! $ssh_command "$(id -un)@127.0.0.1" true 2>/dev/null; do
            sleep 0.1
            n=$((n + 1))
        done
        if [ "$n" -lt 50 ]; then
            started=$port
            break
        fi
        [ -f sshd.pid ] && kill "$(cat sshd.pid)" 2>/dev/null || true
    done
    [ -n "$started" ] || { cat sshd.log; echo "sshd did not start on the loopback address"; exit 77; }
    trap 'kill "$(cat "$work/sshd.pid")"; chmod -R u+w "$work"; rm -rf "$work"' EXIT
    make_archive 5
    # The README's form, with the test's ssh command and its own copy of
    # the tool in place of one installed on every host.
    find_documents "$work/archive" | sort -z |
        parallel -0 --ssh "$ssh_command" --sshlogin "2/$(id -un)@127.0.0.1,:" --tag --joblog repair.log \
            "$work/bin/tiltmend {} 2>&1" > repair.out
    test "$(awk -F '\t' 'NR > 1 && $2 == ":"' repair.log | wc -l)" -gt 0 || fail "no job ran here"
    test "$(awk -F '\t' 'NR > 1 && $2 != ":"' repair.log | wc -l)" -gt 0 || fail "no job ran over ssh"
    test "$(failed_jobs)" = 0 || fail "a job failed"
    bad=$(awk '!/\tcorrecting orientation$/ && $0 != "'"$work"'/archive/new"' repair.out)
    test -z "$bad" || fail "lines that are no tagged repairs: $bad"
    skip=""
    check_repaired
    echo "archive test over ssh passed"
    exit 0
fi

echo "== one job per file: a truncated, a read-only and a missing file"
make_archive 50
truncated="archive/shelf one/a/3 bundled.djvu"
read_only="archive/it's \"quoted\"/b/7 bundled.djvu"
missing="archive/shelf one/b/lost.djvu"
cp "$truncated" truncated.backup
head -c 300 truncated.backup > "$truncated"
# A link to a file that is not there; mending makes the file, outside the
# archive, so that the list of files stays the same.
mkdir restored
ln -s "$work/restored/lost.djvu" "$missing"
[ "$(id -u)" = 0 ] && chown -R 65534:65534 "$work"
chmod 444 "$read_only"
total=$(find archive \( -iname '*.djvu' -o -iname '*.djv' \) | grep -ciE '\.djvu?$')

repair_each
test "$status" = 3 || fail "parallel's status is $status, not 3"

# The job log: a header, then one line per file; exactly the three failing
# files end with status 10. Field 7 is the exit value.
test "$(tail -n +2 repair.log | wc -l)" = "$total" || fail "the job log has no line for every file"
failed=$(awk -F '\t' 'NR > 1 && $7 != 0 { print $7 }' repair.log | sort | uniq -c | awk '{ print $1 " " $2 }')
test "$failed" = "3 10" || fail "failing jobs: $failed"

# Each failing file's report, whole and tagged with its name; every other
# line is a tagged repair line (a name with a newline tags two lines).
truncated_report="tiltmend: Premature end of file: $truncated"
read_only_report="tiltmend: Cannot open djvu file.: $read_only: : Permission denied$newline$read_only	"
missing_report="tiltmend: Cannot open djvu file.: $missing: : No such file or directory$newline$missing	"
has_report "$truncated" "$truncated_report" || fail "no whole report for the truncated file"
has_report "$read_only" "$read_only_report" || fail "no whole report for the read-only file"
has_report "$missing" "$missing_report" || fail "no whole report for the missing file"
bad=$(without_reports "$truncated" "$truncated_report" "$read_only" "$read_only_report" "$missing" "$missing_report" |
    awk -v split_name="archive/new" '!/\tcorrecting orientation$/ && $0 != split_name')
test -z "$bad" || fail "lines that are neither repairs nor reports: $bad"
skip="|$truncated|$read_only|"
check_repaired

echo "== after mending the failures, --resume-failed repairs those and nothing else"
cp truncated.backup "$truncated"
chmod 644 "$read_only"
cp "$documents/zeroed/bundled.djvu" restored/lost.djvu
[ "$(id -u)" = 0 ] && chown -R 65534:65534 "$work"
before=$(wc -l < repair.log)
lines_before=$(wc -l < repair.out)
into=">>" repair_each --resume-failed
test "$status" = 0 || fail "parallel's status after --resume-failed is $status"
# The first run's lines stay in the log; the resumed jobs' follow them.
head -n "$lines_before" repair.out | grep -qF "$truncated_report" || fail "the first run's lines are gone"
tail -n +"$((lines_before + 1))" repair.out > resumed.out
cat resumed.out > repair.out
test "$(($(wc -l < repair.log) - before))" = 3 || fail "--resume-failed ran $(($(wc -l < repair.log) - before)) jobs, not 3"
test "$(failed_jobs)" = 3 || fail "a job failed again"
# Only the three ran: every line is one of theirs.
bad=$(awk -v a="$truncated	correcting orientation" -v b="$read_only	correcting orientation" \
    -v c="$missing	correcting orientation" '$0 != a && $0 != b && $0 != c' repair.out)
test -z "$bad" || fail "--resume-failed ran other files: $bad"
test -s repair.out || fail "the resumed jobs printed nothing"
skip=""
check_repaired
cmp -s restored/lost.djvu "$documents/original/bundled.djvu" || fail "the linked file is not repaired"

echo "== a second full run prints nothing"
rm repair.log
repair_each
test "$status" = 0 || fail "parallel's status on a second run is $status"
test ! -s repair.out || fail "a second run printed: $(head -n 3 repair.out)"
test "$(failed_jobs)" = 0 || fail "a second run failed"

echo "== batches: parallel -X and xargs -n 250 -P 8"
for recipe in \
    "find archive \\( -iname '*.djvu' -o -iname '*.djv' \\) -print0 | parallel -0 -X --joblog repair.log tiltmend > repair.out 2>&1" \
    "find archive \\( -iname '*.djvu' -o -iname '*.djv' \\) -print0 | xargs -0 -n 250 -P 8 tiltmend > repair.out 2>&1"; do
    make_archive 50
    rm -f repair.log
    sh -c "$recipe" || fail "failed: $recipe"
    repairs=$(grep -c . repair.out)
    test "$repairs" -gt 0 || fail "no repairs from: $recipe"
    test "$(grep -cxF 'correcting orientation' repair.out)" = "$repairs" || fail "torn lines from: $recipe"
    skip=""
    check_repaired
done
echo "archive test passed"
