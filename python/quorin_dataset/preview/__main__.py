import sys

from quorin_dataset.preview.cli import main

sys.exit(main())
