#!/usr/bin/python3
'''kelvaned against the real ModemManager, NetworkManager and polkitd (tests/realservices/rig.py).

Each case is judged by what the simulated modem received and what the real services report.
`python3 test_realservices.py CLASS` runs one class; CTest runs each class as a test of its own.
'''

import os
import pwd
import re
import sys
import tempfile
import unittest

import rig
from rig import MODE_2G, MODE_3G, MODE_4G
from kelvaned_process import KelvanedProcess, LIMIT, wait_until

ALL = (MODE_2G | MODE_3G | MODE_4G, 0)  # the vendor plugin's pairs have no preferred mode
ONLY_2G = (MODE_2G, 0)
# What the plugin sends for each pair (AT+WS46 values).
WS46 = {ONLY_2G: 12, (MODE_3G, 0): 22, (MODE_2G | MODE_3G, 0): 29, ALL: 25}

_why_not = []


def why_not():
    if not _why_not:
        _why_not.append(rig.unavailable())
    return _why_not[0]


class RealCase(KelvanedProcess, unittest.TestCase):
    '''A phone on the real services with its gsm connection up, and kelvaned on it.'''

    networks = ('2g', '3g', '4g')
    data_on = True  # the gsm connection is up when kelvaned starts
    prefs = {'lockEnabled': True, 'delayTime': 0}

    def setUp(self):
        reason = why_not()
        if reason:
            self.skipTest('real services: ' + reason)
        self.rig = rig.Rig(networks=self.networks, autoconnect=self.data_on)
        self.addCleanup(self.rig.close)
        self.rig.__enter__()
        self.modem = self.rig.modem
        self.root = tempfile.mkdtemp(prefix='kelvaned-real.', dir=self.rig.dir)
        os.chmod(self.root, 0o755)
        self.daemon = None
        self.log_path = os.path.join(self.rig.dir, 'kelvaned.log')
        self.write_prefs(self.prefs)
        if self.data_on:
            self.rig.activate_data()
        # NetworkManager enables the modem it meets; a lowering before the modem has
        # registered would find nothing to compare with.
        wait_until(lambda: self.rig.modem_state() >= rig.MM_STATE_REGISTERED,
                   'the modem registered')
        self.rig.wait_settled()
        self.addCleanup(self.show_logs)

    def show_logs(self):
        # Shown by ctest --output-on-failure.
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        print(f'---- kelvaned log of {self.id()} ----\n{self.log()}')
        print('---- modem commands ----\n' + '\n'.join(self.modem.commands()))
        for name in ('NetworkManager', 'ModemManager'):
            print(f'---- the end of the {name} log ----\n{self.rig.tail(name)}')

    # ---- kelvaned ----

    def start(self, *extra, user=None, wait=True):
        env = dict(self.rig.env, XDG_SESSION_ID='c1')
        kwargs = {}
        if user:
            entry = pwd.getpwnam(user)
            for folder, _, files in os.walk(self.root):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, entry.pw_uid, entry.pw_gid)
            kwargs = {'user': entry.pw_uid, 'group': entry.pw_gid, 'extra_groups': []}
            env['HOME'] = self.root
        self.launch(extra, env, wait, **kwargs)

    # ---- What the modem and the services show ----

    def wait_ws46(self, pair, since=0):
        '''Waits for the modem to be told `pair`; answers the index of that command.'''
        self.modem.wait_for(f'AT\\+WS46={WS46[pair]}', since, LIMIT)
        return self.modem.commands().index(f'AT+WS46={WS46[pair]}', since)

    @staticmethod
    def pair_of(command):
        return next(p for p, v in WS46.items() if command == f'AT+WS46={v}')

    def wait_modes(self, pair):
        wait_until(lambda: self.rig.current_modes() == pair,
                   lambda: f'CurrentModes {pair} (they are {self.rig.current_modes()})')

    def wait_lowered(self, pair):
        '''Waits for the modes `pair` and for kelvaned to have read them. A change that reaches
        kelvaned before it has read the modes its own call set is InFlight's case.'''
        self.wait_modes(pair)
        self.settle()

    def wait_data(self, on):
        wait_until(lambda: bool(self.rig.gsm_active()) == on,
                   'the gsm connection ' + ('activated' if on else 'down'))

    def ws46_sent(self, since=0):
        return [c for c in self.modem.commands(since) if re.fullmatch(r'AT\+WS46=\d+', c)]

    def settle(self):
        '''Waits until kelvaned has acted on everything it has read so far: two changes of
        external power, each read in a later pass of its bus thread than the one before, and a
        pass acts on what it read before the next one reads.'''
        for battery in (False, True):
            text = 'trace: kelvaned: ' + ('on battery' if battery else 'on external power')
            count = self.log().count(text)
            self.rig.bus.get_object(rig.UPOWER, '/org/freedesktop/UPower').Set(
                rig.UPOWER, 'OnBattery', battery, dbus_interface=rig.PROPS)
            self.wait_log(text, count + 1)

    def turn(self, locked):
        '''Locks or unlocks and waits until the saver has acted on it.'''
        text = 'trace: Kelvane: ' + ('SBDeviceLock kelvIt' if locked else 'reverting Kelver')
        count = self.log().count(text)
        self.rig.set_locked(locked)
        self.wait_log(text, count + 1)


class LockCycle(RealCase):
    '''The modes alone: the gsm connection is down from the start.'''

    data_on = False

    def test_lock_lowers_and_unlock_gives_back(self):
        self.start()
        mark = self.modem.mark()
        self.rig.set_locked(True)
        self.wait_ws46(ONLY_2G, mark)
        self.wait_lowered(ONLY_2G)
        self.assertTrue(self.modem.registered())
        mark = self.modem.mark()
        self.rig.set_locked(False)
        self.wait_ws46(ALL, mark)
        self.wait_modes(ALL)
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.ws46_sent(), ['AT+WS46=12', 'AT+WS46=25'])
        self.assertNotIn('refused', self.log())


class LockCycleWithData(RealCase):
    '''A modem with one AT port: while the gsm connection is up the port carries it, and
    ModemManager refuses a change of modes (Error.Core.Connected).'''

    def test_data_goes_down_before_the_modes_and_comes_back_after_them(self):
        self.start()
        mark = self.modem.mark()
        self.rig.set_locked(True)
        lowered = self.wait_ws46(ONLY_2G, mark)
        self.wait_lowered(ONLY_2G)
        self.wait_data(False)
        down = self.modem.commands().index(
            self.modem.wait_for(r'AT\+CGACT=0(,\d+)?', mark)[1], mark)
        self.assertLess(down, lowered, 'the connection ends before the modes change')

        mark = self.modem.mark()
        self.rig.set_locked(False)
        raised = self.wait_ws46(ALL, mark)
        self.wait_modes(ALL)
        self.wait_data(True)
        dialled = self.modem.commands().index(
            self.modem.wait_for(r'ATD\*99\*\*\*\d+#', mark)[1], mark)
        self.assertLess(raised, dialled, 'the modes are back before data dials again')
        self.assertEqual(self.stop(), 0)
        self.assertNotIn('refused', self.log())

    def test_data_off_is_not_networkmanager_going_away(self):
        self.start()
        for locked in (True, False, True, False):
            self.rig.set_locked(locked)
            self.wait_data(not locked)
        self.assertNotIn('NetworkManager went away', self.log())
        self.assertNotIn('NetworkManager is back', self.log())
        self.rig.end('NetworkManager')
        self.wait_log('NetworkManager went away')
        self.assertEqual(self.stop(), 0)


class LockWhileConnecting(RealCase):
    '''The lock comes while the gsm connection is still dialling: the one AT port is busy
    with the dial already.'''

    data_on = False

    # The dial is let finish and the connection then goes down as any other: ModemManager,
    # asked to cancel a dial on a one-port modem, leaves the port in data mode, and every later
    # command, the change of modes too, is refused.
    def test_lowering_waits_for_the_dialling_connection(self):
        self.start()
        self.modem.slow['ATD*99***1#'] = 2
        mark = self.modem.mark()
        self.dial()
        self.modem.wait_for(r'ATD\*99\*\*\*\d+#', mark)
        self.rig.set_locked(True)
        self.wait_ws46(ONLY_2G, mark)
        # The connection went down first.
        self.assertIn('AT+CGACT=0,1', self.modem.commands(mark))
        self.assertLess(self.modem.commands(mark).index('AT+CGACT=0,1'),
                        self.modem.commands(mark).index('AT+WS46=12'))
        self.wait_lowered(ONLY_2G)
        self.wait_data(False)
        self.assertEqual(self.rig.gsm_connections(), [])
        self.assertNotIn('refused', self.log())
        self.assertEqual(self.stop(), 0)

    def test_an_unlock_during_the_dial_leaves_everything_on(self):
        mark = self.lock_during_the_dial()
        self.rig.set_locked(False)
        self.wait_data(True)
        self.settle()
        self.assertEqual(self.ws46_sent(mark), [])
        self.assertNotIn('AT+CGACT=0,1', self.modem.commands(mark))
        self.assertEqual(self.rig.current_modes(), ALL)
        self.assertEqual(self.stop(), 0)

    def test_a_stop_during_the_dial_lowers_nothing(self):
        mark = self.lock_during_the_dial()
        self.assertEqual(self.stop(), 0)
        self.wait_data(True)
        self.assertEqual(self.ws46_sent(mark), [])
        self.assertNotIn('AT+CGACT=0,1', self.modem.commands(mark))

    def dial(self):
        manager = self.rig.bus.get_object(rig.NM, rig.NM_PATH)
        manager.ActivateConnection(rig.dbus.ObjectPath(self.rig.gsm_connection),
                                   rig.dbus.ObjectPath(self.rig.modem_device()),
                                   rig.dbus.ObjectPath('/'), dbus_interface=rig.NM)

    def lock_during_the_dial(self):
        '''Locks while a 3-second dial is under way, once kelvaned holds its data-off for it;
        answers the modem's mark from before the dial.'''
        self.start()
        self.modem.slow['ATD*99***1#'] = 3
        mark = self.modem.mark()
        self.dial()
        self.modem.wait_for(r'ATD\*99\*\*\*\d+#', mark)
        self.rig.set_locked(True)
        self.wait_log("holding cellular data's switch-off")
        return mark


class ThreeG(RealCase):
    '''The modem's pairs have no preferred mode, so (2G|3G, 3G) is not among them.'''

    data_on = False
    prefs = dict(RealCase.prefs, minRate=3)

    def test_lowering_to_3g_picks_a_supported_pair(self):
        self.start()
        mark = self.modem.mark()
        self.rig.set_locked(True)
        _, command = self.modem.wait_for(r'AT\+WS46=(22|29)', mark, LIMIT)
        pair = self.pair_of(command)
        self.wait_lowered(pair)
        supported = [rig.modes(m) for m in self.rig.modem_props()['SupportedModes']]
        self.assertIn(pair, supported)
        self.rig.set_locked(False)
        self.wait_modes(ALL)
        self.assertEqual(self.stop(), 0)
        self.assertNotIn('refused', self.log())


class NoTwoG(RealCase):
    '''A network that has switched 2G off: the modem allowed 2G only finds no network.'''

    networks = ('3g', '4g')
    data_on = False

    def test_lowering_steps_up_to_3g_and_the_next_goes_straight_there(self):
        self.start('--registration-timeout', '3')
        mark = self.modem.mark()
        self.rig.set_locked(True)
        self.wait_ws46(ONLY_2G, mark)
        _, command = self.modem.wait_for(r'AT\+WS46=(22|29)', mark, LIMIT)
        self.wait_lowered(self.pair_of(command))
        self.assertTrue(self.modem.registered(), 'registered again on 3G')
        wait_until(lambda: any('26201' in line and '2G' in line
                               for line in self.log().splitlines()),
                   'a line naming the operator and the mode that found no network')
        wait_until(lambda: 'operator 26201 3G ' in self.state(), 'the record of what registered')
        mark = self.modem.mark()
        self.rig.set_locked(False)
        self.wait_ws46(ALL, mark)
        self.wait_modes(ALL)
        self.next_lowering_goes_straight_to_3g()
        self.assertEqual(self.stop(), 0)

    # The record outlives the run. The stop leaves alone the data the user had off: were it
    # dialled, the next run's lowering would meet a connection coming up.
    def test_the_next_run_goes_straight_to_3g(self):
        self.start('--registration-timeout', '3')
        self.rig.set_locked(True)
        wait_until(lambda: 'no 2G network' in self.log(), 'the step up')
        wait_until(lambda: 'operator 26201 3G ' in self.state(), 'the record of what registered')
        self.assertEqual(self.stop(), 0)
        self.start('--registration-timeout', '3')
        self.next_lowering_goes_straight_to_3g()
        self.assertEqual(self.stop(), 0)

    def next_lowering_goes_straight_to_3g(self):
        mark = self.modem.mark()
        self.rig.set_locked(True)
        _, command = self.modem.wait_for(r'AT\+WS46=(22|29)', mark, LIMIT)
        self.wait_lowered(self.pair_of(command))
        self.assertNotIn('AT+WS46=12', self.ws46_sent(mark), 'straight to 3G')
        self.assertTrue(self.modem.registered())
        mark = self.modem.mark()
        self.rig.set_locked(False)
        self.wait_ws46(ALL, mark)
        self.wait_modes(ALL)


class Restart(RealCase):
    data_on = False

    def test_modemmanager_restarted_while_lowered_keeps_the_lowering(self):
        self.start()
        self.rig.set_locked(True)
        self.wait_lowered(ONLY_2G)
        mark = self.modem.mark()
        self.rig.restart_modemmanager()
        self.wait_log('ModemManager is back')
        self.settle()
        self.assertEqual(self.rig.current_modes(), ONLY_2G)
        unlocked = self.modem.mark()
        self.assertEqual(self.ws46_sent(mark), [], 'nothing raised while still locked')
        self.rig.set_locked(False)
        self.wait_ws46(ALL, unlocked)
        self.wait_modes(ALL)
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.ws46_sent(mark), ['AT+WS46=25'])


class RestartWithData(RealCase):
    def test_modemmanager_restarted_while_lowered_strands_nothing(self):
        # NetworkManager meets the modem anew as a device whose Autoconnect is its own again.
        self.start()
        self.rig.set_locked(True)
        self.wait_lowered(ONLY_2G)
        self.wait_data(False)
        mark = self.modem.mark()
        self.rig.restart_modemmanager()
        self.wait_log('ModemManager is back')
        wait_until(self.rig.modem_device, 'the gsm device back on NetworkManager')
        self.settle()
        self.assertEqual(self.rig.current_modes(), ONLY_2G)
        self.assertEqual(self.ws46_sent(mark), [], 'nothing raised while still locked')
        self.assertIsNone(self.rig.gsm_active(), 'no data while still locked')
        self.rig.set_locked(False)
        self.wait_modes(ALL)
        self.wait_data(True)
        self.assertEqual(self.stop(), 0)


class Stopping(RealCase):
    data_on = False

    def test_sigterm_while_lowered_gives_back_before_exit_0(self):
        self.start()
        self.rig.set_locked(True)
        self.wait_lowered(ONLY_2G)
        mark = self.modem.mark()
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.ws46_sent(mark), ['AT+WS46=25'], 'given back before the exit')
        self.assertEqual(self.rig.current_modes(), ALL)

    # The stop switches data on only where the saver switched it off.
    def test_sigterm_leaves_data_the_user_had_off_alone(self):
        self.start()
        self.rig.set_locked(True)
        self.wait_lowered(ONLY_2G)
        mark = self.modem.mark()
        self.assertEqual(self.stop(), 0)
        self.wait_modes(ALL)
        # A connection kelvaned asked for is listed before its call returns.
        self.assertEqual(self.rig.gsm_connections(), [], 'data stays off')
        self.assertNotIn('ATD*99***1#', self.modem.commands(mark), 'nothing dialled')


class InFlight(RealCase):
    '''A modem slow to answer its mode change: the next change reaches kelvaned while the
    lowering's call is still in flight.'''

    data_on = False

    def lower_slowly(self):
        self.start()
        self.modem.slow['AT+WS46=12'] = 0.5
        mark = self.modem.mark()
        self.rig.set_locked(True)
        self.modem.wait_for(r'AT\+WS46=12', mark, LIMIT)
        return mark

    # Until the change's signal is read, the give-back must compare with the modes kelvaned's
    # own call set, not with the modes before it (it would send nothing).
    def test_sigterm_during_the_lowering_still_gives_back(self):
        mark = self.lower_slowly()
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.ws46_sent(mark), ['AT+WS46=12', 'AT+WS46=25'])
        self.wait_modes(ALL)

    # The same for the unlock, which would otherwise send nothing and then learn the lowered
    # modes as the user's own.
    def test_unlock_during_the_lowering_still_gives_back(self):
        mark = self.lower_slowly()
        self.rig.set_locked(False)
        self.wait_ws46(ALL, mark)
        self.wait_modes(ALL)
        self.assertNotIn("the user's own modes: 2G,", self.log())
        self.assertEqual(self.stop(), 0)


class StoppingWithData(RealCase):
    def test_sigterm_while_lowered_gives_back_the_modes_then_data(self):
        self.start()
        self.rig.set_locked(True)
        self.wait_lowered(ONLY_2G)
        self.wait_data(False)
        mark = self.modem.mark()
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.ws46_sent(mark), ['AT+WS46=25'], 'given back before the exit')
        self.assertEqual(self.rig.current_modes(), ALL)
        # The modes went first: the port was free for them, and data dialled after them.
        raised = self.modem.commands(mark).index('AT+WS46=25')
        self.modem.wait_for(r'ATD\*99\*\*\*\d+#', mark + raised)
        self.wait_data(True)
        self.assertNotIn('refused', self.log())


class Unprivileged(RealCase):
    '''kelvaned as a user polkitd does not authorise (no session of its own on this bus).'''

    def test_refusal_is_logged_once_and_nothing_is_left_half_done(self):
        self.start(user='nobody')
        for locked in (True, False, True, False):
            self.turn(locked)
            self.assertTrue(self.rig.gsm_active(), 'the gsm connection stays up')
        self.wait_log('not authorized')
        log = self.log()
        self.assertEqual(log.count('ModemManager refused SetCurrentModes'), 1, 'told once')
        self.assertEqual(log.count('NetworkManager refused'), 1, 'told once')
        self.assertEqual(self.ws46_sent(), [], 'the modem was never asked')
        self.assertEqual(self.rig.current_modes(), ALL)
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.rig.current_modes(), ALL)


def enable_disabled():
    '''REALSERVICES_DISABLED=1 runs the cases that wait for kelvaned too.'''
    for case in list(globals().values()):
        if isinstance(case, type) and issubclass(case, RealCase):
            for name in [n for n in vars(case) if n.startswith('disabled_test_')]:
                setattr(case, name[len('disabled_'):], getattr(case, name))


if __name__ == '__main__':
    if os.environ.get('REALSERVICES_DISABLED'):
        enable_disabled()
    if why_not():
        # CTest reports the class as skipped (SKIP_RETURN_CODE).
        print('SKIP: kelvaned against the real services: ' + why_not())
        sys.exit(77)
    unittest.main(verbosity=2)
