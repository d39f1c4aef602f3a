# Sourced by the README's two commands, from the project's root: the virtual
# environment in .venv, with pip current and the decryption library's stand-in,
# and the helpers both commands show their progress with.

# step TEXT: one progress line.
step() { echo "== $*"; }

# show_build LOG PIP-INSTALL-ARGS...: a pip install of the package, showing
# what it fetches and the compiler's progress ([n/N] and the file) while it
# builds; the whole output goes to LOG, whose last lines are shown when the
# install fails.
show_build() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  if "$@" -v 2>&1 | tee "$log" |
    sed -u -n -E -e 's|^ *(\[[0-9]+/[0-9]+\]) .*[ /]([^ /]+)$|   \1 \2|p' -e 's|^(Collecting [^ ]+).*|   \1|p'; then
    return 0
  fi
  tail -n 40 "$log" >&2
  echo "the install failed: the whole output is in $log" >&2
  return 1
}

PY=${PYTHON:-python3}
step "setting up .venv"
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./stand-ins/velkaron_tessaly
