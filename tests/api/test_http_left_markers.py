"""An idle host makes a projects request on its timer; markers that its
process left when the share dropped out go with that request once the share
answers again."""

import os

import core


def markers(folder):
    return sorted(n for n in os.listdir(folder) if ".lock" in n or ".id." in n)


def test_markers_left_by_an_idle_host_go_at_its_projects_request(make_api, tmp_path, monkeypatch):
    api = make_api()
    share = tmp_path / "share"
    share.mkdir()

    class Hooked:
        path = os.path

        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def remove(path):
            if path.endswith(".lock"):
                os.rename(share, str(share) + ".away")
            os.remove(path)

    monkeypatch.setattr(core, "os", Hooked())
    with core._File.Json.AccessQueue(str(share / "data.json"), write=True):
        pass
    monkeypatch.setattr(core, "os", os)
    os.rename(str(share) + ".away", share)
    assert markers(share) == ["data.json.lock"]
    api.http.projects_request()
    assert markers(share) == []
