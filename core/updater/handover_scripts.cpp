#include "updater/handover_scripts.hpp"

namespace tovra::updater {

namespace {

// The hand-over for sh. Values arrive as single-quoted words, so no path can break out.
constexpr const char* kPosixBody = R"SH(
ota_log() {
    printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >> "$log" 2>/dev/null || true
}

app_candidates() {
    data_home=${XDG_DATA_HOME:-$HOME/.local/share}
    for c in "$preferred_app" "$HOME/.local/bin/tovra" "$data_home/com.molvek.tovra/bin/tovra" \
             "/opt/tovra/tovra" "/usr/local/bin/tovra" "/usr/bin/tovra"; do
        [ -n "$c" ] && printf '%s\n' "$c"
    done
    command -v tovra 2>/dev/null || true
}

resolve_app() {
    app_candidates | while IFS= read -r c; do
        if [ -f "$c" ] && [ -x "$c" ]; then printf '%s\n' "$c"; break; fi
    done
}

wait_file_ready() {
    # $1 path, $2 seconds: ready once the file exists and is no longer being written.
    deadline=$(( $(date +%s) + ${2:-45} ))
    last=""
    while [ "$(date +%s)" -lt "$deadline" ]; do
        if [ -f "$1" ]; then
            size=$(wc -c < "$1" 2>/dev/null || echo x)
            [ "$size" = "$last" ] && return 0
            last=$size
        fi
        sleep 0.4
    done
    [ -e "$1" ]
}

start_relaunch() {
    if [ -z "$1" ] || [ ! -e "$1" ]; then
        ota_log "relaunch path missing: $1"
        return 1
    fi
    ota_log "relaunch try path=$1"
    dir=$(dirname "$1")
    if command -v setsid >/dev/null 2>&1; then
        (cd "$dir" && exec setsid "$1" </dev/null >/dev/null 2>&1) &
        relaunch_pid=$!
        ota_log "relaunch ok via setsid pid=$relaunch_pid"
        return 0
    fi
    (cd "$dir" && exec nohup "$1" </dev/null >/dev/null 2>&1) &
    relaunch_pid=$!
    ota_log "relaunch fallback nohup pid=$relaunch_pid"
    return 0
}

ota_log "OTA start pid=$pid_to_wait"
ota_log "setup=$setup"
ota_log "preferredApp=$preferred_app"

waited=0
while kill -0 "$pid_to_wait" 2>/dev/null; do
    if [ "$waited" -ge 1200 ]; then
        ota_log "timeout waiting for app exit; continue install"
        kill -9 "$pid_to_wait" 2>/dev/null || true
        break
    fi
    sleep 0.5
    waited=$((waited + 1))
done

sleep 2

if [ ! -f "$setup" ]; then
    ota_log "ERROR setup missing"
    exit 2
fi

# A .deb release replaces a copy installed from the package through the system's package tools,
# asking for administrator rights the desktop's way (pkexec) when not root. A package cannot
# replace a copy that did not come from it (a build from source), so that is a failed install,
# never an attempt to run the package as a program.
# A failed install still relaunches the copy that is there, so the user is not left without the
# app, but the run ends as failed: nothing claims the update was installed.
install_ok=1
ota_log "running silent installer"
export TOVRA_PREFERRED_APP="$preferred_app"
case "$setup" in
    *.deb|*.DEB)
        owner=$(dpkg-query -S "$preferred_app" 2>/dev/null | cut -d: -f1)
        if [ "$owner" != tovra ]; then
            ota_log "installer failed: $preferred_app was not installed from the tovra package"
            install_ok=0
        else
            ota_log "installing package through apt-get"
            if [ "$(id -u)" -eq 0 ]; then
                set -- env DEBIAN_FRONTEND=noninteractive apt-get install -y "$setup"
            else
                set -- pkexec env DEBIAN_FRONTEND=noninteractive apt-get install -y "$setup"
            fi
        fi ;;
    *.sh|*.SH) set -- sh "$setup" ;;
    *) chmod u+x "$setup" 2>/dev/null; set -- "$setup" ;;
esac
if [ "$install_ok" -eq 1 ]; then
    if command -v timeout >/dev/null 2>&1; then
        timeout 600 "$@" </dev/null >/dev/null 2>&1
        code=$?
    else
        "$@" </dev/null >/dev/null 2>&1
        code=$?
    fi
    ota_log "installer exit=$code"
    if [ "$code" -eq 124 ]; then
        ota_log "installer failed: installer timeout (10min)"
        install_ok=0
    elif [ "$code" -eq 126 ] || [ "$code" -eq 127 ]; then
        ota_log "installer failed: cannot run $setup (exit $code)"
        install_ok=0
    elif [ "$code" -ne 0 ]; then
        ota_log "installer failed: exit=$code"
        install_ok=0
    fi
fi

sleep 2
app=$(resolve_app)
ota_log "resolved app=${app:-<null>}"
if [ -z "$app" ]; then
    ota_log "ERROR cannot find tovra after install"
    exit 4
fi

if ! wait_file_ready "$app" 60; then
    ota_log "WARN file not ready, still try relaunch: $app"
fi

attempt=1
relaunched=0
while [ "$attempt" -le 5 ]; do
    ota_log "relaunch attempt #$attempt"
    if start_relaunch "$app"; then
        sleep 2
        if kill -0 "$relaunch_pid" 2>/dev/null; then
            ota_log "app process confirmed count=1"
        else
            ota_log "Start returned ok; process probe empty, accept relaunch"
        fi
        relaunched=1
        break
    fi
    sleep 2
    attempt=$((attempt + 1))
done

if [ "$relaunched" -ne 1 ]; then
    ota_log "ERROR relaunch failed after retries"
    exit 5
fi

if [ "$install_ok" -ne 1 ]; then
    ota_log "ERROR update not installed; the previous copy was relaunched"
    exit 3
fi

ota_log "OTA done"
exit 0
)SH";

}  // namespace

// Wraps text as one single-quoted sh word, in which $, backticks, backslashes and line breaks are
// literal. Empty text becomes '', so the assignment stays well formed.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    // Going byte by byte does not harm UTF-8 text: the bytes of a multi-byte character are all
    // 0x80 or above, so none of them can equal the apostrophe.
    for (char c : text) {
        // No escape works inside sh single quotes, so the word is closed, an escaped apostrophe
        // added and the word opened again: it's becomes 'it'\''s', which sh joins back into one
        // word.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// The sh counterpart of render_powershell_script, with the same four values and the same exit
// codes. Here too the assignments must stay ahead of the body, whose first command already logs.
std::string render_posix_script(const HandoverValues& v) {
    // Must be the very first bytes of the file, or the system will not recognise the interpreter
    // when the script is executed directly.
    std::string out = "#!/bin/sh\n";
    // The body tests this process with kill -0 up to 1200 times, half a second apart, which is
    // about ten minutes, and then kills it and continues.
    out += "pid_to_wait=" + std::to_string(v.pid) + "\n";
    // The body's case statement picks the way to install from this name: .deb through apt-get, .sh
    // through sh, anything else made executable and run itself.
    out += "setup=" + shell_quote(v.setup) + "\n";
    // Used for more than the relaunch: a .deb is installed only if dpkg says this file belongs to
    // the tovra package, and the path is exported to the installer as TOVRA_PREFERRED_APP.
    out += "preferred_app=" + shell_quote(v.preferred_app) + "\n";
    // The script appends to this file, so the line apply_app_update writes there before the launch
    // is kept above the script's own.
    out += "log=" + shell_quote(v.log) + "\n";
    out += kPosixBody;
    return out;
}

}  // namespace tovra::updater
