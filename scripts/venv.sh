# Sourced by scripts/test and scripts/serve-example, from the repository root: the one way an
# environment is made, so either script reuses what the other made.

# Makes (or keeps) the virtual environment <venv> for the interpreter <python>, with the packages
# of requirements-dev.txt pinned by constraints.txt. The venv is kept while the interpreter and
# both files stay the same (a key of them is written into it); otherwise it is made anew, and the
# CMake build directory <build-dir> is removed with it, as its cache holds the old interpreter's
# paths. Returns non-zero when making it fails.
ensure_venv() {
  local python=$1 venv=$2 build_dir=$3 key
  key=$(
    {
      # The real interpreter, whichever link or shim named it.
      "$python" -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version)'
      cat requirements-dev.txt constraints.txt
    } | if command -v sha256sum >/dev/null; then sha256sum; else shasum -a 256; fi | cut -d' ' -f1
  ) || return 1
  if [[ -x $venv/bin/python && -f $venv/.kestrava-venv-key && $(<"$venv/.kestrava-venv-key") == "$key" ]] &&
    "$venv/bin/python" -c 'import sys' 2>/dev/null; then
    echo "== reusing $venv"
    return 0
  fi
  echo "== creating $venv with $python"
  rm -rf "$venv" "$build_dir"
  "$python" -m venv "$venv" || return 1
  "$venv/bin/python" -m pip install -r requirements-dev.txt -c constraints.txt || return 1
  echo "$key" >"$venv/.kestrava-venv-key"
}
