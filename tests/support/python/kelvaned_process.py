'''What the tests of kelvaned share, whatever services it runs against: the files of its
device root, bounded waits, and kelvaned itself as a child process writing one log.'''

import os
import plistlib
import signal
import subprocess
import time

KELVANED = os.environ.get('KELVANED', 'kelvaned')
STAGE = os.environ.get('KELVANE_STAGE', '')
# Waits are bounded; a sanitizer build is slower.
LIMIT = float(os.environ.get('KELVANED_TEST_LIMIT', '20'))

PREFS = 'var/mobile/Library/Preferences/com.zorvix.kelvane.plist'
STATE = 'var/lib/kelvaned/state'


def wait_until(predicate, what, limit=LIMIT):
    '''Polls `predicate` until it answers something true, at most `limit` seconds. `what` names
    what is waited for: a text, or a function that tells it when the wait has failed.'''
    deadline = time.monotonic() + limit
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f'waited {limit:g} s for {what() if callable(what) else what}')
        time.sleep(0.02)


class KelvanedProcess:
    '''For a test case with a device root `root`, a log file `log_path` and `daemon`, the
    running kelvaned or None.'''

    def write_prefs(self, values):
        path = os.path.join(self.root, PREFS)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)

    def launch(self, extra, env, wait=True, **popen):
        '''Starts kelvaned on the root with `extra` arguments; with `wait`, until it runs.'''
        args = [KELVANED, '--root', self.root, '--trace'] + list(extra)
        if STAGE:
            args += ['--stage', STAGE]
        with open(self.log_path, 'ab') as out:
            self.daemon = subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL, **popen)
        if wait:
            self.wait_log('kelvaned: running on')

    def stop(self, sig=signal.SIGTERM):
        self.daemon.send_signal(sig)
        status = self.daemon.wait(timeout=LIMIT)
        self.daemon = None
        return status

    def kill(self):
        self.daemon.kill()
        self.daemon.wait()
        self.daemon = None

    def state(self):
        '''kelvaned's state file, or '' before it is written.'''
        try:
            with open(os.path.join(self.root, STATE), encoding='utf-8') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def log(self):
        try:
            with open(self.log_path, encoding='utf-8', errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def wait_log(self, text, count=1):
        def seen():
            if self.daemon and self.daemon.poll() is not None:
                raise AssertionError(f'kelvaned exited with {self.daemon.returncode}')
            return self.log().count(text) >= count
        wait_until(seen, repr(text))
