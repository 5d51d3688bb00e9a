"""Every error of the package is a QuorinError and still the built-in error it was."""

import pickle

import pytest
import quorin_dataset
from quorin_dataset import QuorinError
from quorin_dataset._build import ReportPageError
from quorin_dataset.conversion import ImageConversionError
from quorin_dataset.images import ImageReadError, MissingImageLibraryError
from quorin_dataset.predictions import PredictionsError
from quorin_dataset.preview.reading import PreviewError


@pytest.mark.parametrize(
    "error, builtin",
    [
        (quorin_dataset.DatasetError, RuntimeError),
        (quorin_dataset.AnnotationFileError, ValueError),
        (quorin_dataset.NotRegularFileError, OSError),
        (ImageReadError, ValueError),
        (MissingImageLibraryError, ImportError),
        (PreviewError, RuntimeError),
        (ReportPageError, RuntimeError),
        (ImageConversionError, ValueError),
        (PredictionsError, ValueError),
    ],
)
def test_each_error_has_the_common_base_and_its_old_one(error, builtin):
    assert issubclass(error, QuorinError)
    assert issubclass(error, builtin)


def test_a_failed_build_is_caught_as_a_quorin_error_and_pickles(tmp_path):
    bad = tmp_path / "bad.xml"
    bad.write_text("<Annotation>")
    with pytest.raises(QuorinError) as raised:
        quorin_dataset.build_coco(bad, tmp_path / "out.json", progress=False)
    again = pickle.loads(pickle.dumps(raised.value))
    assert (type(again), again.path, again.reason) == (
        quorin_dataset.DatasetError,
        raised.value.path,
        raised.value.reason,
    )
