#!/usr/bin/python3
# Sends, through the bus at ADDRESS, signals to the connection named DESTINATION
# whose bodies the reference library builds and the bus validates and relays:
# arrays of many small containers, deep nesting of structs and dict entries,
# and one message larger than a client may hold. "Done" comes last.
# Usage: dbus_relay_driver.py ADDRESS DESTINATION

import sys

import dbus
import dbus.lowlevel


def nested(structs, entries):
    """structs structs around entries dict entries (a{y...}) around a byte."""
    value = dbus.Byte(9)
    signature = "y"
    for _ in range(entries):
        value = dbus.Dictionary({dbus.Byte(1): value}, signature="y" + signature)
        signature = "a{y" + signature + "}"
    for _ in range(structs):
        value = dbus.Struct((value,), signature=signature)
        signature = "(" + signature + ")"
    return value, signature


def main():
    address, destination = sys.argv[1], sys.argv[2]
    bus = dbus.bus.BusConnection(address)
    count = 30000
    bodies = [
        ("ManyByteVariants", dbus.Array([dbus.Byte(5, variant_level=1)] * count, signature="v"), "av"),
        ("ManyByteArrays", dbus.Array([dbus.Array([], signature="y")] * count, signature="ay"), "aay"),
        ("ManyVariantArrays", dbus.Array([dbus.Array([], signature="v")] * count, signature="av"), "aav"),
        ("ManyByteStructs", dbus.Array([dbus.Struct((dbus.Byte(7),), signature="y")] * count, signature="(y)"),
         "a(y)"),
    ]
    value, signature = nested(20, 13)
    bodies.append(("StructsAroundDictEntries", value, signature))
    value, signature = nested(16, 24)
    bodies.append(("SixtyFourDeep", value, signature))
    # Past what a client may hold for its size: skipped, the stream goes on.
    bodies.append(("TooManyByteArrays", dbus.Array([dbus.Array([], signature="y")] * 480000, signature="ay"), "aay"))
    bodies.append(("Done", dbus.String("done"), "s"))
    for member, value, signature in bodies:
        message = dbus.lowlevel.SignalMessage("/org/example/Relay", "org.example.Relay", member)
        message.set_destination(destination)
        message.append(value, signature=signature)
        bus.send_message(message)
    bus.flush()
    bus.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
