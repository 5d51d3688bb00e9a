#!/usr/bin/env bash
# Installs what the module and its example need (a C++ compiler, the pugixml
# and nlohmann json headers, Python 3.12's build tools), builds the module into
# .venv and runs it on the bundled examples.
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
