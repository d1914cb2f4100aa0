import pytest

from project_helpers import Api, History


@pytest.fixture
def history():
    return History(100, 200)


@pytest.fixture
def folder(tmp_path):
    """An empty projects folder."""
    path = tmp_path / "projects"
    path.mkdir()
    return str(path)


@pytest.fixture
def api(folder):
    """What a collection asks of its Api, over the projects folder."""
    return Api(folder)
