// `Api`: the one object through which a host plugin reaches the core. Its
// constructor builds the stores, the shared objects and the components in a
// fixed order, each from those before it; nothing in it is caught.
#include "core/api/api.hpp"

#include "core/declarations.hpp"
#include "core/paths.hpp"

namespace core {

using py::Ref;

namespace api {

Ref now() {
    Ref time = global(CORE_ID("time"));
    return py::call_method(time, CORE_ID("time"));
}

}  // namespace api

namespace {

// The host's environment when the validity test accepts it, else a new
// local environment.
Ref environment_of(PyObject* environment) {
    Ref valid = py::call(mod::AssertEnvironmentIsValid.get(), environment);
    if (py::truthy(valid)) return Ref::borrow(environment);
    return py::call(mod::LocalEnv.get());
}

// __init__(operator, environment, export_options=None, checks=None)
PyObject* Api_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* op = a[1];
    py::setattr(self, CORE_ID("_op"), op);
    py::setattr(self, CORE_ID("callbacks"), py::call(mod::CallBacks.get()));
    Ref env = environment_of(a[2]);
    py::setattr(self, CORE_ID("env"), env);
    py::setattr(self, CORE_ID("settings"), py::call(mod::Settings.get(), env.get()));
    py::setattr(self, CORE_ID("statistics"), py::call(mod::Statistics.get(), env.get()));

    // The host's own check module joins the user's check directories before
    // the registry loads them.
    Ref settings = py::getattr(self, CORE_ID("settings"));
    Ref directories = api::member(settings, CORE_ID("check"), CORE_ID("directories"));
    py::call_method(directories, CORE_ID("embed"), a[4]);

    Ref classes = py::call(mod::CheckClasses.get(), directories.get());
    Ref virtual_scene = py::call(mod::SceneVirtual.get(), op);
    Ref hierarchy = py::call(mod::Hierarchy.get(), virtual_scene.get(), classes.get());
    Ref buffer = py::call(mod::SceneBuffer.get(), op, virtual_scene.get(), hierarchy.get());

    py::setattr(self, CORE_ID("validator"),
                py::call(mod::ApiValidator.get(), self, op, classes.get(), hierarchy.get(), buffer.get()));
    py::setattr(self, CORE_ID("export"), api::call_kw(mod::ApiExport.get(), CORE_NAMES("options"), self, op, buffer.get(), a[3]));
    py::setattr(self, CORE_ID("project"), py::call(mod::ApiProject.get(), self, hierarchy.get()));
    py::setattr(self, CORE_ID("scene"),
                py::call(mod::ApiScene.get(), self, op, virtual_scene.get(), hierarchy.get(), buffer.get()));
    py::setattr(self, CORE_ID("http"), py::call(mod::ApiHttp.get(), self));
    Py_RETURN_NONE;
}

PyObject* Api_version(PyObject* const*) { return global(CORE_ID("version")).release(); }

PyObject* Api_constants(PyObject* const*) { return global(CORE_ID("Constants")).release(); }

// A new Mask over the operator's type mapping as it is now.
PyObject* Api_masks(PyObject* const* a) {
    Ref op = py::getattr(a[0], CORE_ID("_op"));
    Ref mapping = py::getattr(op, CORE_ID("type_mapping"));
    return py::call(mod::Mask.get(), mapping.get()).release();
}

PyObject* Api_logger(PyObject* const*) { return global(CORE_ID("Logger")).release(); }

// shutdown(): the operator drops what the core registered with it, then
// every callback list lets go of the host's callables.
PyObject* Api_shutdown(PyObject* const* a) {
    Ref op = py::getattr(a[0], CORE_ID("_op"));
    py::call_method(op, CORE_ID("delete_callbacks"));
    Ref callbacks = py::getattr(a[0], CORE_ID("callbacks"));
    py::call_method(callbacks, CORE_ID("clear"));
    Py_RETURN_NONE;
}

const ClassDecl kApi{"Api", nullptr,
                     "A common class to have access to all program components.\n"
                     "\n"
                     "    Args:\n"
                     "        operator (Scene.Operator): Implementation of the abstract operator class, the way\n"
                     "            the system talks to the host application.\n"
                     "        environment (Environment): Implementation of the abstract environment class, used\n"
                     "            to read and save settings and to send logs and statistics.\n"
                     "        export_options (list[Parameters.Options]): The exporters as option classes; the\n"
                     "            user interface of the export parameters is generated from them and the export\n"
                     "            function is switched by them.\n"
                     "        checks (module): The root module of a hierarchy of check classes, used as an\n"
                     "            embedded set (not pluggable) to build the checklist.\n"
                     "    ", {
    prop("version", Api_version, "Get version tuple."),
    prop("constants", Api_constants, "Get constants namespace."),
    prop("masks", Api_masks, "Get masks namespace (type mapped)."),
    prop("logger", Api_logger, "Get logger wrapper."),
    def("__init__", "operator, environment, export_options=None, checks=None", Api_init),
    def("shutdown", "", Api_shutdown, "Removes all callbacks that were registered on initializing."),
    nested(api::kValidator),
    nested(api::kExport),
    nested(api::kProject),
    nested(api::kScene),
    nested(api::kHttp),
}};

}  // namespace

void declare_Api() { declare_class(kApi); }

}  // namespace core
