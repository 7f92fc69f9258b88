# shellcheck shell=bash
# Shared by the window benches (sourced): the stand-ins of the tests around a copy of a window
# test application, so that a bench can bring the page to any screen. A bench calls
# window_bench_start with its arguments, then set_up_stand_ins; the rest of its processes it names
# in $work/*.pid, and they are killed at exit.

# Stops the bench (exit 2) unless every file named is there.
require_built() {
    local need
    for need in "$@"; do
        [ -e "$need" ] || {
            echo "no $need: build the window test application, the stand-ins and bench/bare_webview in a Release tree configured with -DTEZMAR_TESTS=ON -DTEZMAR_BENCH=ON" >&2
            exit 2
        }
    done
}

# Runs the calling bench again under a display and a session bus of its own, as the window tests
# run, unless this is that run: $1 names the variable marking it, the rest are the bench's
# arguments.
window_bench_start() {
    local inner=$1
    shift
    [ -z "${!inner:-}" ] || return 0
    export "$inner=1" NO_AT_BRIDGE=1
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
}

# A folder of the bench's own in $work, removed at exit once the processes named in $work/*.pid
# are killed; in it a copy of the application $1 beside the stand-ins of the build folder $2, and
# the stand-in services running.
set_up_stand_ins() {
    work=$(mktemp -d)
    trap stop_stand_ins EXIT
    app_copy "$1" "$2"
    start_stand_in_services "$2"
}

stop_stand_ins() {
    local pidfile
    for pidfile in "$work"/*.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2> /dev/null || true
    done
    rm -rf "$work"
}

# A window going away while xdotool looks at the others fails its search: try again.
focus_window() {
    local window=""
    for _ in 1 2 3 4 5; do
        window=$(xdotool search --sync --onlyvisible --name '^Tezmar$' 2> /dev/null | head -1) || true
        [ -n "$window" ] && xdotool windowfocus --sync "$window" 2> /dev/null && return
        sleep 0.5
    done
    echo "the window could not be given the keyboard" >&2
}

# The application finds its tools beside its executable: a copy of it ($1) in $work/app beside
# links to the stand-ins of the build folder $2.
app_copy() {
    mkdir -p "$work/app/tools/x86_64/bin"
    cp "$1" "$work/app/"
    local tool
    for tool in idevice_id ideviceinfo ideviceinstaller idevicescreenshot ipatool; do
        ln -s "$2/fakes/$tool" "$work/app/tools/x86_64/bin/$tool"
    done
    ln -s "$2/fakes/libimobiledevice/full/libimobiledevice-1.0.so" "$work/app/tools/x86_64/bin/libimobiledevice-1.0.so"
    ln -s /usr/lib/x86_64-linux-gnu/libplist-2.0.so.3 "$work/app/tools/x86_64/bin/libplist-2.0.so"
}

# The phones' connection service (a socket that is there; the stand-in tools answer for the
# phones), the App Store lookup stand-in of the build folder $1 (every app but the bank is gone
# from the store, as in the end-to-end walk), and a service and an update endpoint that refuse at
# once instead of being looked up on the network. Each leaves its process id in $work/*.pid.
start_stand_in_services() {
    python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(16)
while True: time.sleep(3600)' "$work/usbmuxd.sock" &
    echo $! > "$work/usbmuxd.pid"
    export USBMUXD_SOCKET_ADDRESS="UNIX:$work/usbmuxd.sock"
    coproc LOOKUP { "$1/fakes/lookup_service" --offer ru:1000000003 2> /dev/null; }
    echo "$LOOKUP_PID" > "$work/lookup.pid"
    local lookup_url lookup_ca
    read -r lookup_url lookup_ca <&"${LOOKUP[0]}"
    export TEZMAR_STORE_URL=$lookup_url TEZMAR_STORE_CA=$lookup_ca
    export TEZMAR_SERVICE_URL=https://127.0.0.1:9 TEZMAR_UPDATE_URL=https://127.0.0.1:9/update
    printf '%s' "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==" | base64 -d > "$work/icon.png"
}

# Runs a command with a home of its own under $1 and the stand-ins' scenarios of $1; further
# VAR=value words before the command are added to its environment. It replaces the shell it runs
# in: call it in the background (&), and $! is the command's own process id.
stand_in_env() {
    local dir=$1
    shift
    mkdir -p "$dir/home"
    exec env HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
        XDG_CACHE_HOME="$dir/home/.cache" XDG_STATE_HOME="$dir/home/.local/state" LANGUAGE=ru \
        TEZMAR_FAKE_SCENARIO="$dir/tools.json" TEZMAR_FAKE_IMOBILEDEVICE="$dir/library.json" \
        TEZMAR_IPATOOL_SCENARIO="$dir/ipatool.json" "$@"
}

SOURCE=00008110-000A11111111111E
TARGET=00008140-000B22222222222E
EMAIL=anna@example.com

# Writes the stand-ins' scenarios into $2 for $1 phones (0, 1 or 2) and an App Store tool signed
# in as the apps' buyer whose downloads stop after the first piece, or, with $3 "finish", whose
# downloads come whole at once so that a transfer runs to its end, or, with $3 "install", come
# whole while the new phone holds every installation in its install step for good.
write_scenarios() {
    local phones=$1 dir=$2 downloads=${3:-stall}
    python3 - "$phones" "$dir" "$work/icon.png" "$SOURCE" "$TARGET" "$EMAIL" "$downloads" <<'EOF'
import json, sys, os
phones, d, icon, source, target, email, downloads = sys.argv[1:]
apps = [("com.example.notesplus", "Заметки Плюс", "1000000001", "2.3", "800000001"),
        ("com.example.weatherpro", "Погода Про", "1000000002", "5.1", "800000010"),
        ("com.example.bank", "Банк", "1000000003", "4.0", "800000020")]
def entry(app, kind):
    bundle, name, sid, version, ext = app
    e = {"CFBundleIdentifier": bundle, "CFBundleDisplayName": name, "CFBundleShortVersionString": version,
         "ApplicationType": kind, "iTunesMetadata": {"$plistData": {"itemId": int(sid), "bundleShortVersionString": version,
         "softwareVersionExternalIdentifier": int(ext), "DSPersonID": 111, "apple-id": email, "s": 143469}}}
    if kind == "User": e["Path"] = "/private/var/containers/Bundle/Application/" + bundle
    if kind == "PlaceHolder": e["IsDemotedApp"] = True
    return e
udids = [] if phones == "0" else [source] if phones == "1" else [source, target]
props = {source: {"properties": {"DeviceName": "iPhone Анны", "ProductType": "iPhone14,5", "ProductVersion": "17.5",
                                 "DeviceClass": "iPhone", "UniqueDeviceID": source}},
         target: {"properties": {"DeviceName": "Новый", "ProductType": "iPhone17,3", "ProductVersion": "18.1",
                                 "DeviceClass": "iPhone", "UniqueDeviceID": target}}}
source_apps = [entry(a, "User") for a in apps]
target_apps = [entry(apps[0], "PlaceHolder"), entry(apps[1], "PlaceHolder"), entry(apps[2], "User")]
tools = {"idevice_id": {"udids": udids}, "ideviceinfo": {"phones": props},
         "idevicescreenshot": {"phones": {source: {"file": icon}, target: {"file": icon}}},
         "ideviceinstaller": {"phones": {source: {"apps": source_apps}, target: {"apps": target_apps, "install": {"pauseMs": 150}}}}}
if downloads == "install":
    tools["ideviceinstaller"]["phones"][target]["install"] = {"holdUntil": os.path.join(d, "never")}
json.dump(tools, open(os.path.join(d, "tools.json"), "w"))
def plist(apps):
    import plistlib
    def strip(v):
        if isinstance(v, dict):
            if "$plistData" in v: return plistlib.dumps(strip(v["$plistData"]), fmt=plistlib.FMT_XML)
            return {k: strip(x) for k, x in v.items()}
        return v
    return plistlib.dumps([strip(a) for a in apps], fmt=plistlib.FMT_XML).decode()
icons = {a[0]: {"file": icon} for a in apps}
library = {"phones": {source: {"apps": plist(source_apps), "icons": icons}, target: {"apps": plist(target_apps), "icons": icons}},
           "subscribe": {"events": []}}
json.dump(library, open(os.path.join(d, "library.json"), "w"))
held = {"pieces": 100, "pieceDelayMs": 200, "hangAfter": 1} if downloads == "stall" else {"pieces": 2}
def package(app):
    return {"appName": app[1], "bundleId": app[0], "version": app[3], "itemId": int(app[2]), "externalVersionId": int(app[4])}
by_app = {}
for app in apps:
    reply = dict(held); reply["package"] = package(app)
    by_app[app[2]] = reply
    by_app[app[2] + "@" + app[4]] = reply
ipatool = {"state": os.path.join(d, "ipatool-account.json"),
           "prepare": {"lines": [{"ready": True}]},
           "login": {"email": email, "password": "x", "codes": ["246810"], "dsid": "111", "name": "Анна", "storeFront": "143469-16,29"},
           "commands": {"download": {"byApp": by_app}}}
json.dump(ipatool, open(os.path.join(d, "ipatool.json"), "w"))
json.dump({"email": email, "name": "Анна", "dsid": "111", "storeFront": "143469-16,29"}, open(ipatool["state"], "w"))
EOF
}

