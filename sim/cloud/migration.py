"""Host migration commands of the stand-in: the request, its cancellation, the
acknowledgement of the sensor's completion notice, a channel file of the drop
folder staged for the migration, the sensor update's manifest, and the cut-over, which offers a manifest
file from the files/ folder as a download that completes with
HostMigrationManifestDownloadComplete.

Each builds the send_event request that the control socket (or a test's
stdio control) carries to the connected sensor.
"""

import hashlib
import os

LFO_DOWNLOAD_REQUEST = 0x308000AD
MANIFEST_DOWNLOAD_COMPLETE = 0x31000CC0
STAGED_CHANNEL_DOWNLOAD_COMPLETE = 0x31000CC3
UPDATE_MANIFEST_DOWNLOAD_COMPLETE = 0x310000B8
# Field 47 of channel downloads: bits 23..27 select the channel manager.
REQUESTER_CHANNELS = 1 << 23
# The requester id of the cut-over manifest's download (not the channel
# manager's range).
CUT_OVER_REQUESTER = 0x00C00001


def _cloud_id(text):
    value = bytes.fromhex(text.replace("-", ""))
    if len(value) != 16:
        raise ValueError("a customer or agent id is 16 bytes of hex: %s" % text)
    return value.hex()


def migrate(migration_id, customer_id, agent_id):
    return {"command": "send_event", "event": "HostMigrationRequest",
            "fields": {"HostMigrationId": migration_id, "TargetCustomerId": _cloud_id(customer_id),
                       "TargetAgentId": _cloud_id(agent_id)}}


def cancel(migration_id):
    return {"command": "send_event", "event": "HostMigrationCancel", "fields": {"HostMigrationId": migration_id}}


def acknowledge(migration_id):
    return {"command": "send_event", "event": "HostMigrationCompleteReceived",
            "fields": {"HostMigrationId": migration_id}}


def cut_over(files, name, port, completion=MANIFEST_DOWNLOAD_COMPLETE):
    """The download request of files/<name>; the name must be a plain file
    name of that folder."""
    if not name or os.path.basename(name) != name or name in (".", ".."):
        raise ValueError("the manifest is a file name of the files folder: %r" % name)
    path = os.path.join(files, name)
    if os.path.islink(path) or not os.path.isfile(path):
        raise ValueError("no manifest %s" % path)
    with open(path, "rb") as handle:
        data = handle.read()
    return {"command": "send_event", "event": LFO_DOWNLOAD_REQUEST,
            "fields": {"57": "localhost", "58": port, "59": "/" + name, "15": name,
                       "64": completion, "71": hashlib.sha256(data).hexdigest(),
                       "47": CUT_OVER_REQUESTER}}


def offer_update(files, name, port):
    """A sensor update manifest of the files folder (format 2: the body of a
    `qvcontent packages` channel file after its 20-byte header), offered as a
    download completing with the update actor's manifest event; its records
    name the update files, served from there."""
    return cut_over(files, name, port, UPDATE_MANIFEST_DOWNLOAD_COMPLETE)


def stage_channel(channels, migration_id, name, port, requester=REQUESTER_CHANNELS | 0x7000):
    """The download of a drop-folder channel file into the migration's
    staging directory, completing as a staged channel file."""
    if not name or os.path.basename(name) != name or not name.startswith("C-"):
        raise ValueError("a channel file name of the drop folder: %r" % name)
    path = os.path.join(channels, name)
    if os.path.islink(path) or not os.path.isfile(path):
        raise ValueError("no channel file %s" % path)
    with open(path, "rb") as handle:
        data = handle.read()
    return {"command": "send_event", "event": LFO_DOWNLOAD_REQUEST,
            "fields": {"57": "localhost", "58": port, "59": "/channels/" + name,
                       "15": "HM-%s/%s" % (migration_id, name), "64": STAGED_CHANNEL_DOWNLOAD_COMPLETE,
                       "71": hashlib.sha256(data).hexdigest(), "47": requester}}
