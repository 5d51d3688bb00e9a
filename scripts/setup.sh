#!/usr/bin/env bash
# Installs what the module and its examples need (a C++ compiler, the pugixml
# and nlohmann json headers, the build tools for Python 3.12, or for the
# version that QUORIN_PYTHON names, and the `images` extra so that the
# pictures show their images), builds the module into the version's virtual
# environment (.venv, .venv-3.13) and runs it on the bundled examples.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_debian_packages "${MODULE_DEBIAN_PACKAGES[@]}"
prepare_venv
install_module
read_requirements image_requirements images
log "installing the images extra (Pillow, pydicom) into $VENV"
pip_install "${image_requirements[@]}"
cd "$REPO_ROOT"

log "example 1: reading one annotation file and converting it to COCO JSON"
"$VENV/bin/python" examples/convert_example.py examples/example_annotation.xml out/example_coco.json
log "example 2: one COCO data set and its report page from the files of examples/dataset"
"$VENV/bin/quorin-coco" examples/dataset -o out/examples_dataset.json --report out/examples_report.html
log "example 3: a picture of the example's annotations over its image"
"$VENV/bin/quorin-preview" examples/example_annotation.xml -o out/example_preview.svg
log "done: the module is installed in $VENV; open out/examples_report.html or out/example_preview.svg in a browser"
