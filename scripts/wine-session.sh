# Sourced by the test and run commands: a virtual X display and a throwaway
# Wine prefix with the stand-in encoder component registered.
#
#   wine_session_start BUILD_DIR [DISPLAY_MODE]   DISPLAY_MODE: virtual (default) or current
#   wine_session_stop

wine_session_log=/dev/null

wine_session_start() {
    local build=$1 mode=${2:-virtual}
    export WINEPREFIX="$build/wineprefix"
    export WINEDEBUG=-all
    # No Mono or Gecko downloads: nothing here needs them, and there is no
    # network to fetch them from.
    export WINEDLLOVERRIDES="mscoree,mshtml="
    wine_session_log="$build/wine-session.log"
    : >"$wine_session_log"

    if [[ "$mode" == virtual ]]; then
        # Xvfb picks a free display itself and writes its number once it
        # accepts connections: no race with another server for the number,
        # and no polling.
        local ready
        ready=$(mktemp -u)
        mkfifo "$ready"
        Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" >>"$wine_session_log" 2>&1 &
        wine_session_xvfb=$!
        local number=""
        # Wine started without a display leaves a desktop behind that breaks
        # every later window, so never go on without one.
        if ! read -r -t 10 number <"$ready" || [[ -z "$number" ]]; then
            rm -f "$ready"
            echo "Xvfb did not start a display within 10 s; see $wine_session_log" >&2
            return 1
        fi
        rm -f "$ready"
        export DISPLAY=":$number"
    fi

    # wineserver needs the prefix folder to exist; wineboot fills it.
    mkdir -p "$WINEPREFIX"
    # A server of an earlier session that is still shutting down would turn
    # the persistent one away, and the server Wine then starts by itself
    # ends seconds after its last program: the flush trace, which attaches
    # to it between programs, would find none. Wait for the old one to go.
    # Wine's background services inherit standard output; keep them off it,
    # or whoever reads our output waits for them forever.
    wineserver -k >>"$wine_session_log" 2>&1 </dev/null || true
    wineserver -w >>"$wine_session_log" 2>&1 </dev/null || true
    if ! wineserver -p >>"$wine_session_log" 2>&1 </dev/null; then
        echo "the persistent wineserver for $WINEPREFIX did not start; see $wine_session_log" >&2
        return 1
    fi
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "Preparing a Wine prefix in $WINEPREFIX (about 15 s)"
        wine wineboot -i >>"$wine_session_log" 2>&1 </dev/null
    else
        wine wineboot >>"$wine_session_log" 2>&1 </dev/null
    fi

    # Without a window manager on the virtual display, Wine waits two seconds
    # for one at every window it hides; unmanaged windows skip that wait.
    # On a real display the user's window manager is welcome.
    if [[ "$mode" == virtual ]]; then
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
            >>"$wine_session_log" 2>&1 </dev/null
    else
        wine reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f \
            >>"$wine_session_log" 2>&1 </dev/null || true
    fi

    # A program that crashes ends at once, as under a test runner on
    # Windows, instead of waiting in Wine's debugger.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
        >>"$wine_session_log" 2>&1 </dev/null

    wine_session_clear_stale_class || return 1
    wine regsvr32 /s "$(winepath -w "$build/bin/pellnor-stand-in-encoder.dll" 2>/dev/null)" \
        >>"$wine_session_log" 2>&1 </dev/null || {
        echo "registering the stand-in encoder failed; see $wine_session_log" >&2
        return 1
    }
}

# The component's class, as the binding's header names it.
wine_session_class() {
    sed -n 's#^// \({[0-9A-F-]*}\)$#\1#p' "$(dirname "${BASH_SOURCE[0]}")/../config-tool/encoder_component.h" | head -n1
}

# A run that stopped midway may have left the class registered to a DLL
# that is gone, such as a deleted kit's, which the stand-in would refuse to
# take over: such a registration is removed, any other is left alone.
wine_session_clear_stale_class() {
    local class key server unix
    class=$(wine_session_class)
    [[ -n "$class" ]] || { echo "cannot read the component's class from encoder_component.h" >&2; return 1; }
    key="HKLM\\Software\\Classes\\CLSID\\$class"
    server=$(wine reg query "$key\\InprocServer32" /ve 2>/dev/null </dev/null | tr -d '\r' |
        sed -n 's/^ *(Default) *REG_[A-Z_]* *//p' | head -n1)
    [[ -n "$server" ]] || return 0
    unix=$(winepath -u "$server" 2>/dev/null)
    [[ -n "$unix" && -e "$unix" ]] && return 0
    echo "The component's class was registered to $server, which is gone; removing that registration" \
        >>"$wine_session_log"
    wine reg delete "$key" /f >>"$wine_session_log" 2>&1 </dev/null || {
        echo "cannot remove the stale registration of $class to $server; see $wine_session_log" >&2
        return 1
    }
}

wine_session_stop() {
    # Gone for good before the next session starts one of its own.
    wineserver -k >/dev/null 2>&1 </dev/null || true
    wineserver -w >/dev/null 2>&1 </dev/null || true
    if [[ -n "${wine_session_xvfb:-}" ]]; then
        kill "$wine_session_xvfb" 2>/dev/null || true
        wait "$wine_session_xvfb" 2>/dev/null || true
        wine_session_xvfb=
    fi
}
