#!/usr/bin/env bash
# Checks the layout and lint of the whole tree: clang-format for C++, ruff
# (lint and format) and mypy (strict, over the typed package) for Python. Changes nothing; `bash scripts/lint.sh --fix`
# applies what the tools can fix.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_debian_packages clang-format
prepare_venv
pip_install "ruff==0.17.8" "mypy==2.5.0"
cd "$REPO_ROOT"

mapfile -t cxx_files < <(git ls-files '*.cpp' '*.h')
mapfile -t python_files < <(git ls-files '*.py' '*.pyi')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${cxx_files[@]}"
  "$VENV/bin/ruff" format --force-exclude "${python_files[@]}"
  "$VENV/bin/ruff" check --force-exclude --fix "${python_files[@]}"
  exit 0
fi
log "checking the C++ layout with $(clang-format --version)"
clang-format --dry-run --Werror "${cxx_files[@]}"
log "checking the Python code with ruff $("$VENV/bin/ruff" --version)"
"$VENV/bin/ruff" check --force-exclude "${python_files[@]}"
"$VENV/bin/ruff" format --force-exclude --check "${python_files[@]}"
log "checking the package's types with $("$VENV/bin/mypy" --version)"
"$VENV/bin/mypy" --strict python/quorin_dataset python/quorin_commands
