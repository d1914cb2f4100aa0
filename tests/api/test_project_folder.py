"""An Api whose projects folder is missing when it starts."""

import json
import os
import shutil


def test_the_api_starts_without_its_projects_folder_and_reads_it_later(make_api, env, log_records):
    folder = env.get_projects_directory()
    shutil.rmtree(folder)
    api = make_api()
    assert api.project.get_headers() == []
    current = api.project.get_current()
    assert (current.filename, current.name, current.target) == ("", "", env.target)
    warnings = [text for level, text in log_records if level == "warning" and text.startswith("Projects Folder")]
    assert len(warnings) == 1 and warnings[0].startswith(f"Projects Folder Not Read - {folder} (")
    os.mkdir(folder)
    with open(os.path.join(folder, "p.json"), "w", encoding="utf-8") as stream:
        json.dump({"name": "P", "version": 3, "filename": "p.json", "target": env.target}, stream)
    assert [header.filename for header in api.project.get_headers()] == ["p.json"]
    assert api.project.get_current().name == "P"
