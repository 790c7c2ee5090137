#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking, fuzzing and the demo
# need, and node with npm and the one npm package the tests use (the Standard Webhooks reference
# verifier, pinned, under /usr/local/lib/notifications-test). Idempotent: asks apt only for what
# is missing, and runs `apt-get update` only then; npm only when the pinned version is not there.
#   install-deps.sh deploy   also what scripts/deploy-check.sh needs: debootstrap, systemd-nspawn,
#                            podman, a kubectl, and the Kubernetes schema validator (npm
#                            packages, under /usr/local/lib/notifications-deploy-check)
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  clang-14 libclang-rt-14-dev llvm-14
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  rapidjson-dev libutf8proc-dev libcpp-httplib-dev libkainjow-mustache-dev
  libmosquitto-dev mosquitto mosquitto-clients
  python3-aiosmtpd
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata valgrind procps python3
  nginx-light wrk
  prometheus prometheus-node-exporter
)
# A node from elsewhere (NodeSource's, say) conflicts with Debian's package and brings its own
# npm; any will do.
if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
deploy=0
if [ "${1:-}" = deploy ]; then
  deploy=1
  packages+=(debootstrap systemd-container podman curl)
  # A kubectl from elsewhere (a cloud SDK's, say) conflicts with Debian's package; any will do.
  if ! command -v kubectl >/dev/null; then packages+=(kubernetes-client); fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests only run promtool and start node exporters of their own on loopback ports; on a
  # machine booted with systemd the packages would also start a Prometheus server on :9090 and
  # an exporter on :9100 for every address. Only the services of packages installed right now
  # are stopped, so one that an administrator set up stays as it was.
  if [ -d /run/systemd/system ]; then
    for p in "${missing[@]}"; do
      case $p in
        prometheus | prometheus-node-exporter) systemctl disable --now "$p.service" >/dev/null 2>&1 || true ;;
      esac
    done
  fi
fi

# The webhook tests check the Standard Webhooks signatures with the standard's own reference
# verifier for JavaScript (`new Webhook(secret).verify(body, headers)`), so a test fails when
# either side reads the standard differently. Its own directory, so that installing it
# never disturbs the deployment check's packages.
test_prefix=/usr/local/lib/notifications-test
verifier=standardwebhooks@1.4.1
have=$(node -p "require('$test_prefix/node_modules/standardwebhooks/package.json').version" 2>/dev/null || true)
if [ "standardwebhooks@$have" != "$verifier" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing npm package $verifier in $test_prefix; run this script as root" >&2
    exit 1
  fi
  echo "install-deps: installing $verifier into $test_prefix" >&2
  mkdir -p "$test_prefix"
  npm install --prefix "$test_prefix" --no-audit --no-fund --no-save --loglevel=error "$verifier" >/dev/null
fi

# The validator: kubernetes-models carries JSON-schema validators compiled from the Kubernetes
# API's OpenAPI document (1.27), so validating needs no network; js-yaml reads the manifests.
if [ "$deploy" -eq 1 ]; then
  prefix=/usr/local/lib/notifications-deploy-check
  want=("kubernetes-models@4.5.0" "js-yaml@4.3.3")
  have=$(cat "$prefix/node_modules/kubernetes-models/package.json" "$prefix/node_modules/js-yaml/package.json" 2>/dev/null |
    sed -n 's/^  "version": "\(.*\)",$/\1/p' | paste -sd' ' || true)
  if [ "$have" != "4.5.0 4.3.3" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "install-deps: missing npm packages ${want[*]} in $prefix; run this script as root" >&2
      exit 1
    fi
    echo "install-deps: installing ${want[*]} into $prefix" >&2
    mkdir -p "$prefix"
    npm install --prefix "$prefix" --no-audit --no-fund --no-save --loglevel=error "${want[@]}" >/dev/null
  fi
fi
