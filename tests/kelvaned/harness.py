'''kelvaned against mocked services on private buses.

Each test gets a system-like bus and a session bus of its own (dbus-daemon, never the
machine's), python3-dbusmock's networkmanager, logind and upower templates and our
ModemManager template on them, a fresh device root, and kelvaned on the real clock. Tests
wait for the calls they expect on the mocks (GetMethodCalls) with a time limit.
'''

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import dbus
import dbusmock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'support', 'python'))
from kelvaned_process import (KelvanedProcess, LIMIT, PREFS, STATE,  # noqa: E402,F401
                              wait_until)

MM_TEMPLATE = os.path.join(HERE, 'modemmanager.py')
TSAN_SUPPRESSIONS = os.path.join(HERE, 'tsan.supp')

NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
NM_DEVICE = 'org.freedesktop.NetworkManager.Device'
NM_ACTIVE = 'org.freedesktop.NetworkManager.Connection.Active'
MM = 'org.freedesktop.ModemManager1'
MM_PATH = '/org/freedesktop/ModemManager1'
LOGIN = 'org.freedesktop.login1'
SESSION_PATH = '/org/freedesktop/login1/session/c1'
UPOWER = 'org.freedesktop.UPower'

MODE_2G, MODE_3G, MODE_4G = 2, 4, 8
USER_MODES = (MODE_2G | MODE_3G | MODE_4G, MODE_4G)
CONNECTIVITY_NONE, CONNECTIVITY_LIMITED, CONNECTIVITY_FULL = 1, 3, 4
ACTIVATED = 2

NOTIFY = 'var/run/notify'
CHANGED = 'com.zorvix.kelvane.updated'


class KelvanedCase(KelvanedProcess, dbusmock.DBusTestCase):
    '''A phone with a modem, Wi-Fi and a graphical session, and kelvaned on it.'''

    # What the phone has when kelvaned starts; tests change them before start().
    wifi_joined = False
    data_on = True
    prefs = {'lockEnabled': True, 'delayTime': 0}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_system_bus()
        cls.start_session_bus()
        cls.system = cls.get_dbus(system_bus=True)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='kelvaned-test.')
        self.mocks = {}
        self.daemon = None
        self.log_path = os.path.join(self.root, 'kelvaned.log')
        self.write_prefs(self.prefs)

    def fresh(self):
        '''A new phone and device root, for the next case of a table.'''
        self.tearDown()
        self.setUp()

    def tearDown(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        for name in list(self.mocks):
            self.stop_mock(name)
        # Shown by ctest --output-on-failure.
        log = self.log()
        print(f'---- kelvaned log of {self.id()} ----\n{log}')
        shutil.rmtree(self.root, ignore_errors=True)
        for report in ('WARNING: ThreadSanitizer', 'ERROR: AddressSanitizer',
                       'ERROR: LeakSanitizer', 'runtime error:'):
            self.assertNotIn(report, log, 'a sanitizer report from kelvaned')

    # ---- The settings ----

    def post_change(self):
        '''Posts the settings' change notification to every observer under the device root.'''
        folder = os.path.join(self.root, NOTIFY)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            for entry in os.listdir(folder):
                try:
                    s.sendto(CHANGED.encode(), os.path.join(folder, entry))
                except OSError:
                    pass  # not a socket, or its process went away

    # ---- The services ----

    def start_mock(self, name, template, parameters=None):
        process, obj = self.spawn_server_template(template, parameters or {},
                                                  stdout=subprocess.DEVNULL)
        self.mocks[name] = (process, obj.bus_name)
        return obj

    def stop_mock(self, name):
        process, bus_name = self.mocks.pop(name)
        process.terminate()
        process.wait()
        # The bus lets the name go on its own time; the next mock of it waits for that.
        wait_until(lambda: not self.system.name_has_owner(bus_name), f'{bus_name} released')

    def start_modemmanager(self, **parameters):
        self.modem_path = f'{MM_PATH}/Modem/{parameters.get("ModemIndex", 0)}'
        self.mm = self.start_mock('mm', MM_TEMPLATE, parameters)
        self.mm_mock = dbus.Interface(self.mm, dbusmock.MOCK_IFACE)
        return self.mm

    def modem_mock(self):
        return dbus.Interface(self.system.get_object(MM, self.modem_path), dbusmock.MOCK_IFACE)

    def start_login(self, locked=False):
        self.login = self.start_mock('login', 'logind')
        mock = dbus.Interface(self.login, dbusmock.MOCK_IFACE)
        mock.AddSession('c1', 'seat0', dbus.UInt32(os.getuid()), 'phone', True)
        self.session = self.system.get_object(LOGIN, SESSION_PATH)
        if locked:
            self.set_locked(True)

    def start_upower(self, on_battery=True):
        self.upower = self.start_mock('upower', 'upower', {'OnBattery': on_battery})

    def start_network(self, wwan=True):
        '''NetworkManager with a Wi-Fi device, a modem device and a saved gsm connection.'''
        self.nm = self.start_mock('nm', 'networkmanager', {'WwanEnabled': wwan})
        self.nm_mock = dbus.Interface(self.nm, dbusmock.MOCK_IFACE)
        self.manager = self.system.get_object(NM, NM_PATH)
        manager_mock = dbus.Interface(self.manager, dbusmock.MOCK_IFACE)
        manager_mock.AddProperty(NM, 'PrimaryConnection', dbus.ObjectPath('/'))
        manager_mock.AddProperty(NM, 'PrimaryConnectionType', '')
        self.wifi_device = self.nm_mock.AddWiFiDevice('wlan0', 'wlan0', 100)
        self.modem_device = '/org/freedesktop/NetworkManager/Devices/wwan0'
        self.nm_mock.AddObject(self.modem_device, NM_DEVICE, {
            'DeviceType': dbus.UInt32(8),
            'Autoconnect': True,
            'State': dbus.UInt32(30),
            'StateReason': dbus.Struct((dbus.UInt32(30), dbus.UInt32(0)), signature='uu'),
            'ActiveConnection': dbus.ObjectPath('/'),
            'AvailableConnections': dbus.Array([], signature='o'),
            'Interface': 'wwan0',
            'IpInterface': 'wwan0',
            'Managed': True,
            'Driver': 'dbusmock',
        }, [])
        devices = list(self.manager.Get(NM, 'Devices', dbus_interface=dbus.PROPERTIES_IFACE))
        self.nm_mock.SetProperty(NM_PATH, NM, 'Devices',
                                 dbus.Array(devices + [self.modem_device], signature='o'))
        settings = dbus.Interface(
            self.system.get_object(NM, '/org/freedesktop/NetworkManager/Settings'),
            'org.freedesktop.NetworkManager.Settings')
        self.gsm_connection = settings.AddConnection(dbus.Dictionary({
            'connection': dbus.Dictionary({'id': 'Mobile', 'type': 'gsm', 'uuid': 'gsm-uuid-1'},
                                          signature='sv'),
            'gsm': dbus.Dictionary({'apn': 'internet'}, signature='sv'),
        }, signature='sa{sv}'))
        self.wifi_connection = settings.AddConnection(self.wifi_settings('Home', 'infrastructure'))
        self.hotspot_connection = settings.AddConnection(self.wifi_settings('Hotspot', 'ap',
                                                                            'shared'))
        self.gsm_active = None
        self.wifi_active = None
        self.count = 0
        if self.data_on:
            self.gsm_active = self.activate(self.gsm_connection, self.modem_device)
        if self.wifi_joined:
            self.join_wifi(internet=True)
        else:
            self.set_primary(self.gsm_active, 'gsm', CONNECTIVITY_FULL if self.gsm_active
                             else CONNECTIVITY_NONE)

    @staticmethod
    def wifi_settings(name, mode, method='auto'):
        return dbus.Dictionary({
            'connection': dbus.Dictionary({'id': name, 'type': '802-11-wireless',
                                           'uuid': f'wifi-{name}'}, signature='sv'),
            '802-11-wireless': dbus.Dictionary({'ssid': dbus.ByteArray(name.encode()),
                                                'mode': mode}, signature='sv'),
            'ipv4': dbus.Dictionary({'method': method}, signature='sv'),
        }, signature='sa{sv}')

    def activate(self, connection, device):
        self.count += 1
        return self.nm_mock.AddActiveConnection([device], connection, '/', f'test{self.count}',
                                                dbus.UInt32(ACTIVATED))

    def set_nm(self, name, value):
        self.nm_mock.SetProperty(NM_PATH, NM, name, value)

    def set_primary(self, active, kind, connectivity):
        self.set_nm('PrimaryConnection', dbus.ObjectPath(active or '/'))
        self.set_nm('PrimaryConnectionType', kind if active else '')
        self.set_nm('Connectivity', dbus.UInt32(connectivity))

    def join_wifi(self, internet=True, hotspot=False):
        connection = self.hotspot_connection if hotspot else self.wifi_connection
        self.wifi_active = self.activate(connection, self.wifi_device)
        if not hotspot:
            self.set_primary(self.wifi_active, '802-11-wireless',
                             CONNECTIVITY_FULL if internet else CONNECTIVITY_LIMITED)

    def leave_wifi(self):
        self.nm_mock.RemoveActiveConnection(self.wifi_device, self.wifi_active)
        self.wifi_active = None
        gsm = self.current_gsm()
        self.set_primary(gsm, 'gsm', CONNECTIVITY_FULL if gsm else CONNECTIVITY_NONE)

    def current_gsm(self):
        '''The activated gsm connection NetworkManager lists now, or None.'''
        for path in self.manager.Get(NM, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE):
            try:
                kind = self.system.get_object(NM, path).Get(
                    NM_ACTIVE, 'Type', dbus_interface=dbus.PROPERTIES_IFACE)
            except dbus.exceptions.DBusException:
                continue  # removed meanwhile
            if kind == 'gsm':
                return str(path)
        return None

    def set_locked(self, locked):
        self.session.SetLockedHint(locked, dbus_interface='org.freedesktop.login1.Session')

    def set_on_battery(self, on_battery):
        self.upower.Set(UPOWER, 'OnBattery', on_battery, dbus_interface=dbus.PROPERTIES_IFACE)

    def start_all(self, **modem):
        self.start_modemmanager(**modem)
        self.start_network()
        self.start_login()
        self.start_upower()

    # ---- kelvaned ----

    def start(self, *extra, wait=True, environment=None):
        env = dict(os.environ, **(environment or {}))
        env['XDG_SESSION_ID'] = 'c1'
        env['TSAN_OPTIONS'] = (env.get('TSAN_OPTIONS', '') +
                               f' suppressions={TSAN_SUPPRESSIONS}').strip()
        self.launch(extra, env, wait)

    # ---- What the services were asked ----

    @staticmethod
    def calls(obj, method):
        return [tuple(args) for _, args in
                dbus.Interface(obj, dbusmock.MOCK_IFACE).GetMethodCalls(method)]

    def modes_set(self):
        try:
            modem = self.system.get_object(MM, self.modem_path)
            return [(int(a[0][0]), int(a[0][1])) for a in self.calls(modem, 'SetCurrentModes')]
        except dbus.exceptions.DBusException:
            return []

    def current_modes(self):
        modem = self.system.get_object(MM, self.modem_path)
        allowed, preferred = modem.Get('org.freedesktop.ModemManager1.Modem', 'CurrentModes',
                                       dbus_interface=dbus.PROPERTIES_IFACE)
        return (int(allowed), int(preferred))

    def wait_modes(self, *expected):
        '''Waits until the SetCurrentModes calls so far are `expected`, in order.'''
        expected = list(expected)
        wait_until(lambda: self.modes_set() == expected,
                   f'SetCurrentModes calls {expected} (so far {self.modes_set()})')

    @staticmethod
    def call_times(obj, method):
        '''When each call of `method` reached the mock (seconds since the epoch).'''
        return [float(t) for t, _ in
                dbus.Interface(obj, dbusmock.MOCK_IFACE).GetMethodCalls(method)]

    def nm_calls(self, method):
        return self.calls(self.manager, method)

    def deactivations(self):
        return [str(a[0]) for a in self.nm_calls('DeactivateConnection')]

    def activations(self):
        return [(str(a[0]), str(a[1])) for a in self.nm_calls('ActivateConnection')]

    def autoconnect(self):
        modem = self.system.get_object(NM, self.modem_device)
        return bool(modem.Get(NM_DEVICE, 'Autoconnect', dbus_interface=dbus.PROPERTIES_IFACE))

    def clear_calls(self):
        for obj in (self.manager, self.system.get_object(NM, self.modem_device)):
            dbus.Interface(obj, dbusmock.MOCK_IFACE).ClearCalls()
        try:
            self.modem_mock().ClearCalls()
        except dbus.exceptions.DBusException:
            pass


def main():
    unittest.main(verbosity=2)
