import pytest


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Runs the test in an empty directory, where relative file names land."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
