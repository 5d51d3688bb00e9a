#!/usr/bin/env bash
# Installs what is missing and runs the library on the bundled example.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

prepare_everything
cd "$REPO_ROOT"
"$VENV/bin/python" examples/convert_example.py examples/example_annotation.xml out/example_coco.json
# The bundled files of examples/dataset as one COCO data set, with its report page.
"$VENV/bin/quorin-coco" examples/dataset -o out/examples_dataset.json --report out/examples_report.html
# A picture of the example's annotations.
"$VENV/bin/quorin-preview" examples/example_annotation.xml -o out/example_preview.svg
