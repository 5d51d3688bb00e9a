"""Calls that the module refuses at run time; the type checker must refuse them too."""
import quorin_python_implementation as q

q.parse_image_information(arg0="scan.xml")
q.parse_rectangle_annotations(42)
q.parse_label_list(None)
q.get_all_annotations()
q.generate_coco_json("scan.xml")
q.calculate_bounding_box("1,2")
image: list[str] = q.parse_image_information("scan.xml")
