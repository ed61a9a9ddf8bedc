#!/bin/sh
# The Sigma test rules' scenarios (sim/content/sigma/rules/t_*.yml): process
# starts, file operations and connections that hit and miss them, each step
# in a process of its own, so that a detection's process names its event.
#   sigma_scenarios.sh FOLDER PHASE [CREATED]
# FOLDER is the run's own (every mark lies under it; its path is part of the
# rules' values: /tmp/sarnel-demo/sigma); PHASE names the step list ("main",
# or "reload-N" for the rule-set switch's marked starts). CREATED is where
# the file creations go (/etc/cron.d, a tmpfs of the run's namespace: the
# kernel side reports the opens that create a file only on the paths its
# open filter names, none under /tmp); without it there are none. Each step appends
# what it should leave at the stand-in to FOLDER/steps.txt, one line a step:
#   start PID IMAGE | create PATH | delete PATH | rename OLD NEW |
#   connect4 PORT | accept4 PORT | connect6 PORT | accept6 PORT | tls NAME
# Ports 28600-28699 are the steps' (loopback only, the run's own network
# namespace).
set -u
dir=${1:?usage: sigma_scenarios.sh FOLDER PHASE}
phase=${2:-main}
created=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
steps=$dir/steps.txt
bin=$dir/bin
files=$dir/files
mkdir -p "$bin" "$files" "$dir/cwd-sgm" "$dir/cwd-other" "$dir/ready"

install_tool() { [ -x "$bin/$1" ] || install -m 0755 "$2" "$bin/$1"; }
install_tool sgtool /bin/true
install_tool sgecho /bin/echo
install_tool Sgcase /bin/true
install_tool sgtouch "$(command -v touch)"
install_tool sgmv "$(command -v mv)"
install_tool sgrm "$(command -v rm)"
py=$(command -v python3)

# run PROGRAM ARG...: one start; its pid and image go to the steps.
run() {
  "$@" >/dev/null 2>&1 &
  pid=$!
  wait $pid
  echo "start $pid $1" >> "$steps"
}
# in_dir DIR PROGRAM ARG...: a start whose current directory is DIR.
in_dir() {
  where=$1
  shift
  (cd "$where" && exec "$@") >/dev/null 2>&1 &
  pid=$!
  wait $pid
  echo "start $pid $1" >> "$steps"
}
# child_of PARENT-MARK PROGRAM ARG...: a start whose parent is a shell with
# PARENT-MARK in its command line (the shell forks: a command follows).
child_of() {
  mark=$1
  shift
  sh -c ": $mark; $*; true" >/dev/null 2>&1 &
  wait $!
  echo "start - $1" >> "$steps"
}
create() { run "${2:-$bin/sgtouch}" "$1"; echo "create $1" >> "$steps"; }
delete() { run "${2:-$bin/sgrm}" -f "$1"; echo "delete $1" >> "$steps"; }
rename() { run "${3:-$bin/sgmv}" "$1" "$2"; echo "rename $1 $2" >> "$steps"; }
# accept_connect HOST PORT KIND [CLIENT...]: a one-connection listener and
# a client, two processes.
accept_connect() {
  host=$1 port=$2 kind=$3
  shift 3
  ready=$dir/ready/$kind-$port
  rm -f "$ready"
  "$py" "$here/sigma_net.py" accept "$host" "$port" "$ready" &
  server=$!
  n=0
  while [ ! -s "$ready" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
  if [ $# -gt 0 ]; then
    "$@" >/dev/null 2>&1
  else
    "$py" "$here/sigma_net.py" connect "$host" "$port"
  fi
  wait $server
  echo "connect$kind $port" >> "$steps"
  echo "accept$kind $port" >> "$steps"
}

main_steps() {
  S=$dir
  # Plain values: the whole field, letters folded.
  run "$bin/sgtool" sgm-plain-exact
  run "$bin/sgtool" SGM-Plain-Exact
  run "$bin/sgtool" sgm-plain-exact extra
  run "$bin/sgecho" sgm-plain-exact
  # Wildcards and their escapes.
  for word in sgm-wild-ax sgm-wild-bx sgm-wild-x sgm-wild-abx sgm-wild-ay; do run "$bin/sgtool" "$word" tail; done
  run "$bin/sgtool" 'sgm-esc-*'
  run "$bin/sgtool" sgm-esc-z
  run "$bin/sgtool" 'sgm-esc-?'
  run "$bin/sgtool" sgm-esc-q
  run "$bin/sgtool" 'sgm-bs-\x'
  run "$bin/sgtool" 'sgm-bs-x'
  run "$bin/sgtool" 'sgm-bs2-\*'
  run "$bin/sgtool" 'sgm-bs2-\q'
  # Case: folded by default, exact with cased; non-ASCII letters compare
  # exactly either way.
  run "$bin/sgtool" SGM-Cased
  run "$bin/sgtool" sgm-cased
  run "$bin/sgtool" SGM-CASED
  run "$bin/sgtool" sgm-umlaut-Ä
  run "$bin/sgtool" sgm-umlaut-ä
  # contains|all, startswith, endswith.
  run "$bin/sgtool" sgm-all-a sgm-all-b
  run "$bin/sgtool" sgm-all-b x sgm-all-a
  run "$bin/sgtool" sgm-all-a
  run "$bin/sgecho" sgm-start here
  run "$bin/sgtool" sgm-start here
  run "$bin/sgtool" x sgm-end
  run "$bin/sgtool" sgm-end x
  # A list is an OR; a list of maps is an OR of ANDs.
  run "$bin/sgtool" sgm-or
  run "$bin/sgecho" sgm-or
  run "$bin/Sgcase" sgm-or
  run "$bin/sgtool" sgm-lom-a
  run "$bin/Sgcase" sgm-lom-b
  run "$bin/sgtool" sgm-lom-b
  # Regular expressions: case-sensitive, |i, |s, anchors.
  for word in sgm-re-123x sgm-re-12x sgm-re-1234x SGM-RE-123x; do run "$bin/sgtool" "$word"; done
  for word in SGM-REI-ab sgm-rei-CD sgm-rei-ef; do run "$bin/sgtool" "$word"; done
  run "$bin/sgtool" "sgm-res-a
b"
  run "$bin/sgtool" sgm-res-a-b
  run "$bin/sgtool" sgm-reanchor
  run "$bin/sgtool" sgm-reanchor x
  run "$bin/sgtool" sgm-redigit-٣
  run "$bin/sgtool" sgm-redigit-3
  # windash: a leading - or / of a word in the value matches as any dash.
  for flag in -sgm-wd /sgm-wd –sgm-wd —sgm-wd ―sgm-wd +sgm-wd; do run "$bin/sgtool" "$flag" value; done
  run "$bin/sgtool" x-sgm-wd value
  # base64 and base64offset.
  run "$bin/sgtool" "$(printf 'sgm-b64-secret' | base64)"
  run "$bin/sgtool" "$(printf 'sgm-b64-other' | base64)"
  for prefix in '' 'A' 'AB' 'ABC' 'ABCD'; do
    run "$bin/sgtool" "$(printf '%ssgm-b64o-key!' "$prefix" | base64)"
  done
  run "$bin/sgtool" "$(printf 'Asgm-b64o-kez!' | base64)"
  # Numbers: ProcessId, ParentProcessId, User.
  run "$bin/sgtool" sgm-num
  setpriv --reuid=65534 --regid=65534 --clear-groups "$bin/sgtool" sgm-num-user &
  wait $!
  echo "start $! $bin/sgtool" >> "$steps"
  run "$bin/sgtool" sgm-num-user
  run "$bin/sgtool" sgm-user-root
  setpriv --reuid=65534 --regid=65534 --clear-groups "$bin/sgtool" sgm-user-root &
  wait $!
  echo "start $! $bin/sgtool" >> "$steps"
  run "$bin/sgtool" sgm-num-888
  run "$bin/sgtool" sgm-num-889
  run "$bin/sgtool" sgm-bool true
  run "$bin/sgtool" sgm-bool false
  # Parent image and command line, current directory.
  child_of sgm-parent-shell "$bin/sgtool" sgm-child
  child_of sgm-parent-other "$bin/sgtool" sgm-child
  run "$bin/sgtool" sgm-child
  in_dir "$dir/cwd-sgm" "$bin/sgtool" sgm-cwd
  in_dir "$dir/cwd-other" "$bin/sgtool" sgm-cwd
  # exists and null.
  run "$bin/sgtool" sgm-exists
  run "$bin/sgtool" sgm-null
  # Keywords: any input field contains one.
  run "$bin/sgtool" sgm-kw-alpha
  run "$bin/sgtool" SGM-KW-BETA
  run "$bin/sgtool" sgm-kw-gamma
  in_dir "$dir/cwd-sgm" "$bin/sgtool" sgm-kwall-one
  in_dir "$dir/cwd-other" "$bin/sgtool" sgm-kwall-one
  # Conditions.
  for words in "sgm-cond-a sgm-cond-b" "sgm-cond-a sgm-cond-c" "sgm-cond-a sgm-cond-b sgm-cond-x" "sgm-cond-a" \
      "sgm-cond-b sgm-cond-c"; do
    # shellcheck disable=SC2086
    run "$bin/sgtool" $words
  done
  for words in "sgm-of-1" "sgm-of-2" "sgm-of-1 sgm-of-2" "sgm-of-3" "sgm-of-1 sgm-of-2 sgm-of-f"; do
    # shellcheck disable=SC2086
    run "$bin/sgtool" $words
  done
  for words in "sgm-them-a" "sgm-them-b" "sgm-them-a sgm-them-b" "sgm-them-hidden" "sgm-them-a sgm-them-b sgm-them-hidden"; do
    # shellcheck disable=SC2086
    run "$bin/sgtool" $words
  done
  run "$bin/sgtool" sgm-clist-a
  run "$bin/sgtool" sgm-clist-b
  run "$bin/sgtool" sgm-clist-c
  for words in "sgm-nest-a sgm-nest-b" "sgm-nest-a sgm-nest-c sgm-nest-d" "sgm-nest-a sgm-nest-c" "sgm-nest-d"; do
    # shellcheck disable=SC2086
    run "$bin/sgtool" $words
  done
  # Repeats: the same hits and misses again with other words around them.
  for n in 1 2 3 4 5 6 7 8 9 10; do
    run "$bin/sgtool" "pre$n" sgm-all-b sgm-all-a
    run "$bin/sgtool" "sgm-wild-${n}x" post
    run "$bin/sgtool" "sgm-re-${n}${n}${n}x"
    run "$bin/sgecho" sgm-start "$n"
    run "$bin/sgtool" "/sgm-wd" "$n"
    run "$bin/sgtool" "sgm-kw-alpha-$n"
    run "$bin/sgtool" "sgm-cond-a" "sgm-cond-b" "n$n"
  done

  # File creations.
  if [ -n "$created" ]; then
    for name in sgm-a.sgmc sgm-b.SGMC sgm-c.sgmx sgm-fre-abc.dat sgm-fre-a1.dat sgm-fre-xyz.dat.bak; do
      create "$created/$name"
    done
    create "$created/sgm-other.sgmc" "$(command -v touch)"
    create "$created/sgm-fkw-create"
    for n in 1 2 3 4 5 6 7 8 9 10; do
      create "$created/sgm-r$n.sgmc"
      create "$created/sgm-fre-n$n.dat"
    done
  fi
  # Deletions.
  for name in a.sgmc sgm-fre-abc.dat c.sgmx other.sgmc; do
    : > "$files/$name"
    delete "$files/$name"
  done
  [ -z "$created" ] || delete "$created/sgm-a.sgmc"
  : > "$files/sgm-del-one"
  : > "$files/sgm-del-two"
  delete "$files/sgm-del-one"
  delete "$files/sgm-del-two" "$(command -v rm)"
  for n in 1 2 3 4 5 6 7 8 9 10; do
    : > "$files/sgm-del-r$n"
    delete "$files/sgm-del-r$n"
  done
  # Renames.
  : > "$files/one.sgm-old"
  rename "$files/one.sgm-old" "$files/one.sgm-new"
  : > "$files/two.sgm-old"
  rename "$files/two.sgm-old" "$files/two.kept"
  : > "$files/three.other"
  rename "$files/three.other" "$files/three.sgm-new"
  : > "$files/four.sgm-old"
  rename "$files/four.sgm-old" "$files/four.sgm-new" "$(command -v mv)"
  for n in 1 2 3 4 5 6 7 8 9 10; do
    : > "$files/r$n.sgm-old"
    rename "$files/r$n.sgm-old" "$files/r$n.sgm-new"
  done

  # Connections on the loopback, IPv4 and IPv6.
  for port in 28601 28602 28611 28615 28619 28620 28621 28630; do accept_connect 127.0.0.1 $port 4; done
  accept_connect 127.0.0.1 28631 4 curl -s -m 2 http://127.0.0.1:28631/
  for port in 28601 28640 28641 28650 28651; do accept_connect ::1 $port 6; done
  accept_connect ::1 28652 6 curl -s -g -m 2 "http://[::1]:28652/"
  for n in 0 1 2 3 4 5 6 7 8 9; do
    accept_connect 127.0.0.1 2861$n 4
    accept_connect ::1 2864$n 6
  done
  # A TLS client's hello names its server (DestinationHostname).
  accept_connect 127.0.0.1 28660 4 curl -sk -m 2 --resolve a.sgm.test:28660:127.0.0.1 https://a.sgm.test:28660/
  echo "tls a.sgm.test" >> "$steps"
  accept_connect 127.0.0.1 28661 4 curl -sk -m 2 --resolve b.other.test:28661:127.0.0.1 https://b.other.test:28661/
  echo "tls b.other.test" >> "$steps"
}

case $phase in
main) main_steps ;;
reload-*) run "$bin/sgtool" "sgm-reload-${phase#reload-}" ;;
*) echo "sigma_scenarios: no phase $phase"; exit 2 ;;
esac
