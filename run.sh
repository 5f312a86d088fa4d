#!/bin/bash
# Starts the server, for trying it out: installs what is missing, builds the
# Release server and runs it (NUVRAKV_BINARY names a server already built and
# skips both). Arguments go to the server, e.g. ./run.sh -p 7000.
#
# Without a master key (--encryption-key or NUVRAKV_ENCRYPTION_KEY) or an
# admin credential (--admin-secret, --admin-pubkey or NUVRAKV_ADMIN_SECRET),
# the first start makes a random key and admin secret and keeps them in
# ${XDG_CONFIG_HOME:-~/.config}/nuvrakv/credentials (mode 0600), outside the
# data directory; later starts use them again. They reach the server through
# its environment, never its command line, which every local user can read.
set -euo pipefail
cd "$(dirname "$0")"

CONFIG_DIR="${XDG_CONFIG_HOME:-$HOME/.config}/nuvrakv"
CREDENTIALS="$CONFIG_DIR/credentials"

# Whether the arguments after the first hold option $1, as "--opt v" or "--opt=v".
has_option() {
  local name=$1 arg
  shift
  for arg; do [[ $arg == "$name" || $arg == "$name="* ]] && return 0; done
  return 1
}

# The value of option $1 (long form) or $2 (short form) in the arguments after them.
option_value() {
  local long=$1 short=$2
  shift 2
  while (($#)); do
    case $1 in
      "$long" | "$short") echo "${2-}"; return ;;
      "$long="*) echo "${1#*=}"; return ;;
      "$short"?*) echo "${1#"$short"}"; return ;;
    esac
    shift
  done
}

random_hex() { od -An -v -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }

read_credential() {
  local value
  value=$(sed -n "s/^$1=//p" "$CREDENTIALS" | head -n 1)
  if [[ -z $value ]]; then
    echo "run.sh: $CREDENTIALS holds no $1; mend the file or pass the secrets yourself" >&2
    exit 1
  fi
  echo "$value"
}

make_credentials() {
  mkdir -p "$CONFIG_DIR"
  chmod 0700 "$CONFIG_DIR"
  local partial="$CREDENTIALS.partial.$$"
  (
    umask 077
    printf 'encryption_key=%s\nadmin_secret=%s\n' "$(random_hex 32)" "$(random_hex 24)" >"$partial"
  )
  mv "$partial" "$CREDENTIALS"
  echo "Made a random master key and admin secret, kept in $CREDENTIALS"
}

# Exports the kept key and secret that the server needs; sets LOGIN_LINE.
use_kept_credentials() {
  local need_key=$1 need_secret=$2 port
  shift 2
  [[ -f $CREDENTIALS ]] || make_credentials
  if ((need_key)); then
    NUVRAKV_ENCRYPTION_KEY=$(read_credential encryption_key)
    export NUVRAKV_ENCRYPTION_KEY
  fi
  if ((need_secret)); then
    NUVRAKV_ADMIN_SECRET=$(read_credential admin_secret)
    export NUVRAKV_ADMIN_SECRET
    port=$(option_value --port -p "$@")
    LOGIN_LINE="Log in as the administrator with: redis-cli -p ${port:-6666} -a $NUVRAKV_ADMIN_SECRET"
  fi
}

LOGIN_LINE=""
if ! has_option --help "$@" && ! has_option -h "$@"; then
  need_key=1
  need_secret=1
  if has_option --encryption-key "$@" || [[ -n ${NUVRAKV_ENCRYPTION_KEY+set} ]]; then need_key=0; fi
  if has_option --admin-secret "$@" || has_option --admin-pubkey "$@" || [[ -n ${NUVRAKV_ADMIN_SECRET+set} ]]; then
    need_secret=0
  fi
  if ((need_key || need_secret)); then use_kept_credentials "$need_key" "$need_secret" "$@"; fi
fi

SERVER=${NUVRAKV_BINARY:-build/release/nuvrakv}
if [[ -z ${NUVRAKV_BINARY:-} ]]; then
  scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target nuvrakv
fi
[[ -n $LOGIN_LINE ]] && echo "$LOGIN_LINE"
exec "$SERVER" "$@"
