/*
 * Builds the text of the two scripts that finish an update once the app is gone, one for
 * PowerShell and one for POSIX sh, and the PowerShell command that starts the first. Each script
 * is a short block of assignments made from HandoverValues, followed by a constant body, so
 * run-time text enters the script code only through the quoting helpers. Both bodies wait for the
 * old process to end, run the installer, look for the app, relaunch it and report the outcome as
 * an exit code. The functions keep no state, write no files and start nothing: they return strings
 * for the caller to store or run.
 */
#include "updater/handover_scripts.hpp"

namespace tovra::updater {

// Wraps text as a single-quoted PowerShell literal, where $ and the backtick stand for themselves
// instead of starting a variable or an escape. For example, it's becomes 'it''s', and empty text
// becomes '', which is still a valid value to assign.
std::string powershell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        // The apostrophe has just been copied; this adds its twin, because PowerShell reads two in
        // a row inside the literal as one character and a single one as the end of it.
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

namespace {

// Everything after the four assignments is constant.
constexpr const char* kPowerShellBody = R"PS(
function Write-OtaLog([string]$message) {
    try {
        $line = '[' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] ' + $message
        [System.IO.File]::AppendAllText($log, $line + [Environment]::NewLine, (New-Object System.Text.UTF8Encoding($false)))
    } catch { }
}

function Get-TovraCandidates {
    $list = New-Object System.Collections.Generic.List[string]
    $fixed = @(
        $preferredApp,
        (Join-Path $env:LOCALAPPDATA 'TOVRA\tovra.exe'),
        (Join-Path $env:LOCALAPPDATA 'Programs\TOVRA\tovra.exe'),
        (Join-Path $env:LOCALAPPDATA 'com.molvek.tovra\tovra.exe'),
        (Join-Path $env:ProgramFiles 'TOVRA\tovra.exe')
    )
    foreach ($p in $fixed) {
        if (-not [string]::IsNullOrWhiteSpace($p)) { $list.Add($p) }
    }
    foreach ($root in @((Join-Path $env:LOCALAPPDATA 'com.molvek.tovra'), (Join-Path $env:LOCALAPPDATA 'TOVRA'))) {
        try {
            Get-ChildItem -Path $root -Filter 'tovra.exe' -Recurse -File -ErrorAction SilentlyContinue |
                ForEach-Object { $list.Add($_.FullName) }
        } catch { }
    }
    try {
        $cmd = Get-Command 'tovra.exe' -ErrorAction SilentlyContinue
        if ($cmd -and $cmd.Source) { $list.Add($cmd.Source) }
    } catch { }
    return $list
}

function Resolve-TovraApp {
    foreach ($c in (Get-TovraCandidates)) {
        if (Test-Path -LiteralPath $c -PathType Leaf) { return $c }
    }
    return $null
}

function Wait-FileReady([string]$path, [int]$seconds = 45) {
    $deadline = (Get-Date).AddSeconds($seconds)
    while ((Get-Date) -lt $deadline) {
        try {
            $fs = [System.IO.File]::Open($path, 'Open', 'Read', 'None')
            $fs.Close()
            return $true
        } catch {
            Start-Sleep -Milliseconds 400
        }
    }
    return (Test-Path -LiteralPath $path)
}

function Start-TovraRelaunch([string]$path) {
    if ([string]::IsNullOrWhiteSpace($path) -or -not (Test-Path -LiteralPath $path)) {
        throw ('relaunch path missing: ' + $path)
    }
    $dir = Split-Path -Parent $path
    Write-OtaLog ('relaunch try path=' + $path)
    try {
        $psi = New-Object System.Diagnostics.ProcessStartInfo
        $psi.FileName = $path
        $psi.WorkingDirectory = $dir
        $psi.UseShellExecute = $true
        $p = [System.Diagnostics.Process]::Start($psi)
        if ($p) {
            Write-OtaLog ('relaunch ok via Process.Start pid=' + $p.Id)
            return $true
        }
    } catch {
        Write-OtaLog ('Process.Start failed: ' + $_)
    }
    try {
        $p = Start-Process -FilePath $path -WorkingDirectory $dir -PassThru
        if ($p) {
            Write-OtaLog ('relaunch ok via Start-Process pid=' + $p.Id)
            return $true
        }
    } catch {
        Write-OtaLog ('Start-Process failed: ' + $_)
    }
    try {
        $cmdArgs = '/c start "" /D "' + $dir + '" "' + $path + '"'
        $p = Start-Process -FilePath $env:ComSpec -ArgumentList $cmdArgs -WindowStyle Hidden -PassThru
        $shown = 'n/a'
        if ($p) { $shown = $p.Id }
        Write-OtaLog ('relaunch fallback cmd start pid=' + $shown)
        return $true
    } catch {
        Write-OtaLog ('cmd start failed: ' + $_)
        return $false
    }
}

Write-OtaLog ('OTA start pid=' + $pidToWait)
Write-OtaLog ('setup=' + $setup)
Write-OtaLog ('preferredApp=' + $preferredApp)

$waitDeadline = (Get-Date).AddMinutes(10)
while (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) {
    if ((Get-Date) -ge $waitDeadline) {
        Write-OtaLog 'timeout waiting for app exit; continue install'
        try { Stop-Process -Id $pidToWait -Force -ErrorAction SilentlyContinue } catch { }
        break
    }
    Start-Sleep -Milliseconds 500
}

Start-Sleep -Seconds 2

if (-not (Test-Path -LiteralPath $setup)) {
    Write-OtaLog 'ERROR setup missing'
    exit 2
}

# A failed install still relaunches the copy that is there, so the user is not left without the
# app, but the run ends as failed: nothing claims the update was installed.
$installOk = $true
Write-OtaLog 'running silent installer'
try {
    $ext = [System.IO.Path]::GetExtension($setup).ToLowerInvariant()
    if ($ext -eq '.exe') {
        $psi = New-Object System.Diagnostics.ProcessStartInfo
        $psi.FileName = $setup
        $psi.Arguments = '/S'
        $psi.UseShellExecute = $true
        $psi.WindowStyle = 'Hidden'
        $proc = [System.Diagnostics.Process]::Start($psi)
        if (-not $proc) { throw 'Process.Start returned null' }
        if (-not $proc.WaitForExit(600000)) {
            try { $proc.Kill() } catch { }
            throw 'installer timeout (10min)'
        }
        $code = $proc.ExitCode
        Start-Sleep -Seconds 3
    } elseif ($ext -eq '.ps1') {
        & (Join-Path $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe') -NoProfile -ExecutionPolicy Bypass -File $setup
        $code = $LASTEXITCODE
    } else {
        & $env:ComSpec /c ('"' + $setup + '" /S')
        $code = $LASTEXITCODE
    }
    Write-OtaLog ('installer exit=' + $code)
    if ($code -ne 0) {
        Write-OtaLog ('installer failed: exit=' + $code)
        $installOk = $false
    }
} catch {
    Write-OtaLog ('installer failed: ' + $_)
    $installOk = $false
}

Start-Sleep -Seconds 2
$app = Resolve-TovraApp
if ($app) { Write-OtaLog ('resolved app=' + $app) } else { Write-OtaLog 'resolved app=<null>' }
if (-not $app) {
    Write-OtaLog 'ERROR cannot find tovra.exe after install'
    exit 4
}

if (-not (Wait-FileReady $app 60)) {
    Write-OtaLog ('WARN file not ready, still try relaunch: ' + $app)
}

$relaunched = $false
for ($attempt = 1; $attempt -le 5; $attempt++) {
    Write-OtaLog ('relaunch attempt #' + $attempt)
    $ok = $false
    try { $ok = Start-TovraRelaunch $app } catch { Write-OtaLog ('' + $_); $ok = $false }
    if ($ok) {
        Start-Sleep -Seconds 2
        $running = @(Get-Process -ErrorAction SilentlyContinue | Where-Object {
            try { $_.Path -and ($_.Path -ieq $app) } catch { $false }
        })
        if ($running.Count -eq 0) { $running = @(Get-Process -Name 'tovra' -ErrorAction SilentlyContinue) }
        if ($running.Count -gt 0) {
            Write-OtaLog ('app process confirmed count=' + $running.Count)
        } else {
            Write-OtaLog 'Start returned ok; process probe empty, accept relaunch'
        }
        $relaunched = $true
        break
    }
    Start-Sleep -Seconds 2
}

if (-not $relaunched) {
    Write-OtaLog 'ERROR relaunch failed after retries'
    exit 5
}

if (-not $installOk) {
    Write-OtaLog 'ERROR update not installed; the previous copy was relaunched'
    exit 3
}

Write-OtaLog 'OTA done'
exit 0
)PS";

// The same sequence for sh. Values arrive as single-quoted words, so no path can break out.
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

// The assignments have to come before the body: a script runs from top to bottom, and the body
// reads all four variables without setting them. A value added to HandoverValues needs its own
// line here and, if both systems use it, one in render_posix_script, where the variable names are
// spelled differently.
std::string render_powershell_script(const HandoverValues& v) {
    // With Continue, a cmdlet's non-terminating error is reported and the script goes on, so one
    // failed step cannot end the run before the relaunch. Steps whose failure matters are checked
    // in the body by try/catch, Test-Path or an exit code.
    std::string out = "$ErrorActionPreference = 'Continue'\n";
    // A plain number needs no quotes. The body polls this process every half second and stops it
    // by force after ten minutes, so a wrong id would make it wait for, and finally end, some
    // other process.
    out += "$pidToWait = " + std::to_string(v.pid) + "\n";
    out += "$setup = " + powershell_quote(v.setup) + "\n";
    // The first candidate for the relaunch. It wins if the file still exists after the install;
    // otherwise the body goes on to the fixed install folders, a search below two of them and the
    // command path.
    out += "$preferredApp = " + powershell_quote(v.preferred_app) + "\n";
    // Needed before the first line of the body that logs. Write-OtaLog appends to this file and
    // swallows its own errors, so a log that cannot be written does not stop the update.
    out += "$log = " + powershell_quote(v.log) + "\n";
    // The raw string opens with a line break, so the body starts on a line of its own. Its exit
    // codes are 0 for done, 2 for a missing installer, 3 for a failed install with the app
    // relaunched, 4 for no app found and 5 for a failed relaunch. The install result is tested
    // last, so a failed install that also finds no app ends with 4, not 3.
    out += kPowerShellBody;
    return out;
}

// Quotes one argument by the rules the Microsoft C runtime and CommandLineToArgvW use to split a
// command line. There a backslash is special only in a run that ends at a double quote, so the
// loop counts backslashes and writes them once it sees what follows.
std::string windows_argument_quote(std::string_view arg) {
    // Without blanks or quotes the argument is passed as it is, backslashes included:
    // C:\Temp\x.ps1 stays unchanged. An empty argument must not take this path, since it would
    // vanish from the command line; it becomes "" below.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        // Held back, not written: how many backslashes are needed depends on the next character
        // that is not one. For a\"b the count is 1 at the quote, so 1 * 2 + 1 = 3 are written
        // before it, giving a\\\"b inside the outer quotes.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; elsewhere they are
        // literal.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        // The run is now written. Without the reset, later characters would get the same
        // backslashes again.
        backslashes = 0;
        out += c;
    }
    // Before the closing quote they would escape it: doubled.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

// Two layers of quoting are nested here, one for each reader. The script path is first quoted for
// the command line of the new process, then the whole argument text is quoted for the PowerShell
// that runs Start-Process. For C:\a b\it's.ps1 the inner step adds double quotes and the outer one
// doubles the apostrophe; swapping the steps would leave the doubled apostrophe in the path.
std::string powershell_launch_command(std::string_view script_path,
                                      std::string_view powershell_path) {
    // The -File switch has to stay last, because PowerShell takes everything after it as the
    // script and the script's own arguments. A new switch belongs before it.
    const std::string arguments = "-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File " +
                                  windows_argument_quote(script_path);
    // The arguments go over as one string, since Start-Process joins the items of a list with
    // spaces and adds no quotes of its own. The program path is a separate parameter value, so it
    // gets only the PowerShell layer.
    return "Start-Process -FilePath " + powershell_quote(powershell_path) + " -ArgumentList " +
           powershell_quote(arguments) + " -WindowStyle Hidden";
}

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
