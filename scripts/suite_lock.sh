# One run of a suite at a time: sourced by run.sh, supervise.sh and demo.sh.
#
#   suite_lock PREFIX   takes the suite's lock, or says who runs the suite and returns 1
#   suite_unlock        clears the pid the lock file shows, before the script that holds it ends
#   pids_of PROGRAM     the processes running the program (an absolute path), one pid a line
#
# The lock is the file run.pid in the suite folder, locked (flock) on descriptor 9 for as long as
# the script that runs the suite lives, and holding its pid. run.sh takes it before it installs
# anything and keeps it through the exec of supervise.sh or demo.sh, which find descriptor 9 to be
# the lock and go on with it. Every program such a script starts must get "9>&-": a server that
# outlives its script must not keep the lock, nor a script that failed to take it.
#
# A suite also runs without a script when its server or watchdog runs (started by hand, or left by
# a script that was killed): both are found by their programs' paths.

# The processes running a program of a suite, found by their executable's path (one find: a shell
# loop over /proc took seconds on a busy machine). Ctrl-C reaches every foreground process of the
# terminal: the look must not be cut short by it, or a running server would be taken for gone.
pids_of() {
    (
        trap '' INT
        find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$1" -o -lname "$1 (deleted)" \) \
            2>/dev/null | sed 's|^/proc/\([0-9]*\)/exe$|\1|'
    )
    return 0
}

suite_lock_file=""

suite_lock() {
    mkdir -p "$1"
    suite_lock_file="$1/run.pid"
    # Descriptor 9 is the lock already when run.sh took it and then ran this script in its place.
    if ! [ "/proc/$$/fd/9" -ef "$suite_lock_file" ]; then
        exec 9>>"$suite_lock_file"
    fi
    holder=""
    if ! flock -n 9; then
        holder=$(cat "$suite_lock_file" 2>/dev/null || true)
        [ -n "$holder" ] || holder="unknown"
    else
        for program in "$1/VELMO/Tessly" "$1/VELMO/Protect"; do
            [ -n "$holder" ] || holder=$(pids_of "$program" | head -n 1)
        done
    fi
    if [ -n "$holder" ]; then
        exec 9>&-
        suite_lock_file=""
        echo "run: the suite runs already (pid $holder): stop it first (kill $holder, which" \
            "ends it as Ctrl-C does); nothing was started or installed." >&2
        return 1
    fi
    echo "$$" >"$suite_lock_file"
}

suite_unlock() {
    [ -n "$suite_lock_file" ] || return 0
    : >"$suite_lock_file" 2>/dev/null || true
}
