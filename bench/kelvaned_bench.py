#!/usr/bin/python3
'''kelvaned's figures against the real ModemManager, NetworkManager and polkitd.

Brings up the rig of tests/realservices (a private bus, the real services in namespaces of
their own, the simulated modem, dbusmock's logind and UPower) and measures, in one run:

  direct_*:      SetCurrentModes called straight on that ModemManager, before kelvaned starts:
                 the call's round trip, and the time from the call to the AT+WS46 command at
                 the simulated modem;
  lock_to_at_*:  from the LockedHint change (delayTime 0) to the AT+WS46 command of the
                 lowering at the simulated modem, through kelvaned;
  idle_wakeups:  context switches of every thread of kelvaned while idle, with ModemManager
                 and NetworkManager connected, over the idle window (goal 0);
  rss_kib:       kelvaned's resident memory after the cycles.

The gsm connection is down throughout: the simulated modem has a single AT port, which carries
the connection while it is up, and the figures are those of the modes.

  /usr/bin/python3 bench/kelvaned_bench.py [--cycles N] [--idle SECONDS]
Needs root (namespaces), KELVANED (the command) and KELVANE_STAGE. Prints one line per figure
and appends "kelvaned_real<TAB>KEY<TAB>VALUE" lines to $KELVANE_BENCH_FIGURES when it is set; a
machine that cannot run the rig gets one "error" figure saying why.
'''

import argparse
import glob
import os
import plistlib
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'realservices'))
import rig  # noqa: E402
from rig import MODE_2G, MODE_3G, MODE_4G, wait_until  # noqa: E402

NAME = 'kelvaned_real'
LOWERED = (MODE_2G, 0)
OWN = (MODE_2G | MODE_3G | MODE_4G, 0)
WS46 = {LOWERED: 'AT+WS46=12', OWN: 'AT+WS46=25'}
PREFS = 'var/mobile/Library/Preferences/com.zorvix.kelvane.plist'


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(q * len(values) + 0.5)) - 1))]


def switches(pid):
    total = 0
    for status in glob.glob(f'/proc/{pid}/task/*/status'):
        try:
            with open(status, encoding='ascii') as f:
                for line in f:
                    if line.startswith(('voluntary_ctxt_switches',
                                        'nonvoluntary_ctxt_switches')):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def rss_kib(pid):
    with open(f'/proc/{pid}/status', encoding='ascii') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def report(figures):
    out = os.environ.get('KELVANE_BENCH_FIGURES')
    for key, value in figures.items():
        print(f'{NAME} {key} {value}')
        if out:
            with open(out, 'a', encoding='utf-8') as f:
                f.write(f'{NAME}\t{key}\t{value}\n')


def ms(seconds):
    return round(seconds * 1e3, 3)


def at_command(phone, pair, since, step):
    try:
        stamp, _ = phone.modem.wait_for(WS46[pair].replace('+', '\\+'), since, rig.LIMIT)
    except AssertionError as e:
        raise AssertionError(f'{step}: no {WS46[pair]} at the modem') from e
    return stamp


def measure(args):
    figures = {}
    with rig.Rig(autoconnect=False) as phone:
        phone.wait_settled()
        # NetworkManager enables every modem it sees.
        wait_until(lambda: phone.modem_state() >= rig.MM_STATE_REGISTERED, 'registered')
        round_trips, to_at = [], []
        # The first cycle of each kind is not counted: polkitd's first answer to a caller takes
        # tens of milliseconds more.
        for cycle in range(args.cycles + 1):
            for pair in (LOWERED, OWN):
                since = phone.modem.mark()
                start = time.monotonic()
                phone.set_modes(pair)
                elapsed = time.monotonic() - start
                stamp = at_command(phone, pair, since, 'SetCurrentModes')
                if cycle:
                    round_trips.append(elapsed)
                    to_at.append(stamp - start)
        wait_until(lambda: phone.current_modes() == OWN, 'the own modes back')

        root = tempfile.mkdtemp(prefix='kelvaned-bench.', dir=phone.dir)
        prefs = os.path.join(root, PREFS)
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, 'wb') as f:
            plistlib.dump({'lockEnabled': True, 'delayTime': 0}, f, fmt=plistlib.FMT_BINARY)
        command = [os.environ.get('KELVANED', 'kelvaned'), '--root', root]
        if os.environ.get('KELVANE_STAGE'):
            command += ['--stage', os.environ['KELVANE_STAGE']]
        log = os.path.join(phone.dir, 'kelvaned.log')
        daemon = phone.spawn('kelvaned', command, env=dict(phone.env, XDG_SESSION_ID='c1'))

        def running():
            if daemon.poll() is not None:
                raise AssertionError(f'kelvaned exited with {daemon.returncode}')
            with open(log, encoding='utf-8', errors='replace') as f:
                return 'kelvaned: running on' in f.read()
        wait_until(running, 'kelvaned running')

        lock_to_at, unlock_to_at = [], []
        for cycle in range(args.cycles + 1):
            for locked, pair, into in ((True, LOWERED, lock_to_at), (False, OWN, unlock_to_at)):
                since = phone.modem.mark()
                start = time.monotonic()
                phone.set_locked(locked)
                stamp = at_command(phone, pair, since, 'lock' if locked else 'unlock')
                if cycle:
                    into.append(stamp - start)
                wait_until(lambda p=pair: phone.current_modes() == p, f'CurrentModes {pair}')
                # kelvaned reads the change from ModemManager's signal; an unlock that reaches
                # it before then finds its own record of the modes out of date.
                time.sleep(0.1)

        # The last reports drain; then nothing happens until the window ends.
        wait_until(lambda: phone.current_modes() == OWN, 'the own modes back')
        time.sleep(1)  # measuring an idle process: nothing to wait for
        before = switches(daemon.pid)
        time.sleep(args.idle)
        wakeups = switches(daemon.pid) - before
        figures = {
            'direct_round_trip_p50_ms': ms(quantile(round_trips, 0.5)),
            'direct_round_trip_p99_ms': ms(quantile(round_trips, 0.99)),
            'direct_to_at_p50_ms': ms(quantile(to_at, 0.5)),
            'direct_to_at_p99_ms': ms(quantile(to_at, 0.99)),
            'lock_to_at_p50_ms': ms(quantile(lock_to_at, 0.5)),
            'lock_to_at_p99_ms': ms(quantile(lock_to_at, 0.99)),
            'unlock_to_at_p50_ms': ms(quantile(unlock_to_at, 0.5)),
            'cycles': args.cycles,
            'idle_window_s': args.idle,
            'idle_wakeups': wakeups,
            'idle_wakeups_per_60s': round(wakeups * 60 / args.idle, 1),
            'rss_kib': rss_kib(daemon.pid),
        }
        status = phone.end('kelvaned')
        if status != 0:
            raise AssertionError(f'kelvaned stopped with {status}')
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--cycles', type=int, default=30)
    parser.add_argument('--idle', type=float, default=60)
    args = parser.parse_args()
    why = rig.unavailable()
    if why:
        report({'error': 'not run: ' + why})
        return 0
    try:
        report(measure(args))
    except (AssertionError, OSError, subprocess.SubprocessError) as e:
        print(e, file=sys.stderr)
        report({'error': str(e).splitlines()[0][:60]})
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
