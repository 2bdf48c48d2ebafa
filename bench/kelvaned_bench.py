#!/usr/bin/python3
'''kelvaned's figures against the mocked services of its tests, on private buses.

  lock_to_modes p50/p99: from the LockedHint change (delayTime 0) to the SetCurrentModes call
      on the ModemManager mock (the mock stamps each call as it receives it);
  idle_wakeups: context switches of every thread of an idle kelvaned with every service
      connected, over the idle time (goal 0);
  rss: resident memory after the cycles (goal under 8 MiB).

  /usr/bin/python3 bench/kelvaned_bench.py [--cycles N] [--idle SECONDS]
Needs KELVANED (the command) and KELVANE_STAGE, as the tests do. Prints one line per figure
and appends "kelvaned<TAB>KEY<TAB>VALUE" lines to $KELVANE_BENCH_FIGURES when it is set.
'''

import argparse
import glob
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'kelvaned'))
from harness import KelvanedCase, USER_MODES, MODE_2G, wait_until  # noqa: E402

ARGS = None


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(q * len(values) + 0.5)) - 1))]


def switches(pid):
    total = 0
    for status in glob.glob(f'/proc/{pid}/task/*/status'):
        with open(status, encoding='ascii') as f:
            for line in f:
                if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                    total += int(line.split()[1])
    return total


def rss_kib(pid):
    with open(f'/proc/{pid}/status', encoding='ascii') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


class Bench(KelvanedCase):
    def test_figures(self):
        self.start_all()
        self.start()
        modem = self.system.get_object('org.freedesktop.ModemManager1',
                                       '/org/freedesktop/ModemManager1/Modem/0')
        import dbus  # pylint: disable=import-outside-toplevel
        mock = dbus.Interface(modem, 'org.freedesktop.DBus.Mock')
        latencies = []
        for _ in range(ARGS.cycles):
            for locked, modes in ((True, (MODE_2G, 0)), (False, USER_MODES)):
                before = len(mock.GetMethodCalls('SetCurrentModes'))
                start = time.monotonic()
                self.set_locked(locked)
                # The mock stamps calls in whole seconds: ask it in a tight loop instead (each
                # question is one round trip on the private bus, well under a millisecond).
                while len(mock.GetMethodCalls('SetCurrentModes')) == before:
                    if time.monotonic() - start > 10:
                        raise AssertionError('no SetCurrentModes')
                elapsed = (time.monotonic() - start) * 1e3
                _, args = mock.GetMethodCalls('SetCurrentModes')[before]
                self.assertEqual((int(args[0][0]), int(args[0][1])), modes)
                if locked:
                    latencies.append(elapsed)
                # Data follows the rate; let it settle before the next change.
                wait_until(lambda l=locked: (self.current_gsm() is None) == l, 'data')
        pid = self.daemon.pid
        time.sleep(1)  # the last reports drain
        before = switches(pid)
        time.sleep(ARGS.idle)  # measuring an idle process: nothing to wait for
        wakeups = switches(pid) - before
        figures = {
            'lock_to_modes_p50_ms': round(quantile(latencies, 0.5), 2),
            'lock_to_modes_p99_ms': round(quantile(latencies, 0.99), 2),
            f'idle_wakeups_{ARGS.idle:g}s': wakeups,
            'rss_mib': round(rss_kib(pid) / 1024, 2),
        }
        out = os.environ.get('KELVANE_BENCH_FIGURES')
        for key, value in figures.items():
            print(f'kelvaned {key} {value}')
            if out:
                with open(out, 'a', encoding='utf-8') as f:
                    f.write(f'kelvaned\t{key}\t{value}\n')
        self.assertEqual(self.stop(), 0)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--cycles', type=int, default=30)
    parser.add_argument('--idle', type=float, default=60)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=1)
