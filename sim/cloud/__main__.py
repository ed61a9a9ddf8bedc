"""python3 -m sim.cloud serve --control stdio --pki DIR --listener SPEC... [--proxy SPEC...]

Prints one ready line (ports; DER length and SHA-256 per chain position), then
JSON-lines notifications. The stand-in ends when its control input closes.
"""

import argparse
import asyncio
import sys

from . import proxy as proxy_module
from . import tls
from .notify import notify


async def serve(args):
    listeners = [tls.Listener(tls.parse_spec(text), args.pki) for text in args.listener]
    proxies = [proxy_module.Proxy(proxy_module.parse_spec(text)) for text in args.proxy]
    for item in listeners + proxies:
        await item.start()
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)  # failed handshakes are the tests' business
    notify("ready",
           ports={item.name: item.port for item in listeners + proxies},
           chains={item.name: item.chain_info for item in listeners})
    # The control input: its end stops the stand-in.
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line or line.strip() == b'{"command": "close"}':
            break
    for item in listeners + proxies:
        item.close()


def main():
    parser = argparse.ArgumentParser(prog="python3 -m sim.cloud")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("serve", help="serve TLS listeners and proxies for a test")
    run.add_argument("--control", choices=["stdio"], default="stdio")
    run.add_argument("--pki", required=True, help="folder made by make-pki.sh")
    run.add_argument("--listener", action="append", default=[], help="name=,port=,cloud_id=,chain=a+b,tls=1.2-1.3")
    run.add_argument("--proxy", action="append", default=[], help="name=,port=,mode=split|refuse|long|exact|malformed|silent")
    args = parser.parse_args()
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
