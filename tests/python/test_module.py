import lumivex


def test_version_is_dev():
    assert lumivex.__version__ == "dev"
