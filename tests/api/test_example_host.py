"""The standalone example host of examples/: it runs on its sample scene and
shows a scan, a validation, fixes and an export end to end."""

import json
import os
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "standalone.py")


def test_the_example_host_runs_its_sample_scene(tmp_path):
    run = subprocess.run([sys.executable, EXAMPLE, "--workspace", str(tmp_path)], capture_output=True, text=True,
                         timeout=120, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    out = run.stdout
    validation = out[out.index("3. Validation"):out.index("4. Fix")]
    fixed = out[out.index("4. Fix"):out.index("5. Export")]
    assert "current project: 'Garage'" in out and "scan: Success" in out
    assert "hierarchy 'car':" in out and "hierarchy 'truck':" in out
    for line in ("The Entire Scene  -> fail", "fail   Scene Units", "|garage|car|wheel_front  -> fail",
                 "fail   Lower-Case Names: rename 'Trailer Box'", "info   Face Budget: |garage|truck|cab has 2400 faces"):
        assert line in validation
    assert "The Entire Scene  -> pass" in fixed and "|garage|car|wheel_front  -> pass" in fixed
    assert "|garage|truck|Trailer Box  -> fail" in fixed  # names are left to the artist
    assert "[callback] export_success" in out
    exports = tmp_path / "exports"
    assert sorted(os.listdir(exports)) == ["car.v01.fbx", "truck.v01.fbx"]
    car = json.loads((exports / "car.v01.fbx").read_text(encoding="utf-8"))
    assert car["options"]["triangulate"] is True  # the project's export switches
    assert car["objects"]["|garage|car|wheel_front"]["material"] == "default_material"  # the fix
    statistics = json.loads((tmp_path / "environment" / "statistics.json").read_text(encoding="utf-8"))
    assert len(statistics["validate"]) == 1 and len(statistics["exported"]) == 1
    assert {record["name"] for record in statistics["checks"]} == {
        "Scene Units", "Lower-Case Names", "Face Budget", "Material Assigned"}
    assert "6. Shutdown" in out
    # The stand-in server: one sync brings its project, one upload carries the records.
    assert "projects after the sync: Garage, Yard" in out
    assert "[callback] projects_synchronized" in out
    assert (tmp_path / "environment" / "projects" / "yard_0c1d2e3f.json").exists()
    assert "uploaded 18 check records, 1 validation, 1 export" in out
