// `Check._Queue.Task.Result`: one run of one check on one target with one
// parameter task. Making a result makes the check instance, copies the
// parameter task and runs the check at once; every run is graded "pass",
// "info", "fail" or "error" and leaves one "checks" record in the statistics.
//
// Check code is foreign: whatever the check's constructor, `check`,
// `fix_result`, `select_result`, `result_message` or the copy of its
// parameter task raise, the result grades or logs it and goes on. A keyboard
// interrupt alone goes on to the host (the run is then graded "error" and
// leaves no record). A caught exception never gets the run's traceback
// stored on it, and a kept parameter error is graded through a new copy made
// for each run, so exception objects that live across runs (the errors a
// parameter task keeps, an exception a check raises again and again) do not
// collect the frames of every run.
#include "core/check/check.hpp"

#include "core/base/context.hpp"
#include "core/base/listing.hpp"
#include "core/base/structure.hpp"
#include "core/base/support.hpp"
#include "core/parameters/parameters.hpp"
#include "core/paths.hpp"
#include "core/settings/settings.hpp"

#include <cmath>

namespace core::check {

using py::Ref;

namespace {

PyObject* Result_check(PyObject* const* a);

Ref field(PyObject* self, PyObject* name) { return py::getattr(self, name); }

// Raises `error` (an exception instance) without a traceback of its own.
[[noreturn]] void raise_plain(PyObject* error) {
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), Py_NewRef(error), nullptr);
    py::raise();
}

// A new exception of the class of `kept`, with its arguments, attributes,
// cause and context; `kept` is left as it is. When no copy can be made,
// `kept` itself.
Ref fresh_copy(PyObject* kept) {
    if (!PyExceptionInstance_Check(kept)) {
        PyErr_Format(PyExc_TypeError, "a kept parameter error must be an exception, not '%s'", Py_TYPE(kept)->tp_name);
        py::raise();
    }
    try {
        PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(kept));
        Ref args = py::check(PySequence_Tuple(py::getattr(kept, CORE_ID("args"))));
        Ref full = py::check(PyTuple_New(PyTuple_GET_SIZE(args.get()) + 1));
        PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(cls));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i)
            PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.get(), i)));
        Ref copy = py::check(PyObject_Call(py::getattr(cls, CORE_ID("__new__")), full, nullptr));
        if (Py_TYPE(copy.get()) != Py_TYPE(kept)) return Ref::borrow(kept);
        py::setattr(copy, CORE_ID("args"), args);  // a new object taken from a free list comes without them
        Ref attributes = py::getattr(kept, CORE_ID("__dict__"));
        if (py::truthy(attributes)) py::call_method(py::getattr(copy, CORE_ID("__dict__")), CORE_ID("update"), attributes.get());
        PyException_SetCause(copy, PyException_GetCause(kept));
        PyException_SetContext(copy, PyException_GetContext(kept));
        py::setattr(copy, CORE_ID("__suppress_context__"), py::getattr(kept, CORE_ID("__suppress_context__")));
        return copy;
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
    return Ref::borrow(kept);
}

// The fields a run works with, read once per run.
struct Fields {
    Ref instance;  // the check instance, None until one could be made
    Ref path;
    Ref param;     // the parameter copy, None when it could not be made
    Ref statistics;
    Ref cls;       // the check class and the task suffix, when known already
    Ref suffix;

    static Fields of(PyObject* self) {
        return {field(self, CORE_ID("_check")), field(self, CORE_ID("_path")), field(self, CORE_ID("_param")),
                field(self, CORE_ID("_statistics"))};
    }
};

// The check instance, ready to run: the class called without arguments, its
// `long_name` with the task suffix, a result buffer of its own.
void make_instance(PyObject* self, Fields& f) {
    Ref instance = py::call(f.cls ? f.cls : field(self, CORE_ID("_class")));
    Ref suffix = f.suffix ? f.suffix : field(self, CORE_ID("_suffix"));
    if (py::truthy(suffix)) {
        Ref name = py::getattr(instance, CORE_ID("long_name"));
        py::setattr(instance, CORE_ID("long_name"), py::check(PyNumber_InPlaceAdd(name, suffix)));
    }
    py::setattr(instance, CORE_ID("result"), new_named_buffer());
    py::setattr(self, CORE_ID("_check"), instance);
    f.instance = instance;
}

// The guarded part of a run: what it raises is graded.
void run_check(PyObject* self, const Fields& f) {
    if (f.param.get() == Py_None) raise_plain(fresh_copy(field(self, CORE_ID("_param_error"))));
    try {
        parameters::assert_task_has_no_errors(f.param);
    } catch (const py::Error&) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        Ref kept = take_plain();
        raise_plain(fresh_copy(kept));
    }
    PyObject* instance = f.instance.get();
    py::setattr(instance, CORE_ID("could_be_fixed"), Py_False);
    py::setattr(instance, CORE_ID("could_be_selected"), Py_False);
    clear_buffer(py::getattr(instance, CORE_ID("result")));
    py::call_method(instance, CORE_ID("check"), f.path.get(), f.param.get());
}

// The grade of the exception that is set, which is taken off the thread; a
// keyboard interrupt stays set and gives nothing.
Ref grade(const Fields& f, PyObject* grades) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return Ref();
    Ref error = take_plain();
    try {
        if (PyErr_GivenExceptionMatches(error, mod::ErrorValidationError.get())) {
            const bool as_info = f.param.get() != Py_None && py::truthy(py::getattr(f.param, CORE_ID("as_info")));
            return py::getattr(grades, as_info ? CORE_ID("Info") : CORE_ID("Fail"));
        }
        log_exception(error);
    } catch (const py::Error&) {
        if (!log_caught_unless_interrupt()) return Ref();
    }
    return py::getattr(grades, CORE_ID("Error"));
}

// An interrupted run ends at once, graded "error" (it did not finish) and
// not recorded; the interrupt that is set goes on to the host.
[[noreturn]] void interrupted(PyObject* self, PyObject* grades) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* failed = PyObject_GetAttr(grades, CORE_ID("Error"));
    if (failed && PyObject_SetAttr(self, CORE_ID("_status"), failed) == 0) {
        PyErr_Restore(type, value, tb);
    } else {
        _PyErr_ChainExceptions(type, value, tb);
    }
    Py_XDECREF(failed);
    py::raise();
}

// The check's long name with its task suffix: the instance's, or while there
// is none the class's, as an instance would carry it.
Ref long_name(PyObject* self, PyObject* instance) {
    if (instance != Py_None) return py::getattr(instance, CORE_ID("long_name"));
    Ref name = py::getattr(field(self, CORE_ID("_class")), CORE_ID("long_name"));
    Ref suffix = field(self, CORE_ID("_suffix"));
    if (!py::truthy(suffix)) return name;
    return py::check(PyNumber_Add(name, suffix));
}

// The name a run is recorded under; one that cannot be read is logged and
// recorded as the empty text.
Ref record_name(PyObject* self, const Fields& f) {
    try {
        return long_name(self, f.instance);
    } catch (const py::Error&) {
        if (!log_caught_unless_interrupt()) throw;
    }
    return py::str("");
}

// The time a run is recorded under: its start, unless the clock still reads
// what it read at the start of the runs recorded last (a coarse system clock
// reads the same for many short runs), when the run is recorded just after
// the last of them instead. Records are told apart by their time, so every
// run needs a time of its own to keep its record.
Ref record_time(PyObject* start) {
    // The clock readings the last records went under, from `first` up to
    // `last`; only touched while the interpreter lock is held.
    static double first = HUGE_VAL, last = -HUGE_VAL;
    if (!PyFloat_CheckExact(start)) return Ref::borrow(start);
    const double now = PyFloat_AS_DOUBLE(start);
    if (!std::isfinite(now)) return Ref::borrow(start);
    if (now < first || now > last) {
        first = last = now;
        return Ref::borrow(start);
    }
    last = std::nextafter(last, HUGE_VAL);
    return py::check(PyFloat_FromDouble(last));
}

// `time.time` of the module's `time`: a real module's entry is read from
// its namespace directly.
Ref clock_of(PyObject* time) {
    if (PyModule_CheckExact(time)) {
        static DictCache cache;
        if (PyObject* found = cached_dict_get(cache, PyModule_GetDict(time), CORE_ID("time")))
            return Ref::borrow(found);
    }
    return py::getattr(time, CORE_ID("time"));
}

// One run, graded and recorded.
void run(PyObject* self, Fields& f) {
    Ref grades = mod::ConstantsCheckResult.get();
    Ref status = py::getattr(grades, CORE_ID("Pass"));
    py::setattr(self, CORE_ID("_status"), status);
    Ref clock = clock_of(global(CORE_ID("time")));
    // The check instance is made before the clock starts, so that a run's
    // time is the check's own; what keeps it from being made grades the run.
    Ref unmade;
    if (f.instance.get() == Py_None) {
        try {
            make_instance(self, f);
        } catch (const py::Error&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) interrupted(self, grades);
            unmade = take_plain();
        }
    }
    Ref start = py::call(clock);
    try {
        if (unmade) raise_plain(unmade);
        run_check(self, f);
    } catch (const py::Error&) {
        status = grade(f, grades);
        if (!status) interrupted(self, grades);
        py::setattr(self, CORE_ID("_status"), status);
    }
    Ref speed = py::check(PyNumber_Subtract(py::call(clock), start));
    Ref name = record_name(self, f);
    settings::add_checks_record(f.statistics, record_time(start), speed, name, status);
}

// ---------------------------------------------------------------------------
// Check._Queue.Task.Result

// name: the check's long name with its task suffix.
PyObject* Result_name(PyObject* const* a) { return long_name(a[0], field(a[0], CORE_ID("_check"))).release(); }

PyObject* Result_status(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_status")); }

// A flag of the check instance, or of the check class while there is none.
PyObject* check_flag(PyObject* self, PyObject* name) {
    Ref instance = field(self, CORE_ID("_check"));
    if (instance.get() == Py_None) instance = field(self, CORE_ID("_class"));
    return PyObject_GetAttr(instance, name);
}

PyObject* Result_could_be_fixed(PyObject* const* a) { return check_flag(a[0], CORE_ID("could_be_fixed")); }
PyObject* Result_could_be_selected(PyObject* const* a) { return check_flag(a[0], CORE_ID("could_be_selected")); }
PyObject* Result_scene_oriented(PyObject* const* a) { return check_flag(a[0], CORE_ID("scene_oriented")); }

// True when the fields of a result of `type` read back what was stored:
// attributes are read and set the ordinary way, and the class has no
// attribute of a field's name (one that is no descriptor now could become
// one, when its class is given a `__set__`, and take the field's place).
bool fields_read_as_set(PyTypeObject* type) {
    static ClassMemo memo;
    return memo(type, [&] {
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return false;
        for (PyObject* name : {CORE_ID("_op"), CORE_ID("_statistics"), CORE_ID("_class"), CORE_ID("_check"),
                               CORE_ID("_path"), CORE_ID("_suffix"), CORE_ID("_param"), CORE_ID("_param_error"),
                               CORE_ID("_status")}) {
            if (_PyType_Lookup(type, name)) return false;
        }
        return true;
    });
}

// __init__(path, check_class, parameter_task, statistics, operator, single=True)
PyObject* Result_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* task = a[3];
    const bool single = py::truthy(a[6]);
    Ref suffix = Ref::borrow(CORE_ID(""));
    Ref param = Ref::borrow(Py_None);
    Ref error = Ref::borrow(Py_None);
    try {
        if (!single) {
            Ref number = py::getattr(task, CORE_ID("number"));
            suffix = py::call_method(CORE_ID(" (Task {:02d})"), CORE_ID("format"), number.get());
        }
        param = parameters::clone_task(task);
    } catch (const py::Error&) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
        error = take_plain();
    }
    py::setattr(self, CORE_ID("_op"), a[5]);
    py::setattr(self, CORE_ID("_statistics"), a[4]);
    py::setattr(self, CORE_ID("_class"), a[2]);
    py::setattr(self, CORE_ID("_check"), Py_None);
    py::setattr(self, CORE_ID("_path"), a[1]);
    py::setattr(self, CORE_ID("_suffix"), suffix);
    py::setattr(self, CORE_ID("_param"), param);
    py::setattr(self, CORE_ID("_param_error"), error);
    Method check(self, CORE_ID("check"));
    if (!check.is(Result_check)) {
        check();
        Py_RETURN_NONE;
    }
    if (!fields_read_as_set(Py_TYPE(self))) {
        PyObject* args[] = {self, nullptr};
        py::check(Result_check(args));
        Py_RETURN_NONE;
    }
    // The first run works with the values just set, which reading the
    // fields back would give.
    Fields f{Ref::borrow(Py_None), Ref::borrow(a[1]), param, Ref::borrow(a[4]), Ref::borrow(a[2]), suffix};
    run(self, f);
    Py_RETURN_NONE;
}

// check(): one run, graded and recorded.
PyObject* Result_check(PyObject* const* a) {
    Fields f = Fields::of(a[0]);
    run(a[0], f);
    Py_RETURN_NONE;
}

// fix_result(): the check's fix inside the operator's selection manager,
// then, still inside it and also when the fix failed, a new run.
PyObject* Result_fix_result(PyObject* const* a) {
    PyObject* self = a[0];
    Ref manager = py::call_method(field(self, CORE_ID("_op")), CORE_ID("selection_manager"));
    with_context(manager, [&](PyObject*) {
        Ref instance = field(self, CORE_ID("_check"));
        if (instance.get() != Py_None) {
            try {
                Ref path = field(self, CORE_ID("_path"));
                Ref param = field(self, CORE_ID("_param"));
                py::call_method(instance, CORE_ID("fix_result"), path.get(), param.get());
            } catch (const py::Error&) {
                if (!log_caught_unless_interrupt()) throw;
            }
        }
        call_own_method(self, CORE_ID("check"), Result_check);
    });
    Py_RETURN_NONE;
}

PyObject* Result_select_result(PyObject* const* a) {
    Ref instance = field(a[0], CORE_ID("_check"));
    if (instance.get() == Py_None) Py_RETURN_NONE;
    try {
        py::call_method(instance, CORE_ID("select_result"));
    } catch (const py::Error&) {
        if (!log_caught_unless_interrupt()) throw;
    }
    Py_RETURN_NONE;
}

// result_message(): the check's message when it is text, else "".
PyObject* Result_result_message(PyObject* const* a) {
    Ref instance = field(a[0], CORE_ID("_check"));
    if (instance.get() != Py_None) {
        try {
            Ref message = py::call_method(instance, CORE_ID("result_message"));
            if (is_text(message)) return message.release();
        } catch (const py::Error&) {
            if (!log_caught_unless_interrupt()) throw;
        }
    }
    return PyUnicode_FromString("");
}

// ---------------------------------------------------------------------------
// Check._Queue.Task.Result.List

struct Results {
    static PyObject* name() { return CORE_ID("_array"); }
    static constexpr const char* what = "results of a task";
};

}  // namespace

Ref new_own_result(PyObject* cls, PyObject* path, PyObject* check_class, PyObject* task, PyObject* statistics,
                   PyObject* op, PyObject* single) {
    if (!own_init(cls, Result_init)) return Ref();
    Ref self = new_plain_instance(cls);
    PyObject* args[] = {self.get(), path, check_class, task, statistics, op, single};
    py::check(Result_init(args));
    return self;
}

void add_result(PyObject* results, PyObject* result) {
    call_own_method(results, CORE_ID("add"), listing::add<Results>, result);
}

namespace {

const ClassDecl kResultList{"List", nullptr, nullptr, {
    def("__init__", "", listing::init<Results>),
    def("__iter__", "", listing::iter<Results>),
    def("__len__", "", listing::length<Results>),
    def("add", "result", listing::add<Results>),
}};

}  // namespace

const ClassDecl kResult{"Result", nullptr, nullptr, {
    prop("name", Result_name),
    prop("status", Result_status),
    prop("could_be_fixed", Result_could_be_fixed),
    prop("could_be_selected", Result_could_be_selected),
    prop("scene_oriented", Result_scene_oriented),
    def("__init__", "path, check_class, parameter_task, statistics, operator, single=True", Result_init),
    def("check", "", Result_check),
    def("fix_result", "", Result_fix_result),
    def("select_result", "", Result_select_result),
    def("result_message", "", Result_result_message),
    nested(kResultList),
}};

}  // namespace core::check
