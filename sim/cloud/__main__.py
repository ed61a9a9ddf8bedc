"""python3 -m sim.cloud serve --control stdio --pki DIR --listener SPEC... [--proxy SPEC...]
                           [--data DIR] [--manifest FILE] [--channels DIR] [--files DIR]
                           [--download-policy JSON...] [--uploads DIR]
python3 -m sim.cloud run --build DIR --pki DIR --data DIR [--until EVENT --timeout S]
                         [--cloud-requests all|none|NAME,...] [--no-cloud-request NAME]... [--no-report-tags]
python3 -m sim.cloud send [--socket PATH] EVENT [field=value ...]
python3 -m sim.cloud summary [--data DIR] [--event NAME]... [--field NAME]... [--enriched] [--reports]
                             [--patterns] [--detections [--rules TABLE]]
python3 -m sim.cloud request-entities [--socket PATH] [--type T] [--reference N] SOURCE

serve prints one ready line (ports; DER length and SHA-256 per chain
position), then JSON-lines notifications, and takes control commands on
stdin (control.py); it ends when its control input closes. run is `make run`
(run.py; the cloud's schedule of requests and the report tags: README.md).
send sends one command event through a running `make run`.
"""

import argparse
import asyncio
import json
import os
import sys
import tempfile

from . import codec
from . import channels as channels_module
from . import download as download_module
from . import control as control_module
from . import link as link_module
from . import proxy as proxy_module
from . import store as store_module
from . import upload as upload_module
from . import tls
from .notify import notify, notify_lines


async def serve(args):
    manifest = codec.Manifest.load(args.manifest) if args.manifest else None
    store = store_module.Store(args.data)
    link = link_module.LinkService(store, manifest, notify, notify_lines=notify_lines,
                                   decoder=(args.manifest or "") if args.decoder else None, decoders=args.decoders)
    download = download_module.DownloadService(args.files, args.channels, notify)
    for text in args.download_policy:
        download.set_policy(json.loads(text))
    uploads = args.uploads or (os.path.join(args.data, "uploads") if args.data else tempfile.mkdtemp(prefix="standin-uploads-"))
    upload = upload_module.UploadService(uploads, notify, store=store)
    if args.upload_policy:
        upload.set_policy(**json.loads(args.upload_policy))
    listeners = [tls.Listener(tls.parse_spec(text), args.pki, link, download=download, upload=upload)
                 for text in args.listener]
    proxies = [proxy_module.Proxy(proxy_module.parse_spec(text)) for text in args.proxy]
    for item in listeners + proxies:
        await item.start()
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)  # failed handshakes are the tests' business
    notify("ready",
           ports={item.name: item.port for item in listeners + proxies},
           chains={item.name: item.chain_info for item in listeners})
    stop = asyncio.Event()
    control = control_module.Control(link, stop, download=download, upload=upload)
    reader = asyncio.create_task(control.serve_stdio())
    drops = None
    if args.channels and listeners:
        folder = channels_module.DropFolder(args.channels, link, listeners[0].port, notify)
        drops = asyncio.create_task(folder.run(stop))
    await stop.wait()
    reader.cancel()
    if drops:
        drops.cancel()
    for item in listeners + proxies:
        item.close()
    store.close()


def main():
    parser = argparse.ArgumentParser(prog="python3 -m sim.cloud")
    commands = parser.add_subparsers(dest="command", required=True)
    serve_parser = commands.add_parser("serve", help="serve TLS listeners and proxies for a test")
    serve_parser.add_argument("--control", choices=["stdio"], default="stdio")
    serve_parser.add_argument("--pki", required=True, help="folder made by make-pki.sh")
    serve_parser.add_argument("--listener", action="append", default=[], help="name=,port=,cloud_id=,chain=a+b,tls=1.2-1.3")
    serve_parser.add_argument("--proxy", action="append", default=[], help="name=,port=,mode=split|refuse|long|exact|malformed|silent")
    serve_parser.add_argument("--data", help="folder for connections.jsonl, events.jsonl, commands.jsonl")
    serve_parser.add_argument("--manifest", help="<config>.manifest.json written by qvconfc")
    serve_parser.add_argument("--decoder", action="store_true",
                              help="decode events in a second process; this one receives, stores and acknowledges")
    serve_parser.add_argument("--decoders", type=int, default=1,
                              help="with --decoder: how many decoder processes take the batches in turn")
    serve_parser.add_argument("--uploads", help="folder of stored uploads, named by SHA-256 (default <data>/uploads)")
    serve_parser.add_argument("--upload-policy", help="JSON object of set_upload_policy's options")
    serve_parser.add_argument("--channels", help="drop folder of channel files offered to the sensor (C-*.sys)")
    serve_parser.add_argument("--files", help="folder the download server serves paths other than /channels/ from")
    serve_parser.add_argument("--download-policy", action="append", default=[],
                              help="a download server policy as JSON (download.py), applied in order")

    run_parser = commands.add_parser("run", help="the stand-in and the sensor in the foreground (make run)")
    from . import run as run_module
    run_module.add_arguments(run_parser)

    send_parser = commands.add_parser("send", help="send a command event through a running `make run`")
    send_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    send_parser.add_argument("--conn", type=int)
    send_parser.add_argument("event", help="event name or id")
    send_parser.add_argument("fields", nargs="*", help="field=value (numbers decimal or 0x; buffers as hex)")

    from . import inventory as inventory_module
    request_parser = commands.add_parser("request-entities",
                                         help="ask the sensor for a source's entity state (event 1599)")
    request_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    request_parser.add_argument("--type", type=int, default=3, help="batch type (3, CloudFull, by default)")
    request_parser.add_argument("--reference", type=int, help="the cloud's reference BatchId")
    request_parser.add_argument("source", type=int, help="inventory source 0, 1 or 2")

    from . import migration as migration_module
    migrate_parser = commands.add_parser("migrate", help="ask the sensor to move to another customer id")
    migrate_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    migrate_parser.add_argument("migration_id")
    migrate_parser.add_argument("customer_id", help="16 bytes of hex")
    migrate_parser.add_argument("agent_id", help="16 bytes of hex")
    for name, text in (("cancel-migration", "cancel a staging migration"),
                       ("ack-migration", "acknowledge the sensor's completed migration")):
        sub = commands.add_parser(name, help=text)
        sub.add_argument("--socket", default="build/run/cloud/control.sock")
        sub.add_argument("migration_id")
    stage_parser = commands.add_parser("stage-channel", help="stage a drop-folder channel file for a migration")
    stage_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    stage_parser.add_argument("--channels", default="build/run/cloud/channels")
    stage_parser.add_argument("--port", type=int, default=28443)
    stage_parser.add_argument("migration_id")
    stage_parser.add_argument("name", help="a C-*.sys file of the drop folder")
    update_parser = commands.add_parser("offer-update", help="offer a sensor update manifest from the files folder")
    update_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    update_parser.add_argument("--files", default="build/run/cloud/files")
    update_parser.add_argument("--port", type=int, default=28443)
    update_parser.add_argument("name", help="a manifest file name of the files folder")
    cut_parser = commands.add_parser("cut-over", help="offer a cut-over manifest from the files folder")
    cut_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    cut_parser.add_argument("--files", default="build/run/cloud/files")
    cut_parser.add_argument("--port", type=int, default=28443)
    cut_parser.add_argument("name", help="a file name of the files folder")

    from . import applications as applications_module
    inventory_parser = commands.add_parser("start-inventory", help="ask the sensor for its application inventory")
    inventory_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    inventory_parser.add_argument("--request-id", help="hex bytes the inventory's events carry back")
    stop_inventory_parser = commands.add_parser("stop-inventory", help="stop the sensor's application inventory")
    stop_inventory_parser.add_argument("--socket", default="build/run/cloud/control.sock")
    applications_parser = commands.add_parser("applications",
                                              help="the application events of a data folder, batch by batch")
    applications_parser.add_argument("--data", default="build/run/cloud")
    from . import summary as summary_module
    summary_parser = commands.add_parser("summary", help="per event id: the count and the fields that arrived")
    summary_parser.add_argument("--data", default="build/run/cloud")
    summary_parser.add_argument("--event", action="append", default=[], help="only this event (name or id)")
    summary_parser.add_argument("--field", action="append", default=[],
                                help="a field to list first with the enriched ones")
    summary_parser.add_argument("--enriched", action="store_true",
                                help="only the enriched fields (carried by some of the events, or --field)")
    summary_parser.add_argument("--reports", action="store_true",
                                help="the latest telemetry and health report with their figures and counters")
    summary_parser.add_argument("--patterns", action="store_true",
                                help="per pattern id, the behaviour events that arrived with it")
    summary_parser.add_argument("--detections", action="store_true",
                                help="per Sigma rule of the served rule table (<data>/sigma/sigma-rules.json): its "
                                     "title, level, count and one sample")
    summary_parser.add_argument("--rules", help="with --detections: another rule table")

    args = parser.parse_args()
    if args.command == "summary":
        try:
            records = summary_module.read_records(os.path.join(args.data, "events.jsonl"))
        except OSError as error:
            print("no stored events in %s: %s" % (args.data, error), file=sys.stderr)
            sys.exit(1)
        if args.detections:
            table = summary_module.read_rule_table(
                args.rules or os.path.join(args.data, "sigma", summary_module.RULE_TABLE))
            print(summary_module.render_detections(records, table))
        elif args.patterns:
            print(summary_module.render_patterns(records))
        elif args.reports:
            from . import reports as reports_module
            print(reports_module.render(records))
        else:
            print(summary_module.render(records, args.event, args.field, all_fields=not args.enriched))
        sys.exit(0)
    if args.command == "applications":
        try:
            records = applications_module.read_records(os.path.join(args.data, "events.jsonl"))
        except OSError as error:
            print("no stored events in %s: %s" % (args.data, error), file=sys.stderr)
            sys.exit(1)
        for batch in applications_module.batches(records):
            print(applications_module.describe(batch))
        print("%d packages" % len(applications_module.package_set(records)))
        sys.exit(0)
    migration_requests = {
        "migrate": lambda: migration_module.migrate(args.migration_id, args.customer_id, args.agent_id),
        "cancel-migration": lambda: migration_module.cancel(args.migration_id),
        "ack-migration": lambda: migration_module.acknowledge(args.migration_id),
        "cut-over": lambda: migration_module.cut_over(args.files, args.name, args.port),
        "request-entities": lambda: inventory_module.entity_request(args.source, args.type, args.reference),
        "offer-update": lambda: migration_module.offer_update(args.files, args.name, args.port),
        "stage-channel": lambda: migration_module.stage_channel(args.channels, args.migration_id, args.name,
                                                                args.port),
        "start-inventory": lambda: applications_module.start(args.request_id),
        "stop-inventory": applications_module.stop,
    }
    if args.command in migration_requests:
        try:
            request = migration_requests[args.command]()
            result = control_module.send_command(args.socket, request)
        except ValueError as error:
            parser.error(str(error))
        except OSError as error:
            print("cannot reach the stand-in at %s: %s (is `make run` running?)" % (args.socket, error),
                  file=sys.stderr)
            sys.exit(1)
        print(json.dumps(result))
        sys.exit(0 if result.get("ok") else 1)
    if args.command == "serve":
        asyncio.run(serve(args))
    elif args.command == "run":
        sys.exit(run_module.main(args))
    else:
        fields = {}
        for item in args.fields:
            key, sep, value = item.partition("=")
            if not sep:
                parser.error("a field is name=value: %s" % item)
            fields[key] = value  # the codec reads it by the field's kind
        request = {"command": "send_event", "event": args.event, "fields": fields}
        if args.conn is not None:
            request["conn"] = args.conn
        try:
            result = control_module.send_command(args.socket, request)
        except OSError as error:
            print("cannot reach the stand-in at %s: %s (is `make run` running?)" % (args.socket, error),
                  file=sys.stderr)
            sys.exit(1)
        print(json.dumps(result))
        sys.exit(0 if result.get("ok") else 1)


if __name__ == "__main__":
    main()
