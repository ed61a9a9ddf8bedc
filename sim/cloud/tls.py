"""TLS listeners of the stand-in cloud.

A listener {name, port, CloudId, chain, TLS range} serves on 127.0.0.1 and ::1
(the same port on both). After the handshake it records the server name the
client sent and the protocol version, then dispatches on the first two bytes
of the stream:

    0x8F01  cloud link        (link.py, when the listener has a link service)
    0x3E01  large-file upload (served by later work: closed, reported)
    0x9F01  large-file download (served by later work: closed, reported)
    0xEC01  echo: every later byte comes back (for the socket tests)

Anything else is closed.
"""

import asyncio
import hashlib
import os
import socket
import ssl
import tempfile

from .notify import notify

ECHO = 0xEC01
LATER_SERVICES = {0x8F01: "link", 0x3E01: "upload", 0x9F01: "download"}

_VERSIONS = {
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


def parse_spec(text):
    """name=a,port=0,cloud_id=1,chain=leaf1+ca1,tls=1.2-1.3 -> dict."""
    spec = {"port": 0, "cloud_id": 1, "tls": "1.2-1.3"}
    for part in text.split(","):
        key, _, value = part.partition("=")
        spec[key.strip()] = value.strip()
    if "name" not in spec or "chain" not in spec:
        raise ValueError(f"listener needs name and chain: {text}")
    spec["port"] = int(spec["port"])
    spec["cloud_id"] = int(spec["cloud_id"])
    spec["chain"] = spec["chain"].split("+")
    return spec


def _der_of(pem_path):
    with open(pem_path, encoding="ascii") as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class Listener:
    def __init__(self, spec, pki, link=None, download=None, upload=None):
        self.spec = spec
        self.link = link
        self.download = download
        self.upload = upload
        self.name = spec["name"]
        self.pki = pki
        self.servers = []
        self.port = spec["port"]
        self.chain_info = []
        self._chain_file = None
        self._sni = {}

    def _context(self):
        chain = self.spec["chain"]
        pems = [os.path.join(self.pki, f"{part}.crt") for part in chain]
        fd, path = tempfile.mkstemp(prefix=f"standin-{self.name}-", suffix=".pem")
        with os.fdopen(fd, "w", encoding="ascii") as out:
            for pem in pems:
                with open(pem, encoding="ascii") as f:
                    out.write(f.read())
        self._chain_file = path
        for position, pem in enumerate(pems):
            der = _der_of(pem)
            self.chain_info.append(
                {"position": position, "name": chain[position], "der_length": len(der),
                 "sha256": hashlib.sha256(der).hexdigest()})
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        low, _, high = self.spec["tls"].partition("-")
        context.minimum_version = _VERSIONS[low]
        context.maximum_version = _VERSIONS[high or low]
        context.load_cert_chain(path, os.path.join(self.pki, f"{chain[0]}.key"))
        context.sni_callback = self._record_sni
        return context

    def _record_sni(self, ssl_object, server_name, _context):
        self._sni[id(ssl_object)] = server_name

    async def start(self):
        context = self._context()
        # The same port on both loopback addresses: the IPv4 one picks it.
        for attempt in range(20):
            v4 = await asyncio.start_server(self._serve, "127.0.0.1", self.port, ssl=context,
                                            family=socket.AF_INET)
            port = v4.sockets[0].getsockname()[1]
            try:
                v6 = await asyncio.start_server(self._serve, "::1", port, ssl=context,
                                                family=socket.AF_INET6)
            except OSError:
                v4.close()
                if self.port != 0 or attempt == 19:
                    raise
                continue
            self.port = port
            self.servers = [v4, v6]
            return

    def close(self):
        for server in self.servers:
            server.close()
        if self._chain_file:
            os.unlink(self._chain_file)
            self._chain_file = None

    async def _serve(self, reader, writer):
        ssl_object = writer.get_extra_info("ssl_object")
        peer = writer.get_extra_info("peername")
        sni = self._sni.pop(id(ssl_object), None) if ssl_object else None
        notify("connect", listener=self.name, cloud_id=self.spec["cloud_id"], sni=sni,
               version=ssl_object.version() if ssl_object else None, peer=str(peer[0]))
        try:
            head = await reader.readexactly(2)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            notify("disconnect", listener=self.name, reason="closed before a service was chosen")
            writer.close()
            return
        service = int.from_bytes(head, "big")
        reason = "done"
        try:
            if service == ECHO:
                notify("service", listener=self.name, service="echo")
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            elif service == 0x8F01 and self.link is not None:
                info = {"listener": self.name, "cloud_id": self.spec["cloud_id"], "sni": sni,
                        "tls": ssl_object.version() if ssl_object else None, "peer": str(peer[0])}
                reason = await self.link.serve(reader, writer, head, info)
            elif service == 0x9F01 and self.download is not None:
                notify("service", listener=self.name, service="download")
                reason = await self.download.serve(reader, writer, head)
            elif service == 0x3E01 and self.upload is not None:
                notify("service", listener=self.name, service="upload")
                info = {"listener": self.name, "sni": sni, "tls": ssl_object.version() if ssl_object else None}
                reason = await self.upload.serve(reader, writer, head, info)
            elif service in LATER_SERVICES:
                notify("unserved", listener=self.name, service=LATER_SERVICES[service])
            else:
                notify("closed", listener=self.name, reason=f"unknown service 0x{service:04X}")
        except (ConnectionError, ssl.SSLError) as error:
            reason = "connection failed: %s" % error
        finally:
            notify("disconnect", listener=self.name, reason=reason)
            writer.close()
