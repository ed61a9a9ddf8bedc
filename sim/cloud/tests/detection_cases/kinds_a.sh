# Case kinds_a of detection_e2e.sh: more event kinds judged by a channel
# file alone. The pack's template of each kind (sim/content/pack/
# template-*.migo) flags an event by "sarnel-judged" in a string field and
# publishes a match of its own instance, which reaches the stand-in as a
# MigoTemplateResult naming the instance (as in case event_kinds):
#   - a DNS query for sarnel-judged-TRY.test (UDP to 127.0.0.1:53) and an
#     HTTP request for /sarnel-judged-TRY: DnsQueryInfo and HttpRequest,
#     template 326, instance 0x4A326;
#   - bpf(BPF_PROG_LOAD) of a two-instruction socket filter named
#     "sarnel-judged" (the kernel refuses the name, "-" is not allowed in
#     one; the attempt is what is reported) and finit_module of a file whose
#     .modinfo names the module sarnel-judged (no kernel loads it: it has no
#     module structure, and this kernel has no module support):
#     BPFCommandIssued and LocalKernelModeLoadImage, template 330, 0x4A330;
#   - dlopen of a copy of the C math library named sarnel-judged-lib.so:
#     InodeMapped, template 331, 0x4A331;
#   - a script holding the mark run by its #! line: ScriptContentReport,
#     template 349, 0x4A349;
#   - an HTTP response whose reason is "sarnel-judged" (a listener of the
#     case's own on port 28481): HttpResponse;
#   - an executable anonymous mapping at the address 0x28479000, made
#     executable again, locked and advised, and a read and a write of a
#     child's copy of it (process_vm_readv, process_vm_writev), with the
#     memory features' tags: MemoryMap, MemoryProtect, MemoryLock,
#     MemoryAdvise, RemoteMemoryRead and RemoteMemoryWrite, each of that
#     MemoryAddress (the remote ones are reported a page each);
#   - a file mapped executable by the try's process, which is its last
#     mapper when it exits: InodeUnmapped. The file is inode 28479 of a tmpfs
#     of the case's own, whose inodes are numbered by a counter of that mount
#     alone (the root 1, each new inode the next): the prepare makes and
#     removes files until the next number is 28479.
# The kinds' behaviour patterns (sim/content/pack/behaviour-<channel>.*) turn
# the same events into behaviour events, BehaviorDetected counted by the
# summary under the kind's pattern id: 4326 (DNS and HTTP), 4330 (module and
# program loads), 4331 (mappings), 4349 (scripts), the response by 4326 too
# (its reason); the memory events and the unmaps have no string field, and
# ConfigZero gives their matcher the address as hexadecimal text (4350) and
# the inode as "inode " and its decimal digits (4353).
# Once the noise automata of these kinds (channels 1718, 1719, 1720 and 1724:
# "sarnel-noisy" in the kind's string field) are loaded, each try also makes a
# DNS query for sarnel-noisy-TRY.test, an HTTP request for the host
# sarnel-noisy-TRY.test, a program load named sarnel-noisy, a mapping of
# sarnel-noisy-lib.so and a run of sarnel-noisy-script.sh: none of them
# reaches the stand-in, while the judged ones of the same kinds do.
kinds_a_dir() { echo "$demo/kinds-a"; }
kinds_a_cases="0x4A326:326:dns-and-http 0x4A330:330:module-and-program-loads 0x4A331:331:mappings 0x4A349:349:scripts"
kinds_a_patterns="4326:dns-and-http 4330:module-and-program-loads 4331:mappings 4349:scripts 4350:memory-events
4353:unmaps"
kinds_a_reason_port=28481
kinds_a_server=
kinds_a_unmap_inode=28479
kinds_a_unmap_device=
kinds_a_no_unmap=
kinds_a_noise_loaded=0
kinds_a_noisy=0

kinds_a_prepare() {
  dir=$(kinds_a_dir)
  mkdir -p "$dir"
  libm=$(python3 -c "import ctypes.util; print(ctypes.util.find_library('m') or '')")
  libm=$(ldconfig -p | awk -v name="$libm" '$1 == name { print $NF; exit }')
  [ -n "$libm" ] || { echo "kinds_a: no C math library to map"; return 1; }
  cp "$libm" "$dir/sarnel-judged-lib.so"
  cp "$libm" "$dir/sarnel-noisy-lib.so"
  for mark in judged noisy; do
    printf '#!/bin/sh\n# sarnel-%s\nexit 0\n' "$mark" > "$dir/sarnel-$mark-script.sh"
    chmod +x "$dir/sarnel-$mark-script.sh"
  done
  # A relocatable ELF with .modinfo and the section names only.
  python3 - "$dir/sarnel-judged.ko" <<'EOF'
import struct, sys
info = b"name=sarnel-judged\0license=GPL\0author=sarnel\0description=sarnel-judged\0version=1\0"
names = b"\0.modinfo\0.shstrtab\0"
table = 64 + len(info) + len(names)
table += -table % 8
header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
header += struct.pack("<HHIQQQIHHHHHH", 1, 62, 1, 0, 0, table, 0, 64, 0, 0, 64, 3, 2)
sections = bytes(64)
sections += struct.pack("<IIQQQQIIQQ", 1, 1, 0, 0, 64, len(info), 0, 0, 1, 0)
sections += struct.pack("<IIQQQQIIQQ", 10, 3, 0, 0, 64 + len(info), len(names), 0, 0, 1, 0)
image = header + info + names
with open(sys.argv[1], "wb") as out:
    out.write(image + bytes(table - len(image)) + sections)
EOF
  # The unmapped file, inode 28479 of a tmpfs of its own (the run's mount
  # namespace is private); its device tells its unmaps from the host's. A
  # kernel whose tmpfs numbers its inodes from one counter for all (before
  # 5.9) cannot give the number: the unmaps are then not checked.
  mkdir -p "$dir/unmap"
  mount -t tmpfs -o mode=0755 tmpfs "$dir/unmap" || return 1
  kinds_a_no_unmap=$(python3 - "$dir/unmap/mapped" "$kinds_a_unmap_inode" 2>&1 <<'EOF'
import os, sys
path, wanted = sys.argv[1], int(sys.argv[2])
while True:
    fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
    number = os.fstat(fd).st_ino
    if number >= wanted:
        break
    os.close(fd)
    os.unlink(path)
os.write(fd, b"mapped executable by case kinds_a\n")
os.close(fd)
if number != wanted:
    os.unlink(path)
    print("a new tmpfs gave inode %d, not %d (no counter of its own)" % (number, wanted))
EOF
  ) || { echo "kinds_a: no file of inode $kinds_a_unmap_inode: $kinds_a_no_unmap"; return 1; }
  if [ -n "$kinds_a_no_unmap" ]; then
    kinds_a_patterns=$(echo "$kinds_a_patterns" | tr ' ' '\n' | grep -v "^4353:" | tr '\n' ' ')
  else
    kinds_a_unmap_device=$(stat -c %d "$dir/unmap/mapped") || return 1
  fi
  # Last: a failed prepare has no cleanup.
  python3 - "$kinds_a_reason_port" > "$data/http-reason.log" 2>&1 <<'EOF' &
import http.server, sys
class Reason(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200, "sarnel-judged")
        self.send_header("Content-Length", "0")
        self.end_headers()
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Reason).serve_forever()
EOF
  kinds_a_server=$!
  # The memory features: vma (mappings, protections), advice and locks, and
  # process interaction (remote reads and writes).
  run_options="$run_options--add-system-tags
0x1800000007DD,0x180000000A08,0x1800000007DF
"
}

kinds_a_trigger() {
  dir=$(kinds_a_dir)
  if [ "$kinds_a_noise_loaded" -eq 0 ] && channels_loaded 1718 1719 1720 1724; then
    kinds_a_noise_loaded=$1
  fi
  kinds_a_now_noisy=0
  if [ "$kinds_a_noise_loaded" -ne 0 ] && [ "$1" -gt "$kinds_a_noise_loaded" ]; then
    kinds_a_now_noisy=1
    kinds_a_noisy=$((kinds_a_noisy + 1))
  fi
  python3 - "$1" "$dir" "$events" "$kinds_a_now_noisy" <<'EOF'
import ctypes, os, socket, struct, sys, time
attempt, folder, events, noisy = sys.argv[1:5]
marks = ("judged", "noisy") if noisy == "1" else ("judged",)
for mark in marks:
    query = struct.pack(">HHHHHH", int(attempt) & 0xFFFF, 0x0100, 1, 0, 0, 0)
    for label in ("sarnel-%s-%s" % (mark, attempt), "test"):
        query += bytes([len(label)]) + label.encode()
    query += b"\0" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as dns:
        dns.sendto(query, ("127.0.0.1", 53))
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
# r0 = 0; exit
program = (ctypes.c_ubyte * 16)(*bytes.fromhex("b700000000000000" "9500000000000000"))
license = ctypes.create_string_buffer(b"GPL")
for mark in marks:
    attr = (ctypes.c_ubyte * 128)()
    struct.pack_into("<IIQQ", attr, 0, 1, 2, ctypes.addressof(program), ctypes.addressof(license))
    name = b"sarnel-" + mark.encode()
    attr[48:48 + len(name)] = list(name)
    libc.syscall(321, 5, ctypes.byref(attr), ctypes.sizeof(attr))
    ctypes.CDLL(os.path.join(folder, "sarnel-%s-lib.so" % mark))
# The memory events at 0x28479000: an executable anonymous mapping there
# (the only anonymous ones reported), made executable again, locked and
# advised; then a child's copy of it read and written.
mark, length = 0x28479000, 28479
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mprotect.argtypes = libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
libc.mlock.argtypes = libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
# Read, write and execute; private, anonymous, at that address or nowhere.
if libc.mmap(mark, length, 7, 0x100022, -1, 0) == mark:
    libc.mprotect(mark, length, 7)
    libc.mlock(mark, length)
    libc.madvise(mark, length, 0)
    child = os.fork()
    if child == 0:
        time.sleep(10)
        os._exit(0)
    class Iovec(ctypes.Structure):
        _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]
    local = (ctypes.c_char * 4096)()
    here, there = Iovec(ctypes.addressof(local), 4096), Iovec(mark, 4096)
    for number in (310, 311):  # process_vm_readv, process_vm_writev
        libc.syscall(ctypes.c_long(number), ctypes.c_long(child), ctypes.byref(here), ctypes.c_ulong(1),
                     ctypes.byref(there), ctypes.c_ulong(1), ctypes.c_ulong(0))
    os.kill(child, 9)
    os.waitpid(child, 0)
    libc.munmap(mark, length)
# The unmap: this process maps inode 28479 executable (read and execute,
# private) and, alone in doing so, reports its unmap when it exits.
if os.path.exists(os.path.join(folder, "unmap", "mapped")):
    mapped = os.open(os.path.join(folder, "unmap", "mapped"), os.O_RDONLY)
    libc.mmap(None, 4096, 5, 2, mapped, 0)
    os.close(mapped)
module = os.open(os.path.join(folder, "sarnel-judged.ko"), os.O_RDONLY)
libc.syscall(313, module, b"", 0)
os.close(module)
# The sensor reads the module file as the loader sees it (its mount
# namespace, through /proc): the loader stays until its event has arrived,
# for at most five seconds.
limit = time.monotonic() + 5
while time.monotonic() < limit:
    try:
        with open(events, encoding="utf-8") as stream:
            if any('"ModuleName": "sarnel-judged"' in line for line in stream):
                break
    except OSError:
        pass
    time.sleep(0.1)
EOF
  curl -s -o /dev/null "http://127.0.0.1:$http_port/sarnel-judged-$1" || true
  curl -s -o /dev/null "http://127.0.0.1:$kinds_a_reason_port/" || true
  "$dir/sarnel-judged-script.sh"
  if [ "$kinds_a_now_noisy" -eq 1 ]; then
    curl -s -o /dev/null -H "Host: sarnel-noisy-$1.test" "http://127.0.0.1:$http_port/quiet-$1" || true
    "$dir/sarnel-noisy-script.sh"
  fi
}

# The memory events of the mark not yet stored, one line each, in one pass
# over the records (the memory features make them many).
kinds_a_memory_missing() {
  python3 - "$events" <<'EOF'
import json, sys
from sim.cloud.tests import events_query
wanted = ["MemoryMap", "MemoryProtect", "MemoryLock", "MemoryAdvise", "RemoteMemoryRead", "RemoteMemoryWrite"]
seen = set()
for line in events_query.lines(sys.argv[1], wanted):
    if "675778560" not in line:
        continue
    try:
        record = json.loads(line)
    except ValueError:
        continue
    fields = record.get("fields") if isinstance(record, dict) else None
    if isinstance(fields, dict) and fields.get("MemoryAddress") == 0x28479000:
        seen.add(record.get("event"))
for name in wanted:
    if name not in seen:
        print("no %s at the address 0x28479000" % name)
EOF
}

kinds_a_missing() {
  dir=$(kinds_a_dir)
  [ "$(count DnsQueryInfo "DomainName^sarnel-judged-" DnsRequestType=1)" -gt 0 ] ||
    echo "no DnsQueryInfo of sarnel-judged-N.test"
  [ "$(count HttpRequest "HttpPath^/sarnel-judged-" "HttpHost=127.0.0.1:$http_port")" -gt 0 ] ||
    echo "no HttpRequest of /sarnel-judged-N"
  [ "$(count BPFCommandIssued BpfCommand=5 BpfProgramName=sarnel-judged BpfProgramType=1 BpfProgramLicense=GPL)" -gt 0 ] ||
    echo "no BPFCommandIssued of the program load named sarnel-judged"
  [ "$(count LocalKernelModeLoadImage ModuleName=sarnel-judged "ImageFileName=$dir/sarnel-judged.ko")" -gt 0 ] ||
    echo "no LocalKernelModeLoadImage of module sarnel-judged"
  [ "$(count HttpResponse HttpReason=sarnel-judged)" -gt 0 ] ||
    echo "no HttpResponse with the reason sarnel-judged"
  kinds_a_memory_missing
  [ "$(count InodeMapped "ConfigurationName=$dir/sarnel-judged-lib.so")" -gt 0 ] ||
    echo "no InodeMapped of sarnel-judged-lib.so"
  [ -n "$kinds_a_no_unmap" ] ||
    [ "$(count InodeUnmapped "ImageInode=$kinds_a_unmap_inode" "MappedDevice=$kinds_a_unmap_device")" -gt 0 ] ||
    echo "no InodeUnmapped of inode $kinds_a_unmap_inode of the case's tmpfs (device $kinds_a_unmap_device)"
  [ "$(count ScriptContentReport "ScriptFileName=$dir/sarnel-judged-script.sh" "ScriptContent~# sarnel-judged")" -gt 0 ] ||
    echo "no ScriptContentReport of sarnel-judged-script.sh"
  for entry in $kinds_a_cases; do
    instance=${entry%%:*}
    rest=${entry#*:}
    [ "$(count MigoTemplateResult Status=0 "MigoTemplateInstanceMatches~$(varint "$instance")")" -gt 0 ] ||
      echo "no MigoTemplateResult of template ${rest%%:*} with its match (instance $instance, ${rest#*:})"
  done
  patterns=$(behaviour_patterns)
  for entry in $kinds_a_patterns; do
    [ "$(pattern_count "${entry%%:*}" "$patterns")" -gt 0 ] ||
      echo "no BehaviorDetected of pattern ${entry%%:*} (${entry#*:}) in the summary"
  done
  [ "$kinds_a_noisy" -gt 0 ] ||
    echo "no noisy DNS query, HTTP request, program load, mapping or script yet (channels 1718-1724 loaded: try $kinds_a_noise_loaded)"
}

kinds_a_cleanup() { [ -z "$kinds_a_server" ] || kill "$kinds_a_server" 2>/dev/null; }

kinds_a_verify() {
  [ -z "$kinds_a_no_unmap" ] || echo "kinds_a: unmaps not checked: $kinds_a_no_unmap"
  line="kinds_a:"
  for entry in $kinds_a_cases; do
    instance=${entry%%:*}
    rest=${entry#*:}
    line="$line ${rest#*:} $(count MigoTemplateResult "MigoTemplateInstanceMatches~$(varint "$instance")"),"
  done
  echo "$line results at the stand-in"
  patterns_line kinds_a "$kinds_a_patterns"
  reached=$(count_marked sarnel-noisy DnsQueryInfo:DomainName HttpRequest:HttpHost BPFCommandIssued:BpfProgramName \
    InodeMapped:ConfigurationName ScriptContentReport:ScriptFileName)
  echo "kinds_a: $reached noisy DNS queries, HTTP requests, program loads, mappings and scripts at the stand-in" \
    "after $kinds_a_noisy noisy tries"
  [ "$reached" -eq 0 ]
}
