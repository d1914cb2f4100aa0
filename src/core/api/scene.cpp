// `Api._Scene`: ties the core to the scene open in the host. While it is
// built it applies the current project and loads the hierarchy buffer from
// the scene file; afterwards the host's scene-opened callback loads it again.
// It offers the scanner, the buffer, the matcher and a folder dialog that
// speaks the user-relative form of project records.
#include "core/api/api.hpp"

#include "core/paths.hpp"

namespace core::api {

using py::Ref;

namespace {

PyObject* Scene_load_states(PyObject* const* a);
PyObject* Scene_link_buffer(PyObject* const* a);
PyObject* Scene_load_buffer(PyObject* const* a);

// __init__(api, operator, virtual, hierarchy, buffer)
PyObject* Scene_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_api"), a[1]);
    py::setattr(self, CORE_ID("_op"), a[2]);
    py::setattr(self, CORE_ID("hierarchy"), a[4]);
    py::setattr(self, CORE_ID("buffer"), a[5]);
    Ref callbacks = py::getattr(a[1], CORE_ID("callbacks"));
    py::setattr(self, CORE_ID("scanner"), py::call(mod::SceneScanner.get(), a[1], a[2], a[3], a[4], a[5], callbacks.get()));
    call_own_method(self, CORE_ID("_load_states"), Scene_load_states);
    call_own_method(self, CORE_ID("_link_buffer"), Scene_link_buffer);
    Py_RETURN_NONE;
}

// _load_states(): applies the current project when it is a listed one.
PyObject* Scene_load_states(PyObject* const* a) {
    Ref projects = py::getattr(py::getattr(a[0], CORE_ID("_api")), CORE_ID("project"));
    Ref current = py::call_method(projects, CORE_ID("get_current"));
    Ref filename = py::getattr(current, CORE_ID("filename"));
    if (py::truthy(py::call_method(projects, CORE_ID("is_exists"), filename.get())))
        py::call_method(projects, CORE_ID("load"), filename.get());
    Py_RETURN_NONE;
}

// _link_buffer(): loads the buffer now, then hands the host the same load
// for every scene it opens.
PyObject* Scene_link_buffer(PyObject* const* a) {
    call_own_method(a[0], CORE_ID("_load_buffer"), Scene_load_buffer);
    Ref reload = py::getattr(a[0], CORE_ID("_load_buffer"));
    py::call_method(py::getattr(a[0], CORE_ID("_op")), CORE_ID("register_scene_opened_callback"), reload.get());
    Py_RETURN_NONE;
}

// _load_buffer(): the buffer from the scene file, then `buffer_loaded`.
PyObject* Scene_load_buffer(PyObject* const* a) {
    py::call_method(py::getattr(a[0], CORE_ID("buffer")), CORE_ID("load"));
    fire(py::getattr(a[0], CORE_ID("_api")), CORE_ID("buffer_loaded"));
    Py_RETURN_NONE;
}

// directory_dialog(start="~"): the host's folder dialog, started at `start`
// and answered in the user-relative form; None when nothing was chosen.
PyObject* Scene_directory_dialog(PyObject* const* a) {
    Ref env = member(a[0], CORE_ID("_api"), CORE_ID("env"));
    Ref starting = py::call_method(env, CORE_ID("decode_user"), a[1]);
    Ref path = call_method_kw(py::getattr(a[0], CORE_ID("_op")), CORE_ID("directory_dialog"),
                              CORE_NAMES("starting", "caption"), starting.get(), CORE_ID("Set Directory"));
    if (!py::truthy(path)) Py_RETURN_NONE;
    return py::call_method(env, CORE_ID("encode_user"), path.get()).release();
}

}  // namespace

const ClassDecl kScene{"_Scene", nullptr, "Api component to communicate with the scene.", {
    def("__init__", "api, operator, virtual, hierarchy, buffer", Scene_init),
    def("_load_states", "", Scene_load_states),
    def("_link_buffer", "", Scene_link_buffer),
    def("_load_buffer", "", Scene_load_buffer),
    def("directory_dialog", "start=\"~\"", Scene_directory_dialog),
}};

}  // namespace core::api
