# Case ssh_logins of detection_e2e.sh: a public-key login as root to a
# private SSH daemon on the loopback reaches the stand-in as
# SSHClientAuthenticated, with the user, the server's identification text
# and the offered key's fingerprint, from the SSH programs that followed the
# daemon's connection and its monitor requests; the remote command's start
# carries the session's id. Without /usr/sbin/sshd
# (package openssh-server) the case is skipped, not failed.
ssh_logins_dir=
ssh_logins_daemon=
ssh_logins_skip=

ssh_logins_prepare() {
  if [ ! -x /usr/sbin/sshd ] || ! command -v ssh >/dev/null 2>&1 || ! command -v ssh-keygen >/dev/null 2>&1; then
    ssh_logins_skip="no /usr/sbin/sshd or ssh client (packages openssh-server, openssh-client)"
    return 0
  fi
  ssh_logins_dir=$data/ssh
  mkdir -p "$ssh_logins_dir" /run/sshd
  for key in host user; do
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$ssh_logins_dir/$key" || return 1
  done
  cp "$ssh_logins_dir/user.pub" "$ssh_logins_dir/authorized_keys"
  cat > "$ssh_logins_dir/sshd_config" <<CONFIG
Port 22
ListenAddress 127.0.0.1
HostKey $ssh_logins_dir/host
PidFile none
AuthorizedKeysFile $ssh_logins_dir/authorized_keys
StrictModes no
PermitRootLogin yes
UsePAM no
CONFIG
  # The daemon ends with this shell, however the run ends.
  setpriv --pdeathsig TERM /usr/sbin/sshd -D -e -f "$ssh_logins_dir/sshd_config" 2> "$ssh_logins_dir/sshd.log" &
  ssh_logins_daemon=$!
  tries=0
  until grep -q "Server listening" "$ssh_logins_dir/sshd.log"; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 $ssh_logins_daemon 2>/dev/null; then
      echo "ssh_logins: the daemon did not start"
      cat "$ssh_logins_dir/sshd.log"
      return 1
    fi
    sleep 0.05
  done
}

ssh_logins_seen() {
  count SSHClientAuthenticated UserName=root "SshServerVersion^OpenSSH_" "SshClientVersion^OpenSSH_" \
    "SshKeyFingerprints^SHA256:" SshKeysOffered=1 SshSessionProcessUpid?
}

ssh_logins_trigger() {
  [ -z "$ssh_logins_skip" ] || return 0
  [ "$(ssh_logins_seen)" -eq 0 ] || return 0
  ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    -o IdentitiesOnly=yes -o ConnectTimeout=10 -i "$ssh_logins_dir/user" root@127.0.0.1 true \
    >> "$ssh_logins_dir/client.log" 2>&1
}

ssh_logins_missing() {
  [ -z "$ssh_logins_skip" ] || return 0
  [ "$(ssh_logins_seen)" -gt 0 ] ||
    echo "no SSHClientAuthenticated of root with the server's text and the key's SHA256 fingerprint"
  # The remote command started inside the session carries its id.
  [ "$(count ProcessExecuted "CommandLine=bash -c true" SshSessionId?)" -gt 0 ] ||
    echo "no ProcessExecuted of the remote command (bash -c true) with the session's SshSessionId"
}

ssh_logins_cleanup() {
  [ -z "$ssh_logins_daemon" ] || { kill $ssh_logins_daemon 2>/dev/null; wait $ssh_logins_daemon 2>/dev/null; }
}

ssh_logins_verify() {
  if [ -n "$ssh_logins_skip" ]; then
    echo "ssh_logins: skipped: $ssh_logins_skip"
    return 0
  fi
  echo "ssh_logins: $(ssh_logins_seen) key logins seen as SSHClientAuthenticated"
}
