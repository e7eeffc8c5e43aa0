# Sourced by the Windows suites' native fixtures: starts the native servers they talk to and keeps
# their ids in the caller's `pids`, which its exit trap ends. (Started inside $(...), a server's id
# would stay in the subshell and the server would outlive the run.)
#
#   start_server NAME PORT_VARIABLE COMMAND [ARGS...]
#       runs COMMAND in the background (output in NAME.out and NAME.err in the current folder), waits
#       until it prints "listening https://127.0.0.1:PORT/" and sets PORT_VARIABLE to PORT; fails with
#       the server's error output when it ends or does not start in 10 s.
start_server() {
    # Locals are named so that no caller's PORT_VARIABLE is shadowed by them.
    local name=$1 variable=$2
    shift 2
    "$@" >"$name.out" 2>"$name.err" </dev/null &
    pids+=($!)
    local listening=
    for _ in $(seq 1 200); do
        listening=$(sed -n 's|^listening https://127.0.0.1:\([0-9]*\)/.*|\1|p' "$name.out" 2>/dev/null)
        if [[ -n $listening ]]; then
            printf -v "$variable" '%s' "$listening"
            return 0
        fi
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "$name did not start: $(cat "$name.err")" >&2
    return 1
}
