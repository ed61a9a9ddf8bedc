#!/bin/sh
# A benign workload for measuring Sigma rules' false positives: what a
# developer's machine does all day, none of it an attack.
#   sigma_benign.sh FOLDER TREE [CLOUD-PORT [HTTP-PORT]]
# FOLDER is the run's own (the clone, the build, the session's files and the
# logs go there); TREE the source tree cloned and built. CLOUD-PORT is the
# stand-in's (curl asks it over TLS), HTTP-PORT a plain listener on the
# loopback. Three parts, each bounded in time, each its log in FOLDER:
#   - a build: a fresh clone of TREE built as `make build JOBS=2` builds
#     it (five minutes at most), through ccache with the clone as its base
#     folder, so that one run's objects serve the next run's clone;
#   - package queries: dpkg -l, apt-cache policy, dpkg -S;
#   - an interactive shell session typed on a terminal (sigma_pty.py):
#     ls, cd, cat, grep, edits with sed, git status, ps, top, ssh-keygen -l,
#     curl to the loopback.
# SIGMA_BENIGN_TARGETS="TARGET..." builds only those (CMake and Ninja). Prints one line a part;
# a part that fails is reported, the others still run (the workload is
# measured, not judged).
set -u
dir=${1:?usage: sigma_benign.sh FOLDER TREE [CLOUD-PORT [HTTP-PORT]]}
tree=${2:?usage: sigma_benign.sh FOLDER TREE [CLOUD-PORT [HTTP-PORT]]}
cloud_port=${3:-}
http_port=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
targets=${SIGMA_BENIGN_TARGETS:-}
mkdir -p "$dir"

part() {
  name=$1
  shift
  started=$(date +%s)
  "$@" > "$dir/$name.log" 2>&1
  status=$?
  echo "benign $name: status $status, $(( $(date +%s) - started )) s (log $dir/$name.log)"
}

build() {
  clone=$dir/tree
  rm -rf "$clone"
  git clone -q --shared "$tree" "$clone" || return 1
  export CCACHE_BASEDIR="$clone"
  if [ -z "$targets" ]; then
    timeout 300 make -C "$clone" build JOBS=2
    return
  fi
  timeout 120 cmake -S "$clone" -B "$clone/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1
  # shellcheck disable=SC2086
  timeout 240 cmake --build "$clone/build" -j 2 --target $targets
}

packages() {
  dpkg -l | head -n 20
  dpkg -l | wc -l
  apt-cache policy bash
  dpkg -S /bin/ls
  dpkg -s coreutils | head -n 5
}

session() {
  work=$dir/session
  mkdir -p "$work"
  printf 'alpha line\nbeta line\ngamma line\n' > "$work/notes.txt"
  key=
  for candidate in /etc/ssh/ssh_host_*_key.pub; do
    [ -f "$candidate" ] && key=$candidate && break
  done
  if [ -z "$key" ]; then
    ssh-keygen -q -t ed25519 -N '' -f "$work/id_test" && key=$work/id_test.pub
  fi
  commands=$dir/session-commands.txt
  {
    echo "cd $work"
    echo "ls -la"
    echo "cat notes.txt"
    echo "grep -n beta notes.txt"
    echo "sed -i 's/beta/delta/' notes.txt"
    echo "grep -c line notes.txt"
    echo "cd $tree && git status --short | head -n 5; cd $work"
    echo "git -C $tree log --oneline -3"
    echo "ps -ef | head -n 5"
    echo "top -bn1 | head -n 12"
    echo "uname -a; id; whoami; date"
    echo "df -h / | tail -n 1"
    [ -z "$key" ] || echo "ssh-keygen -l -f $key"
    [ -z "$http_port" ] || echo "curl -s -m 3 -o /dev/null -w '%{http_code}' http://127.0.0.1:$http_port/; echo"
    [ -z "$cloud_port" ] || echo "curl -sk -m 3 -o /dev/null -w '%{http_code}' https://127.0.0.1:$cloud_port/; echo"
    echo "find . -name '*.txt' | wc -l"
    echo "tail -n 2 notes.txt; cd -"
  } > "$commands"
  timeout 120 python3 "$here/sigma_pty.py" "$commands" "$dir/session-transcript.txt" 20
}

part build build
part packages packages
part session session
