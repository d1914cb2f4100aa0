import os
import platform

import pytest

import core

VARIABLES = ("TARVO-SETTINGS", "TARVO-TARGET", "TARVO-SCOPE")


@pytest.fixture
def clean_variables(monkeypatch):
    """Removes the three variables for the test and puts them back afterwards."""
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def home(monkeypatch):
    monkeypatch.setattr(core.Environment, "user_home", "/home/ann")
    return "/home/ann"


@pytest.fixture
def beside(monkeypatch, tmp_path):
    """Places the module file, as the local environment sees it, in tmp_path."""
    monkeypatch.setattr(core, "__file__", str(tmp_path / "core.so"))
    return tmp_path


class Host(core.Environment):
    def __init__(self, folder, **kwargs):
        self.folder = folder
        super().__init__(**kwargs)

    @property
    def target(self):
        return "maya"

    @property
    def scope(self):
        return "maya2024"

    def get_settings_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_projects_directory(self):
        return self.folder

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


# ---------------------------------------------------------------------------
# Class values


def test_user_home_is_read_once_at_import(python, tmp_path):
    code = """
        import os, core
        first = core.Environment.user_home
        os.environ["USERPROFILE"] = "elsewhere"
        print(first, core.Environment.user_home, core._LocalEnv.user_home is first)
    """
    result = python(code, env={"USERPROFILE": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(tmp_path), str(tmp_path), "True"]


@pytest.mark.skipif(os.name == "nt", reason="Windows always has USERPROFILE")
def test_user_home_without_userprofile_is_the_home_folder(python, tmp_path):
    result = python("import core; print(core.Environment.user_home)", env={"USERPROFILE": None, "HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path)


def test_name_is_the_data_folder_name():
    assert core.Environment.name == ".tarvo"
    assert type(core.Environment.name) is str
    assert core._LocalEnv.name is core.Environment.name


# ---------------------------------------------------------------------------
# Abstract members and the base constructor


@pytest.mark.parametrize("member", ["get_settings_file", "get_settings_directory", "get_projects_directory",
                                    "get_statistics_file"])
def test_abstract_getters_raise_without_message(member):
    env = object.__new__(core.Environment)
    with pytest.raises(NotImplementedError) as caught:
        getattr(env, member)()
    assert str(caught.value) == ""


@pytest.mark.parametrize("member", ["target", "scope"])
def test_abstract_properties_raise_without_message(member):
    env = object.__new__(core.Environment)
    with pytest.raises(NotImplementedError) as caught:
        getattr(env, member)
    assert str(caught.value) == ""


def test_base_constructor_alone_writes_nothing(clean_variables):
    with pytest.raises(NotImplementedError):
        core.Environment()
    assert not any(name in os.environ for name in VARIABLES)


def test_host_environment_publishes_the_three_variables(clean_variables, tmp_path):
    Host(str(tmp_path))
    assert [os.environ[name] for name in VARIABLES] == [str(tmp_path), "maya", "maya2024"]


def test_host_subclass_passes_the_probe(clean_variables, tmp_path):
    # The inherited path conversions answer text with the home folder of the
    # platform, so a host environment is accepted as it is.
    assert core._Assert.Environment.is_valid(Host(str(tmp_path))) is True


def test_each_variable_is_written_right_after_it_is_read(clean_variables, tmp_path):
    class NoScope(Host):
        @property
        def scope(self):
            raise NotImplementedError

    with pytest.raises(NotImplementedError):
        NoScope(str(tmp_path))
    assert os.environ["TARVO-SETTINGS"] == str(tmp_path)
    assert os.environ["TARVO-TARGET"] == "maya"
    assert "TARVO-SCOPE" not in os.environ

    class NoTarget(core.Environment):
        get_settings_directory = Host.get_settings_directory
        folder = "/srv/settings"

    os.environ.pop("TARVO-SETTINGS")
    with pytest.raises(NotImplementedError):
        NoTarget()
    assert os.environ["TARVO-SETTINGS"] == "/srv/settings"


def test_a_value_that_is_not_text_fails_at_its_variable(clean_variables, tmp_path):
    class NumericTarget(Host):
        @property
        def target(self):
            return 3

    with pytest.raises(TypeError):
        NumericTarget(str(tmp_path))
    assert os.environ["TARVO-SETTINGS"] == str(tmp_path)
    assert "TARVO-TARGET" not in os.environ


# ---------------------------------------------------------------------------
# Path conversions


@pytest.mark.parametrize(
    "local, stored",
    [
        ("/home/ann/export", "~/export"),
        ("/home/ann", "~"),
        ("/data/x", "/data/x"),
        # plain text: a longer name that starts with the home folder's
        ("/home/anna/x", "~a/x"),
        # case counts
        ("/HOME/ann/x", "/HOME/ann/x"),
        # only a leading home folder is replaced
        ("/mnt/home/ann/x", "/mnt/home/ann/x"),
        ("/home/ann/../bob/./x", "/home/bob/x"),
        ("/home/ann//a", "~/a"),
        ("", "."),
    ],
)
def test_encode_user(home, local, stored):
    assert core.Environment.encode_user(local) == stored


@pytest.mark.parametrize(
    "stored, local",
    [
        ("~/export", "/home/ann/export"),
        ("~", "/home/ann"),
        ("~a/x", "/home/anna/x"),
        ("~/a/../b", "/home/ann/b"),
        # a "~" inside a folder name is part of the name
        ("/opt/a~b", "/opt/a~b"),
        ("C:/PROGRA~1/x", "C:/PROGRA~1/x"),
        ("~/x~y/z", "/home/ann/x~y/z"),
        ("/data/x", "/data/x"),
        ("", "."),
    ],
)
def test_decode_user(home, stored, local):
    assert core.Environment.decode_user(stored) == local


@pytest.mark.parametrize("local", ["/home/ann/export", "/home/anna/x", "/mnt/home/ann/x", "/opt/a~b", "/home/ann"])
def test_stored_form_decodes_to_the_path_it_came_from(home, local):
    assert core.Environment.decode_user(core.Environment.encode_user(local)) == local


def test_backslashes_become_slashes(home):
    assert core.Environment.encode_user("dir\\sub") == "dir/sub"
    assert core.Environment.decode_user("~\\sub") == "/home/ann/sub"


def test_conversions_always_use_the_base_class_home(home):
    class Other(Host):
        user_home = "/elsewhere"

    env = object.__new__(Other)
    env.user_home = "/instance"
    assert env.decode_user("~") == "/home/ann"
    assert Other.encode_user("/home/ann/x") == "~/x"


@pytest.mark.parametrize("path", [None, 5, b"~"])
def test_conversions_need_text(home, path):
    with pytest.raises(TypeError):
        core.Environment.decode_user(path)
    with pytest.raises(TypeError):
        core.Environment.encode_user(path)


def test_without_a_home_folder_conversions_and_root_fail(monkeypatch):
    monkeypatch.setattr(core.Environment, "user_home", None)
    with pytest.raises(TypeError):
        core.Environment.decode_user("~")
    with pytest.raises(TypeError):
        core.Environment.encode_user("/x")
    with pytest.raises(TypeError):
        object.__new__(core.Environment).root


# ---------------------------------------------------------------------------
# root


def test_base_root_is_made_in_the_home_folder(monkeypatch, tmp_path):
    monkeypatch.setattr(core.Environment, "user_home", str(tmp_path))
    env = object.__new__(core.Environment)
    assert env.root == os.path.join(str(tmp_path), ".tarvo")
    assert os.path.isdir(env.root)


def test_base_root_reads_home_and_name_through_the_object(tmp_path):
    env = object.__new__(Host)
    env.user_home = str(tmp_path)
    env.name = "data"
    assert env.root == os.path.join(str(tmp_path), "data")
    assert os.path.isdir(tmp_path / "data")


def test_root_leaves_a_file_in_its_place_alone(tmp_path):
    (tmp_path / ".tarvo").write_text("not a folder")
    env = object.__new__(Host)
    env.user_home = str(tmp_path)
    assert env.root == os.path.join(str(tmp_path), ".tarvo")
    assert (tmp_path / ".tarvo").read_text() == "not a folder"


def test_root_with_a_missing_parent_raises(tmp_path):
    env = object.__new__(Host)
    env.user_home = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        env.root


# ---------------------------------------------------------------------------
# The local environment


def test_local_layout_beside_the_module_file(clean_variables, beside):
    env = core._LocalEnv()
    data = os.path.join(str(beside), ".tarvo")
    settings = os.path.join(data, "standalone")
    assert env.root == data
    assert env.get_settings_directory() == settings
    assert env.get_projects_directory() == os.path.join(settings, "projects")
    assert env.get_settings_file() == os.path.join(settings, "settings.json")
    assert env.get_statistics_file() == os.path.join(settings, "statistics.json")
    assert os.path.isdir(os.path.join(settings, "projects"))
    # The files are the stores' to write.
    assert sorted(os.listdir(settings)) == ["projects"]
    assert env.target == "standalone" and env.target == core.Constants.Plugin.Target.Standalone
    assert env.scope == platform.system() + platform.release()
    assert [os.environ[name] for name in VARIABLES] == [settings, "standalone", env.scope]


def test_local_environment_passes_the_probe(beside, clean_variables):
    assert core._Assert.Environment.is_valid(core._LocalEnv()) is True


def test_second_local_environment_finds_its_folders(clean_variables, beside):
    first = core._LocalEnv()
    marker = os.path.join(first.get_projects_directory(), "keep.json")
    open(marker, "w").close()
    os.environ["TARVO-TARGET"] = "changed"
    second = core._LocalEnv()
    assert second.get_projects_directory() == first.get_projects_directory()
    assert os.path.exists(marker)
    assert os.environ["TARVO-TARGET"] == "standalone"


def test_a_file_named_projects_stops_nothing(clean_variables, beside):
    settings = beside / ".tarvo" / "standalone"
    settings.mkdir(parents=True)
    (settings / "projects").write_text("")
    env = core._LocalEnv()
    assert env.get_projects_directory() == str(settings / "projects")
    assert (settings / "projects").is_file()


def test_local_root_is_made_again_on_a_later_read(clean_variables, beside):
    env = core._LocalEnv()
    os.rmdir(env.get_projects_directory())
    os.rmdir(env.get_settings_directory())
    os.rmdir(env.root)
    assert os.path.isdir(env.root)
    # Only the constructor makes the settings and projects folders.
    assert not os.path.exists(env.get_settings_directory())


def test_local_folder_that_cannot_be_made_raises(clean_variables, monkeypatch, tmp_path):
    monkeypatch.setattr(core, "__file__", str(tmp_path / "missing" / "core.so"))
    with pytest.raises(FileNotFoundError):
        core._LocalEnv()
    assert not any(name in os.environ for name in VARIABLES)
