#!/usr/bin/python3
'''A stand-in for pppd where the kernel has no PPP: it takes the arguments NetworkManager starts
pppd with, makes the calls NetworkManager's pppd plugin makes on the PPP object named by
`ipparam`, and holds a TUN device as the link until NetworkManager ends it with SIGTERM.

It never touches the serial port: the modem simulator has already answered CONNECT, and what
NetworkManager does with the link is all the tests look at.
'''

import fcntl
import os
import signal
import socket
import struct
import sys

import dbus

NM = 'org.freedesktop.NetworkManager'
PPP = 'org.freedesktop.NetworkManager.PPP'
TUNSETIFF = 0x400454ca
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
# The phases NetworkManager's PPP object is told (the values of pppd's own phases).
PHASE_NETWORK, PHASE_RUNNING, PHASE_DISCONNECT, PHASE_DEAD = 8, 9, 10, 0

# TEST-NET-1 addresses (RFC 5737): never routed anywhere.
LOCAL, PEER, DNS = '192.0.2.10', '192.0.2.1', '192.0.2.53'


def address(text):
    '''An IPv4 address as NetworkManager's PPP object takes it: network byte order in a u32.'''
    return dbus.UInt32(struct.unpack('=I', socket.inet_aton(text))[0])


def main(argv):
    ipparam = argv[argv.index('ipparam') + 1] if 'ipparam' in argv else None
    if not ipparam:
        print('pppd stand-in: no ipparam', file=sys.stderr)
        return 2
    name = f'ppp{os.getpid() % 1000}'
    tun = os.open('/dev/net/tun', os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack('16sH', name.encode(), IFF_TUN | IFF_NO_PI))
    ifindex = socket.if_nametoindex(name)

    bus = dbus.SystemBus()
    ppp = dbus.Interface(bus.get_object(NM, ipparam), PPP)
    # NetworkManager ends pppd with SIGTERM; the signals wait blocked until then.
    stops = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    ppp.SetState(dbus.UInt32(PHASE_NETWORK))
    ppp.SetIfindex(dbus.Int32(ifindex))
    ppp.SetIp4Config(dbus.Dictionary({
        'address': address(LOCAL),
        'prefix': dbus.UInt32(32),
        'gateway': address(PEER),
        'dns': dbus.Array([address(DNS)], signature='u'),
    }, signature='sv'))
    ppp.SetState(dbus.UInt32(PHASE_RUNNING))
    print(f'pppd stand-in: {name} (index {ifindex}) up for {ipparam}', file=sys.stderr,
          flush=True)
    signal.sigwait(stops)
    try:
        ppp.SetState(dbus.UInt32(PHASE_DISCONNECT))
        ppp.SetState(dbus.UInt32(PHASE_DEAD))
    except dbus.exceptions.DBusException:
        pass  # NetworkManager already let the object go
    os.close(tun)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
