import pytest

from project_helpers import History


@pytest.fixture
def history():
    return History(100, 200)
