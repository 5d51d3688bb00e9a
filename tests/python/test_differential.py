"""Every Python function against an independent pure-Python reading of the
same generated files, on the DOM of the standard library: the same records,
keys in the same order, the same COCO document and the same failures."""

import json
import math
import random
import re
from xml.dom import expatbuilder, xmlbuilder
from xml.dom.minidom import Node

import pytest
import quorin_python_implementation as quorin

DOCUMENTS = 150
SHORT_RECORDS_DOCUMENTS = 40
MASKED_SHAPES_DOCUMENTS = 40

# ---------------------------------------------------------------------------
# The reference reading.


def parse_dom(path):
    options = xmlbuilder.Options()
    options.coalescing = False  # CDATA sections stay nodes of their own
    with open(path, "rb") as stream:
        return expatbuilder.ExpatBuilder(options).parseFile(stream)


def elements(node):
    return [child for child in node.childNodes if child.nodeType == Node.ELEMENT_NODE]


def descendants(node, name):
    """ "//name" below node, in document order."""
    found = []
    for child in elements(node):
        if child.tagName == name:
            found.append(child)
        found.extend(descendants(child, name))
    return found


def children(node, name):
    return [child for child in elements(node) if child.tagName == name]


def below_children(node, container, name):
    """ "Container//Name": every name at any depth below a direct container child."""
    return [found for part in children(node, container) for found in descendants(part, name)]


def first_text_node(element):
    """The first character data child; white-space-only text is not kept."""
    for child in element.childNodes:
        if child.nodeType == Node.CDATA_SECTION_NODE:
            return child
        if child.nodeType == Node.TEXT_NODE and child.data.strip(" \t\r\n"):
            return child
    return None


def text(element):
    node = first_text_node(element) if element is not None else None
    return node.data if node is not None else ""


def first_child_text(element, name):
    found = children(element, name)
    return text(found[0]) if found else ""


def attribute(element, name):
    return element.getAttribute(name) if element.hasAttribute(name) else ""


def join(pieces):
    result = ""
    for piece in pieces:
        if result:
            result += ","
        result += piece
    return result


SHARED = (
    ("index", "Index"),
    ("color", "Color"),
    ("description", "Description"),
    ("label", "Label"),
)


def record(element, attributes=SHARED, child_texts=(), point_lists=(), mask=False):
    values = {key: attribute(element, name) for key, name in attributes}
    for key, name in child_texts:
        values[key] = first_child_text(element, name)
    for key, select in point_lists:
        values[key] = join(text(point) for point in select(element))
    parent = element.parentNode
    if mask and parent.nodeType == Node.ELEMENT_NODE and parent.tagName == "Mask":
        values["mask_id"] = attribute(parent, "Index")
    return dict(sorted(values.items()))


def direct_points(element):
    return children(element, "Point")


def points_below_points(element):
    return below_children(element, "Points", "Point")


def read_kind(document, name, requires_index=False, **fields):
    return [
        record(element, **fields)
        for element in descendants(document, name)
        if not requires_index or attribute(element, "Index")
    ]


CENTER = ("center", "Center")
TEXT_ATTRIBUTES = (
    ("index", "Index"),
    ("labelColor", "LabelColor"),
    ("textColor", "TextColor"),
    ("shadowColor", "ShadowColor"),
    ("backgroundColor", "BackgroundColor"),
    ("description", "Description"),
    ("label", "Label"),
)
ARROW_ATTRIBUTES = (
    ("index", "Index"),
    ("color", "Color"),
    ("textColor", "TextColor"),
    ("shadowColor", "ShadowColor"),
    ("backgroundColor", "BackgroundColor"),
    ("description", "Description"),
    ("label", "Label"),
)
ENDS = (CENTER, ("start_point", "StartPoint"), ("end_point", "EndPoint"))


def compound_angles(document, name):
    result = []
    for element in descendants(document, name):
        values = {key: attribute(element, attr) for key, attr in SHARED}
        for prefix, part in (("polyline", "PolyLine"), ("angle", "Angle")):
            values[f"{prefix}_points"] = join(
                text(point) for point in below_children(element, part, "Point")
            )
            centres = below_children(element, part, "Center")
            values[f"{prefix}_center"] = text(centres[0]) if centres else ""
        result.append(dict(sorted(values.items())))
    return result


def reference_kinds(document):
    area = dict(child_texts=(CENTER,), point_lists=(("points", direct_points),), mask=True)
    return {
        "Rectangle": read_kind(document, "Rectangle", **area),
        "Circle": read_kind(document, "Circle", **area),
        "Ellipse": read_kind(
            document,
            "Ellipse",
            mask=True,
            child_texts=(CENTER, ("height_point", "HeightPoint")),
            point_lists=(
                ("axis_points", lambda e: below_children(e, "AxisPoints", "Point")),
                ("points", points_below_points),
            ),
        ),
        "Polygon": read_kind(document, "Polygon", **area),
        "FreehandContour": read_kind(
            document,
            "FreehandContour",
            mask=True,
            child_texts=(CENTER,),
            point_lists=(("points", points_below_points),),
        ),
        "PolyLine": read_kind(
            document,
            "PolyLine",
            requires_index=True,
            child_texts=(CENTER,),
            point_lists=(("points", direct_points),),
        ),
        "FreehandPolyLine": read_kind(
            document,
            "FreehandPolyLine",
            child_texts=(CENTER,),
            point_lists=(("points", points_below_points),),
        ),
        "PointObject": read_kind(document, "PointObject", point_lists=(("points", direct_points),)),
        "Ruler": read_kind(document, "Ruler", child_texts=ENDS),
        "Text": read_kind(
            document,
            "Text",
            requires_index=True,
            attributes=TEXT_ATTRIBUTES,
            child_texts=(("position", "Position"), ("content", "Content")),
        ),
        "ArrowText": read_kind(
            document,
            "ArrowText",
            attributes=ARROW_ATTRIBUTES,
            child_texts=ENDS + (("text", "Text"),),
        ),
        "Line": read_kind(document, "Line", child_texts=ENDS),
        "Angle": read_kind(
            document,
            "Angle",
            requires_index=True,
            child_texts=(CENTER,),
            point_lists=(("points", direct_points),),
        ),
        "CobbAngle": compound_angles(document, "CobbAngle"),
        "Deviation": compound_angles(document, "Deviation"),
    }


def first_text_below_children(section, name):
    """ "Name/text()", first node: the first text node among all Name children."""
    for child in children(section, name) if section is not None else ():
        node = first_text_node(child)
        if node is not None:
            return node.data
    return ""


def reference_image(document):
    sections = descendants(document, "ImageInformation")
    section = sections[0] if sections else None
    return {
        "file_name": first_text_below_children(section, "FileName"),
        "height": first_text_below_children(section, "Height"),
        "width": first_text_below_children(section, "Width"),
    }


def reference_user(document):
    users = descendants(document, "User")
    if not users:
        raise RuntimeError("Invalid xml format")
    return {
        key: attribute(users[0], name)
        for key, name in (
            ("mode", "Mode"),
            ("state", "State"),
            ("time", "Time"),
            ("user_id", "UserID"),
        )
    }


def reference_labels(document):
    names = ("LabelColor", "LabelDescription", "LabelDetail", "LabelType")
    return [
        {name: attribute(label, name) for name in names}
        for labels in descendants(document, "LabelList")
        for label in children(labels, "Label")
    ]


# std::stod on one token: white space skipped, the longest numeric prefix read.
NUMBER_PREFIX = re.compile(
    r"[ \t\n\v\f\r]*([+-]?(?:0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?\d+)?"
    r"|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf(?:inity)?|nan))",
    re.IGNORECASE,
)


def stod(token):
    match = NUMBER_PREFIX.match(token)
    if match is None:
        raise ValueError("Invalid argument: invalid stod argument")
    number = match.group(1)
    value = float.fromhex(number) if "x" in number.lower() else float(number)
    digits = re.sub(r"[eEpP].*", "", number)
    if math.isinf(value) and "inf" not in number.lower():
        raise ValueError("Out of range: stod argument out of range")
    if value == 0 and re.search(r"[1-9a-fA-F]", digits.replace("0x", "").replace("0X", "")):
        raise ValueError("Out of range: stod argument out of range")
    return value


def parse_points(value, errors):
    numbers = []
    tokens = value.split(",")
    if tokens[-1] == "":
        tokens.pop()  # a trailing comma starts no token; the empty text has none
    for token in tokens:
        try:
            numbers.append(stod(token))
        except ValueError as error:
            errors.append(str(error))
    return numbers


def require(kind, values, what, count, needed):
    if count < needed:
        raise ValueError(
            f"{kind} with Index {values['index']} has {what}{count} coordinates; "
            f"at least {needed} are needed"
        )


def reference_coco(document, errors):
    image = reference_image(document)
    user = reference_user(document)
    labels = reference_labels(document)
    categories, ids = [], {}
    for number, label in enumerate(labels, start=1):
        categories.append({"id": number, "name": label["LabelType"], "supercategory": ""})
        ids[label["LabelType"]] = number
    masks = [
        {
            "id": 1,
            "description": attribute(mask, "Description"),
            "index": attribute(mask, "Index"),
            "color": attribute(mask, "Color"),
        }
        for mask in descendants(document, "Mask")
    ]

    def category(values):
        if values["label"] not in ids:
            raise IndexError("invalid map<K, T> key")
        return ids[values["label"]]

    kinds = reference_kinds(document)
    annotations = []

    def add(values, outline, box, area, mask_key):
        entry = {
            "id": len(annotations) + 1,
            "image_id": 1,
            "category_id": category(values),
            "segmentation": [outline],
            "bbox": box,
            "area": area,
            "iscrowd": 0,
        }
        if "mask_id" in values:
            entry[mask_key] = values["mask_id"]
        annotations.append(entry)

    for values in kinds["Rectangle"]:
        p = parse_points(values["points"], errors)
        require("Rectangle", values, "", len(p), 6)
        x0, y0, x2, y2 = p[0], p[1], p[4], p[5]
        add(
            values,
            [x0, y0, x2, y0, x2, y2, x0, y2, x0, y0],
            [x0, y0, x2 - x0, y2 - y0],
            (x2 - x0) * (y2 - y0),
            "mask_id",
        )
    for values in kinds["Circle"]:
        p = parse_points(values["points"], errors)
        require("Circle", values, "", len(p), 1)
        c = parse_points(values["center"], errors)
        require("Circle", values, "a center of ", len(c), 2)
        r = c[0] - p[0]
        add(values, p, [c[0] - r, c[1] - r, r + r, r + r], None, "mask_id")
    for values in kinds["Polygon"]:
        p = parse_points(values["points"], errors)
        require("Polygon", values, "", len(p), 2)
        box = bounding_box(p)
        add(
            values,
            p + p[:2],
            [box[0], box[1], box[2] - box[0], box[3] - box[1]],
            (box[2] - box[0]) * (box[3] - box[1]),
            "maskId",
        )
    return {
        "info": {
            "description": "Copyright (c) Tamsorel. All rights reserved. Quorin XML in COCO format",
            "url": None,
            "year": None,
            "version": "1.0",
            "contributor": "Tamsorel",
            "date_created": None,
        },
        "license": {"id": None, "name": None, "url": None},
        "images": {
            "id": 1,
            "height": image["height"],
            "width": image["width"],
            "file_name": image["file_name"],
            "license": None,
            "flickr_url": None,
            "coco_url": None,
            "date_captured": user["time"],
        },
        "categories": categories,
        "masks": masks,
        "annotations": annotations,
    }


def bounding_box(points):
    min_x = max_x = points[0]
    min_y = max_y = points[1]
    for i in range(0, len(points) - 1, 2):
        x, y = points[i], points[i + 1]
        min_x = x if x < min_x else min_x
        max_x = x if x > max_x else max_x
        min_y = y if y < min_y else min_y
        max_y = y if y > max_y else max_y
    return [min_x, min_y, max_x, max_y]


# ---------------------------------------------------------------------------
# The generated files.

KINDS = (
    "Rectangle",
    "Circle",
    "Ellipse",
    "Polygon",
    "FreehandContour",
    "PointObject",
    "Ruler",
    "Line",
    "PolyLine",
    "FreehandPolyLine",
    "Angle",
    "Text",
    "ArrowText",
    "CobbAngle",
    "Deviation",
    "Mask",
)
PARTS = (
    "Point",
    "Point",
    "Points",
    "AxisPoints",
    "Center",
    "HeightPoint",
    "StartPoint",
    "EndPoint",
    "Position",
    "Content",
    "Text",
    "PolyLine",
    "Angle",
    "Label",
)
OTHERS = ("Group", "mask", "rectangle", "ImageInformation", "FileName", "Width", "Height", "User")
ATTRIBUTES = (
    "Index",
    "Index",
    "Color",
    "Description",
    "Label",
    "LabelColor",
    "TextColor",
    "ShadowColor",
    "BackgroundColor",
    "LabelType",
    "UserID",
    "Time",
)
ATTRIBUTE_VALUES = (
    "",
    "",
    "7",
    "12",
    " spaced ",
    "a &amp; b",
    "tab\there",
    "two\nlines",
    "&#x41;&#233;",
    "nodule",
    "vessel",
    "&quot;q&quot;",
    "日本",
)
TEXTS = (
    "1,2",
    "3,4",
    "10,20",
    "-5.25,7.5",
    " 1.5 , 2e1",
    "",
    "   ",
    "\n\t  ",
    "<![CDATA[5,6]]>",
    "<![CDATA[  ]]>",
    "x,4",
    "1e999",
    "3abc,4",
    "1,,2",
    "7,8,",
    ",9",
    "&lt;5&gt;",
    "a\r\nb",
    "0x1p3,inf",
    "nan,-0",
    "1e-400",
    "-.5,+.5",
    "12.75,-3.125",
    "0.30000000000000004,123456789.012345",
    "+7.25,-0.0",
    "1.,.5,007.50",
    "ünïcode",
    "<!--note-->5,6",
    "7,8<!--note-->9",
    "<?pi data?>1,2",
    "  <!-- -->  ",
)
GOOD_POINTS = ("1,2", "10,20", "-5.25,7.5", "100,100", "0.1,0.2", "1e3,2.5e-3", "33.333,66.667")
LABELS = ("nodule", "vessel", "lesion", "")


class Generator:
    def __init__(self, seed):
        self.random = random.Random(seed)

    def attributes(self, written=()):
        names = self.random.sample(ATTRIBUTES, self.random.randint(0, 4))
        return "".join(
            f' {name}="{self.random.choice(ATTRIBUTE_VALUES)}"'
            for name in dict.fromkeys(names)
            if name not in written
        )

    def shape(self, depth):
        rng = self.random
        name = rng.choice(("Rectangle", "Circle", "Polygon"))
        xml = (
            f'<{name} Index="{rng.randint(0, 99)}" '
            f'Label="{rng.choice(LABELS + ("unknown",) if rng.random() < 0.1 else LABELS)}">'
        )
        if rng.random() < 0.9:
            xml += f"<Center>{rng.choice(GOOD_POINTS)}</Center>"
        for _ in range(rng.randint(3, 5) if rng.random() < 0.9 else rng.randint(0, 2)):
            xml += f"<Point>{rng.choice(GOOD_POINTS) if rng.random() < 0.93 else rng.choice(TEXTS)}</Point>"
        if depth < 3 and rng.random() < 0.2:
            xml += self.element(depth + 1)
        return xml + f"</{name}>"

    def element(self, depth):
        rng = self.random
        if depth <= 1 and rng.random() < 0.3:
            if rng.random() < 0.6:
                return f"<Mask{self.attributes()}>{self.shape(depth + 1)}{self.shape(depth + 1)}</Mask>"
            return self.shape(depth)
        pick = rng.random()
        name = (
            rng.choice(KINDS)
            if depth == 0 or pick < 0.3
            else rng.choice(PARTS)
            if pick < 0.85
            else rng.choice(OTHERS)
        )
        count = 0 if depth >= 4 else rng.randint(0, 4 if depth < 1 else 3)
        if count == 0 and rng.random() < 0.3:
            return f"<{name}{self.attributes()}/>"
        inner = "".join(
            rng.choice(TEXTS) if rng.random() < 0.3 else self.element(depth + 1)
            for _ in range(count)
        )
        return f"<{name}{self.attributes()}>{inner or rng.choice(TEXTS)}</{name}>"

    def header(self):
        rng = self.random
        xml = '<?xml version="1.0" encoding="UTF-8"?>\n<Annotation>'
        if rng.random() < 0.8:
            xml += (
                f"<ImageInformation><FileName>{rng.choice(TEXTS)}</FileName>"
                f"<Width>{rng.choice(TEXTS)}</Width><Height>{rng.choice(TEXTS)}</Height>"
                "</ImageInformation>"
            )
        if rng.random() < 0.85:
            xml += f"<User{self.attributes()}/>"
        xml += (
            "<LabelList>"
            + "".join(
                f'<Label LabelType="{label}"{self.attributes(("LabelType",))}/>'
                for label in LABELS
                if rng.random() < 0.8
            )
            + "</LabelList>"
        )
        return xml

    def document(self):
        body = "".join(self.element(0) for _ in range(self.random.randint(1, 8)))
        return self.header() + body + "</Annotation>"

    def short_record(self, name):
        """A shape as files of many short records hold it: all attributes, 4 to 32 points."""
        rng = self.random
        xml = (
            f'<{name} Index="{rng.randint(0, 999)}" Color="{rng.choice(ATTRIBUTE_VALUES)}" '
            f'Description="{rng.choice(ATTRIBUTE_VALUES)}" Label="{rng.choice(LABELS)}">'
            f"<Center>{rng.choice(GOOD_POINTS)}</Center>"
        )
        if name == "Ruler":
            return (
                xml + f"<StartPoint>{rng.choice(GOOD_POINTS)}</StartPoint>"
                f"<EndPoint>{rng.choice(GOOD_POINTS)}</EndPoint></Ruler>"
            )
        # Good numbers only: a bad one is the random documents' part, and an infinite one
        # has no JSON text that this comparison could match.
        points = "".join(
            f"<Point>{rng.choice(GOOD_POINTS)}</Point>" for _ in range(rng.randint(4, 32))
        )
        if name == "FreehandContour":
            points = f"<Points>{points}</Points>"
        return xml + points + f"</{name}>"

    def short_records_document(self):
        """Polygons in masks, freehand contours, rectangles and rulers."""
        rng = self.random
        parts = []
        for index in range(rng.randint(20, 60)):
            pick = rng.randrange(4)
            if pick == 0:
                polygons = "".join(self.short_record("Polygon") for _ in range(3))
                parts.append(f'<Mask Index="{index}" Color="#00FF00">{polygons}</Mask>')
            else:
                parts.append(self.short_record(("FreehandContour", "Rectangle", "Ruler")[pick - 1]))
        return self.header() + "".join(parts) + "</Annotation>"

    def masked_shapes_document(self):
        """Many shapes, each in a Mask of its own."""
        rng = self.random
        parts = [
            f'<Mask Index="{index}" Color="#0000FF" Description="region">'
            f"{self.short_record(rng.choice(('Polygon', 'Polygon', 'FreehandContour', 'Rectangle')))}"
            "</Mask>"
            for index in range(rng.randint(20, 60))
        ]
        return self.header() + "".join(parts) + "</Annotation>"


def write_generated(folder, name, count, make=Generator.document):
    """Documents of seeds 1 to count in folder, named name.format(seed); their paths."""
    paths = []
    for seed in range(1, count + 1):
        path = folder / name.format(seed)
        path.write_text(make(Generator(seed)), encoding="utf-8", newline="")
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def generated_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("differential")
    return (
        write_generated(folder, "document_{}.xml", DOCUMENTS)
        + write_generated(
            folder,
            "short_records_{}.xml",
            SHORT_RECORDS_DOCUMENTS,
            Generator.short_records_document,
        )
        + write_generated(
            folder,
            "masked_shapes_{}.xml",
            MASKED_SHAPES_DOCUMENTS,
            Generator.masked_shapes_document,
        )
    )


def outcome(call):
    try:
        return ("value", call())
    except Exception as error:  # the kind and the message are compared
        return (type(error).__name__, str(error))


READERS = {
    "parse_rectangle_annotations": "Rectangle",
    "parse_line_annotations": "Line",
    "parse_polygon_annotations": "Polygon",
    "parse_circle_annotations": "Circle",
    "parse_freehand_contour_annotations": "FreehandContour",
    "parse_ruler_annotations": "Ruler",
    "parse_ellipse_annotations": "Ellipse",
    "parse_text_annotations": "Text",
}


def test_every_reader_reads_the_generated_files_as_the_reference_does(generated_files):
    for path in generated_files:
        document = parse_dom(path)
        kinds = reference_kinds(document)
        expected_all = dict(sorted(kinds.items()))
        got_all = quorin.get_all_annotations(path)
        assert list(got_all) == list(expected_all), path
        for kind in expected_all:
            assert [list(r.items()) for r in got_all[kind]] == [
                list(r.items()) for r in expected_all[kind]
            ], (path, kind)
        for function, kind in READERS.items():
            got = getattr(quorin, function)(path)
            assert [list(r.items()) for r in got] == [list(r.items()) for r in kinds[kind]], (
                path,
                function,
            )
        assert list(quorin.parse_image_information(path).items()) == list(
            reference_image(document).items()
        ), path
        assert outcome(lambda: list(quorin.parse_user_information(path).items())) == outcome(
            lambda: list(reference_user(document).items())
        ), path
        assert [list(r.items()) for r in quorin.parse_label_list(path)] == [
            list(r.items()) for r in reference_labels(document)
        ], path


NESTED_DOCUMENTS = [
    '<A><CobbAngle Index="1"><PolyLine><Point>1,1</Point><CobbAngle Index="2"><PolyLine>'
    "<Center>c2</Center><Point>2,2</Point></PolyLine><Angle><Point>3,3</Point></Angle>"
    "</CobbAngle><Point>4,4</Point></PolyLine><Angle><Center/><Center>late</Center></Angle>"
    "</CobbAngle></A>",
    '<A><FreehandContour Index="1"><Points><Point>0,0</Point><FreehandContour Index="2"><Points>'
    "<Point>2,2</Point></Points></FreehandContour></Points><Points><Point>3,3</Point></Points>"
    "</FreehandContour><Ellipse><AxisPoints><Ellipse><AxisPoints><Point>1,0</Point></AxisPoints>"
    "</Ellipse></AxisPoints></Ellipse></A>",
    '<A><Polygon Index="1"><Center><![CDATA[c<1>]]></Center><Point>1,1<!-- x -->9,9</Point>'
    "<Point><!-- x -->2,2</Point><Point><![CDATA[3,3]]>tail</Point><Point>4&#44;4&amp;</Point>"
    "<Point/><Point>5,5<Center>inner</Center>6,6</Point><Point><?pi x?>7,7</Point></Polygon>"
    '<CobbAngle Index="2"><PolyLine><Point>a<!--x-->b</Point><Point><![CDATA[c]]>d</Point>'
    "</PolyLine><Angle><Center>e<Point>f</Point>g</Center><Point/></Angle></CobbAngle></A>",
]


@pytest.mark.parametrize(
    "xml", NESTED_DOCUMENTS, ids=["compound-angles", "contours-and-ellipses", "text-forms"]
)
def test_nested_container_kinds_read_as_the_reference_does(xml, tmp_path):
    path = tmp_path / "nested.xml"
    path.write_text(xml, encoding="utf-8")
    expected = dict(sorted(reference_kinds(parse_dom(str(path))).items()))
    got = quorin.get_all_annotations(str(path))
    assert {kind: [list(r.items()) for r in records] for kind, records in got.items()} == {
        kind: [list(r.items()) for r in records] for kind, records in expected.items()
    }


# Values that repeat, alternate and differ only inside, ASCII and not, and
# records in masks and not, so that each record's keys and values differ from
# the one before's in every way; some 33,000 elements, made in three batches.
CHANGING_VALUES = ["a", "a", "b", "", "ab", "aXb", "aYb", "é", "é", "é", "ée", "xé"]


def changing_records_document(seed):
    rng = random.Random(seed)
    parts = ['<?xml version="1.0" encoding="UTF-8"?><Annotation>']
    for index in range(6000):
        label, description, color = (rng.choice(CHANGING_VALUES) for _ in range(3))
        polygon = (
            f'<Polygon Index="{index % 7}" Label="{label}" Description="{description}" '
            f'Color="{color}"><Center>{rng.choice(CHANGING_VALUES)}</Center>'
            + "".join(f"<Point>{rng.randint(0, 2)},1</Point>" for _ in range(rng.randint(0, 6)))
            + "</Polygon>"
        )
        if rng.random() < 0.5:
            polygon = f'<Mask Index="{rng.choice(CHANGING_VALUES)}">{polygon}</Mask>'
        parts.append(polygon)
    parts.append("</Annotation>")
    return "".join(parts)


@pytest.mark.parametrize("seed", [1, 2])
def test_records_whose_keys_and_values_change_read_as_the_reference_does(seed, tmp_path):
    path = tmp_path / "changing.xml"
    path.write_text(changing_records_document(seed), encoding="utf-8")
    expected = reference_kinds(parse_dom(str(path)))["Polygon"]
    assert len(expected) == 6000
    for got in (
        quorin.get_all_annotations(str(path))["Polygon"],
        quorin.parse_polygon_annotations(str(path)),
    ):
        assert [list(r.items()) for r in got] == [list(r.items()) for r in expected]


def ordered(text):
    """A JSON text with every object as its list of members, in file order."""
    return json.loads(text, object_pairs_hook=list)


def test_the_coco_file_and_its_failures_match_the_reference(generated_files, tmp_path, capfd):
    out = tmp_path / "coco.json"
    kinds_of_outcome = set()
    for path in generated_files:
        document = parse_dom(path)
        errors = []
        expected = outcome(lambda: reference_coco(document, errors))
        capfd.readouterr()
        out.unlink(missing_ok=True)
        got = outcome(lambda: quorin.generate_coco_json(path, str(out)))
        standard_error = capfd.readouterr().err
        kinds_of_outcome.add(expected[0])
        assert standard_error == "".join(line + "\n" for line in errors), path
        if expected[0] != "value":
            assert got == expected, path
            assert not out.exists(), path
            continue
        assert got == ("value", None), path
        written = ordered(out.read_text(encoding="utf-8"))
        info = dict(written[0][1])
        expected[1]["info"]["year"] = info["year"]
        expected[1]["info"]["date_created"] = info["date_created"]
        assert written == ordered(json.dumps(expected[1], ensure_ascii=False)), path
    # The files reach a finished conversion and each failure of the export.
    assert kinds_of_outcome == {"value", "IndexError", "ValueError", "RuntimeError"}


def test_bounding_box_matches_the_reference_on_random_points():
    rng = random.Random(7)
    for _ in range(500):
        points = [rng.uniform(-1e4, 1e4) for _ in range(2 * rng.randint(1, 40))]
        assert quorin.calculate_bounding_box(points) == bounding_box(points)
