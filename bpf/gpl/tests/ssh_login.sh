#!/bin/sh
# One public-key login to a private SSH daemon on the loopback, for the SSH
# records' kernel test; run it in a network namespace of its own (unshare
# --net), where port 22 is free. The client offers a key the daemon does
# not know first, then the authorised one, and runs `echo MARKER`.
# Prints, one a line: "client <version text>", "right <blob hex>",
# "wrong <blob hex>", "login <the client's exit status>", then the daemon's
# log. Exits 77 with the reason when the daemon or the client is missing.
#   ssh_login.sh FOLDER MARKER [ADDRESS]   (the loopback address, 127.0.0.1 by default)
set -u
dir=${1:?usage: ssh_login.sh FOLDER MARKER [ADDRESS]}
marker=${2:?usage: ssh_login.sh FOLDER MARKER [ADDRESS]}
address=${3:-127.0.0.1}
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || { echo "no $sshd (package openssh-server)"; exit 77; }
for tool in ssh ssh-keygen ip; do
  command -v $tool >/dev/null 2>&1 || { echo "no $tool (packages openssh-client, iproute2)"; exit 77; }
done
ip link set lo up || exit 1
# The daemon's privilege-separation folder, made by its service otherwise.
mkdir -p /run/sshd
for key in host right wrong; do
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/$key" || exit 1
done
cp "$dir/right.pub" "$dir/authorized_keys"
cat > "$dir/sshd_config" <<CONFIG
Port 22
ListenAddress $address
HostKey $dir/host
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
CONFIG
"$sshd" -D -e -f "$dir/sshd_config" 2> "$dir/sshd.log" &
daemon=$!
tries=0
until grep -q "Server listening" "$dir/sshd.log"; do
  tries=$((tries + 1))
  if [ $tries -gt 200 ] || ! kill -0 $daemon 2>/dev/null; then
    echo "the daemon did not start"
    cat "$dir/sshd.log"
    kill $daemon 2>/dev/null
    exit 1
  fi
  sleep 0.05
done
blob() { cut -d' ' -f2 "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'; }
echo "client $(ssh -V 2>&1 | sed 's/,.*//')"
echo "right $(blob "$dir/right.pub")"
echo "wrong $(blob "$dir/wrong.pub")"
ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
  -o IdentitiesOnly=yes -o ConnectTimeout=20 -i "$dir/wrong" -i "$dir/right" -p 22 "root@$address" \
  echo "$marker" > "$dir/client.out" 2>&1
echo "login $?"
kill $daemon 2>/dev/null
wait $daemon 2>/dev/null
cat "$dir/client.out" "$dir/sshd.log"
