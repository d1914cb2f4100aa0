"""The README's guide: its code blocks are the example files, and the check
authors' test drive runs them end to end."""

import os
import re
import subprocess
import sys
import textwrap

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
BLOCK = re.compile(r"```python\n# (examples/[\w/.]+)\n(.*?)```", re.S)


def test_the_readme_shows_the_example_files_as_they_are():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = BLOCK.findall(f.read())
    assert {path for path, _ in blocks} >= {
        "examples/exchange.py", "examples/standalone.py", "examples/guide/studio_checks/studio.py",
        "examples/guide/try_checks.py"}
    for path, code in blocks:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            source = f.read()
        assert any(textwrap.indent(code, " " * depth) in source for depth in (0, 4, 8, 12)), path


def test_the_check_authors_test_drive(tmp_path):
    script = os.path.join(ROOT, "examples", "guide", "try_checks.py")
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(ROOT, "examples", "guide")] + [p for p in [environment.get("PYTHONPATH")] if p])
    run = subprocess.run([sys.executable, script, "--workspace", str(tmp_path)], capture_output=True, text=True,
                         timeout=120, env=environment, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    out = run.stdout
    validation = out[out.index("validation of the selection"):out.index("after the fixes")]
    fixed = out[out.index("after the fixes"):out.index("after the edit")]
    assert "presets: Props" in out
    assert "|crate|Lid: fail  Name Pattern - rename |crate|Lid" in validation
    assert "|crate|Lid: fail  Asset Id - no asset id" in validation
    assert "|crate|box: pass  Face Budget" in validation  # 9000 faces under the limit the user set
    assert "selected: ['|crate|Lid']" in fixed and "|crate|Lid: pass  Asset Id" in fixed
    assert "after the edit: Name Pattern, Face Budget, Asset Id Present" in out
    settings = (tmp_path / "environment" / "settings.json").read_text(encoding="utf-8")
    assert '"limit"' in settings and "10000" in settings and '"Props"' in settings
