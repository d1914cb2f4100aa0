"""A host environment for tests: settings, projects and statistics kept in
one folder, for a target and scope of the test's choice."""

import os

import core


class FolderEnvironment(core.Environment):
    def __init__(self, folder, target="maya", scope="2024.1.2"):
        self.folder = str(folder)
        self._target = target
        self._scope = scope
        super().__init__()

    @property
    def target(self):
        return self._target

    @property
    def scope(self):
        return self._scope

    def get_settings_directory(self):
        return self.folder

    def get_settings_file(self):
        return os.path.join(self.folder, "settings.json")

    def get_projects_directory(self):
        return os.path.join(self.folder, "projects")

    def get_statistics_file(self):
        return os.path.join(self.folder, "statistics.json")


class StatisticsFile:
    """The one thing the statistics store asks of a host's environment."""

    def __init__(self, path):
        self.path = str(path)

    def get_statistics_file(self):
        return self.path
