import sys

from quorin_commands import preview

sys.exit(preview())
