#!/usr/bin/env python3
"""A private D-Bus bus with a stand-in for logind and systemd on it, for
kestrun-io's tests: the real ones, and the machine's power, stay out of
reach.

    fake_system_bus.py CONFIG RECORD

serves, on the bus DBUS_SYSTEM_BUS_ADDRESS names:
  org.freedesktop.login1  ListInhibitors (from CONFIG's "inhibitors", read at
                          every call) and PowerOff (a line "PowerOff <b>"
                          appended to RECORD; nothing else happens)
  org.freedesktop.systemd1  the ActiveState of units (CONFIG's "units", a
                          unit missing there is "inactive")
and prints "ready" once it owns both names. The test writes CONFIG (JSON)
whenever it wants the answers to change.

FakeSystemBus (imported by the tests) starts a dbus-daemon of its own and
this service on it.
"""
import json
import os
import shutil
import subprocess
import sys
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def python_with_dbus():
    """A Python that has Debian's python3-dbus and python3-gi: this one, or
    the system's when this one is another (a virtual environment)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run([python, "-c", "import dbus, gi"],
                                                     capture_output=True).returncode == 0:
            return python
    return None


class FakeSystemBus:
    """A dbus-daemon and the stand-in service in `folder`; `env` gets the
    bus's address. Stop it with close()."""

    def __init__(self, folder):
        python = python_with_dbus()
        if shutil.which("dbus-daemon") is None or python is None:
            raise RuntimeError("dbus-daemon, python3-dbus or python3-gi not found")
        self.config = os.path.join(folder, "fake-bus.json")
        self.record = os.path.join(folder, "fake-bus.record")
        self.set(inhibitors=[], units={})
        socket = os.path.join(folder, "system_bus_socket")
        with open(os.path.join(folder, "bus.conf"), "w") as out:
            out.write(BUS_CONFIG.format(socket=socket))
        self.address = "unix:path=" + socket
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(folder, "bus.conf")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(socket):
            if time.monotonic() > deadline or self.daemon.poll() is not None:
                self.close()
                raise RuntimeError("dbus-daemon did not start")
            time.sleep(0.02)
        self.service = subprocess.Popen([python, os.path.abspath(__file__), self.config, self.record],
                                        env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address),
                                        stdout=subprocess.PIPE, text=True)
        if self.service.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the stand-in for logind did not start")

    def set(self, inhibitors=None, units=None):
        """Changes what the stand-in answers. inhibitors: (what, who, why,
        mode) tuples; units: {name: ActiveState, or None: no answer}."""
        current = {"inhibitors": [], "units": {}}
        if os.path.exists(self.config):
            with open(self.config) as config:
                current = json.load(config)
        if inhibitors is not None:
            current["inhibitors"] = [list(i) + [0, 4242] for i in inhibitors]
        if units is not None:
            current["units"] = units
        temporary = self.config + ".new"
        with open(temporary, "w") as out:
            json.dump(current, out)
        os.replace(temporary, self.config)

    def power_offs(self):
        """The PowerOff calls logind would have carried out, as their lines."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as record:
            return record.read().splitlines()

    def close(self):
        for process in (getattr(self, "service", None), self.daemon):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


def serve(config_path, record_path):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])

    def config():
        with open(config_path) as source:
            return json.load(source)

    class Logind(dbus.service.Object):
        @dbus.service.method("org.freedesktop.login1.Manager", in_signature="", out_signature="a(ssssuu)")
        def ListInhibitors(self):
            return dbus.Array([dbus.Struct((w, who, why, mode, dbus.UInt32(uid), dbus.UInt32(pid)))
                               for w, who, why, mode, uid, pid in config()["inhibitors"]], signature="(ssssuu)")

        @dbus.service.method("org.freedesktop.login1.Manager", in_signature="b", out_signature="")
        def PowerOff(self, interactive):
            with open(record_path, "a") as record:
                record.write(f"PowerOff {str(bool(interactive)).lower()}\n")

    class Units(dbus.service.FallbackObject):
        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v",
                             rel_path_keyword="path", async_callbacks=("reply", "error"))
        def Get(self, interface, name, path, reply, error):
            # sd_bus_path_encode's escapes: "_2e" for ".", and so on.
            encoded = path.rsplit("/", 1)[-1]
            unit = _decode(encoded)
            if interface != "org.freedesktop.systemd1.Unit" or name != "ActiveState":
                error(dbus.exceptions.DBusException("unknown property",
                                                    name="org.freedesktop.DBus.Error.UnknownProperty"))
                return
            state = config()["units"].get(unit, "inactive")
            # A unit whose state is None is asked about in vain: systemd hangs.
            if state is not None:
                reply(dbus.String(state))

    names = [dbus.service.BusName("org.freedesktop.login1", bus), dbus.service.BusName("org.freedesktop.systemd1", bus)]
    Logind(bus, "/org/freedesktop/login1")
    Units(bus, "/org/freedesktop/systemd1/unit")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del names


def _decode(encoded):
    out, i = bytearray(), 0
    while i < len(encoded):
        if encoded[i] == "_" and i + 3 <= len(encoded):
            out.append(int(encoded[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(ord(encoded[i]))
            i += 1
    return out.decode()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
