"""Reads an annotation file with the library, prints what it holds and
converts it to a COCO JSON file."""

import ctypes
import json
import pathlib
import sys

import quorin_python_implementation as quorin


def print_records(title, records):
    print(f"{title}:")
    for record in records:
        print("   ", json.dumps(record, ensure_ascii=False))


def flush_library_output():
    """The library writes each path that it loads to the C standard output,
    without a line end; flush it so that it shows before our own lines."""
    sys.stdout.flush()
    ctypes.CDLL(None).fflush(None)
    print()


def main(xml_path, coco_path):
    image = quorin.parse_image_information(xml_path)
    user = quorin.parse_user_information(xml_path)
    labels = quorin.parse_label_list(xml_path)
    annotations = quorin.get_all_annotations(xml_path)
    flush_library_output()
    print(f"image: {image['file_name']} ({image['width']} x {image['height']})")
    print(f"annotated by {user['user_id']} at {user['time']}")
    print_records("labels", labels)
    for kind, records in annotations.items():
        if records:
            print_records(f"{kind} ({len(records)})", records)

    pathlib.Path(coco_path).parent.mkdir(parents=True, exist_ok=True)
    quorin.generate_coco_json(xml_path, coco_path)
    flush_library_output()
    coco = json.loads(pathlib.Path(coco_path).read_text(encoding="utf-8"))
    print(
        f"wrote {coco_path}: {len(coco['categories'])} categories, "
        f"{len(coco['masks'])} masks, {len(coco['annotations'])} annotations"
    )


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: convert_example.py ANNOTATION_XML OUTPUT_JSON")
    main(sys.argv[1], sys.argv[2])
