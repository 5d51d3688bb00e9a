import sys

from quorin_dataset.cli import main

sys.exit(main())
