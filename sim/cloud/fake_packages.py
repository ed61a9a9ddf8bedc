"""make run with SARNEL_FAKE_PACKAGES=1: the fake collector and query engine
that the build makes are placed where the package manager would place the
real ones, and once the sensor is connected the stand-in announces them
(PackageStatus with their version hashes, as the package manager would) and
asks for one collection and one query with inline results.

Collector: PELM/bin/collector_linux64, package hash the file's SHA-256.
Query engine: Morvikon/bin/osqueryd, fips.so, fips.cnf and openssl.cnf, package
hash the SHA-256 of the four files' sorted SHA-256 digests."""

import asyncio
import hashlib
import os
import shutil

VARIABLE = "SARNEL_FAKE_PACKAGES"
COLLECTOR_PACKAGE = "PELM_Collector"
QUERY_PACKAGE = "Endpoint_Query"
FIPS_CONFIGURATION = b"[fips_sect]\nactivate = 1\n"
OPENSSL_CONFIGURATION = b"openssl_conf = openssl_init\n"


def wanted():
    return os.environ.get(VARIABLE, "") == "1"


def _install(source, target, mode):
    os.makedirs(os.path.dirname(target), mode=0o750, exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode)


def place(build, install_root="/opt/Velmonquist"):
    """Copies the fakes into place; returns the two package hashes (hex)."""
    testing = os.path.join(build, "response", "collection", "testing")
    collector = os.path.join(install_root, "PELM", "bin", "collector_linux64")
    _install(os.path.join(testing, "fake_collector"), collector, 0o740)
    engine_folder = os.path.join(install_root, "Morvikon", "bin")
    # The query actor makes its folders only when it finds no engine folder:
    # placed before its first start, the results folder is made here too.
    os.makedirs(os.path.join(install_root, "Morvikon", "results"), mode=0o750, exist_ok=True)
    _install(os.path.join(testing, "fake_query_engine"), os.path.join(engine_folder, "osqueryd"), 0o740)
    _install(os.path.join(testing, "libfake_fips.so"), os.path.join(engine_folder, "fips.so"), 0o740)
    digests = []
    for name, data in (("fips.cnf", FIPS_CONFIGURATION), ("openssl.cnf", OPENSSL_CONFIGURATION)):
        with open(os.path.join(engine_folder, name), "wb") as f:
            f.write(data)
    for name in ("osqueryd", "fips.so", "fips.cnf", "openssl.cnf"):
        with open(os.path.join(engine_folder, name), "rb") as f:
            digests.append(hashlib.sha256(f.read()).digest())
    with open(collector, "rb") as f:
        collector_hash = hashlib.sha256(f.read()).hexdigest()
    query_hash = hashlib.sha256(b"".join(sorted(digests))).hexdigest()
    return collector_hash, query_hash


async def drive(link, say, hashes, pause=3.0):
    """Once a connection is up: a collection (its first request teaches the
    actor the package id), the packages' announcements, and a query with
    inline results."""
    while True:
        try:
            link._connection(None)
            break
        except ValueError:
            await asyncio.sleep(0.5)
    await asyncio.sleep(pause)
    collector_hash, query_hash = hashes
    steps = (
        ("PelmCollectionRequest", {"RequestUuid": "00" * 16, "PackageIdentifier": COLLECTOR_PACKAGE,
                                   "CollectionCommandLine": "--stderr 10"}),
        ("PackageStatus", {"PackageIdentifier": COLLECTOR_PACKAGE, "DirectoryPath": "/opt/Velmonquist/PELM/bin",
                           "Status": 0, "PackageVersionHash": collector_hash}),
        ("PackageStatus", {"PackageIdentifier": QUERY_PACKAGE, "DirectoryPath": "/opt/Velmonquist/Morvikon/bin",
                           "Status": 0, "PackageVersionHash": query_hash}),
        ("EndpointQueryInternalActionRequest", {"RequestUuid": "00" * 16, "QueryInternalAction": 12}),
        ("PelmCollectionRequest", {"RequestUuid": "c011ec7100000000000000000000" + "0001",
                                   "PackageIdentifier": COLLECTOR_PACKAGE,
                                   "CollectionCommandLine": "--stderr 4096 --exit 0"}),
        ("EndpointQueryRequest", {"RequestUuid": "9e41000000000000000000000000" + "0001",
                                  "QueryCommandLine": "--stdout 2000"}),
    )
    for name, fields in steps:
        try:
            link.send_event(name, fields)
            say("cloud", "fake packages: sent %s" % name)
        except ValueError as error:
            say("cloud", "fake packages: %s not sent: %s" % (name, error))
        await asyncio.sleep(pause)
