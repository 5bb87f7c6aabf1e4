#!/bin/sh
# injournal.sh DIR COMMAND [ARG...]
# Runs COMMAND as systemd runs a unit's program: its standard output and error on a
# journal stream, JOURNAL_STREAM naming that stream. The journal is a systemd-journald
# of its own, in a private mount namespace, whose files land in DIR (journalctl -D DIR
# reads them). Needs root and a mount namespace: run it under `unshare -m`.
# SIGTERM and SIGINT go to COMMAND; the journal ends after it. Exit status: COMMAND's,
# or 97 when the journal could not be set up.
set -u
dir=$1
shift
journald=/lib/systemd/systemd-journald
mount --make-rprivate / 2>/dev/null
mount -t tmpfs tmpfs /run || exit 97
mkdir -p /run/systemd/journal /run/log/journal || exit 97
mount --bind "$dir" /run/log/journal || exit 97
"$journald" >/dev/null 2>&1 &
journal=$!
tries=0
while [ ! -S /run/systemd/journal/stdout ] || [ ! -S /run/systemd/journal/socket ]; do
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || exit 97
    sleep 0.05
done
# systemd-cat puts the command on a journal stream and runs it in its own place.
systemd-cat --level-prefix=true sh -c 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "$@"' injournal "$@" &
program=$!
trap 'kill -TERM "$program" 2>/dev/null' TERM
trap 'kill -INT "$program" 2>/dev/null' INT
status=0
while :; do
    wait "$program"
    status=$?
    kill -0 "$program" 2>/dev/null || break
done
kill -TERM "$journal" 2>/dev/null
wait "$journal"
exit "$status"
