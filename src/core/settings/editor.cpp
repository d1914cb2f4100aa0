// `_Settings.Check.Presets.Editor`: the preset operations of one checklist.
// It saves the checklist's check configuration as a new preset of a
// collection, replaces a preset's configuration with it, puts a preset's
// configuration back into the checklist, removes presets and marks which
// presets equal the checklist's configuration. While the checklist holds no
// configuration, saving and applying do nothing.
#include "core/settings/settings.hpp"

#include "core/paths.hpp"

namespace core::settings {

using py::Ref;

namespace {

PyObject* Editor_config_loaded(PyObject* const* a);

Ref check_list_of(PyObject* self) { return py::getattr(self, CORE_ID("_check_list")); }
Ref presets_of(PyObject* self) { return py::getattr(self, CORE_ID("_presets")); }

// The checklist's configuration, or nothing when it holds none.
Ref loaded_config(PyObject* self) {
    if (!py::truthy(call_own_method(self, CORE_ID("_config_loaded"), Editor_config_loaded))) return Ref();
    return py::getattr(check_list_of(self), CORE_ID("config"));
}

PyObject* Editor_names(PyObject* const* a) { return py::getattr(presets_of(a[0]), CORE_ID("names")).release(); }

PyObject* Editor_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_check_list"), a[1]);
    py::setattr(a[0], CORE_ID("_presets"), a[2]);
    Py_RETURN_NONE;
}

PyObject* Editor_config_loaded(PyObject* const* a) {
    Ref config = py::getattr(check_list_of(a[0]), CORE_ID("config"));
    return py::boolean(py::check(PyObject_IsInstance(config, mod::SettingsCheckConfig.get()))).release();
}

// create(name): a new preset holding a copy of the checklist's configuration.
PyObject* Editor_create(PyObject* const* a) {
    Ref config = loaded_config(a[0]);
    if (!config) Py_RETURN_NONE;
    Ref copy = py::call_method(config, CORE_ID("clone"));
    py::call_method(presets_of(a[0]), CORE_ID("add"), a[1], copy.get());
    Py_RETURN_NONE;
}

// upload(preset): the preset takes a copy of the checklist's configuration.
PyObject* Editor_upload(PyObject* const* a) {
    Ref config = loaded_config(a[0]);
    if (!config) Py_RETURN_NONE;
    py::setattr(a[1], CORE_ID("config"), py::call_method(config, CORE_ID("clone")));
    Py_RETURN_NONE;
}

// apply(preset): the checklist's configuration takes the preset's content in
// place, and the controls follow it.
PyObject* Editor_apply(PyObject* const* a) {
    Ref config = loaded_config(a[0]);
    if (!config) Py_RETURN_NONE;
    py::call_method(config, CORE_ID("apply"), py::getattr(a[1], CORE_ID("config")).get());
    py::call_method(check_list_of(a[0]), CORE_ID("load"), config.get());
    Py_RETURN_NONE;
}

PyObject* Editor_erase(PyObject* const* a) {
    py::call_method(presets_of(a[0]), CORE_ID("pop"), a[1]);
    Py_RETURN_NONE;
}

PyObject* Editor_sync_applied(PyObject* const* a) {
    Ref config = py::getattr(check_list_of(a[0]), CORE_ID("config"));
    py::call_method(presets_of(a[0]), CORE_ID("sync_applied"), config.get());
    Py_RETURN_NONE;
}

}  // namespace

const ClassDecl kEditor{"Editor", nullptr, nullptr, {
    prop("names", Editor_names),
    def("__init__", "check_list, presets", Editor_init),
    def("_config_loaded", "", Editor_config_loaded),
    def("create", "name", Editor_create),
    def("upload", "preset", Editor_upload),
    def("apply", "preset", Editor_apply),
    def("erase", "preset", Editor_erase),
    def("sync_applied", "", Editor_sync_applied),
}};

}  // namespace core::settings
