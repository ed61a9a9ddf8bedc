# Sourced by scripts/run-sensor (make run SYSTEMD=sim) and the end-to-end
# test inside their private mount namespace. collector_layers DIR lays a
# writable overlay (its upper layer on a tmpfs at DIR) over each folder the
# log collector's installer writes to, so that the host's own stay as they
# are and everything written vanishes with the namespace; then it asks the
# fake updater to install the collector's units ("units", and a second for
# the stand-in systemd's --watch to start them before it exits).
collector_layers() {
  mkdir -p "$1" && mount -t tmpfs -o mode=0700 tmpfs "$1" || return 1
  for place in /usr/local /var/local /usr/lib/systemd/system /etc/systemd/system; do
    layer=$1/$(printf '%s' "$place" | tr / _)
    mkdir -p "$place" "$layer/upper" "$layer/work" || return 1
    mount -t overlay overlay -o "lowerdir=$place,upperdir=$layer/upper,workdir=$layer/work" "$place" || return 1
  done
  printf 'units\nsleep 1\n' > /usr/local/tallyrun-collector-fake.conf
}
