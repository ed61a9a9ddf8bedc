#!/usr/bin/python3
"""Stand-in systemd for tests: owns org.freedesktop.systemd1 on a bus.

Test equipment, not a product feature. Serves the manager's ListUnits
(a(ssssssouso)) and GetUnit, the units' Properties Get and GetAll, and sends
UnitNew, UnitRemoved, PropertiesChanged and Reloading. Driven by JSON lines on
standard input; each line is answered by one JSON line on standard output:

  {"op": "add", "name": "a.service", "props": {...}, "signal": true}
  {"op": "change", "name": "a.service", "props": {"ExecStart": [...]}}
  {"op": "remove", "name": "a.service"}
  {"op": "reload", "start": true}          Reloading(true) / (false)
  {"op": "storm", "count": 100, "prefix": "storm"}   UnitNew for new units
  {"op": "replies", "mode": "normal" | "slow" | "silent", "delay_ms": 500}
  {"op": "signal", "member": "UnitNew", "args": ["x.service"]}  raw, malformed
  {"op": "ping"}
  {"op": "load", "dir": "/path"}    a running unit for each *.service file there
                                    (ExecStart= gives the program, MainPID a number)
  {"op": "calls"}                   the StopUnit, DisableUnitFiles and Reload calls
                                    received since the last "calls", in order

Usage: systemd_standin.py ADDRESS [--units N] [--watch DIR]

--watch DIR: every half second the *.service files of DIR are units, as
systemd has the units an installer wrote and started: a new file adds a
running unit (as "load" does), a file gone removes its unit.
"""

import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.systemd1"
MANAGER_PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"


def unit_path(name):
    out = []
    for i, ch in enumerate(name):
        if ch.isascii() and (ch.isalnum() and not (i == 0 and ch.isdigit())):
            out.append(ch)
        else:
            out.append("_%02x" % ord(ch))
    return MANAGER_PATH + "/unit/" + "".join(out)


def default_props(name):
    kind = name.rsplit(".", 1)[-1]
    props = {
        "Id": dbus.String(name),
        "Description": dbus.String("Stand-in " + name),
        "FragmentPath": dbus.String("/lib/systemd/system/" + name),
        "ActiveState": dbus.String("active"),
        "UnitFileState": dbus.String("enabled"),
        "LoadState": dbus.String("loaded"),
        "Before": dbus.Array(["b.target", "a.target"], signature="s"),
        "After": dbus.Array(["basic.target"], signature="s"),
    }
    if kind == "service":
        props["Type"] = dbus.String("simple")
        props["ExecStart"] = dbus.Array(
            [dbus.Struct(("/usr/bin/" + name.split(".")[0], ["-f", "--x"], False), signature="sasb")],
            signature="(sasb)")
    elif kind == "timer":
        props["Persistent"] = dbus.Boolean(False)
        props["OnBootSec"] = dbus.UInt64(60000000)
    return props


def to_dbus(name, value):
    if name == "ExecStart":
        return dbus.Array([dbus.Struct((v[0], v[1], bool(v[2])), signature="sasb") for v in value],
                          signature="(sasb)")
    if isinstance(value, bool):
        return dbus.Boolean(value)
    if isinstance(value, int):
        return dbus.UInt64(value)
    if isinstance(value, list):
        return dbus.Array([str(v) for v in value], signature="s")
    return dbus.String(str(value))


class Replies:
    mode = "normal"
    delay_ms = 0

    @classmethod
    def answer(cls, ok, value, member):
        if cls.mode == "silent":
            # Said on the control output so that a test knows the call arrived.
            print(json.dumps({"called": member}), flush=True)
            return
        if cls.mode == "slow":
            GLib.timeout_add(cls.delay_ms, lambda: (ok(value), False)[1])
            return
        ok(value)


class Unit(dbus.service.Object):
    def __init__(self, bus, name, props):
        self.name = name
        self.path = unit_path(name)
        self.props = props
        super().__init__(bus, self.path)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("ok", "err"))
    def GetAll(self, interface, ok, err):
        Replies.answer(ok, dbus.Dictionary(self.props, signature="sv"), "GetAll")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v",
                         async_callbacks=("ok", "err"))
    def Get(self, interface, prop, ok, err):
        if prop not in self.props:
            err(dbus.exceptions.DBusException("Unknown property", name="org.freedesktop.DBus.Error.UnknownProperty"))
            return
        Replies.answer(ok, self.props[prop], "Get")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.units = {}
        self.calls = []
        super().__init__(bus, MANAGER_PATH)

    def add(self, name, props, signal):
        unit = Unit(self.bus, name, props)
        self.units[name] = unit
        if signal:
            self.UnitNew(name, unit.path)

    def remove(self, name, signal=True):
        unit = self.units.pop(name)
        unit.remove_from_connection()
        if signal:
            self.UnitRemoved(name, unit.path)

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(ssssssouso)",
                         async_callbacks=("ok", "err"))
    def ListUnits(self, ok, err):
        rows = []
        for name, unit in sorted(self.units.items()):
            p = unit.props
            rows.append((name, str(p.get("Description", "")), str(p.get("LoadState", "")),
                         str(p.get("ActiveState", "")), "running", "", dbus.ObjectPath(unit.path),
                         dbus.UInt32(0), "", dbus.ObjectPath("/")))
        Replies.answer(ok, dbus.Array(rows, signature="(ssssssouso)"), "ListUnits")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o",
                         async_callbacks=("ok", "err"))
    def GetUnit(self, name, ok, err):
        if name not in self.units:
            err(dbus.exceptions.DBusException("Unit %s not loaded." % name,
                                              name="org.freedesktop.systemd1.NoSuchUnit"))
            return
        Replies.answer(ok, dbus.ObjectPath(self.units[name].path), "GetUnit")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.calls.append(["StopUnit", name, mode])
        if name not in self.units:
            raise dbus.exceptions.DBusException("Unit %s not loaded." % name,
                                                name="org.freedesktop.systemd1.NoSuchUnit")
        self.units[name].props["SubState"] = dbus.String("dead")
        return dbus.ObjectPath(MANAGER_PATH + "/job/1")

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, names, runtime):
        self.calls.append(["DisableUnitFiles"] + [str(n) for n in names] + [bool(runtime)])
        return dbus.Array([], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        self.calls.append(["Reload"])

    @dbus.service.signal(MANAGER, signature="so")
    def UnitNew(self, name, path):
        pass

    @dbus.service.signal(MANAGER, signature="so")
    def UnitRemoved(self, name, path):
        pass

    @dbus.service.signal(MANAGER, signature="b")
    def Reloading(self, active):
        pass


def service_files(folder):
    return sorted(e for e in os.listdir(folder) if e.endswith(".service")) if os.path.isdir(folder) else []


def load_unit(manager, folder, entry, signal):
    """A running unit for the unit file folder/entry (its ExecStart= program)."""
    program = ""
    with open(os.path.join(folder, entry)) as unit_file:
        for text in unit_file:
            if text.startswith("ExecStart=") and text[len("ExecStart="):].split():
                program = text[len("ExecStart="):].split()[0]
    props = default_props(entry)
    props["ExecStart"] = to_dbus("ExecStart", [[program, [program], False]])
    props["SubState"] = dbus.String("running")
    props["MainPID"] = dbus.UInt32(4000 + len(manager.units))
    manager.add(entry, props, signal)


class Watch:
    """The units of a unit file folder, followed by polling."""

    def __init__(self, manager, bus, folder):
        self.manager, self.bus, self.folder = manager, bus, folder
        self.loaded = set()

    def poll(self):
        try:
            present = set(service_files(self.folder))
            for entry in sorted(present - self.loaded):
                load_unit(self.manager, self.folder, entry, True)
            for entry in sorted(self.loaded - present):
                if entry in self.manager.units:
                    self.manager.remove(entry)
            self.loaded = present
            self.bus.flush()
        except (OSError, dbus.exceptions.DBusException) as error:  # a file half written: the next poll
            print(json.dumps({"watch_error": str(error)}), file=sys.stderr, flush=True)
        return True


def handle(manager, bus, line):
    cmd = json.loads(line)
    op = cmd.get("op")
    if op == "add":
        props = default_props(cmd["name"])
        for k, v in cmd.get("props", {}).items():
            props[k] = to_dbus(k, v)
        manager.add(cmd["name"], props, cmd.get("signal", True))
    elif op == "change":
        unit = manager.units[cmd["name"]]
        changed = {}
        for k, v in cmd.get("props", {}).items():
            unit.props[k] = to_dbus(k, v)
            changed[k] = unit.props[k]
        unit.PropertiesChanged("org.freedesktop.systemd1.Unit", dbus.Dictionary(changed, signature="sv"),
                               dbus.Array([], signature="s"))
    elif op == "remove":
        manager.remove(cmd["name"], cmd.get("signal", True))
    elif op == "reload":
        manager.Reloading(bool(cmd.get("start", True)))
    elif op == "storm":
        prefix = cmd.get("prefix", "storm")
        for i in range(int(cmd.get("count", 100))):
            name = "%s%d.service" % (prefix, i)
            manager.add(name, default_props(name), True)
    elif op == "replies":
        Replies.mode = cmd.get("mode", "normal")
        Replies.delay_ms = int(cmd.get("delay_ms", 0))
    elif op == "signal":
        msg = dbus.lowlevel.SignalMessage(MANAGER_PATH, MANAGER, cmd["member"])
        for a in cmd.get("args", []):
            msg.append(a)
        bus.send_message(msg)
    elif op == "load":
        folder = cmd["dir"]
        for entry in service_files(folder):
            load_unit(manager, folder, entry, cmd.get("signal", True))
    elif op == "calls":
        calls, manager.calls = manager.calls, []
        bus.flush()
        return {"ok": op, "calls": calls}
    elif op != "ping":
        return {"error": "unknown op %s" % op}
    bus.flush()
    return {"ok": op, "units": len(manager.units)}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName(BUS_NAME, bus)
    manager = Manager(bus)
    count = 0
    if "--units" in sys.argv:
        count = int(sys.argv[sys.argv.index("--units") + 1])
    for i in range(count):
        unit = "unit%d.service" % i
        manager.add(unit, default_props(unit), False)
    if "--watch" in sys.argv:
        watch = Watch(manager, bus, sys.argv[sys.argv.index("--watch") + 1])
        watch.poll()
        GLib.timeout_add(500, watch.poll)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        line = line.strip()
        if line:
            try:
                reply = handle(manager, bus, line)
            except Exception as e:  # answered, never fatal to the stand-in
                reply = {"error": str(e)}
            print(json.dumps(reply), flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print(json.dumps({"ready": bus.get_unique_name(), "owner": name.get_name()}), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
