import sys

from quorin_dataset._entry import coco

sys.exit(coco())
