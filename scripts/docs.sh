#!/usr/bin/env bash
# Builds the documentation site into build/site with MkDocs in strict mode, so
# that a broken link, a missing page or a command whose help cannot be read
# fails. The module must be installed in .venv (setup.sh or test.sh): the
# command-line reference is read from the installed commands.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

prepare_venv
read_requirements docs_requirements docs
log "installing the documentation tools into $VENV"
pip_install "${docs_requirements[@]}"
cd "$REPO_ROOT"
log "building the documentation site into build/site"
"$VENV/bin/mkdocs" build --strict --site-dir build/site
