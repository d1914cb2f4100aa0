// `_Settings.URLs`: the addresses of the tool's web service (home,
// documentation, feedback, the newest release for a target and scope), built
// anew on every read from the target and scope given at construction.
#include "core/settings/settings.hpp"

#include "core/paths.hpp"

namespace core::settings {

using py::Ref;

namespace {

// The web service's host; every address and the update check use it.
constexpr const char kHost[] = "tarvo.studio";

// ---------------------------------------------------------------------------
// _Settings.URLs.Path

PyObject* Path_init(PyObject* const* a) {
    // The target and scope are kept as given; `latest` formats the scope afresh on each read.
    py::setattr(a[0], CORE_ID("_target"), a[1]);
    py::setattr(a[0], CORE_ID("_scope"), a[2]);
    Py_RETURN_NONE;
}

// The scope cut to its first two dot-separated parts.
PyObject* Path_format_scope(PyObject* const* a) {
    // A scope "a.b.c" splits into ["a", "b", "c"] and gives "a.b"; a scope "a" gives "a"
    // unchanged.
    Ref parts = py::call_method(a[0], CORE_ID("split"), CORE_ID("."));
    // The list macros below read the result without checks, so any other kind of result is refused
    // with a TypeError.
    if (!PyList_Check(parts.get())) py::raise(PyExc_TypeError, "the split of a scope must be a list");
    if (PyList_GET_SIZE(parts.get()) < 2) return PySequence_GetItem(parts, 0);
    // The borrowed items are held as references while `fill` builds the string.
    Ref first = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
    Ref second = Ref::borrow(PyList_GET_ITEM(parts.get(), 1));
    return fill(CORE_ID("{}.{}"), first, second).release();
}

PyObject* Path_latest(PyObject* const* a) {
    PyObject* self = a[0];
    // `format_scope` is looked up on the instance, so an override there is used. Target "t" with
    // scope "a.b.c" gives "/validator/downloads/t/a.b/latest/".
    Ref scope = py::call_method(self, CORE_ID("format_scope"), py::getattr(self, CORE_ID("_scope")));
    return fill(CORE_ID("/validator/downloads/{}/{}/latest/"), py::getattr(self, CORE_ID("_target")), scope).release();
}

// These paths are fixed and do not depend on the target or scope.
PyObject* Path_documentation(PyObject* const*) { return PyUnicode_FromString("/validator"); }
PyObject* Path_feedback(PyObject* const*) { return PyUnicode_FromString("/feedback"); }

const ClassDecl kPath{"Path", nullptr, nullptr, {
    def("__init__", "target, scope", Path_init),
    static_def("format_scope", "scope", Path_format_scope),
    prop("latest", Path_latest),
    prop("documentation", Path_documentation),
    prop("feedback", Path_feedback),
}};

// ---------------------------------------------------------------------------
// _Settings.URLs

PyObject* URLs_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_target"), a[1]);
    py::setattr(self, CORE_ID("_scope"), a[2]);
    // The host and port are set once here. `home` uses the host but does not put the port into the
    // address.
    py::setattr(self, CORE_ID("_host"), py::str(kHost));
    py::setattr(self, CORE_ID("_port"), py::integer(443));
    Py_RETURN_NONE;
}

PyObject* URLs_host(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_host")).release(); }
PyObject* URLs_port(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_port")).release(); }

// Each read builds a new Path from the current `_target` and `_scope`, so a change to either shows
// on the next read.
PyObject* URLs_path(PyObject* const* a) {
    PyObject* self = a[0];
    return py::call(mod::SettingsURLsPath.get(), py::getattr(self, CORE_ID("_target")),
                    py::getattr(self, CORE_ID("_scope")))
        .release();
}

// Reads go through the `host` property rather than `_host`.
PyObject* URLs_home(PyObject* const* a) { return fill(CORE_ID("https://{}"), py::getattr(a[0], CORE_ID("host"))).release(); }

// home followed by the path part `part` of `path`.
Ref home_and(PyObject* self, PyObject* part) {
    Ref home = py::getattr(self, CORE_ID("home"));
    Ref path = py::getattr(self, CORE_ID("path"));
    return fill(CORE_ID("{}{}"), home, py::getattr(path, part));
}

PyObject* URLs_latest(PyObject* const* a) { return home_and(a[0], CORE_ID("latest")).release(); }
PyObject* URLs_documentation(PyObject* const* a) { return home_and(a[0], CORE_ID("documentation")).release(); }
PyObject* URLs_feedback(PyObject* const* a) { return home_and(a[0], CORE_ID("feedback")).release(); }

PyObject* URLs_documentation_editor(PyObject* const* a) {
    return fill(CORE_ID("{}/#project-editor"), py::getattr(a[0], CORE_ID("documentation"))).release();
}

}  // namespace

const ClassDecl kURLs{"URLs", nullptr, nullptr, {
    def("__init__", "target, scope", URLs_init),
    prop("host", URLs_host),
    prop("port", URLs_port),
    prop("path", URLs_path),
    nested(kPath),
    prop("home", URLs_home),
    prop("latest", URLs_latest),
    prop("documentation", URLs_documentation),
    prop("documentation_editor", URLs_documentation_editor),
    prop("feedback", URLs_feedback),
}};

}  // namespace core::settings
