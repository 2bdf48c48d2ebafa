'''ModemManager mock template for kelvaned's tests

Built from ModemManager's interface files: the ObjectManager at
/org/freedesktop/ModemManager1 with one modem that has the Modem interface
(SupportedModes, CurrentModes, SetCurrentModes, DeviceIdentifier, State,
AccessTechnologies), the Modem3gpp interface (RegistrationState, OperatorCode) and
the Voice interface (Calls, with call objects and their State).

The modem's network follows its allowed modes: it is registered (home) while they
allow one of the Networks, on the fastest of them, and searching without an operator
while they allow none, so that a network without 2G can be played.

Parameters (all optional):
  SupportedModes: list of [allowed, preferred]
  CurrentModes: [allowed, preferred]
  DeviceIdentifier: string; '' for a modem without one
  EquipmentIdentifier: string; '' for a modem without one
  ModemIndex: the number in the modem's object path (0), as a restarted ModemManager
      gives the same modem a new one
  Refuse: the D-Bus error name SetCurrentModes answers with every time (SetRefusal
      changes it)
  NoModem: true to start without a modem
  Networks: the mode bits the operator has a network on (2G, 3G and 4G)
  OperatorCode: the operator's MCC and MNC ('26201')
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
MAIN_IFACE = 'org.freedesktop.ModemManager1'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MODEM_IFACE = 'org.freedesktop.ModemManager1.Modem'
GPP_IFACE = 'org.freedesktop.ModemManager1.Modem.Modem3gpp'
VOICE_IFACE = 'org.freedesktop.ModemManager1.Modem.Voice'
CALL_IFACE = 'org.freedesktop.ModemManager1.Call'
UNSUPPORTED = 'org.freedesktop.ModemManager1.Error.Core.Unsupported'

MODE_2G, MODE_3G, MODE_4G = 2, 4, 8
DEFAULT_SUPPORTED = [
    [MODE_2G, 0], [MODE_3G, 0], [MODE_4G, 0],
    [MODE_2G | MODE_3G, MODE_3G], [MODE_2G | MODE_3G, MODE_2G],
    [MODE_2G | MODE_3G | MODE_4G, MODE_4G], [MODE_2G | MODE_3G | MODE_4G, MODE_3G],
]


# MMModemAccessTechnology of the fastest network: GSM, UMTS, LTE.
TECHNOLOGY = {MODE_4G: 0x4000, MODE_3G: 0x20, MODE_2G: 0x2}
REGISTERED_HOME, SEARCHING = 1, 2
STATE_ENABLED, STATE_SEARCHING, STATE_REGISTERED = 6, 7, 8


def pair(modes):
    return dbus.Struct((dbus.UInt32(modes[0]), dbus.UInt32(modes[1])), signature='uu')


def modem_path(mock):
    return f'/org/freedesktop/ModemManager1/Modem/{mock.modem_parameters.get("ModemIndex", 0)}'


def modem_object(mock):
    return mockobject.objects[modem_path(mock)]


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [('ScanDevices', '', '', ''), ('SetLogging', 's', '', '')])
    mock.AddProperty(MAIN_IFACE, 'Version', '1.20.4')
    mock.modem_parameters = parameters
    if not parameters.get('NoModem'):
        AddModem(mock)


def set_modem_property(obj, iface, name, value):
    '''Sets a property and tells it, for values UpdateProperties cannot wrap (structs).'''
    obj.props[iface][name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary({name: value}, signature='sv'),
                    dbus.Array([], signature='s')])


def network(parameters, allowed):
    '''What the modem registers on with these allowed modes.'''
    reachable = [m for m in (MODE_4G, MODE_3G, MODE_2G)
                 if allowed & m and m in parameters.get('Networks', [MODE_2G, MODE_3G, MODE_4G])]
    if not reachable:
        return SEARCHING, STATE_SEARCHING, 0, ''
    return (REGISTERED_HOME, STATE_REGISTERED, TECHNOLOGY[reachable[0]],
            parameters.get('OperatorCode', '26201'))


def set_registration(modem, registration, state, technologies, operator):
    modem.UpdateProperties(MODEM_IFACE, {'State': dbus.Int32(state),
                                         'AccessTechnologies': dbus.UInt32(technologies)})
    modem.UpdateProperties(GPP_IFACE, {'RegistrationState': dbus.UInt32(registration),
                                       'OperatorCode': operator})


def set_current_modes(self, modes):
    allowed, preferred = int(modes[0]), int(modes[1])
    supported = [(int(a), int(p)) for a, p in self.props[MODEM_IFACE]['SupportedModes']]
    refuse = self.refuse
    if refuse:
        raise dbus.exceptions.DBusException('refused by the test', name=refuse)
    if (allowed, preferred) not in supported:
        raise dbus.exceptions.DBusException(
            f'modes ({allowed}, {preferred}) are not supported', name=UNSUPPORTED)
    set_modem_property(self, MODEM_IFACE, 'CurrentModes', pair((allowed, preferred)))
    set_registration(self, *network(self.parameters, allowed))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def AddModem(self):
    '''Adds the modem (of the load parameters) and announces it through the ObjectManager.'''
    parameters = getattr(self, 'modem_parameters', {})
    supported = parameters.get('SupportedModes', DEFAULT_SUPPORTED)
    current = parameters.get('CurrentModes', [MODE_2G | MODE_3G | MODE_4G, MODE_4G])
    path = modem_path(self)
    registration, state, technologies, operator = network(parameters, current[0])
    identities = {}
    for name, default in (('DeviceIdentifier', 'dbusmock-modem-0'),
                          ('EquipmentIdentifier', '350000000000000')):
        if parameters.get(name, default):
            identities[name] = parameters.get(name, default)
    self.AddObject(path, MODEM_IFACE, dict(identities, **{
        'Manufacturer': 'dbusmock',
        'Model': 'modem',
        'State': dbus.Int32(state),
        'AccessTechnologies': dbus.UInt32(technologies),
        'SupportedModes': dbus.Array([pair(m) for m in supported], signature='(uu)'),
        'CurrentModes': pair(current),
    }), [
        ('SetCurrentModes', '(uu)', '', 'self.set_current_modes(self, args[0])'),
        ('Enable', 'b', '', ''),
    ])
    modem = mockobject.objects[path]
    modem.parameters = parameters
    modem.AddProperties(GPP_IFACE, {'RegistrationState': dbus.UInt32(registration),
                                    'OperatorCode': operator,
                                    'OperatorName': 'dbusmock'})
    modem.set_current_modes = set_current_modes
    modem.refuse = parameters.get('Refuse', '')
    modem.calls = 0
    modem.AddProperties(VOICE_IFACE, {'Calls': dbus.Array([], signature='o'),
                                      'EmergencyOnly': False})
    modem.AddMethods(VOICE_IFACE, [('ListCalls', '', 'ao',
                                    f'ret = self.Get("{VOICE_IFACE}", "Calls")')])
    self.object_manager_emit_added(path)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def RemoveModem(self):
    '''Removes the modem, as when it is unplugged or powered down.'''
    modem = modem_object(self)
    for call in list(modem.props[VOICE_IFACE]['Calls']):
        self.RemoveObject(str(call))
    self.object_manager_emit_removed(modem_path(self))
    self.RemoveObject(modem_path(self))


@dbus.service.method(MOCK_IFACE, in_signature='uu', out_signature='')
def SetModes(self, allowed, preferred):
    '''Changes the current modes from outside (as the user would in the phone's settings).'''
    set_modem_property(modem_object(self), MODEM_IFACE, 'CurrentModes',
                       pair((allowed, preferred)))


@dbus.service.method(MOCK_IFACE, in_signature='uiu', out_signature='')
def SetRegistration(self, registration, state, technologies):
    '''Sets the modem's registration from outside (0 technologies and no operator unless
    registered home or roaming).'''
    registered = registration in (1, 5)
    operator = modem_object(self).parameters.get('OperatorCode', '26201') if registered else ''
    set_registration(modem_object(self), registration, state, technologies, operator)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetRefusal(self, name):
    '''From now on SetCurrentModes answers with the D-Bus error `name` ('' accepts again).'''
    modem_object(self).refuse = name


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='s')
def AddCall(self, number, state):
    '''Adds a call in the given MMCallState and lists it in the Voice interface's Calls.'''
    modem = modem_object(self)
    modem.calls += 1
    path = f'/org/freedesktop/ModemManager1/Call/{modem.calls}'
    self.AddObject(path, CALL_IFACE, {
        'State': dbus.Int32(state),
        'StateReason': dbus.Int32(0),
        'Direction': dbus.Int32(1),
        'Number': number,
    }, [('Hangup', '', '', ''), ('Accept', '', '', '')])
    calls = list(modem.props[VOICE_IFACE]['Calls']) + [dbus.ObjectPath(path)]
    modem.UpdateProperties(VOICE_IFACE, {'Calls': dbus.Array(calls, signature='o')})
    modem.EmitSignal(VOICE_IFACE, 'CallAdded', 'o', [path])
    return path


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def SetCallState(self, path, state):
    '''Moves a call to another MMCallState (7 is terminated).'''
    call = mockobject.objects[path]
    old = call.props[CALL_IFACE]['State']
    call.UpdateProperties(CALL_IFACE, {'State': dbus.Int32(state)})
    call.EmitSignal(CALL_IFACE, 'StateChanged', 'iiu', [old, dbus.Int32(state), dbus.UInt32(0)])
