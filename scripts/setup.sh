#!/usr/bin/env bash
# Installs what the module and its example need (a C++ compiler, the pugixml
# and nlohmann json headers, the build tools for Python 3.12, or for the
# version that QUORIN_PYTHON names), builds the module into the version's
# virtual environment (.venv, .venv-3.13) and runs it on the bundled examples.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_debian_packages "${MODULE_DEBIAN_PACKAGES[@]}"
prepare_venv
install_module
cd "$REPO_ROOT"
"$VENV/bin/python" examples/convert_example.py examples/example_annotation.xml out/example_coco.json
# The bundled files of examples/dataset as one COCO data set, with its report page.
"$VENV/bin/quorin-coco" examples/dataset -o out/examples_dataset.json --report out/examples_report.html
# A picture of the example's annotations.
"$VENV/bin/quorin-preview" examples/example_annotation.xml -o out/example_preview.svg
