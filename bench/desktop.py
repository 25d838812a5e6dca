#!/usr/bin/env python3
"""What the desktop side costs, beside the peers a Linux user would pick, in one run.

    python3 bench/desktop.py [--build build] [--starts 5] [--idle 10] [--settle 5] [--no-peers]

On a private Xvfb with a tray host (trayer), a private session bus and a private system bus, it
starts, one after another:

  - the tray application `ferrodock-zidi --agent` with five simulated devices (the simulator and
    the web framework stand-in running, as scripts/run.sh starts them; the window never opened):
    start -> tray icon embedded, then at rest: wake-ups, CPU, RSS and PSS of its process tree;
  - the UI host `fduiservice` on its home page (beside the running tray application):
    start -> window painted, then the same figures at rest;
  - the whole demo at rest (simulator, framework stand-in, tray application, UI host);
  - the peers that are installed: Solaar (`--window=hide`: start -> icon), ckb-next
    (`--background`: start -> icon; and its window: start -> painted), Piper with ratbagd
    (start -> window painted). A peer that is not installed is skipped and named as such.

"Start -> icon embedded" and "start -> window painted" come from build/bin/vesk_desktop_probe
(CLOCK_MONOTONIC on both sides); each is the median of --starts starts. An icon counts once it
has stayed embedded for a second (a tray host maps short-lived windows for a program that asks
for a tray slot and shows nothing): a program whose first start shows none is not started again,
and its cell reads "no icon" ("no window" for a window). Wake-ups are the voluntary context
switches of every thread of a process tree over --idle seconds, after --settle seconds of rest
(default 35: Qt's thread pools end their idle threads after 30 s, so the thread counts are those
of the program at rest); memory is the sum of Rss and Pss of /proc/<pid>/smaps_rollup over the
tree; the figures are read at the end of the --idle seconds, and the table says how long after the
program's start that was. The table goes to standard output (Markdown), the details of each
process to standard error.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The private system bus lets ratbagd take its name as root would on a real system bus.
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

DEVICES = [
    '{"cmd":"plug","preset":"keyboard","pid":6787,"serial":"KB0000000001"}',
    '{"cmd":"plug","preset":"mouse","pid":6802,"serial":"MS0000000001"}',
    '{"cmd":"plug","preset":"receiver","pid":6862,"serial":"RC0000000001","paired":['
    '{"pid":6978,"serial":"KB0000000002","control_report_id":5,"event_report_id":6},'
    '{"pid":6804,"serial":"MS0000000002","control_report_id":7,"event_report_id":8}]}',
    '{"cmd":"plug","preset":"bt_keyboard","pid":6977,"serial":"BK0000000001","name":"VESK Falcata K3 Keyboard"}',
]


def log(text):
    print(text, file=sys.stderr, flush=True)


# --- /proc ---------------------------------------------------------------------------------------

def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def process_tree(roots):
    """The given pids and all their descendants that are alive."""
    kids = children_map()
    out, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        if pid in out or not os.path.exists(f"/proc/{pid}"):
            continue
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kb(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def thread_counters(pid):
    """{tid: (voluntary switches, cpu ns)} of one process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/status") as f:
                switches = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches:"))
            with open(base + "/schedstat") as f:
                cpu = int(f.read().split()[0])
        except (OSError, StopIteration, ValueError):
            continue
        out[(pid, int(tid))] = (switches, cpu)
    return out


def at_rest(groups, seconds, started=None):
    """Per group (name -> pids): wake-ups/s, CPU %, RSS MB, PSS MB, processes, threads, and the
    per-thread wake-ups, measured over `seconds`; "age": how long after `started` (monotonic)
    the figures were read."""
    before = {}
    for pids in groups.values():
        for pid in pids:
            before.update(thread_counters(pid))
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    out = {}
    for group, pids in groups.items():
        wakes = cpu = threads = rss = pss = 0
        busiest = {}
        for pid in pids:
            after = thread_counters(pid)
            threads += len(after)
            for key, (sw, ns) in after.items():
                if key in before:
                    wakes += sw - before[key][0]
                    cpu += ns - before[key][1]
                    if sw - before[key][0] > 0:
                        label = f"{name_of(pid)}/{thread_name(*key)}"
                        busiest[label] = busiest.get(label, 0) + sw - before[key][0]
            r, p = memory_kb(pid)
            rss += r
            pss += p
        out[group] = {
            "wakeups": wakes / wall, "cpu": 100.0 * cpu / 1e9 / wall, "rss": rss / 1024, "pss": pss / 1024,
            "processes": len(pids), "threads": threads,
            "busiest": sorted(((n / wall, l) for l, n in busiest.items()), reverse=True)[:5],
            "members": [(pid, name_of(pid), *[v / 1024 for v in memory_kb(pid)]) for pid in pids],
            "age": None if started is None else time.monotonic() - started,
        }
    return out


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


# --- programs ------------------------------------------------------------------------------------

class Session:
    """The private display, buses and home; every program started here in a session of its own,
    ended (its whole group) on close."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.bin = os.path.join(self.build, "bin")
        self.dir = tempfile.mkdtemp(prefix="vesk-desktop-bench.")
        self.procs = []
        home = os.path.join(self.dir, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CONFIG_HOME": home + "/config",
            "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": self.dir + "/runtime",
            "TMPDIR": self.dir + "/tmp",
        })
        for var in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                    "QT_QUICK_BACKEND", "VESK_DEVICE_SIMULATOR"):
            self.env.pop(var, None)
        for d in ("data", "config", "cache"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        os.makedirs(self.env["TMPDIR"], exist_ok=True)
        if os.getuid() == 0:  # QtWebEngine's sandbox cannot start as root
            self.env["QTWEBENGINE_CHROMIUM_FLAGS"] = (self.env.get("QTWEBENGINE_CHROMIUM_FLAGS", "") +
                                                      " --no-sandbox").strip()

    def start(self, name, argv, env=None):
        out = open(os.path.join(self.dir, name + ".log"), "ab")
        proc = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True)
        self.procs.append(proc)
        return proc

    def stop(self, proc, grace=10):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                log(f"  {proc.args[0]} did not end within {grace} s of SIGTERM: killed")
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def close(self):
        for proc in reversed(list(self.procs)):
            self.stop(proc, grace=5)
        shutil.rmtree(self.dir, ignore_errors=True)
        if hasattr(self, "nobody_home"):
            shutil.rmtree(self.nobody_home, ignore_errors=True)

    def read_log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, what, predicate, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what} within {limit} s")

    def display(self):
        # Another program may take the display number Xvfb picked at the same moment: the display
        # counts once a client reaches it.
        for _ in range(3):
            r, w = os.pipe()
            proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten",
                                     "tcp", "-noreset"], pass_fds=(w,), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            os.close(w)
            self.procs.append(proc)
            number = os.read(r, 64).decode().strip()
            os.close(r)
            self.env["DISPLAY"] = ":" + number
            reached = subprocess.run([os.path.join(self.bin, "vesk_desktop_probe"), "icon", "--limit", "0"],
                                     env=self.env, capture_output=True, text=True).stdout.startswith("ready")
            if number and reached:
                break
            self.stop(proc)
        else:
            raise RuntimeError("Xvfb did not start")
        self.start("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                              "24", "--SetDockType", "true", "--transparent", "false"])
        time.sleep(1)  # trayer owns the tray selection before any icon asks for it

    def buses(self):
        self.start("session-bus", ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                   "--address=unix:path=" + self.dir + "/session.sock"])
        self.wait_for("the session bus", lambda: self.read_log("session-bus").startswith("unix:"))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.read_log("session-bus").splitlines()[0]
        config = os.path.join(self.dir, "system-bus.conf")
        with open(config, "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=self.dir + "/system.sock"))
        self.start("system-bus", ["dbus-daemon", "--config-file=" + config, "--nofork"])
        self.wait_for("the system bus", lambda: os.path.exists(self.dir + "/system.sock"))
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + self.dir + "/system.sock"

    def unprivileged(self, argv):
        """argv and an environment for a program that refuses to run as root: as nobody, with a
        home of its own and no session bus (it cannot authenticate to root's)."""
        if os.getuid() != 0:
            return argv, self.env
        if not hasattr(self, "nobody_home"):
            # Its own folder: the session's folder is root's alone.
            self.nobody_home = tempfile.mkdtemp(prefix="vesk-desktop-bench-nobody.")
            shutil.chown(self.nobody_home, "nobody", "nogroup")
        home = self.nobody_home
        env = dict(self.env)
        env.update({"HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CONFIG_HOME": home + "/config",
                    "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/runtime", "TMPDIR": home + "/tmp"})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        for d in ("/data", "/config", "/cache", "/runtime", "/tmp"):
            os.makedirs(home + d, mode=0o700, exist_ok=True)
            shutil.chown(home + d, "nobody", "nogroup")
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv, env

    def probe(self, kind, argv, name, env=None, limit=60):
        """Starts argv and returns (process, seconds until its icon is embedded or its window
        painted; None when that never happened within the limit, the monotonic start time)."""
        probe = subprocess.Popen([os.path.join(self.bin, "vesk_desktop_probe"), kind, "--limit", str(limit)],
                                 env=self.env, stdout=subprocess.PIPE, text=True)
        if probe.stdout.readline().strip() != "ready":
            raise RuntimeError(f"vesk_desktop_probe did not start on {self.env.get('DISPLAY')} "
                               f"(programs alive: {[(p.args[0], p.poll()) for p in self.procs]})")
        started = time.monotonic()
        proc = self.start(name, argv, env)
        line = probe.stdout.readline().strip()
        probe.wait()
        try:
            return proc, float(line) - started, started
        except ValueError:
            return proc, None, started


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def repeat_starts(session, kind, argv, name, starts, env=None):
    """Starts the program `starts` times (each stopped before the next; once is enough when the
    first start shows nothing); the last one is left running. Returns (its process, the median
    time or None when no start showed anything, its monotonic start time)."""
    times = []
    proc = started = None
    for i in range(starts):
        proc, seconds, started = session.probe(kind, argv, name, env)
        times.append(seconds)
        log(f"  {name} start {i + 1}: " + (f"{seconds:.3f} s" if seconds is not None else "never showed"))
        if seconds is None and i == 0:
            log(f"  {name} showed no {kind} on its first start: not started again")
            break
        if i + 1 < starts:
            session.stop(proc)
    return proc, median(times), started


# --- the run -------------------------------------------------------------------------------------

def fmt_time(t, kind="icon", ran=False):
    """A start time; a program that ran and never showed its icon or window reads "no icon"."""
    if t is None:
        return f"no {kind}" if ran else "—"
    return f"{t:.2f} s"


def fmt_age(r):
    return "" if r is None or r.get("age") is None else f", read {r['age']:.0f} s after the start"


def fmt_mem(r):
    return "—" if r is None else f"{r['rss']:.0f} / {r['pss']:.0f} MB"


def fmt_wake(r):
    return "—" if r is None else f"{r['wakeups']:.1f} /s ({r['cpu']:.2f} % CPU)"


def details(title, figures):
    log(f"{title}:")
    for group, r in figures.items():
        log(f"  {group}: {r['wakeups']:.1f} wake-ups/s, {r['cpu']:.3f} % CPU, RSS {r['rss']:.1f} MB, "
            f"PSS {r['pss']:.1f} MB, {r['processes']} processes, {r['threads']} threads{fmt_age(r)}")
        for pid, name, rss, pss in r["members"]:
            log(f"    {name} ({pid}): RSS {rss:.1f} MB, PSS {pss:.1f} MB")
        for rate, label in r["busiest"]:
            log(f"    wakes: {label} {rate:.1f} /s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(CHECKOUT, "build"))
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10)
    # Qt's thread pools end a thread after 30 s idle: the rest figures are read after that.
    parser.add_argument("--settle", type=float, default=35)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()

    session = Session(args.build)
    needed = ["ferrodock-zidi", "fduiservice", "devsim", "vesk_desktop_probe"]
    missing = [p for p in needed if not os.access(os.path.join(session.bin, p), os.X_OK)]
    if missing:
        sys.exit(f"missing in {session.bin}: {', '.join(missing)} "
                 f"(cmake --build {args.build} --target qyx_programs vesk_desktop_probe)")
    for program in ("Xvfb", "trayer", "dbus-daemon", "node"):
        if shutil.which(program) is None:
            sys.exit(f"{program} is not installed (bash scripts/setup.sh)")
    rows = {}
    notes = []
    try:
        session.display()
        session.buses()
        env = session.env
        bin_dir = session.bin
        lib = os.path.join(args.build, "lib")

        # The simulator with five devices and the framework stand-in, as the demo runs them.
        socket = session.dir + "/devsim.sock"
        devsim = session.start("devsim", [bin_dir + "/devsim", "--control", socket])
        ctl = lambda request: subprocess.run([bin_dir + "/devsim", "ctl", "--control", socket, request],
                                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        session.wait_for("the simulator", lambda: ctl('{"cmd":"ping"}') == 0)
        for device in DEVICES:
            if ctl(device) != 0:
                raise RuntimeError("plugging " + device + " failed")
        env["VESK_DEVICE_SIMULATOR"] = socket
        framework = session.start("web-framework", [
            "node", CHECKOUT + "/tools/web-framework/server.js", "--port", "0", "--addon", lib + "/fd_node_addon.node",
            "--keyboard-sdk", lib + "/libvesk_keyboard_sdk.so", "--mouse-sdk", lib + "/libvesk_mouse_sdk.so"])
        session.wait_for("the framework stand-in",
                         lambda: "web framework listening on 127.0.0.1:" in session.read_log("web-framework"))
        port = session.read_log("web-framework").split("web framework listening on 127.0.0.1:")[1].split()[0]
        settings = CHECKOUT + "/scripts/demo_settings.py"
        config = env["XDG_DATA_HOME"] + "/VESK/config.json"
        subprocess.run([sys.executable, settings, "json-set", config,
                        "hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport", port], check=True, env=env)
        subprocess.run([sys.executable, settings, "ini-set", env["XDG_CONFIG_HOME"] + "/vesk/com.vesk.fdgearmac.ui.conf",
                        "kDidAgreeEULA", "true"], check=True, env=env)
        subprocess.run([sys.executable, settings, "ini-set", env["XDG_CONFIG_HOME"] + "/vesk/com.vesk.fdgearmac.conf",
                        "kEulaAgree", "true"], check=True, env=env)

        # The tray application: start -> icon, then at rest.
        log("ferrodock-zidi --agent, five simulated devices:")
        zidi, zidi_start, zidi_started = repeat_starts(session, "icon", [bin_dir + "/ferrodock-zidi", "--agent"],
                                                       "ferrodock-zidi", args.starts)
        time.sleep(args.settle)
        tray = at_rest({"ferrodock-zidi": process_tree([zidi.pid]),
                        "tray tree": process_tree([zidi.pid, framework.pid]),
                        "simulator": process_tree([devsim.pid])}, args.idle, zidi_started)
        details("The tray application at rest", tray)

        # The UI host beside it: start -> painted, then at rest.
        log("fduiservice, home page:")
        ui, ui_start, ui_started = repeat_starts(session, "window", [bin_dir + "/fduiservice"], "fduiservice",
                                                 args.starts)
        time.sleep(args.settle)
        ui_rest = at_rest({"fduiservice": process_tree([ui.pid])}, args.idle, ui_started)
        details("The UI host at rest", ui_rest)
        demo = at_rest({"whole demo": process_tree([devsim.pid, framework.pid, zidi.pid, ui.pid]),
                        "simulator": process_tree([devsim.pid]),
                        "ferrodock-zidi": process_tree([zidi.pid]),
                        "fduiservice": process_tree([ui.pid]),
                        "framework stand-in": process_tree([framework.pid])}, args.idle)
        details("The whole demo at rest", demo)
        for proc in (ui, zidi, framework, devsim):
            session.stop(proc)

        rows["ours"] = {
            "tray_start": zidi_start, "tray_rest": tray["tray tree"], "tray_self": tray["ferrodock-zidi"],
            "ui_start": ui_start, "ui_rest": ui_rest["fduiservice"], "demo": demo,
        }

        # The peers, one at a time: (peer, which row, what to wait for, program).
        runs = [("solaar", "tray", "icon", ["solaar", "--window=hide"]),
                ("ckb-next", "tray", "icon", ["ckb-next", "--background"]),
                ("ckb-next", "ui", "window", ["ckb-next"]),
                ("piper", "ui", "window", ["piper"])]
        ratbagd = shutil.which("ratbagd") or ("/usr/sbin/ratbagd" if os.path.exists("/usr/sbin/ratbagd") else None)
        for peer, row, kind, argv in ([] if args.no_peers else runs):
            if shutil.which(peer) is None or (peer == "piper" and ratbagd is None):
                note = f"{peer} is not installed: skipped" if shutil.which(peer) is None else \
                    "piper is installed but ratbagd is not: skipped"
                if note not in notes:
                    notes.append(note)
                continue
            env = None
            if peer == "ckb-next":
                # It refuses to run as root.
                argv, env = session.unprivileged(argv)
                if os.getuid() == 0 and row == "tray":
                    notes.append("ckb-next refuses to run as root: it ran as nobody, without a session bus (its "
                                 "tray icon through XEmbed); its daemon was not running (no devices of its own).")
            helper = session.start("ratbagd", [ratbagd]) if peer == "piper" else None
            if helper:
                time.sleep(1)  # on the system bus before Piper asks it
            log(f"{' '.join(argv)}:")
            proc, start, started = repeat_starts(session, kind, argv, f"{peer}-{row}", args.starts, env)
            time.sleep(args.settle)
            pids = process_tree([proc.pid] + ([helper.pid] if helper else []))
            rest = at_rest({peer: pids}, args.idle, started)
            details(f"{peer} ({row}) at rest", rest)
            rows.setdefault(peer, {}).update({f"{row}_start": start, f"{row}_rest": rest[peer]})
            session.stop(proc)
            if helper:
                session.stop(helper)
    finally:
        session.close()

    names = {"ours": "ours", "solaar": "Solaar", "ckb-next": "ckb-next", "piper": "Piper (+ ratbagd)"}
    columns = [c for c in ("ours", "solaar", "ckb-next", "piper") if c in rows]
    get = lambda c, key: rows[c].get(key)
    table = [
        ("tray application: start → icon embedded (median)",
         lambda c: fmt_time(get(c, "tray_start"), "icon", get(c, "tray_rest") is not None)),
        ("tray application at rest: wake-ups (CPU)", lambda c: fmt_wake(get(c, "tray_rest"))),
        ("tray application at rest: tree RSS / PSS", lambda c: fmt_mem(get(c, "tray_rest"))),
        ("UI window: start → painted (median)",
         lambda c: fmt_time(get(c, "ui_start"), "window", get(c, "ui_rest") is not None)),
        ("UI window at rest: tree RSS / PSS", lambda c: fmt_mem(get(c, "ui_rest"))),
        ("UI window at rest: processes / threads",
         lambda c: "—" if get(c, "ui_rest") is None else f"{get(c, 'ui_rest')['processes']} / "
                                                          f"{get(c, 'ui_rest')['threads']}{fmt_age(get(c, 'ui_rest'))}"),
        ("UI window at rest: wake-ups (CPU)", lambda c: fmt_wake(get(c, "ui_rest"))),
    ]
    print(f"| figure | {' | '.join(names[c] for c in columns)} |")
    print("|---|" + "---|" * len(columns))
    for title, cell in table:
        print(f"| {title} | {' | '.join(cell(c) for c in columns)} |")
    ours = rows.get("ours")
    if ours:
        demo = ours["demo"]
        dash = " | —" * (len(columns) - 1)
        print(f"| whole demo at rest: wake-ups (CPU) | {fmt_wake(demo['whole demo'])}{dash} |")
        print(f"| whole demo at rest: the simulator's wake-ups | {demo['simulator']['wakeups']:.1f} /s{dash} |")
        print(f"| whole demo at rest: tree RSS / PSS | {fmt_mem(demo['whole demo'])}{dash} |")
        print()
        print(f"The tray application's row counts ferrodock-zidi with the framework stand-in it talks to; "
              f"ferrodock-zidi alone: {fmt_mem(ours['tray_self'])}, {fmt_wake(ours['tray_self'])}.")
    for note in notes:
        print(note)


if __name__ == "__main__":
    main()
