"""The log collector of `run --log-collector` (make run SYSTEMD=sim): the
stand-in asks for the collector as the cloud does and serves what the
sensor needs to install it.

- the configuration channel (1053, written by `qvcontent logcollector`):
  wanted, with a URL, token and bearer value of the stand-in's own;
- the install tag 0x181000000B6C among the system tags (the block tag
  0x180000000B6D stays absent);
- the package "TALLYRUN" (served_packages.py): the fake updater the build
  makes (<build>/sim/collector/qv_fake_collector_updater) as
  "tallyrun-collector-update".

The sensor's launcher runs the updater in its installer sandbox; what the
fake does is read from "/usr/local/tallyrun-collector-fake.conf" (written
by the run's set-up, "units" to install the collector's units), and the
stand-in systemd started with --watch on the unit folder reports the
units the updater wrote as running. The collector manager's reports then
arrive as LogCollectorStatus events."""

import os
import subprocess

PACKAGE = "TALLYRUN"
UPDATER = "tallyrun-collector-update"
INSTALL_TAG = 0x181000000B6C
CHANNEL_FILE = "C-00001053-00000000-00000001.sys"
CONFIGURATION = ("# The stand-in's log collector configuration\n"
                 "version 1\nwanted 1\nurl https://localhost/standin-collector\n"
                 "token standin-collector-token\nbearer standin-collector-bearer\n")
# CollectorStatusFlags of the reports.
INSTALLED_AND_RUNNING = 0x40
INSTALLED_BY_SENSOR = 0x80
LAUNCH_REPORT = 0x100
REMOVAL_REPORT = 0x200


def package(build):
    """The updater package for served_packages.serve."""
    with open(os.path.join(build, "sim", "collector", "qv_fake_collector_updater"), "rb") as f:
        return PACKAGE, [(UPDATER, f.read())]


def serve_configuration(build, data):
    channels = os.path.join(data, "channels")
    os.makedirs(channels, exist_ok=True)
    source = os.path.join(data, "logcollector.txt")
    with open(source, "w", encoding="ascii") as f:
        f.write(CONFIGURATION)
    subprocess.run([os.path.join(build, "sim", "content", "qvcontent"), "logcollector", source,
                    os.path.join(channels, CHANNEL_FILE)], check=True, stdout=subprocess.DEVNULL)
