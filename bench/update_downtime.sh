#!/bin/bash
# The downtime of a successful update, measured against the real Docker
# Engine of the real-Docker harness: how long the dashboard does not answer
# while the installer updates the stack, beside how long the new version
# itself takes from its start (the run's step "start" begins) to ready (the
# step "ready" ends). Run it inside the harness's namespace, with the
# engine started:
#
#   tests/real_docker/harness.sh build/real-docker start
#   tests/real_docker/harness.sh build/real-docker exec bench/update_downtime.sh build [REPS]
#   tests/real_docker/harness.sh build/real-docker stop
#
# It installs once, then updates REPS times (default 3), each time to the
# other of two backend versions the harness pushed ("good-update" and
# "original"), published as the registry's "latest". The dashboard
# (http://localhost:8080/healthz through the proxy, to the backend) and the
# run's progress are sampled every 50 ms. It prints one line per update.
# Not a test: a slow machine changes the figures, never the exit status.
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [REPS]}")
reps=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
registry=${VEMRA_TEST_REGISTRY:?run this through tests/real_docker/harness.sh exec}
backend=$registry-backend
tmp=$(mktemp -d)
installer=
cleanup() {
  [ -z "$installer" ] || kill "$installer" 2>/dev/null || true
  publish original >/dev/null 2>&1 || true
  [ ! -f "$tmp/home/.config/vemra/docker-compose.yml" ] ||
    (cd "$tmp/home/.config/vemra" && VEMRA_IMAGE_REGISTRY=$registry docker compose down --volumes --timeout 2 >/dev/null 2>&1) || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }

# Makes backend:$1 the registry's latest; this engine's own latest stays as
# it was, so the new version arrives only through the update's pull.
publish() {
  local was
  was=$(docker image inspect --format '{{.Id}}' "$backend:latest" 2>/dev/null || true)
  docker pull -q "$backend:$1" >/dev/null
  docker tag "$backend:$1" "$backend:latest"
  docker push -q "$backend:latest" >/dev/null
  if [ -n "$was" ]; then docker tag "$was" "$backend:latest"; else docker image rm "$backend:latest" >/dev/null; fi
}

api() { curl -fsS --max-time 30 -H "Host: 127.0.0.1:7777" "http://127.0.0.1:7777$1" "${@:2}"; }

# Waits for the current run's end; its phase.
run_end() {
  local phase
  while :; do
    phase=$(api /api/progress | jq -r .phase)
    case $phase in done|error) echo "$phase"; return ;; esac
    sleep 0.2
  done
}

mkdir -p "$tmp/bin" "$tmp/home"
for tool in open xdg-open osascript zenity; do ln -s "$root/tests/fakes/recorder" "$tmp/bin/$tool"; done
HOME=$tmp/home PATH=$tmp/bin:/usr/local/bin:/usr/bin:/bin VEMRA_IMAGE_REGISTRY=$registry \
  "$build/vemra-installer" >"$tmp/installer.log" 2>&1 &
installer=$!
for _ in $(seq 100); do api /api/status >/dev/null 2>&1 && break; sleep 0.1; done

api /api/install -X POST -H 'Content-Type: application/json' \
  -d '{"hostname":"localhost","httpPort":"8080","httpsPort":"8443"}' >/dev/null
[ "$(run_end)" = done ] || { echo "the install failed" >&2; api /api/status | jq -r .error >&2; exit 1; }

printf '%-4s %-12s %14s %22s %14s\n' rep version downtime_s own_start_to_ready_s update_s
version=good-update
for rep in $(seq "$reps"); do
  publish "$version"
  : >"$tmp/health" && : >"$tmp/steps"
  ( while :; do
      code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 -H 'Host: localhost:8080' \
        http://127.0.0.1:8080/healthz || true)
      echo "$(now) $code" >>"$tmp/health"
      sleep 0.05
    done ) &
  health=$!
  t0=$(now)
  api /api/update -X POST -H 'Content-Type: application/json' -d '{}' >/dev/null
  while :; do
    doc=$(api /api/progress)
    echo "$(now) $(jq -r '[.phase, (.steps[] | .id + ":" + .state)] | join(" ")' <<<"$doc")" >>"$tmp/steps"
    case $(jq -r .phase <<<"$doc") in done|error) break ;; esac
    sleep 0.05
  done
  t1=$(now)
  sleep 1
  kill "$health" && wait "$health" 2>/dev/null || true
  phase=$(api /api/progress | jq -r .phase)
  [ "$phase" = done ] || { echo "update $rep ended in $phase" >&2; api /api/progress | jq -r .error >&2; exit 1; }
  # The longest stretch without a 200: from its first failed sample to the
  # next good one.
  downtime=$(awk '$2 != 200 { if (!down) { start = $1; down = 1 } next }
                  { if (down) { d = $1 - start; if (d > max) max = d; down = 0 } }
                  END { printf "%.2f", max }' "$tmp/health")
  own=$(awk '/start:running/ && !s { s = $1 } / ready:done/ && !r { r = $1 } END { printf "%.2f", r - s }' "$tmp/steps")
  printf '%-4s %-12s %14s %22s %14.2f\n' "$rep" "$version" "$downtime" "$own" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  [ "$version" = good-update ] && version=original || version=good-update
done
