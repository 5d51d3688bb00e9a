import sys

from quorin_dataset.preview.command import main

sys.exit(main())
