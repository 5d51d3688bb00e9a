import sys
from pathlib import Path

# The layouts of the data set tests, for the pages that run in a folder of patients.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "dataset"))
