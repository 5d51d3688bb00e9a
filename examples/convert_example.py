"""Reads an annotation file with the library, says what it holds and converts
it to a COCO JSON file.

    python examples/convert_example.py examples/example_annotation.xml out/example_coco.json
    python examples/convert_example.py --records examples/example_annotation.xml out/example_coco.json

With ``--records`` every record is printed as the readers return it.
"""

import ctypes
import json
import os
import pathlib
import sys

import quorin_python_implementation as quorin

libc = ctypes.CDLL(None)


def quietly(call, *args):
    """Calls a reader with file descriptor 1 sent to the null device: the readers
    write each path that they load to standard output, without a line end."""
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        return call(*args)
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def main(xml_path, coco_path, show_records):
    image = quietly(quorin.parse_image_information, xml_path)
    user = quietly(quorin.parse_user_information, xml_path)
    labels = quietly(quorin.parse_label_list, xml_path)
    annotations = {
        kind: records
        for kind, records in quietly(quorin.get_all_annotations, xml_path).items()
        if records
    }
    print(f"{xml_path}: image {image['file_name']} ({image['width']} x {image['height']}),")
    print(f"  annotated by {user['user_id']} at {user['time']}, {len(labels)} labels,")
    print(f"  {sum(map(len, annotations.values()))} annotations of {len(annotations)} kinds:")
    print("  " + ", ".join(f"{len(records)} {kind}" for kind, records in annotations.items()))
    if show_records:
        for kind, records in annotations.items():
            for record in records:
                print(f"  {kind}: {json.dumps(record, ensure_ascii=False)}")

    pathlib.Path(coco_path).parent.mkdir(parents=True, exist_ok=True)
    quietly(quorin.generate_coco_json, xml_path, coco_path)
    coco = json.loads(pathlib.Path(coco_path).read_text(encoding="utf-8"))
    print(
        f"Wrote {coco_path}: {len(coco['categories'])} categories, "
        f"{len(coco['masks'])} masks, {len(coco['annotations'])} annotations."
    )


if __name__ == "__main__":
    arguments = sys.argv[1:]
    show_records = "--records" in arguments
    arguments = [argument for argument in arguments if argument != "--records"]
    if len(arguments) != 2:
        sys.exit("usage: convert_example.py [--records] ANNOTATION_XML OUTPUT_JSON")
    main(*arguments, show_records)
