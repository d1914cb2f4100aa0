// `Api._Validator`: plans a validation by the check mode (the workspace
// checklist over the selection, or the rules' checklists over the checked
// hierarchies of the buffer), runs every check of every task once per
// parameter task inside the operator's selection context, and records the
// run in the statistics.
#include "core/api/api.hpp"

#include "core/base/collector.hpp"
#include "core/base/context.hpp"
#include "core/check/check.hpp"
#include "core/paths.hpp"

namespace core::api {

using py::Ref;

namespace {

PyObject* Validator_plan_checks(PyObject* const* a);
PyObject* Validator_plan_selection_checks(PyObject* const* a);
PyObject* Validator_plan_project_checks(PyObject* const* a);

constexpr const char kEntireScene[] = "The Entire Scene";

Ref queue_of(PyObject* self) { return py::getattr(self, CORE_ID("_queue")); }

// Check._Queue.Task(path, controls, name=name, icon=icon) added to the queue.
void add_task(PyObject* self, PyObject* path, PyObject* controls, PyObject* name, PyObject* icon) {
    Ref task = call_kw(mod::CheckQueueTask.get(), CORE_NAMES("name", "icon"), path, controls, name, icon);
    py::call_method(queue_of(self), CORE_ID("add"), task.get());
}

// The task "The Entire Scene" on the open scene file.
void add_scene_task(PyObject* self, PyObject* controls) {
    Ref op = py::getattr(self, CORE_ID("_op"));
    Ref file = py::call_method(op, CORE_ID("get_current_file"));
    add_task(self, file, controls, CORE_ID(kEntireScene), Py_None);
}

// checklist.get(scene_oriented=flag): the enabled controls of that kind.
Ref enabled_controls(PyObject* checklist, bool scene_oriented) {
    if (!scene_oriented) return py::call_method(checklist, CORE_ID("get"));
    return call_method_kw(checklist, CORE_ID("get"), CORE_NAMES("scene_oriented"), Py_True);
}

// Every check of every task, once per parameter task of its block, each run
// kept as a result of its task. The run walks the tasks it planned: a check
// that starts another validation empties the queue, but this run neither
// skips its own tasks nor adds results to the other run's.
void run_queue(PyObject* self) {
    Ref statistics = member(self, CORE_ID("_api"), CORE_ID("statistics"));
    Ref op = py::getattr(self, CORE_ID("_op"));
    Ref result_type = mod::CheckQueueTaskResult.get();
    Ref two = py::integer(2);
    Ref planned = py::check(PySequence_List(queue_of(self)));
    each(planned, [&](PyObject* task) {
        Ref path = py::getattr(task, CORE_ID("path"));
        Ref results = py::getattr(task, CORE_ID("results"));
        each(py::getattr(task, CORE_ID("check_controls")), [&](PyObject* control) {
            Ref check = py::getattr(control, CORE_ID("check"));
            Ref parameters = py::getattr(control, CORE_ID("parameters"));
            Ref length = py::getattr(parameters, CORE_ID("length"));
            Ref single = py::boolean(py::truthy(py::check(PyObject_RichCompare(length, two, Py_LT))));
            each(parameters, [&](PyObject* parameter_task) {
                Ref result = check::new_own_result(result_type, path, check, parameter_task, statistics, op, single);
                if (!result)
                    result = call_kw(result_type, CORE_NAMES("single"), path.get(), check.get(), parameter_task,
                                     statistics.get(), op.get(), single.get());
                check::add_result(results, result);
                CollectorPause::young_pass();
            });
        });
    });
}

PyObject* Validator_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_api"), a[1]);
    py::setattr(self, CORE_ID("_op"), a[2]);
    py::setattr(self, CORE_ID("_hierarchy"), a[4]);
    py::setattr(self, CORE_ID("_buffer"), a[5]);
    py::setattr(self, CORE_ID("checklist"), py::call(mod::ApiValidatorCheckList.get(), a[1], a[3]));
    py::setattr(self, CORE_ID("_queue"), py::call(mod::CheckQueue.get()));
    Py_RETURN_NONE;
}

PyObject* Validator_queue(PyObject* const* a) { return queue_of(a[0]).release(); }

// _CheckList(api, classes): the workspace checklist with the user's check
// configuration, and the editor's without it, over one preset collection.
PyObject* CheckList_init(PyObject* const* a) {
    Ref check = member(a[1], CORE_ID("settings"), CORE_ID("check"));
    Ref presets = py::getattr(check, CORE_ID("presets"));
    Ref config = py::getattr(check, CORE_ID("config"));
    Ref list_type = mod::CheckList.get();
    py::setattr(a[0], CORE_ID("workspace"), call_kw(list_type, CORE_NAMES("config"), a[2], presets.get(), config.get()));
    py::setattr(a[0], CORE_ID("editor"), py::call(list_type, a[2], presets.get()));
    Py_RETURN_NONE;
}

// start(): plans and runs one validation, then records it.
PyObject* Validator_start(PyObject* const* a) {
    PyObject* self = a[0];
    Ref timestamp = now();
    Ref settings = member(self, CORE_ID("_api"), CORE_ID("settings"));
    Ref mode = member(settings, CORE_ID("check"), CORE_ID("mode"));
    {
        // Planning and running make the tasks and results that the queue
        // keeps until the next run (each result with its check instance,
        // buffer and parameter copy).
        CollectorPause pause;
        call_own_method(self, CORE_ID("_plan_checks"), Validator_plan_checks, mode.get());
        if (py::truthy(py::call_method(queue_of(self), CORE_ID("is_empty")))) Py_RETURN_NONE;
        Ref op = py::getattr(self, CORE_ID("_op"));
        Ref manager = py::call_method(op, CORE_ID("selection_manager"));
        // An error of the run leaves the context with it; the run is
        // recorded only when the context swallows it.
        with_context(manager, [&](PyObject*) { run_queue(self); });
    }

    Ref project = Ref::borrow(Py_None);
    if (equals(mode, mod::ConstantsCheckModeProject.get()))
        project = member(settings, CORE_ID("workspace"), CORE_ID("project"));
    Ref speed = py::check(PyNumber_Subtract(now(), timestamp));
    Ref record = call_kw(mod::StatisticsTypeValidate.get(), CORE_NAMES("project"), timestamp.get(), speed.get(),
                         project.get());
    Ref statistics = member(self, CORE_ID("_api"), CORE_ID("statistics"));
    py::call_method(statistics, CORE_ID("add"), record.get());
    py::call_method(statistics, CORE_ID("write"));
    Py_RETURN_NONE;
}

// _plan_checks(mode): the queue emptied, then planned by the mode; any mode
// but the two known ones plans nothing.
PyObject* Validator_plan_checks(PyObject* const* a) {
    PyObject* self = a[0];
    py::call_method(queue_of(self), CORE_ID("clear"));
    if (equals(a[1], mod::ConstantsCheckModeProject.get())) {
        call_own_method(self, CORE_ID("_plan_project_checks"), Validator_plan_project_checks);
    } else if (equals(a[1], mod::ConstantsCheckModeSelection.get())) {
        call_own_method(self, CORE_ID("_plan_selection_checks"), Validator_plan_selection_checks);
    }
    Py_RETURN_NONE;
}

// _plan_selection_checks(): the workspace checklist's scene checks on the
// scene file, its other checks on every selected object.
PyObject* Validator_plan_selection_checks(PyObject* const* a) {
    PyObject* self = a[0];
    Ref workspace = member(self, CORE_ID("checklist"), CORE_ID("workspace"));
    Ref scene_controls = enabled_controls(workspace, true);
    if (py::truthy(scene_controls)) add_scene_task(self, scene_controls);
    Ref object_controls = enabled_controls(workspace, false);
    if (!py::truthy(object_controls)) Py_RETURN_NONE;
    Ref op = py::getattr(self, CORE_ID("_op"));
    each(py::call_method(op, CORE_ID("get_selection")), [&](PyObject* path) {
        add_task(self, path, object_controls, Py_None, Py_None);
    });
    Py_RETURN_NONE;
}

// The (joint, checklist) pairs of project-mode validation: every joint of a
// checked bucket that is no ghost, still exists in the scene and whose rule
// has a checklist with an enabled check.
Ref verifiable_joints(PyObject* self) {
    Ref op = py::getattr(self, CORE_ID("_op"));
    Ref hierarchy = py::getattr(self, CORE_ID("_hierarchy"));
    Ref buffer = py::getattr(self, CORE_ID("_buffer"));
    Ref pairs = py::check(PyList_New(0));
    each(py::call_method(buffer, CORE_ID("get")), [&](PyObject* bucket) {
        if (!py::truthy(py::getattr(bucket, CORE_ID("checked")))) return;
        each(py::call_method(bucket, CORE_ID("get_joints")), [&](PyObject* joint) {
            if (py::truthy(py::call_method(joint, CORE_ID("is_ghost")))) return;
            Ref path = py::getattr(joint, CORE_ID("path"));
            if (!py::truthy(py::call_method(op, CORE_ID("object_exists"), path.get()))) return;
            Ref stamp = py::getattr(joint, CORE_ID("stamp"));
            Ref pattern = py::getattr(hierarchy, CORE_ID("pattern"));
            if (!py::truthy(py::call_method(pattern, CORE_ID("is_verifiable"), stamp.get()))) return;
            pattern = py::getattr(hierarchy, CORE_ID("pattern"));
            Ref checklist = py::call_method(pattern, CORE_ID("get_checklist"), stamp.get());
            py::check(PyList_Append(pairs, py::tuple(joint, checklist.get())));
        });
    });
    return pairs;
}

// The scene checks of all pairs, each class id once: the first control met
// is kept, with its own checklist's state and parameters.
Ref merged_scene_controls(PyObject* pairs) {
    Ref merged = py::check(PyList_New(0));
    Ref seen = py::check(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
        Ref checklist = Ref::borrow(PyTuple_GET_ITEM(PyList_GET_ITEM(pairs, i), 1));
        each(enabled_controls(checklist, true), [&](PyObject* control) {
            Ref id = member(control, CORE_ID("check"), CORE_ID("class_id"));
            if (py::check(PySet_Contains(seen, id))) return;
            py::check(PyList_Append(merged, control));
            py::check(PySet_Add(seen, id));
        });
    }
    return merged;
}

// _plan_project_checks(): "The Entire Scene" first with the merged scene
// checks, then one task per verifiable joint with its rule's other checks.
PyObject* Validator_plan_project_checks(PyObject* const* a) {
    PyObject* self = a[0];
    Ref pairs = verifiable_joints(self);  // private: only this function holds it
    Ref merged = merged_scene_controls(pairs);
    if (py::truthy(merged)) add_scene_task(self, merged);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(pairs.get(), i));
        Ref joint = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
        Ref controls = enabled_controls(PyTuple_GET_ITEM(pair.get(), 1), false);
        if (!py::truthy(controls)) continue;
        Ref path = py::getattr(joint, CORE_ID("path"));
        Ref icon = py::getattr(joint, CORE_ID("icon"));
        add_task(self, path, controls, Py_None, icon);
    }
    Py_RETURN_NONE;
}

const ClassDecl kCheckList{"_CheckList", nullptr, nullptr, {
    def("__init__", "api, classes", CheckList_init),
}};

}  // namespace

const ClassDecl kValidator{"_Validator", nullptr, "Api component to handle validation process.", {
    prop("queue", Validator_queue),
    def("__init__", "api, operator, classes, hierarchy, buffer", Validator_init),
    nested(kCheckList),
    def("start", "", Validator_start),
    def("_plan_checks", "mode", Validator_plan_checks),
    def("_plan_selection_checks", "", Validator_plan_selection_checks),
    def("_plan_project_checks", "", Validator_plan_project_checks),
}};

}  // namespace core::api
