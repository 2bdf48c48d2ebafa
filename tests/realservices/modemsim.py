'''A simulated 3GPP modem that answers AT commands on an abstract unix socket.

ModemManager connects to the socket as the modem's one AT port (the Test interface's SetProfile
with the port "abstract:NAME"). The modem keeps what a generic modem with 2G, 3G and 4G keeps:
its allowed modes as an AT+WS46 value, the PDP contexts it was given, whether a context is
active and whether the port is in data mode. Its registration follows the allowed modes and the
networks around it: take 2G away (`networks`) and a modem allowed 2G only finds no network.

Every command received is kept with the time it arrived (time.monotonic(), the clock every
process of the machine shares), so that tests judge what ModemManager actually sent.

The socket belongs to the network namespace it is made in: `start(netns=PATH)` makes it from a
thread that has joined that namespace (the rest of the process stays where it is).
'''

import ctypes
import os
import re
import socket
import threading
import time

CLONE_NEWNET = 0x40000000

# AT+WS46 values (3GPP TS 27.007) and the radio technologies each allows.
WS46_MODES = {
    12: {'2g'},
    22: {'3g'},
    25: {'2g', '3g', '4g'},
    28: {'4g'},
    29: {'2g', '3g'},
    30: {'2g', '4g'},
    31: {'3g', '4g'},
}
# +CREG/+CGREG/+CEREG access technology of each, fastest first.
ACT = (('4g', 7), ('3g', 2), ('2g', 0))

OPERATOR_CODE = '26201'
OPERATOR_NAME = 'Kelvnet'
ICCID_RAW = '98492100000000000010'  # as the SIM stores it: nibbles swapped
IMSI = '262010000000001'
IMEI = '350000000000001'


def join_netns(path):
    '''Moves the calling thread into the network namespace at `path`.'''
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f'setns {path}')
    finally:
        os.close(fd)


class Modem:
    def __init__(self, name, networks=('2g', '3g', '4g')):
        self.port = 'abstract:' + name  # the port to hand ModemManager
        self.lock = threading.Condition()
        self.received = []  # (monotonic time, command)
        self.networks = set(networks)
        self.ws46 = 25
        self.cfun = 1
        self.contexts = {}  # cid -> (pdp type, apn)
        self.active = set()  # active cids
        self.reg_urc = {'CREG': 0, 'CGREG': 0, 'CEREG': 0}
        self.cops_format = 0
        self.echo = True
        self.clients = []
        self.listener = None
        self.thread = None
        self.stopping = False
        self.slow = {}  # command -> seconds its answer waits

    # ---- What the tests see and change ----

    def commands(self, since=0):
        with self.lock:
            return [c for _, c in self.received[since:]]

    def mark(self):
        '''The index of the next command: commands(since=mark()) sees only what comes after.'''
        with self.lock:
            return len(self.received)

    def wait_for(self, pattern, since=0, limit=15.0):
        '''Waits for a command matching `pattern` (a regular expression) after index `since`;
        answers (time received, command) of the first one.'''
        regex = re.compile(pattern)
        deadline = time.monotonic() + limit
        with self.lock:
            while True:
                for stamp, command in self.received[since:]:
                    if regex.fullmatch(command):
                        return stamp, command
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f'the modem received no {pattern} within {limit:g} s '
                                         f'(it got {[c for _, c in self.received[since:]]})')
                self.lock.wait(left)

    def allowed(self):
        with self.lock:
            return set(WS46_MODES.get(self.ws46, set()))

    def set_networks(self, networks):
        with self.lock:
            self.networks = set(networks)
            self._report_registration()

    def registered(self):
        with self.lock:
            return self._technology() is not None

    # ---- The socket ----

    def start(self, netns=None):
        ready = threading.Event()
        failure = []

        def run():
            try:
                if netns:
                    join_netns(netns)
                self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                # ModemManager connects to the abstract name that is the whole port name,
                # "abstract:" included.
                self.listener.bind('\0' + self.port)
                self.listener.listen(4)
            except OSError as e:
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._accept()

        self.thread = threading.Thread(target=run, name='modem', daemon=True)
        self.thread.start()
        ready.wait()
        if failure:
            raise failure[0]

    def stop(self):
        self.stopping = True
        if self.listener:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
        with self.lock:
            for client in self.clients:
                try:
                    client.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if self.thread:
            self.thread.join(5)

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.clients.append(client)
            threading.Thread(target=self._serve, args=(client,), name='modem-port',
                             daemon=True).start()

    def _serve(self, client):
        buffer = b''
        try:
            while True:
                data = client.recv(4096)
                if not data:
                    break
                buffer += data
                while True:
                    end = min((i for i in (buffer.find(b'\r'), buffer.find(b'\n')) if i >= 0),
                              default=-1)
                    if end < 0:
                        break
                    line, buffer = buffer[:end], buffer[end + 1:]
                    text = line.decode('latin-1').strip()
                    if text:
                        self._command(client, text)
        except OSError:
            pass
        finally:
            with self.lock:
                if client in self.clients:
                    self.clients.remove(client)
            client.close()

    def _send(self, client, text):
        try:
            client.sendall(text.encode('latin-1'))
        except OSError:
            pass

    # ---- The modem ----

    def _technology(self):
        '''The access technology the modem is registered on, or None.'''
        if self.cfun != 1:
            return None
        usable = WS46_MODES.get(self.ws46, set()) & self.networks
        for tech, act in ACT:
            if tech in usable:
                return tech, act
        return None

    def _registration(self, kind, n):
        reg = self._technology()
        if kind == 'CEREG' and (not reg or reg[0] != '4g'):
            stat, act = (2 if not reg else 0), None
        elif kind != 'CEREG' and reg and reg[0] == '4g':
            stat, act = 1, 7
        elif not reg:
            stat, act = 2, None  # searching
        else:
            stat, act = 1, reg[1]
        if n >= 2 and stat == 1:
            return f'+{kind}: {n},{stat},"00A1","0000B2C3",{act}'
        return f'+{kind}: {n},{stat}'

    def _unsolicited(self, kind):
        line = self._registration(kind, self.reg_urc[kind])
        # Unsolicited results carry no leading <n>.
        head, rest = line.split(': ', 1)
        return f'{head}: {rest.split(",", 1)[1]}'

    def _report_registration(self):
        '''Sends the unsolicited registration results that were asked for (lock held).'''
        for kind, n in self.reg_urc.items():
            if n:
                for client in list(self.clients):
                    self._send(client, f'\r\n{self._unsolicited(kind)}\r\n')

    def _command(self, client, text):
        with self.lock:
            self.received.append((time.monotonic(), text))
            self.lock.notify_all()
            delay = self.slow.get(text.upper(), 0)
        if delay:
            time.sleep(delay)  # a slow modem: this port answers nothing meanwhile
        with self.lock:
            reply = self._answer(text)
            if self.echo:
                self._send(client, text + '\r')
            if reply is not None:
                self._send(client, reply)

    def _answer(self, text):  # noqa: C901 - one branch per command
        up = text.upper()
        if not up.startswith('AT'):
            return None  # bytes in data mode: nothing reads them
        # Several commands in one line (AT+A;+B) are answered as the last one.
        body = up[2:]

        def ok(*lines):
            return ''.join(f'\r\n{line}' for line in lines) + ('\r\n' if lines else '') + \
                '\r\nOK\r\n'

        def error():
            return '\r\nERROR\r\n'

        if body in ('', 'Z', 'E0', 'E1', 'V1', '&F', 'Q0', 'X4', '&C1', '+CMEE=1', '+CMEE=2',
                    'S0=0', '&D2', '+IFC=0,0', '+CSCS="IRA"', '+CSCS="UCS2"', '+CSCS="GSM"',
                    '+CMGF=0', '+CPMS?', 'H'):
            if body == 'E0':
                self.echo = False
            if body == 'E1':
                self.echo = True
            return ok()
        if body in ('I', '+GMI', '+CGMI'):
            return ok('Kelvane simulated modem' if body == 'I' else 'Kelvane')
        if body in ('+GMM', '+CGMM'):
            return ok('KX-1')
        if body in ('+GMR', '+CGMR'):
            return ok('1.0')
        if body in ('+GSN', '+CGSN'):
            return ok(IMEI)
        if body == '+CIMI':
            return ok(IMSI)
        if body == '+GCAP':
            return ok('+GCAP: +CGSM')
        if body == '+CPIN?':
            return ok('+CPIN: READY')
        if body == '%IPSYS?':
            return ok('%IPSYS: 1,2')
        if body.startswith('+CRSM='):
            fields = body[6:].split(',')
            if fields[:2] == ['176', '12258']:
                return ok(f'+CRSM: 144,0,"{ICCID_RAW}"')
            return ok('+CRSM: 106,130,""')
        if body == '+CSQ':
            return ok('+CSQ: 20,99' if self._technology() else '+CSQ: 99,99')
        if body == '+CFUN?':
            return ok(f'+CFUN: {self.cfun}')
        if body.startswith('+CFUN='):
            self.cfun = int(body[6:].split(',')[0] or 0)
            self._report_registration()
            return ok()
        m = re.fullmatch(r'\+(CREG|CGREG|CEREG)(=\?|\?|=(\d))', body)
        if m:
            kind = m.group(1)
            if m.group(2) == '=?':
                return ok(f'+{kind}: (0-2)')
            if m.group(2) == '?':
                return ok(self._registration(kind, self.reg_urc[kind]))
            self.reg_urc[kind] = int(m.group(3))
            return ok()
        if body == '+COPS=?':
            return ok(f'+COPS: (2,"{OPERATOR_NAME}","{OPERATOR_NAME}","{OPERATOR_CODE}",7),,'
                      '(0-4),(0-2)')
        if body == '+COPS?':
            reg = self._technology()
            if not reg:
                return ok('+COPS: 0')
            name = OPERATOR_CODE if self.cops_format == 2 else OPERATOR_NAME
            return ok(f'+COPS: 0,{self.cops_format},"{name}",{reg[1]}')
        m = re.fullmatch(r'\+COPS=(\d)(?:,(\d))?.*', body)
        if m:
            if m.group(1) == '3' and m.group(2):
                self.cops_format = int(m.group(2))
            return ok()
        if body == '#PSNT?':
            # The plugin's vendor query of the network type: 0 GPRS, 2 WCDMA, 4 LTE.
            reg = self._technology()
            return ok(f'#PSNT: 0,{ {"2g": 0, "3g": 2, "4g": 4}[reg[0]] if reg else 5}')
        if body == '+WS46=?':
            return ok('+WS46: (12,22,25,28,29,30,31)')
        if body == '+WS46?':
            return ok(f'+WS46: {self.ws46}')
        m = re.fullmatch(r'\+WS46=(\d+)', body)
        if m:
            value = int(m.group(1))
            if value not in WS46_MODES:
                return error()
            self.ws46 = value
            self._report_registration()
            return ok()
        if body == '+CGDCONT=?':
            return ok('+CGDCONT: (1-10),"IP",,,(0),(0)', '+CGDCONT: (1-10),"IPV6",,,(0),(0)',
                      '+CGDCONT: (1-10),"IPV4V6",,,(0),(0)')
        if body == '+CGDCONT?':
            lines = [f'+CGDCONT: {cid},"{kind}","{apn}","",0,0'
                     for cid, (kind, apn) in sorted(self.contexts.items())]
            return ok(*lines)
        m = re.fullmatch(r'\+CGDCONT=(\d+)(?:,"([^"]*)")?.*', body)
        if m:
            cid = int(m.group(1))
            if m.group(2) is None:
                self.contexts.pop(cid, None)
            else:
                apn = re.search(r'CGDCONT=\d+,"[^"]*","([^"]*)"', text, re.I)
                self.contexts[cid] = (m.group(2), apn.group(1) if apn else '')
            return ok()
        if body == '+CGACT?':
            return ok(*[f'+CGACT: {cid},{int(cid in self.active)}'
                        for cid in sorted(self.contexts)])
        m = re.fullmatch(r'\+CGACT=(\d)(?:,(\d+))?', body)
        if m:
            cids = [int(m.group(2))] if m.group(2) else list(self.contexts)
            for cid in cids:
                (self.active.add if m.group(1) == '1' else self.active.discard)(cid)
            return ok()
        m = re.fullmatch(r'D\*99\*\*\*(\d+)#', body)
        if m:
            if not self._technology():
                return '\r\nNO CARRIER\r\n'
            self.active.add(int(m.group(1)))
            return '\r\nCONNECT 150000000\r\n'
        if body in ('+CIND=?',):
            return ok('+CIND: ("battchg",(0-5)),("signal",(0-5)),("service",(0,1)),'
                      '("roam",(0,1))')
        if body == '+CIND?':
            return ok(f'+CIND: 5,4,{int(bool(self._technology()))},0')
        if body.startswith('+CMER'):
            return ok()
        if body.startswith('+CGEREP') or body.startswith('+CNMI') or body == '+CGSMS?':
            return ok()
        if body == '+CLCK=?' or body.startswith('+CLCK='):
            return ok('+CLCK: 0') if body.startswith('+CLCK="') else ok('+CLCK: ("SC")')
        if body == '+CNUM':
            return ok('+CNUM: ,"+491700000001",145')
        return error()
