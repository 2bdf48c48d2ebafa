'''A phone made of the real ModemManager, NetworkManager and polkitd, for kelvaned.

Everything runs on a private system bus (a dbus-daemon of our own) and in network namespaces
of our own, never on the machine's buses, devices or namespaces:

  namespace "modem"    ModemManager in test mode and the simulated modem's abstract socket
                       (abstract sockets belong to one network namespace), plus one end of a
                       veth pair;
  namespace "network"  NetworkManager, in a mount namespace of its own as well: its run and
                       state folders are private, /sys is read-only (so that it manages the
                       veth end without udev) and a stand-in pppd is bound over the real one;
  the test's own       polkitd, the bus, kelvaned, and python3-dbusmock's logind and UPower.

Every process is started here and ended by its PID; the namespaces are deleted at the end.
Needs root (namespaces, polkit's trust of uid 0); without it the tests skip.
'''

import ctypes
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import dbus

from modemsim import Modem

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support',
                                'python'))
from kelvaned_process import LIMIT, wait_until  # noqa: E402,F401

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = '/usr/bin/python3'
POLKITD = '/usr/lib/polkit-1/polkitd'

MM = 'org.freedesktop.ModemManager1'
MM_PATH = '/org/freedesktop/ModemManager1'
MM_MODEM = 'org.freedesktop.ModemManager1.Modem'
MM_3GPP = 'org.freedesktop.ModemManager1.Modem.Modem3gpp'
NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
NM_ACTIVE = 'org.freedesktop.NetworkManager.Connection.Active'
NM_DEVICE = 'org.freedesktop.NetworkManager.Device'
NM_SETTINGS = 'org.freedesktop.NetworkManager.Settings'
NM_SETTINGS_PATH = '/org/freedesktop/NetworkManager/Settings'
LOGIN = 'org.freedesktop.login1'
SESSION_PATH = '/org/freedesktop/login1/session/c1'
UPOWER = 'org.freedesktop.UPower'
PROPS = dbus.PROPERTIES_IFACE

PR_SET_PDEATHSIG = 1

MODE_2G, MODE_3G, MODE_4G = 2, 4, 8
MM_STATE_REGISTERED = 8
NM_ACTIVATED = 2

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
'''

NM_CONFIG = '''[main]
plugins=keyfile
auth-polkit=true
dns=none
rc-manager=unmanaged
no-auto-default=*
hostname-mode=none

[keyfile]
path={connections}

[logging]
level=DEBUG
domains=ALL,PPP:TRACE,MB:TRACE
'''

# Inside NetworkManager's namespaces: a private mount namespace first (unshare), then what it
# must not share with the machine: /run, its state folder, a read-only /sys and the pppd it runs.
NM_WRAPPER = '''set -e
mount -t tmpfs -o mode=0755 rig-run /run
mkdir -p /run/NetworkManager
mount --bind "$RIG_NM_STATE" /var/lib/NetworkManager
mount -o remount,bind,ro /sys
mount --bind "$RIG_PPPD" /usr/sbin/pppd
exec NetworkManager --no-daemon --debug --config="$RIG_NM_CONFIG"
'''

_serial = itertools.count()


def _die_with_parent():
    '''In a child before it runs its program: a test killed outright (a CTest time-out) takes
    the processes it started with it. Normally each is ended by its PID.'''
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def remove_stale_namespaces():
    '''Deletes the namespaces that rigs of test processes no longer running left behind.'''
    listed = subprocess.run(['ip', 'netns', 'list'], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ''
        m = re.fullmatch(r'kvrs(\d+)-\d+-(mm|nm)', name)
        if m and not os.path.exists(f'/proc/{m.group(1)}'):
            subprocess.run(['ip', 'netns', 'del', name], capture_output=True)


def unavailable():
    '''Why this machine cannot run the rig, or None.'''
    if os.geteuid() != 0:
        return 'needs root for network namespaces and polkit (running as uid %d)' % os.geteuid()
    for tool in ('dbus-daemon', 'ip', 'unshare', 'ModemManager', 'NetworkManager', POLKITD):
        if not shutil.which(tool):
            return f'{tool} is not installed (scripts/install-deps.sh installs it)'
    probe = f'kvrs-probe-{os.getpid()}'
    made = subprocess.run(['ip', 'netns', 'add', probe], capture_output=True, text=True)
    if made.returncode != 0:
        return 'cannot make a network namespace: ' + made.stderr.strip()
    subprocess.run(['ip', 'netns', 'del', probe], capture_output=True)
    return None


def modes(pair):
    return (int(pair[0]), int(pair[1]))


class Rig:
    '''The processes and namespaces of one phone. Use as a context manager, or call close().'''

    def __init__(self, networks=('2g', '3g', '4g'), network_manager=True, autoconnect=True):
        tag = f'kvrs{os.getpid()}-{next(_serial)}'
        self.dir = tempfile.mkdtemp(prefix=tag + '.')
        os.chmod(self.dir, 0o755)  # an unprivileged kelvaned reaches the bus socket in it
        self.netns_modem = tag + '-mm'
        self.netns_network = tag + '-nm'
        self.namespaces = []
        self.processes = {}  # name -> Popen, in start order
        self.logs = {}
        self.socket = os.path.join(self.dir, 'system_bus_socket')
        self.address = 'unix:path=' + self.socket
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address,
                        DBUS_SESSION_BUS_ADDRESS='unix:path=' +
                        os.path.join(self.dir, 'no-session-bus'))
        self.env.pop('NOTIFY_SOCKET', None)
        self.modem = Modem(tag, networks)
        self.with_network = network_manager
        self.autoconnect = autoconnect
        self.bus = None
        self.modem_path = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- Processes ----

    def spawn(self, name, args, **kwargs):
        log = os.path.join(self.dir, name + '.log')
        self.logs[name] = log
        with open(log, 'ab') as out:
            process = subprocess.Popen(args, env=kwargs.pop('env', self.env), stdout=out,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       preexec_fn=_die_with_parent, **kwargs)
        self.processes[name] = process
        return process

    def end(self, name, sig=signal.SIGTERM, limit=10):
        '''Ends one process by its PID: `sig`, then SIGKILL after `limit` seconds.'''
        process = self.processes.pop(name, None)
        if not process or process.poll() is not None:
            return process.returncode if process else None
        process.send_signal(sig)
        try:
            return process.wait(limit)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait()

    def tail(self, name, lines=60):
        return '\n'.join(self.log(name).splitlines()[-lines:])

    def log(self, name):
        try:
            with open(self.logs[name], encoding='utf-8', errors='replace') as f:
                return f.read()
        except (KeyError, FileNotFoundError):
            return ''

    def netns(self, name):
        subprocess.run(['ip', 'netns', 'add', name], check=True, capture_output=True)
        self.namespaces.append(name)

    # ---- Bring-up ----

    def start(self):
        remove_stale_namespaces()
        self.netns(self.netns_modem)
        if self.with_network:
            self.netns(self.netns_network)
            subprocess.run(['ip', '-n', self.netns_modem, 'link', 'add', 'kv0', 'type', 'veth',
                            'peer', 'name', 'kv1', 'netns', self.netns_network],
                           check=True, capture_output=True)
            # A carrier at once: NetworkManager's start-up waits for one on the devices it
            # manages.
            subprocess.run(['ip', '-n', self.netns_modem, 'link', 'set', 'kv0', 'up'],
                           check=True, capture_output=True)
        config = os.path.join(self.dir, 'bus.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self.spawn('dbus', ['dbus-daemon', '--config-file=' + config, '--nofork', '--nopidfile'])
        wait_until(lambda: os.path.exists(self.socket), 'the bus socket')
        os.chmod(self.socket, 0o777)
        # The socket is there once it is bound, a moment before the bus listens on it.
        wait_until(self.connect, 'the bus listening')
        self.spawn('polkitd', [POLKITD, '--no-debug'])
        self.wait_name('org.freedesktop.PolicyKit1')
        self.modem.start(netns='/run/netns/' + self.netns_modem)
        self.start_modemmanager()
        if self.with_network:
            self.start_networkmanager()
        self.start_mocks()

    def connect(self):
        try:
            self.bus = dbus.bus.BusConnection(self.address)
        except dbus.exceptions.DBusException:
            return False
        return True

    def wait_name(self, name, limit=LIMIT):
        wait_until(lambda: self.bus.name_has_owner(name), name + ' on the bus', limit)

    def start_modemmanager(self):
        self.spawn('ModemManager', [
            'ip', 'netns', 'exec', self.netns_modem, 'ModemManager', '--debug', '--test-no-udev',
            '--test-enable', '--test-no-suspend-resume'])
        self.wait_name(MM)
        test = dbus.Interface(self.bus.get_object(MM, MM_PATH), 'org.freedesktop.ModemManager1.Test')
        # A vendor plugin that sets modes with the standard AT+WS46 (the generic plugin
        # refuses every change of modes).
        test.SetProfile('kelvane-modem', 'telit', [self.modem.port])
        self.modem_path = wait_until(self.find_modem, 'the modem on ModemManager')
        return self.modem_path

    def answers(self, name, path, iface):
        try:
            self.bus.get_object(name, path).GetAll(iface, dbus_interface=PROPS)
            return True
        except dbus.exceptions.DBusException:
            return False

    def find_modem(self):
        manager = dbus.Interface(self.bus.get_object(MM, MM_PATH),
                                 'org.freedesktop.DBus.ObjectManager')
        try:
            objects = manager.GetManagedObjects()
        except dbus.exceptions.DBusException:
            return None
        for path, interfaces in objects.items():
            if MM_MODEM in interfaces and int(interfaces[MM_MODEM].get('State', 0)) >= 3:
                return str(path)
        return None

    def restart_modemmanager(self):
        self.end('ModemManager')
        wait_until(lambda: not self.bus.name_has_owner(MM), 'ModemManager gone')
        return self.start_modemmanager()

    def start_networkmanager(self):
        state = os.path.join(self.dir, 'nm-state')
        connections = os.path.join(self.dir, 'nm-connections')
        for folder in (state, connections):
            os.makedirs(folder, mode=0o700)
        config = os.path.join(self.dir, 'NetworkManager.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write(NM_CONFIG.format(connections=connections))
        env = dict(self.env, RIG_NM_STATE=state, RIG_NM_CONFIG=config,
                   RIG_PPPD=os.path.join(HERE, 'pppd.py'))
        self.spawn('NetworkManager', [
            'ip', 'netns', 'exec', self.netns_network, 'unshare', '--mount',
            '--propagation', 'private', 'sh', '-c', NM_WRAPPER], env=env)
        self.wait_name(NM)
        # The name comes a moment before the objects.
        wait_until(lambda: self.answers(NM, NM_SETTINGS_PATH, NM_SETTINGS),
                   "NetworkManager's settings")
        settings = dbus.Interface(self.bus.get_object(NM, NM_SETTINGS_PATH), NM_SETTINGS)
        self.gsm_connection = str(settings.AddConnection(dbus.Dictionary({
            'connection': dbus.Dictionary({'id': 'Mobile', 'type': 'gsm',
                                           'uuid': '5b1f9a52-4d0e-4c33-9a43-000000000001',
                                           'autoconnect': self.autoconnect},
                                          signature='sv'),
            'gsm': dbus.Dictionary({'apn': 'internet'}, signature='sv'),
            'ipv4': dbus.Dictionary({'method': 'auto'}, signature='sv'),
            'ipv6': dbus.Dictionary({'method': 'ignore'}, signature='sv'),
        }, signature='sa{sv}')))

    def start_mocks(self):
        for name, template, parameters in (('logind', 'logind', '{}'),
                                           ('upower', 'upower', '{"OnBattery": true}')):
            self.spawn(name, [PYTHON, '-m', 'dbusmock', '--system', '--template', template,
                              '--parameters', parameters])
        self.wait_name(LOGIN)
        self.wait_name(UPOWER)
        login = self.bus.get_object(LOGIN, '/org/freedesktop/login1')
        dbus.Interface(login, 'org.freedesktop.DBus.Mock').AddSession(
            'c1', 'seat0', dbus.UInt32(os.getuid()), 'phone', True)
        self.session = self.bus.get_object(LOGIN, SESSION_PATH)

    def close(self):
        for name in reversed(list(self.processes)):
            self.end(name, limit=5)
        if self.modem:
            self.modem.stop()
        for name in reversed(self.namespaces):
            subprocess.run(['ip', 'netns', 'del', name], capture_output=True)
        self.namespaces = []
        if self.bus:
            self.bus.close()
            self.bus = None
        if os.environ.get('REALSERVICES_KEEP'):
            print('rig kept in', self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- What the services report ----

    def modem_props(self, iface=MM_MODEM):
        return self.bus.get_object(MM, self.modem_path).GetAll(iface, dbus_interface=PROPS)

    def current_modes(self):
        return modes(self.modem_props()['CurrentModes'])

    def modem_state(self):
        return int(self.modem_props()['State'])

    def registration(self):
        '''The 3GPP registration state (1 home, 5 roaming).'''
        return int(self.modem_props(MM_3GPP)['RegistrationState'])

    def set_modes(self, pair):
        self.bus.get_object(MM, self.modem_path).SetCurrentModes(
            dbus.Struct((dbus.UInt32(pair[0]), dbus.UInt32(pair[1])), signature='uu'),
            dbus_interface=MM_MODEM)

    def nm_get(self, path, iface, name):
        return self.bus.get_object(NM, path).Get(iface, name, dbus_interface=PROPS)

    def gsm_active(self):
        '''The path of the activated gsm connection, or None.'''
        try:
            paths = self.nm_get(NM_PATH, NM, 'ActiveConnections')
        except dbus.exceptions.DBusException:
            return None
        for path in paths:
            try:
                if (self.nm_get(path, NM_ACTIVE, 'Type') == 'gsm' and
                        int(self.nm_get(path, NM_ACTIVE, 'State')) == NM_ACTIVATED):
                    return str(path)
            except dbus.exceptions.DBusException:
                continue  # gone meanwhile
        return None

    def gsm_connections(self):
        '''The paths of the gsm connections NetworkManager lists, in whatever state.'''
        found = []
        for path in self.nm_get(NM_PATH, NM, 'ActiveConnections'):
            try:
                if self.nm_get(path, NM_ACTIVE, 'Type') == 'gsm':
                    found.append(str(path))
            except dbus.exceptions.DBusException:
                continue  # gone meanwhile
        return found

    def wait_settled(self):
        '''Waits until NetworkManager has finished starting up (its last change of its own).'''
        wait_until(lambda: not bool(self.nm_get(NM_PATH, NM, 'Startup')),
                   'NetworkManager started up')

    def modem_device(self):
        for path in self.nm_get(NM_PATH, NM, 'Devices'):
            if int(self.nm_get(path, NM_DEVICE, 'DeviceType')) == 8:
                return str(path)
        return None

    def activate_data(self):
        manager = dbus.Interface(self.bus.get_object(NM, NM_PATH), NM)
        device = wait_until(self.modem_device, 'the gsm device on NetworkManager')
        wait_until(lambda: int(self.nm_get(device, NM_DEVICE, 'State')) >= 30,
                   'the gsm device available')

        def activated():
            # NetworkManager's own autoconnect may start at the same moment and end ours as
            # "new-activation"; an attempt that ended is made again.
            if not self.gsm_active() and not self.gsm_connections():
                try:
                    manager.ActivateConnection(dbus.ObjectPath(self.gsm_connection),
                                               dbus.ObjectPath(device), dbus.ObjectPath('/'))
                except dbus.exceptions.DBusException as e:
                    if 'already' not in str(e).lower():
                        raise
            return self.gsm_active()
        return wait_until(activated, 'the gsm connection activated')

    # ---- The user ----

    def set_locked(self, locked):
        self.session.SetLockedHint(locked, dbus_interface='org.freedesktop.login1.Session')
