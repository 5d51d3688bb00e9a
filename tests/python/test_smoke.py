import quorin_python_implementation as q


def test_module_is_installed_not_from_a_build_folder():
    assert "site-packages" in q.__file__
