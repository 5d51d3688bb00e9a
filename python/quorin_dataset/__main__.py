import sys

from quorin_commands import coco

sys.exit(coco())
