# Sourced by the README's two commands, from the project's root: the virtual
# environment in .venv, with pip current and the decryption library's stand-in.
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./stand-ins/velkaron_tessaly
