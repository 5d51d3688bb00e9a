"""What reading a file costs a Python user who builds nothing from it: the
standard library's parse, and lxml's where it is installed."""

from xml.etree import ElementTree

try:
    import lxml.etree as lxml_etree
except ImportError:  # lxml is optional
    lxml_etree = None


def parse_with_elementtree(path):
    return ElementTree.parse(path)


def parse_with_lxml(path):
    return lxml_etree.parse(path)
