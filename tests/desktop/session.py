"""A headless desktop session for one test run: Xvfb, a private session bus, the
accessibility bus and registry, private XDG folders, and the programs started in it, all
stopped by process id in reverse order."""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36

GTK_SETTINGS = """[Settings]
gtk-enable-animations=false
gtk-font-name=Cantarell 11
gtk-hint-font-metrics=true
gtk-xft-antialias=1
gtk-xft-hinting=1
gtk-xft-hintstyle=hintslight
gtk-xft-rgba=none
"""


def _read_line_from_fd(fd, timeout=20.0):
    """What a child writes on the pipe `fd` up to its first newline."""
    deadline = time.monotonic() + timeout
    data = b""
    os.set_blocking(fd, False)
    while b"\n" not in data:
        if time.monotonic() > deadline:
            raise RuntimeError("no answer on the pipe within %.0f s" % timeout)
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


class Session:
    def __init__(self, width=400, height=800):
        # Orphans of the programs (helpers they double-fork) come back to us, not to PID 1.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.dir = tempfile.mkdtemp(prefix="kelvane-desktop.")
        self.procs = []
        env = dict(os.environ)
        for name in ("XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            path = os.path.join(self.dir, name.lower())
            os.makedirs(path, mode=0o700)
            env[name] = path
        env["HOME"] = os.path.join(self.dir, "home")
        os.makedirs(env["HOME"])
        gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-4.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write(GTK_SETTINGS)
        for name in ("WAYLAND_DISPLAY", "GTK_A11Y", "NO_AT_BRIDGE", "KELVANE_STAGE",
                     "ADW_DEBUG_COLOR_SCHEME", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        env.update(GDK_BACKEND="x11", GSK_RENDERER="cairo", LANG="C.UTF-8", TZ="UTC",
                   GTK_THEME="", GSETTINGS_BACKEND="memory")
        env.pop("GTK_THEME")
        self.env = env

        r, w = os.pipe()
        self._start(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
                     "-nolisten", "tcp", "-noreset"], pass_fds=(w,))
        os.close(w)
        self.env["DISPLAY"] = ":" + _read_line_from_fd(r)
        os.close(r)

        r, w = os.pipe()
        self._start(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % w],
                    pass_fds=(w,))
        os.close(w)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = _read_line_from_fd(r)
        os.close(r)

        self._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        self._start(["/usr/libexec/at-spi2-registryd"])
        # Everything after this talks to these buses, including Atspi in this process.
        os.environ.update({k: self.env[k] for k in (
            "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
            "XDG_CACHE_HOME", "XDG_DATA_HOME", "HOME")})

    def _start(self, argv, env=None, **kw):
        p = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                             stdout=kw.pop("stdout", subprocess.DEVNULL),
                             stderr=kw.pop("stderr", None), **kw)
        self.procs.append(p)
        return p

    def start(self, argv, extra_env=None, log=None):
        env = dict(self.env)
        env.update(extra_env or {})
        return self._start(argv, env=env, stdout=log, stderr=log)

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def close(self):
        for p in reversed(list(self.procs)):
            self.stop(p)
        # Helpers double-forked away by the buses were re-parented to us: reap them.
        try:
            while True:
                pid, _ = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    break
        except ChildProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)
