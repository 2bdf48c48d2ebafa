#!/usr/bin/python3
'''kelvaned's cases against mocked ModemManager, NetworkManager, logind and UPower.'''

import os
import signal
import time
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo

import dbus
import dbusmock

NM_MOCK = 'org.freedesktop.NetworkManager.Test'

from harness import (KelvanedCase, LIMIT, USER_MODES, MODE_2G, MODE_3G, MODE_4G,
                     CONNECTIVITY_LIMITED, MM, NM, NM_PATH, STATE, main, wait_until)

LOWERED = (MODE_2G, 0)
SESSION = 'org.freedesktop.login1.Session'
THREE_G = (MODE_2G | MODE_3G, MODE_3G)


class LockCycle(KelvanedCase):
    def test_lock_lowers_after_the_delay_and_unlock_restores(self):
        self.start_all()
        self.start()
        self.set_locked(True)
        self.wait_modes(LOWERED)
        wait_until(lambda: self.deactivations() == [self.gsm_active], 'data off')
        self.assertFalse(self.autoconnect(), 'the device keeps from connecting again')
        wait_until(lambda: self.current_gsm() is None, 'the gsm connection down')
        self.set_locked(False)
        self.wait_modes(LOWERED, USER_MODES)
        wait_until(lambda: self.activations() == [(self.gsm_connection, self.modem_device)],
                   'data on with the same connection')
        self.assertTrue(self.autoconnect())
        self.assertEqual(self.nm_calls('Update'), [], 'the saved profiles stay as they were')

    def test_a_lock_signalled_as_invalidated_only_is_read(self):
        '''logind's signal carries LockedHint, which kelvaned takes as it comes; a signal that
        only names it as invalidated makes it read the session.'''
        self.start_all()
        self.start()
        self.set_locked(True)
        self.wait_modes(LOWERED)
        mock = dbus.Interface(self.session, dbusmock.MOCK_IFACE)
        mock.AddMethod(SESSION, 'QuietlySetLockedHint', 'b', '',
                       f'self.props["{SESSION}"]["LockedHint"] = args[0]')
        self.session.QuietlySetLockedHint(False, dbus_interface=SESSION)
        mock.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                        [SESSION, dbus.Dictionary({}, signature='sv'), ['LockedHint']])
        self.wait_modes(LOWERED, USER_MODES)


class Order(KelvanedCase):
    '''Going down, data goes off before the modes change, and the modes wait for the
    connection to be down; going up, the modes come back before data.'''

    def test_data_off_first_going_down_modes_first_going_up(self):
        self.start_all()
        manager = dbus.Interface(self.manager, dbusmock.MOCK_IFACE)
        # NetworkManager takes its time to bring the connection down.
        manager.AddMethod(NM, 'DeactivateConnection', 'o', '', '')
        self.start()
        self.set_locked(True)
        wait_until(lambda: self.deactivations() == [self.gsm_active], 'data off asked for')
        self.wait_log('holding the modes back until the mobile broadband connection is down')
        self.assertEqual(self.modes_set(), [], 'the modes wait while data is connected')
        self.nm_mock.RemoveActiveConnection(self.modem_device, self.gsm_active)
        self.wait_modes(LOWERED)
        # NetworkManager looks at the modem's modes as data is asked for.
        manager.AddMethod(NM, 'ActivateConnection', 'ooo', 'o', f'''
modem = dbus.SystemBus().get_object("{MM}", "{self.modem_path}")
self.modes_at_activation = [int(m) for m in modem.Get(
    "org.freedesktop.ModemManager1.Modem", "CurrentModes",
    dbus_interface="org.freedesktop.DBus.Properties")]
ret = self.activate_connection(self, args[0], args[1], args[2])''')
        manager.AddMethod(NM_MOCK, 'ModesAtActivation', '', 'au', 'ret = self.modes_at_activation')
        self.set_locked(False)
        self.wait_modes(LOWERED, USER_MODES)
        wait_until(lambda: len(self.activations()) == 1, 'data on')
        self.assertEqual(tuple(self.manager.ModesAtActivation(dbus_interface=NM_MOCK)), USER_MODES,
                         'going up, the modes come back before data')


class WiFi(KelvanedCase):
    def lowered_by_wifi(self):
        # The first evaluation after start-up only consumes itself: join, leave, join.
        self.start_all()
        self.start()
        self.join_wifi(internet=True)
        self.wait_log('trace: Kelvane: SpringBoard KelvIt')
        self.leave_wifi()
        self.wait_log('trace: Kelvane: SpringBoard KelvIt', 2)
        self.join_wifi(internet=True)
        self.wait_modes(LOWERED)
        wait_until(lambda: self.deactivations() == [self.gsm_active], 'data off on Wi-Fi')

    def test_started_on_wifi_lowers_nothing_until_the_next_wifi_change(self):
        self.wifi_joined = True
        self.start_all()
        self.start()
        self.wait_log('trace: Kelvane: Connection Reached')
        self.leave_wifi()
        self.wait_log('trace: Kelvane: SpringBoard KelvIt')
        self.assertEqual(self.modes_set(), [], 'the first evaluation after start-up changes nothing')
        self.assertEqual(self.deactivations(), [])
        self.join_wifi(internet=True)
        self.wait_modes(LOWERED)

    def test_wifi_with_internet_lowers_and_its_loss_restores(self):
        self.lowered_by_wifi()
        self.set_nm('Connectivity', dbus.UInt32(CONNECTIVITY_LIMITED))
        self.wait_modes(LOWERED, USER_MODES)
        wait_until(lambda: len(self.activations()) == 1, 'data on when the internet is lost')

    def test_wifi_switched_off_raises(self):
        self.lowered_by_wifi()
        self.set_nm('WirelessEnabled', False)
        self.leave_wifi()
        self.wait_log('trace: Kelvane: Power State Changed')
        self.wait_modes(LOWERED, USER_MODES)
        wait_until(lambda: len(self.activations()) == 1, 'data on when Wi-Fi goes off')


class Guard(KelvanedCase):
    '''What holds the lock's lowering back: the guard refuses and nothing is switched.'''

    def assert_lock_held(self):
        self.start()
        self.set_locked(True)
        self.wait_log('Kelvane: 0 can change')
        self.wait_log("trace: Kelvane: SBAwayController Cant Change State")
        self.assertEqual(self.modes_set(), [])
        self.assertEqual(self.deactivations(), [])

    def test_call_under_way_holds(self):
        for state in (1, 3, 4, 5):  # dialing, ringing in, active, held
            with self.subTest(state=state):
                self.fresh()
                self.start_all()
                self.mm_mock.AddCall('+100', state)
                self.assert_lock_held()

    def test_hotspot_holds(self):
        self.start_all()
        self.join_wifi(hotspot=True)
        self.assert_lock_held()

    def test_charging_exemption(self):
        self.write_prefs(dict(self.prefs, charging=True))
        self.start_modemmanager()
        self.start_network()
        self.start_login()
        self.start_upower(on_battery=False)
        self.start()
        self.set_locked(True)
        self.wait_log('trace: Kelvane: SBDeviceLock kelvIt')
        self.wait_log('skipped lock after 0 s: charging')
        self.assertEqual(self.modes_set(), [], 'on external power the lock lowers nothing')
        self.set_locked(False)
        self.set_on_battery(True)
        self.wait_log('trace: kelvaned: on battery')
        self.set_locked(True)
        self.wait_modes(LOWERED)


class Schedule(KelvanedCase):
    '''A daily schedule on the real clock: it fires on whole local minutes, so this waits up to
    about two minutes.'''

    # Neither UTC nor a whole number of hours from it: a schedule read in the wrong zone
    # misses its minutes by hours.
    ZONE = 'Asia/Kathmandu'
    DAY_TOKENS = ('M', 'Tu', 'W', 'Th', 'F', 'Sa', 'Su')  # by datetime.weekday()
    MARGIN = 5  # seconds that kelvaned is given to plan before the off time

    prefs = {'delayTime': 0}

    def wait_at(self, moment, what, predicate):
        '''Waits for `predicate` until LIMIT seconds after `moment` (a local datetime), then
        checks that it did not come true before `moment`.'''
        def seen():
            if self.daemon.poll() is not None:
                raise AssertionError(f'kelvaned exited with {self.daemon.returncode}')
            return predicate()
        wait_until(seen, f'{what} at {moment:%H:%M}',
                   limit=moment.timestamp() - time.time() + LIMIT)
        self.assertGreaterEqual(time.time(), moment.timestamp(), f'{what} before {moment:%H:%M}')

    def test_off_time_lowers_and_on_time_restores(self):
        self.start_all()
        self.start(environment={'TZ': self.ZONE})
        self.wait_log(f'schedules follow the time zone {self.ZONE}')

        now = datetime.now(ZoneInfo(self.ZONE))
        off = now.replace(second=0, microsecond=0) + timedelta(minutes=1)
        if (off - now).total_seconds() < self.MARGIN:
            off += timedelta(minutes=1)
        on = off + timedelta(minutes=1)
        # Both days, for a schedule that runs across midnight.
        days = list(dict.fromkeys(self.DAY_TOKENS[t.weekday()] for t in (off, on)))
        self.write_prefs(dict(self.prefs, programs=[
            {'offTime': f'{off:%H:%M}', 'onTime': f'{on:%H:%M}', 'days': days}]))
        self.post_change()
        self.wait_log('trace: Loaded', 2)
        self.assertLess(time.time(), off.timestamp(), 'the schedule was read too late')
        self.assertEqual(self.modes_set(), [])

        self.wait_at(off, '2G', lambda: self.modes_set() == [LOWERED])
        self.wait_at(off, 'data off', lambda: self.deactivations() == [self.gsm_active])
        self.assertFalse(self.autoconnect(), 'the device keeps from connecting again')
        wait_until(lambda: self.current_gsm() is None, 'the gsm connection down')

        self.wait_at(on, "the user's modes", lambda: self.modes_set() == [LOWERED, USER_MODES])
        self.wait_at(on, 'data on', lambda: self.activations() == [(self.gsm_connection,
                                                                     self.modem_device)])
        self.assertTrue(self.autoconnect())


class Modes(KelvanedCase):
    def test_unsupported_pairs_are_never_asked_for(self):
        # No 2G-only pair: the rates are 3G and 4G, and 3G is (2G|3G, 3G).
        supported = [list(THREE_G), list(USER_MODES)]
        cases = [({}, [THREE_G], None),
                 ({'minRate': 2}, [], 'the modem supports no modes for 2G')]
        for prefs, expected, line in cases:
            with self.subTest(prefs=prefs):
                self.fresh()
                self.write_prefs(dict(self.prefs, **prefs))
                self.start_all(SupportedModes=supported)
                self.start()
                self.set_locked(True)
                if line:
                    self.wait_log(line)
                    self.wait_log('Kelvane - Using Custom Min')
                self.wait_modes(*expected)
                self.set_locked(False)
                self.wait_log('trace: Kelvane: reverting Kelver')
                self.wait_modes(*(expected + ([USER_MODES] if expected else [])))
                self.assertEqual(self.log().count('supports no modes'), 1 if line else 0)

    def test_a_refusal_is_told_once_and_the_next_change_tries_again(self):
        # Only a pair the modem says it does not support is never asked for again: the second
        # lock then finds no 2G pair.
        cases = [('org.freedesktop.PolicyKit1.Error.NotAuthorized', [LOWERED, LOWERED],
                  'ModemManager refused SetCurrentModes (org.freedesktop.PolicyKit1.Error'
                  '.NotAuthorized'),
                 ('org.freedesktop.ModemManager1.Error.Core.Unsupported', [LOWERED],
                  'that pair is not asked for again')]
        for refusal, expected, line in cases:
            with self.subTest(refusal=refusal):
                self.fresh()
                self.start_all(Refuse=refusal)
                self.start()
                self.set_locked(True)
                self.wait_modes(LOWERED)
                self.wait_log(line)
                # Refused, so not lowered: the state file says so again.
                wait_until(lambda: 'lowered 0' in self.state(), 'lowered 0 in the state file')
                self.set_locked(False)
                self.wait_log('switch data-on occasion=unlock')
                self.set_locked(True)
                if len(expected) == 1:
                    self.wait_log('the modem supports no modes for 2G')
                self.wait_modes(*expected)
                self.assertEqual(self.stop(), 0)
                self.assertEqual(self.modes_set(), expected)
                self.assertEqual(self.log().count(line), 1)

    def test_a_refused_raise_is_tried_again_by_the_stop(self):
        self.start_all()
        self.start()
        self.set_locked(True)
        self.wait_modes(LOWERED)
        self.mm_mock.SetRefusal('org.freedesktop.ModemManager1.Error.Core.Retry')
        self.set_locked(False)
        self.wait_log('ModemManager refused SetCurrentModes')
        self.assertEqual(self.modes_set(), [LOWERED, USER_MODES])
        self.mm_mock.SetRefusal('')
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.modes_set(), [LOWERED, USER_MODES, USER_MODES])
        self.assertEqual(self.current_modes(), USER_MODES)
        self.assertIn('lowered 0', self.state())

    def test_a_refused_data_switch_is_told_once_and_tried_again(self):
        self.start_all()
        manager = dbus.Interface(self.manager, dbusmock.MOCK_IFACE)
        manager.AddMethod(NM, 'DeactivateConnection', 'o', '',
                          "raise dbus.exceptions.DBusException('refused by the test', "
                          "name='org.freedesktop.NetworkManager.PermissionDenied')")
        self.start()
        self.set_locked(True)
        self.wait_log('NetworkManager refused DeactivateConnection')
        # Nothing is left half-done: the modem device may connect again, nothing is owed.
        wait_until(self.autoconnect, 'Autoconnect back on after the refusal')
        wait_until(lambda: 'data-off 0' in self.state(), 'data-off 0 in the state file')
        self.set_locked(False)
        self.wait_log('switch data-on occasion=unlock')
        manager.AddMethod(NM, 'DeactivateConnection', 'o', '',
                          'self.deactivate_connection(self, args[0])')
        self.set_locked(True)
        self.wait_log('trace: Kelvane: SBDeviceLock kelvIt', 2)
        wait_until(lambda: self.current_gsm() is None, 'data off at the next lock')
        self.assertEqual(self.log().count('NetworkManager refused'), 1)


class Services(KelvanedCase):
    def test_modemmanager_restarting_finds_the_modem_again(self):
        self.start_all()
        self.start()
        self.stop_mock('mm')
        self.wait_log('ModemManager went away')
        self.start_modemmanager()
        self.wait_log('ModemManager is back')
        self.set_locked(True)
        self.wait_modes(LOWERED)

    def test_a_modem_without_device_identifier_is_known_at_a_new_path(self):
        # ModemManager restarted while the modes are lowered gives the modem a new path: its
        # lowered modes are never taken for the user's.
        for identity in ({'DeviceIdentifier': ''},
                         {'DeviceIdentifier': '', 'EquipmentIdentifier': ''}):
            with self.subTest(**identity):
                self.fresh()
                self.start_all(**identity)
                self.start()
                self.set_locked(True)
                self.wait_modes(LOWERED)
                self.stop_mock('mm')
                self.start_modemmanager(ModemIndex=1, CurrentModes=list(LOWERED), **identity)
                self.wait_log('ModemManager is back')
                self.set_locked(False)
                self.wait_modes(USER_MODES)
                self.assertEqual(self.log().count("the user's own modes"), 1)

    def test_modemmanager_restarting_while_locked_keeps_the_lowering(self):
        # The restarted modem comes back with the user's modes, or keeps the lowered ones.
        for modes, expected in ((USER_MODES, [LOWERED, USER_MODES]), (LOWERED, [USER_MODES])):
            with self.subTest(modes=modes):
                self.fresh()
                self.start_all()
                self.start()
                self.set_locked(True)
                self.wait_modes(LOWERED)
                wait_until(lambda: self.current_gsm() is None, 'data off')
                self.stop_mock('mm')
                self.wait_log('ModemManager went away')
                self.start_modemmanager(CurrentModes=list(modes))
                self.wait_log('ModemManager is back')
                if modes == USER_MODES:
                    self.wait_modes(LOWERED)
                self.set_locked(False)
                self.wait_modes(*expected)
                wait_until(lambda: len(self.activations()) == 1, 'data on at the unlock')
                self.assertNotIn('earlier run', self.log())

    def test_a_connection_that_ends_is_not_networkmanager_going_away(self):
        self.start_all()
        self.start()
        # Listed, but gone by the time it is read, as a connection that just ended.
        active = list(self.manager.Get(NM, 'ActiveConnections',
                                       dbus_interface=dbus.PROPERTIES_IFACE))
        self.set_nm('ActiveConnections', dbus.Array(
            active + [dbus.ObjectPath('/org/freedesktop/NetworkManager/ActiveConnection/ended')],
            signature='o'))
        self.join_wifi(internet=True)
        self.wait_log('trace: Kelvane: SpringBoard KelvIt')
        self.assertNotIn('NetworkManager went away', self.log())
        self.assertNotIn('NetworkManager is back', self.log())
        self.assertNotIn('cannot read NetworkManager', self.log())

    def test_networkmanager_absent_at_start_and_appearing_later(self):
        self.start_modemmanager()
        self.start_login()
        self.start_upower()
        self.start()
        self.wait_log('NetworkManager is not running')
        self.start_network()
        self.wait_log('NetworkManager found')
        self.set_locked(True)
        self.wait_modes(LOWERED)
        wait_until(lambda: self.deactivations() == [self.gsm_active], 'data off')

    def test_modem_removed_and_back(self):
        self.start_all()
        self.start()
        self.mm_mock.RemoveModem()
        self.wait_log('is gone')
        self.set_locked(True)
        self.wait_log('trace: Kelvane: SBDeviceLock kelvIt')
        self.set_locked(False)
        # What is in force when the modem comes back is applied to it: unlocked by then.
        self.wait_log('switch data-on occasion=unlock')
        self.assertEqual(self.modes_set(), [])
        self.mm_mock.AddModem()
        self.wait_log('ModemManager is back')
        self.set_locked(True)
        self.wait_modes(LOWERED)


class Registration(KelvanedCase):
    '''A lowered modem that finds no network steps up within the registration window (3 s
    here: short, yet long enough for a loaded machine to register where a network is), and the
    next lowering on that operator goes straight to what registered.'''

    def test_no_network_below_steps_up_and_is_remembered(self):
        # (networks of the operator, calls of the first lock, the record, calls after the
        # unlock and the second lock, what the second lock logs)
        cases = [([MODE_3G, MODE_4G], [LOWERED, THREE_G], 'operator 26201 3G ',
                  [LOWERED, THREE_G, USER_MODES, THREE_G], 'in force: 3G: no 2G network from'),
                 ([MODE_4G], [LOWERED, THREE_G, USER_MODES], 'operator 26201 4G ',
                  [LOWERED, THREE_G, USER_MODES], 'in force: 4G: no 2G network from')]
        for networks, first, record, second, line in cases:
            with self.subTest(networks=networks):
                self.fresh()
                self.start_all(Networks=networks)
                self.start('--registration-timeout=3')
                self.set_locked(True)
                self.wait_modes(*first)
                self.wait_log('no 2G network from 26201 within 3 s; stepping up to ')
                wait_until(lambda: record in self.state(), f'{record!r} in the state file')
                raises = self.log().count('switch rate-up occasion=unlock')
                self.set_locked(False)
                self.wait_modes(*first + ([] if first[-1] == USER_MODES else [USER_MODES]))
                # Where the modes were the user's already, only the library's raise tells that
                # the unlock was taken before the next lock.
                self.wait_log('switch rate-up occasion=unlock', count=raises + 1)
                self.set_locked(True)
                self.wait_log(line)
                self.wait_modes(*second)
                self.assertEqual(self.log().count('stepping up to'), len(first) - 1)
        self.assertIn('in force: 3G: no 2G network from 26201', self.log())

    def test_a_lowering_that_registers_learns_nothing(self):
        # The default window: registering must not depend on how busy the machine is.
        self.start_all()
        self.start()
        self.set_locked(True)
        self.wait_modes(LOWERED)
        self.set_locked(False)
        self.wait_modes(LOWERED, USER_MODES)
        self.assertNotIn('operator', self.state())
        self.assertNotIn('stepping up', self.log())


class Stopping(KelvanedCase):
    def lowered(self, *extra):
        self.start_all()
        self.start(*extra)
        self.set_locked(True)
        self.wait_modes(LOWERED)
        wait_until(lambda: self.current_gsm() is None, 'data off')

    def test_stop_signal_while_lowered_gives_everything_back(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.fresh()
                self.lowered()
                self.assertEqual(self.stop(sig), 0)
                self.assertEqual(self.modes_set(), [LOWERED, USER_MODES])
                self.assertEqual(len(self.activations()), 1)
                self.assertIn('lowered 0', self.state())

    def test_stop_during_a_call_gives_data_at_once_and_the_modes_when_it_ends(self):
        self.lowered()
        call = self.mm_mock.AddCall('+100', 4)
        self.wait_log('trace: kelvaned: a call is under way')
        self.daemon.send_signal(signal.SIGTERM)
        wait_until(lambda: len(self.activations()) == 1, 'data on at once')
        self.wait_log('holding the modes back while a call is under way')
        self.assertEqual(self.modes_set(), [LOWERED])
        self.mm_mock.SetCallState(call, 7)
        self.wait_modes(LOWERED, USER_MODES)
        self.assertEqual(self.daemon.wait(timeout=10), 0)

    def test_killed_while_lowered_gives_the_users_modes_back_at_the_next_start(self):
        self.lowered()
        self.kill()
        self.assertIn('lowered 1', self.state())
        self.set_locked(False)  # unlocked meanwhile: the policy has nothing to lower
        self.start()
        self.wait_modes(LOWERED, USER_MODES)
        wait_until(lambda: len(self.activations()) == 1, 'data on again')
        self.assertIn('earlier run left lowered', self.log())

    def test_dry_run_calls_nothing(self):
        self.start_all()
        self.start('--dry-run')
        self.set_locked(True)
        self.wait_log('would call ModemManager SetCurrentModes((2, 0))')
        self.wait_log('would call NetworkManager DeactivateConnection')
        self.assertEqual(self.stop(), 0)
        self.assertEqual(self.modes_set(), [])
        self.assertEqual(self.nm_calls('DeactivateConnection'), [])
        self.assertEqual(self.nm_calls('ActivateConnection'), [])
        self.assertTrue(self.autoconnect())
        self.assertFalse(os.path.exists(os.path.join(self.root, STATE)))


if __name__ == '__main__':
    main()
