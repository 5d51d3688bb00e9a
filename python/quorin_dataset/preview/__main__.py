import sys

from quorin_dataset._entry import preview

sys.exit(preview())
