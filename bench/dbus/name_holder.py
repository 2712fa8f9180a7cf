#!/usr/bin/python3
"""The benchmark's D-Bus peer: one process holding N names on a private bus, with an echo method.

name_holder.py ADDRESS N connects to the bus at ADDRESS, takes the name org.ipcpoke.bench.echo
and N more, org.ipcpoke.bench.echo_0 ... echo_<N-1>, each as its sole primary owner, exports
/org/ipcpoke/bench/echo with the method org.ipcpoke.bench.Echo.Echo (one string in, the same
string out), prints "ready" on standard output once every name is held, and serves until it
is killed. It is the D-Bus counterpart of `ipcpoke-demo --extra N`: one process, many names,
one service that echoes.

Written with the Debian binding over libdbus (python3-dbus) and the GLib main loop
(python3-gi); scripts/bench.sh installs both as root and skips the D-Bus rows without them.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BASE_NAME = "org.ipcpoke.bench.echo"
OBJECT_PATH = "/org/ipcpoke/bench/echo"
INTERFACE = "org.ipcpoke.bench.Echo"


class Echo(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature="s", out_signature="s")
    def Echo(self, text):
        return text


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.stderr.write("usage: name_holder.py ADDRESS N\n")
        return 2
    address, count = sys.argv[1], int(sys.argv[2])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    names = [BASE_NAME] + ["%s_%d" % (BASE_NAME, i) for i in range(count)]
    for name in names:
        answer = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if answer != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            sys.stderr.write("name_holder.py: could not own %s (answer %d)\n" % (name, answer))
            return 1
    # Kept referenced for the life of the loop: the object is what answers Echo.
    echo = Echo(bus, OBJECT_PATH)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()
    del echo
    return 0


if __name__ == "__main__":
    sys.exit(main())
