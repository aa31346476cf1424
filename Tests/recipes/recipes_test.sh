#!/usr/bin/env bash
# The README's many-machine recipes, run for real on this machine where
# their tools are installed: GNU parallel over ssh to four "nodes" that are
# an sshd of our own on a free loopback port, and the Slurm job array on a
# single-node cluster of our own (slurmctld, slurmd and munged with their
# configuration in the test's folder). Each writes the same files, byte for
# byte, as one kivbalance on one machine. Everything started is stopped by
# its pid. A missing tool skips the case with a line saying which.
#
#   recipes_test.sh KIVBALANCE KIVHOST MAKEPHOTOS README CASE
#
# CASE: parallel-ssh, slurm or kubernetes. The test works in ./work (ctest gives each
# case a folder of its own); the daemons' sockets, whose paths may not be
# long, lie in a short private folder under /tmp instead, wherever the tree
# is. Every wait is bounded.
set -euo pipefail
kivbalance=$(realpath "$1")
kivhost=$(realpath "$2")
makephotos=$(realpath "$3")
readme=$(realpath "$4")
case=$5
work=$PWD/work
rm -rf "$work"
mkdir -p "$work"

started=()
sockets=
stop_started() {
  local pid i
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $sockets ]]; then rm -rf "$sockets"; fi
}
trap stop_started EXIT

skip() {
  echo "recipes: $case: skipped: $*"
  exit 77
}
fail() {
  echo "recipes: $case: $*" >&2
  exit 1
}
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (the ci profile of scripts/install-deps.sh brings it)"
  done
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The indented block that follows the README's line starting with $1.
recipe() {
  awk -v start="$1" '
    index($0, start) == 1 { found = 1; next }
    found && /^    / { print substr($0, 5); taken = 1; next }
    found && taken && !/^$/ { exit }
  ' "$readme"
}
# Until the command succeeds, for at most $1 seconds.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# A shoot of photos under /data as the recipes have it, and what one
# kivbalance on one machine makes of it.
data=$work/data
photos=()
for i in $(seq 0 11); do
  photos+=("$(printf 'roll%d/p%02d.%s=%dx%d:%d' $((i % 3)) "$i" "$(echo png jpg ppm | cut -d' ' -f$((i % 3 + 1)))" \
    $((12 + i)) $((20 - i)) $((5 * i - 30)))")
done
mkdir -p "$data"/shoot/roll{0,1,2}
"$kivhost" "$makephotos" "$data/shoot" "${photos[@]}" >/dev/null 2>&1
"$kivbalance" -q -o "$work/reference" "$data/shoot"

same_as_reference() {
  diff -r "$work/reference" "$data/balanced" >"$work/diff.txt" ||
    fail "the outputs differ from one machine's: $(head -5 "$work/diff.txt")"
  echo "recipes: $case: $(find "$data/balanced" -type f | wc -l) files, byte for byte those of one machine"
}

run_parallel_ssh() {
  need sshd ssh ssh-keygen parallel perl
  local ssh=$work/ssh port
  mkdir -m 700 "$ssh"
  port=$(free_port)
  ssh-keygen -q -t ed25519 -N '' -C kiv-host -f "$ssh/host_key"
  ssh-keygen -q -t ed25519 -N '' -C kiv-user -f "$ssh/user_key"
  cp "$ssh/user_key.pub" "$ssh/authorized_keys"
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$ssh/host_key.pub")" >"$ssh/known_hosts"
  cat >"$ssh/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh/host_key
AuthorizedKeysFile $ssh/authorized_keys
PidFile $ssh/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
  cat >"$ssh/config" <<EOF
Host node1 node2 node3 node4
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $ssh/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $ssh/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF
  # As root, sshd wants its privilege separation folder.
  if [[ $(id -u) -eq 0 && ! -d /run/sshd ]]; then mkdir -m 755 /run/sshd; fi
  "$(command -v sshd)" -D -e -f "$ssh/sshd_config" 2>"$ssh/sshd.log" &
  started+=($!)
  wait_for 10 ssh -F "$ssh/config" node1 true || fail "sshd did not let us in: $(tail -3 "$ssh/sshd.log")"

  local command
  command=$(recipe "With GNU parallel over ssh")
  [[ $command == parallel* ]] || fail "no parallel recipe in the README"
  command=${command//\/data/$data}
  command=${command/ kivbalance / $kivbalance }
  command="parallel --will-cite --ssh 'ssh -F $ssh/config'${command#parallel}"
  echo "recipes: $case: $command"
  (cd "$work" && bash -c "$command") || fail "the parallel recipe failed"
  # Each of the four shards went through our sshd (and the one before them
  # checked that it lets us in).
  [[ $(grep -c "Accepted publickey" "$ssh/sshd.log") -ge 5 ]] ||
    fail "the shards did not all run over ssh: $(cat "$ssh/sshd.log")"
  same_as_reference
}

run_slurm() {
  need munged mungekey slurmctld slurmd sbatch sinfo
  [[ $(id -u) -eq 0 ]] || skip "slurmd starts jobs as their user only when run as root"
  # munged's socket and slurmd's spool, where slurmstepd makes the steps'
  # sockets: a socket's path has room for about 100 bytes.
  sockets=$(mktemp -d /tmp/kiv-slurm.XXXXXX)
  local munge=$sockets/munge slurm=$work/slurm node
  mkdir -m 700 "$munge" "$slurm" "$work/slurm/state" "$sockets/spool"
  mungekey -c -k "$munge/munge.key"
  munged -F -f --socket="$munge/socket" --key-file="$munge/munge.key" \
    --pid-file="$munge/munged.pid" --log-file="$munge/munged.log" --seed-file="$munge/seed" &
  started+=($!)
  wait_for 10 test -S "$munge/socket" || fail "munged did not start: $(tail -n 3 "$munge/munged.log")"

  # The node as slurmd sees this machine, at the loopback address.
  node=$(slurmd -C | head -n 1)
  export SLURM_CONF=$slurm/slurm.conf
  cat >"$SLURM_CONF" <<EOF
ClusterName=kivtest
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
AuthInfo=socket=$munge/socket
CredType=cred/munge
StateSaveLocation=$slurm/state
SlurmdSpoolDir=$sockets/spool
SlurmctldPidFile=$slurm/slurmctld.pid
SlurmdPidFile=$slurm/slurmd.pid
SlurmctldLogFile=$slurm/slurmctld.log
SlurmdLogFile=$slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=kiv Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
  slurmctld -D -i -f "$SLURM_CONF" &
  started+=($!)
  slurmd -D -f "$SLURM_CONF" &
  started+=($!)
  wait_for 30 sh -c 'sinfo -h -o %T | grep -qx idle' ||
    fail "the cluster did not come up: $(tail -n 3 "$slurm/slurmctld.log" "$slurm/slurmd.log")"

  recipe "As a Slurm job array" | sed -e "s|/data|$data|g" -e "s|exec kivbalance |exec $kivbalance |" \
    >"$work/balance.sh"
  grep -q "^#SBATCH" "$work/balance.sh" || fail "no Slurm recipe in the README"
  # One CPU a task: this node has not the recipe's 32. A task that cannot
  # start would leave sbatch waiting for ever.
  (cd "$work" && timeout 120 sbatch --wait --quiet --array=0-3 --cpus-per-task=1 \
    --output="$work/task-%a.out" balance.sh) ||
    fail "the job array failed: $(cat "$work"/task-*.out 2>/dev/null; tail -n 3 "$slurm/slurmd.log")"
  for task in 0 1 2 3; do
    [[ -s $data/reports/$task.csv ]] || fail "no report of task $task"
  done
  same_as_reference
}

# The Indexed Job as its pods run it: the manifest's command once for each
# completion index, with the CPU count of its limit, as the image's user
# with the pod's groups, on a volume that Kubernetes gives the pod's fsGroup
# (the folder in the group, writable by it, new files inheriting it). The
# manifest names the image the README builds and runs as the image's user.
run_kubernetes() {
  need python3
  python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed (the ci profile brings it)"
  local tree containerfile manifest
  tree=$(dirname "$readme")
  containerfile=$tree/packaging/container/Containerfile
  manifest=$tree/packaging/container/balance-job.yaml
  local user built pushed
  user=$(sed -n 's/^USER \([0-9]*:[0-9]*\)$/\1/p' "$containerfile")
  [[ -n $user ]] || fail "the Containerfile names no USER uid:gid"
  built=$(sed -n 's/^[# ]*podman build .* -t \([^ ]*\) .*/\1/p' "$readme" "$containerfile" | sort -u)
  pushed=$(sed -n 's/^ *podman push \([^ ]*\)$/\1/p' "$readme")
  [[ -n $built && $built != *$'\n'* && $built == "$pushed" ]] ||
    fail "the README and the Containerfile build, push under different tags: $built $pushed"
  python3 - "$manifest" "$built" "$user" >"$work/job.sh" <<'PY' || fail "$(cat "$work/job.sh")"
import shlex, sys, yaml
manifest, image, user = sys.argv[1:]
job = yaml.safe_load(open(manifest))
pod = job["spec"]["template"]["spec"]
container = pod["containers"][0]
security = pod.get("securityContext", {})
uid, gid = (int(n) for n in user.split(":"))
faults = []
if container["image"] != image:
    faults.append("the job runs %s, the README builds %s" % (container["image"], image))
for key, want in (("runAsUser", uid), ("runAsGroup", gid), ("fsGroup", gid)):
    if security.get(key) != want:
        faults.append("the pod's %s is %s, not %d as the image's user needs" % (key, security.get(key), want))
if faults:
    print("; ".join(faults))
    sys.exit(1)
print("completions=%d" % job["spec"]["completions"])
print("cpus=%s" % container["resources"]["limits"]["cpu"])
print("uid=%d gid=%d fsgroup=%d" % (uid, gid, security["fsGroup"]))
print("command=%s" % shlex.quote(shlex.join(container["command"])))
PY
  local completions cpus uid gid fsgroup command
  source "$work/job.sh"
  command=${command//\/data/$data}
  command=${command/exec kivbalance /exec $kivbalance }
  echo "recipes: $case: $completions pods of $command"
  local as=()
  # As root, what Kubernetes does to the volume for fsGroup, and the pod's
  # user, where that user can reach the build's programs.
  if [[ $(id -u) -eq 0 ]] &&
    setpriv --reuid="$uid" --regid="$gid" --clear-groups -- test -x "$kivbalance"; then
    chgrp -R "$fsgroup" "$data"
    chmod -R g+rwX "$data"
    find "$data" -type d -exec chmod g+s {} +
    chmod o-rwx "$data"
    as=(setpriv --reuid="$uid" --regid="$gid" --groups="$fsgroup" --)
  else
    echo "recipes: $case: the pods run as $(id -un), not as the image's user"
  fi
  local index
  for ((index = 0; index < completions; index++)); do
    (cd "$work" && JOB_COMPLETION_INDEX=$index CPUS=$cpus timeout 120 "${as[@]}" bash -c "$command") ||
      fail "pod $index failed"
  done
  same_as_reference
}

case $case in
  parallel-ssh) run_parallel_ssh ;;
  slurm) run_slurm ;;
  kubernetes) run_kubernetes ;;
  *) fail "unknown case" ;;
esac
