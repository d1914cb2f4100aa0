// The parameter block of a check and its tasks.
#include "core/parameters/parameters.hpp"

#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::parameters {

namespace {

// Appends the pending exception to the list member `field` of `self`, when it
// is one of the `Exception` family; anything else (an interrupt, an exit)
// keeps going up.
void keep_exception(PyObject* self, PyObject* field) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
    Ref error = take_exception();
    Ref kept = py::getattr(self, field);
    py::call_method(kept, CORE_ID("append"), error);
}

// --- Parameters.Block.Task ---

PyObject* Task_build(PyObject* const* a);
PyObject* Task_load(PyObject* const* a);
PyObject* Task_state(PyObject* const* a);

// slots: self, inputs, as_info
PyObject* Task_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_inputs"), clones(a[1]));
    py::setattr(self, CORE_ID("_build_exceptions"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_load_exceptions"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_kept"), py::check(PyDict_New()));
    py::setattr(self, CORE_ID("as_info"), a[2]);
    py::setattr(self, CORE_ID("number"), py::integer(0));
    call_own_method(self, CORE_ID("_build"), Task_build);
    Py_RETURN_NONE;
}

PyObject* Task_iter(PyObject* const* a) {
    Ref inputs = py::getattr(a[0], CORE_ID("_inputs"));
    return PyObject_GetIter(inputs);
}

PyObject* Task_build(PyObject* const* a) {
    PyObject* self = a[0];
    try {
        Ref table = py::check(PyDict_New());
        py::setattr(self, CORE_ID("_table"), table);
        Ref input_class = mod::ParametersInput.get();
        Ref inputs = py::getattr(self, CORE_ID("_inputs"));
        Ref it = py::check(PyObject_GetIter(inputs));
        while (PyObject* next = PyIter_Next(it)) {
            Ref input = Ref::steal(next);
            if (!is_instance(input, input_class)) raise_new(mod::ErrorParameterInputType);
            Ref name = py::getattr(input, CORE_ID("attr"));
            if (py::check(PyDict_Contains(table, name))) raise_new(mod::ErrorAttributeNameRepeat);
            // Inputs are reached as members of the task; a name that the
            // task already uses for itself would hide that member.
            if (is_member_name(self, name,
                               {CORE_ID("_inputs"), CORE_ID("_table"), CORE_ID("as_info"), CORE_ID("number"),
                                CORE_ID("_build_exceptions"), CORE_ID("_load_exceptions"), CORE_ID("_kept")}))
                raise_named(mod::ErrorWrongAttributeName, name);
            py::setattr(self, name, input);
            py::check(PyDict_SetItem(table, name, input));
        }
        if (PyErr_Occurred()) py::raise();
    } catch (const py::Error&) {
        keep_exception(self, CORE_ID("_build_exceptions"));
        py::setattr(self, CORE_ID("_table"), py::check(PyDict_New()));
    }
    Py_RETURN_NONE;
}

// Stored values that the task could not take into an input are kept in
// `_kept`, {name: (stored form, what the input showed instead)}, and given
// back by `state` as they were stored, so that saving the task never loses
// them. A kept value yields once its input is changed from what it showed.
Ref kept_or(PyObject* kept, PyObject* name, Ref data) {
    Ref entry = get_key(kept, name, Py_None);
    if (entry.get() == Py_None) return data;
    Ref stored, shown;
    unpack_pair(entry, stored, shown);
    if (shown.get() != Py_None && py::check(PyObject_RichCompareBool(data, shown, Py_EQ))) return stored;
    return data;
}

PyObject* Task_state(PyObject* const* a) {
    Ref table = py::getattr(a[0], CORE_ID("_table"));
    Ref kept = py::getattr(a[0], CORE_ID("_kept"));
    const bool keeps = py::truthy(kept);
    Ref state = py::check(PyDict_New());
    each_item(table, [&](const Ref& name, const Ref& input) {
        Ref data = py::getattr(input, CORE_ID("data"));
        if (keeps) data = kept_or(kept, name, data);
        py::check(PyDict_SetItem(state, name, data));
    });
    if (keeps) {
        // Values kept without an input to stand for (a task whose build failed).
        each_item(kept, [&](const Ref& name, const Ref& entry) {
            if (py::check(PyDict_Contains(state, name))) return;
            Ref stored, shown;
            unpack_pair(entry, stored, shown);
            py::check(PyDict_SetItem(state, name, stored));
        });
    }
    return state.release();
}

PyObject* Task_data(PyObject* const* a) {
    Ref as_info = py::getattr(a[0], CORE_ID("as_info"));
    Ref state = py::getattr(a[0], CORE_ID("state"));
    Ref d = dict1(CORE_ID("as_info"), as_info);
    py::check(PyDict_SetItem(d, CORE_ID("state"), state));
    return d.release();
}

void append_to(PyObject* self, PyObject* field, PyObject* value) {
    Ref list = py::getattr(self, field);
    py::call_method(list, CORE_ID("append"), value);
}

// What keeps `input` from being copied, or null when `input.clone()` works:
// a stored value can load without a complaint and still be one that the
// input's constructor refuses, which every run's copy of the task would
// meet.
Ref copy_failure(PyObject* input) {
    try {
        py::call_method(input, CORE_ID("clone"));
        return Ref();
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        return take_exception();
    }
}

// The load error for a stored value that `input` cannot hold, naming the
// input and the stored form, caused by the copy's failure.
Ref refused_value(PyObject* name, PyObject* stored, PyObject* failure) {
    Ref text = py::check(PyUnicode_FromFormat("Wrong Stored Value for Parameter - \"%S\": %R", name, stored));
    Ref why = py::check(PyObject_Str(failure));
    if (PyUnicode_GET_LENGTH(why.get()) > 0) {
        Ref more = py::check(PyUnicode_FromFormat(" (%s: %U)", Py_TYPE(failure)->tp_name, why.get()));
        text = py::check(PyUnicode_Concat(text, more));
    }
    Ref error = py::call(PyExc_TypeError, text);
    PyException_SetCause(error, Py_NewRef(failure));
    PyException_SetContext(error, Py_NewRef(failure));
    return error;
}

// True when `a` and `b` are the same stored form: equal values of the very
// same kinds, through nested dictionaries and lists (7 and 7.0, or True and
// 1, are not the same form: an input may take one and refuse the other).
bool same_form(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    const bool dict = PyDict_CheckExact(a);
    if (!dict && !PyList_CheckExact(a)) return py::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
    py::RecursionGuard guard(" while comparing stored forms");
    if (dict) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Ref items = py::check(PyDict_Items(a));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            PyObject* other = PyDict_GetItemWithError(b, PyTuple_GET_ITEM(pair, 0));
            if (!other) {
                if (PyErr_Occurred()) py::raise();
                return false;
            }
            Ref held = Ref::borrow(other);
            if (!same_form(PyTuple_GET_ITEM(pair, 1), held)) return false;
        }
        return true;
    }
    Ref left = py::check(PySequence_Tuple(a));
    Ref right = py::check(PySequence_Tuple(b));
    if (PyTuple_GET_SIZE(left.get()) != PyTuple_GET_SIZE(right.get())) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(left.get()); ++i)
        if (!same_form(PyTuple_GET_ITEM(left.get(), i), PyTuple_GET_ITEM(right.get(), i))) return false;
    return true;
}

// Loads one stored form into the task's input of that name. A value that the
// input takes but could not be copied with is refused: the input returns to
// what it held, the refusal is kept as a load error and the stored form in
// `_kept`. Any other failure goes up, as the walk's end.
void load_input(PyObject* self, PyObject* name, PyObject* input, PyObject* stored) {
    Ref before = py::getattr(input, CORE_ID("data"));
    py::call_method(input, CORE_ID("load"), stored);
    Ref kept = py::getattr(self, CORE_ID("_kept"));
    // An input given back the very form it held (a task's copy loading its
    // source's state, a stored value left at its declaration) needs no test.
    Ref failure = same_form(before, stored) ? Ref() : copy_failure(input);
    if (!failure) {
        if (py::truthy(kept)) py::call_method(kept, CORE_ID("pop"), name, Py_None);
        return;
    }
    Ref error = refused_value(name, stored, failure);
    append_to(self, CORE_ID("_load_exceptions"), error);
    Ref shown;
    try {
        py::call_method(input, CORE_ID("load"), before);
        shown = py::getattr(input, CORE_ID("data"));
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref undone = take_exception();
        PyException_SetContext(undone, Py_NewRef(error.get()));
        append_to(self, CORE_ID("_load_exceptions"), undone);
        shown = Ref::borrow(Py_None);
    }
    py::check(PyObject_SetItem(kept, name, py::tuple(stored, shown.get())));
}

// A task whose build failed has no input to load into: it keeps the whole
// stored state as it was given, in its order.
void keep_whole_state(PyObject* self, PyObject* state) {
    Ref kept = py::check(PyDict_New());
    each_item(state, [&](const Ref& name, const Ref& stored) {
        py::check(PyDict_SetItem(kept, name, py::tuple(stored.get(), Py_None)));
    });
    py::setattr(self, CORE_ID("_kept"), kept);
}

PyObject* Task_load(PyObject* const* a) {
    PyObject* self = a[0];
    try {
        Ref table = py::getattr(self, CORE_ID("_table"));
        if (py::truthy(py::getattr(self, CORE_ID("_build_exceptions")))) keep_whole_state(self, a[1]);
        each_item(a[1], [&](const Ref& name, const Ref& data) {
            Ref input = get_key(table, name, Py_None);
            // An undeclared name finds nothing to load into (None.load).
            if (input.get() == Py_None) py::call_method(input, CORE_ID("load"), data);
            load_input(self, name, input, data);
        });
    } catch (const py::Error&) {
        keep_exception(self, CORE_ID("_load_exceptions"));
    }
    Py_RETURN_NONE;
}

// Parameters.Block.Task(inputs, as_info=as_info), or Task(inputs) when
// `as_info` is null.
Ref new_task(PyObject* inputs, PyObject* as_info) {
    PyObject* const kw = CORE_NAMES("as_info");
    PyObject* slots[3] = {nullptr, inputs, as_info};
    if (!as_info) return construct(mod::ParametersBlockTask.get(), Task_init, slots, 1, nullptr, 2);
    return construct(mod::ParametersBlockTask.get(), Task_init, slots, 2, kw);
}

PyObject* Task_clone(PyObject* const* a) {
    PyObject* self = a[0];
    Ref inputs = py::getattr(self, CORE_ID("_inputs"));
    Ref as_info = py::getattr(self, CORE_ID("as_info"));
    Ref task = new_task(inputs, as_info);
    Ref state = own_property(self, CORE_ID("state"), Task_state);
    call_own_method(task, CORE_ID("load"), Task_load, state.get());
    Ref theirs = py::getattr(task, CORE_ID("_load_exceptions"));
    Ref ours = py::getattr(self, CORE_ID("_load_exceptions"));
    // A plain list extended by a plain list takes its items directly (by
    // nothing, when it is empty).
    if (PyList_CheckExact(theirs.get()) && PyList_CheckExact(ours.get())) {
        const Py_ssize_t end = PyList_GET_SIZE(theirs.get());
        if (PyList_GET_SIZE(ours.get()) > 0) py::check(PyList_SetSlice(theirs, end, end, ours));
    } else {
        py::call_method(theirs, CORE_ID("extend"), ours);
    }
    return task.release();
}

PyObject* Task_assert_no_errors(PyObject* const* a) {
    PyObject* fields[] = {CORE_ID("_build_exceptions"), CORE_ID("_load_exceptions")};
    for (PyObject* field : fields) {
        Ref kept = py::getattr(a[0], field);
        if (py::truthy(kept)) {
            Ref first = py::check(PySequence_GetItem(kept, 0));
            raise_kept(first);
        }
    }
    Py_RETURN_NONE;
}

}  // namespace

Ref clone_task(PyObject* task) { return call_own_method(task, CORE_ID("clone"), Task_clone); }

void assert_task_has_no_errors(PyObject* task) {
    call_own_method(task, CORE_ID("assert_no_errors"), Task_assert_no_errors);
}

namespace {

const ClassDecl kTask{"Task", nullptr, nullptr, {
    prop("data", Task_data),
    prop("state", Task_state),
    def("__init__", "inputs, as_info=False", Task_init),
    def("__iter__", "", Task_iter),
    def("_build", "", Task_build),
    def("load", "state", Task_load),
    def("clone", "", Task_clone),
    def("assert_no_errors", "", Task_assert_no_errors),
}};

// --- Parameters.Block ---

Ref tasks_of(PyObject* self) { return py::getattr(self, CORE_ID("_tasks")); }

PyObject* Block_defaults(PyObject* const* a) {
    Ref as_info = py::getattr(a[0], CORE_ID("_as_info"));
    Ref state = py::getattr(a[0], CORE_ID("_state"));
    Ref entry = dict1(CORE_ID("as_info"), as_info);
    py::check(PyDict_SetItem(entry, CORE_ID("state"), state));
    Ref out = py::check(PyList_New(0));
    py::check(PyList_Append(out, entry));
    return out.release();
}

PyObject* Block_data(PyObject* const* a) {
    Ref out = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(tasks_of(a[0])));
    while (PyObject* next = PyIter_Next(it)) {
        Ref task = Ref::steal(next);
        py::check(PyList_Append(out, py::getattr(task, CORE_ID("data"))));
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
}

PyObject* Block_empty(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_empty")); }
PyObject* Block_complex(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_complex")); }
PyObject* Block_set_complex(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_complex"), py::boolean(py::truthy(a[1])));
    Py_RETURN_NONE;
}
PyObject* Block_as_info(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_as_info")); }
PyObject* Block_set_as_info(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_as_info"), py::boolean(py::truthy(a[1])));
    Py_RETURN_NONE;
}

PyObject* Block_length(PyObject* const* a) {
    Py_ssize_t n = PyObject_Size(a[0]);
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

// slots: self, inputs (the tuple of positional arguments)
PyObject* Block_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* inputs = a[1];
    py::setattr(self, CORE_ID("_empty"), py::boolean(PyTuple_GET_SIZE(inputs) == 0));
    py::setattr(self, CORE_ID("_complex"), Py_False);
    py::setattr(self, CORE_ID("_inputs"), inputs);
    py::setattr(self, CORE_ID("_as_info"), Py_False);
    Ref state = py::call_method(self, CORE_ID("_get_state"), inputs);
    py::setattr(self, CORE_ID("_state"), state);
    py::setattr(self, CORE_ID("_tasks"), py::check(PyList_New(0)));
    Py_RETURN_NONE;
}

PyObject* Block_iter(PyObject* const* a) { return PyObject_GetIter(tasks_of(a[0])); }

PyObject* Block_len(PyObject* const* a) {
    Py_ssize_t n = PyObject_Size(tasks_of(a[0]));
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

// Reads `name` of `input`; false when the input has no such attribute.
bool read_or_skip(PyObject* input, PyObject* name, Ref& out) {
    PyObject* v = PyObject_GetAttr(input, name);
    if (v) {
        out = Ref::steal(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
    PyErr_Clear();
    return false;
}

PyObject* Block_get_state(PyObject* const* a) {
    Ref state = py::check(PyDict_New());
    Ref it = py::check(PyObject_GetIter(a[0]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref input = Ref::steal(next);
        Ref data, name;
        if (!read_or_skip(input, CORE_ID("data"), data)) continue;
        if (!read_or_skip(input, CORE_ID("attr"), name)) continue;
        py::check(PyObject_SetItem(state, name, data));
    }
    if (PyErr_Occurred()) return nullptr;
    return state.release();
}

// A new task over the block's inputs, as the block makes them.
Ref block_task(PyObject* self, PyObject* as_info, PyObject* state) {
    Ref inputs = py::getattr(self, CORE_ID("_inputs"));
    Ref task = new_task(inputs, nullptr);
    py::setattr(task, CORE_ID("as_info"), as_info);
    py::call_method(task, CORE_ID("load"), state);
    return task;
}

// The new tasks are all made before any old one goes: a stored form that
// fails part-way leaves the block with the tasks it held.
PyObject* Block_load(PyObject* const* a) {
    PyObject* self = a[0];
    Ref stored = py::truthy(a[1]) ? Ref::borrow(a[1]) : py::getattr(self, CORE_ID("defaults"));
    Ref loaded = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(stored));
    while (PyObject* next = PyIter_Next(it)) {
        Ref entry = Ref::steal(next);
        // Each value the entry leaves out is the block's own.
        Ref block_as_info = py::getattr(self, CORE_ID("_as_info"));
        Ref as_info = get_key(entry, CORE_ID("as_info"), block_as_info);
        Ref block_state = py::getattr(self, CORE_ID("_state"));
        Ref state = get_key(entry, CORE_ID("state"), block_state);
        py::check(PyList_Append(loaded, block_task(self, as_info, state)));
    }
    if (PyErr_Occurred()) return nullptr;
    py::call_method(self, CORE_ID("reset"));
    Ref tasks = tasks_of(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(loaded.get()); ++i)
        py::call_method(tasks, CORE_ID("append"), PyList_GET_ITEM(loaded.get(), i));
    py::call_method(self, CORE_ID("update_numerator"));
    Py_RETURN_NONE;
}

PyObject* Block_update_numerator(PyObject* const* a) {
    Ref it = py::check(PyObject_GetIter(tasks_of(a[0])));
    long number = 0;
    while (PyObject* next = PyIter_Next(it)) {
        Ref task = Ref::steal(next);
        py::setattr(task, CORE_ID("number"), py::integer(++number));
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Renumbers the tasks after a change at position `from` of `tasks`. The tasks
// before it kept their places and numbers, so while the block's renumbering
// is its own and the tasks are a plain list, only the tasks from `from` on
// are numbered; otherwise `update_numerator()` runs as written.
void renumber_from(PyObject* self, PyObject* tasks, Py_ssize_t from) {
    Ref renumber = py::getattr(self, CORE_ID("update_numerator"));
    if (!is_own_method(renumber, self, Block_update_numerator) || !PyList_CheckExact(tasks)) {
        py::call(renumber);
        return;
    }
    // Setting a number may run code that changes the list: each step reads
    // the list anew and holds the task it numbers.
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(tasks); ++i) {
        Ref task = Ref::borrow(PyList_GET_ITEM(tasks, i));
        py::setattr(task, CORE_ID("number"), py::integer(i + 1));
    }
}

PyObject* Block_append_task(PyObject* const* a) {
    PyObject* self = a[0];
    Ref as_info = py::getattr(self, CORE_ID("_as_info"));
    Ref state = py::getattr(self, CORE_ID("_state"));
    Ref task = block_task(self, as_info, state);
    Ref tasks = tasks_of(self);
    py::call_method(tasks, CORE_ID("append"), task);
    // Appended at the end: the new task is the only one whose place is new.
    const Py_ssize_t at = PyList_CheckExact(tasks.get()) ? PyList_GET_SIZE(tasks.get()) - 1 : 0;
    renumber_from(self, tasks, at < 0 ? 0 : at);
    return task.release();
}

// The first position of `task` in the plain list `tasks` when every element
// up to it compares by identity (its type keeps the default equality), so
// that identity alone finds what `tasks.remove(task)` would remove; -1 when
// it is not there, -2 when some element needs its own equality.
Py_ssize_t identity_position(PyObject* tasks, PyObject* task) {
    const richcmpfunc plain = PyBaseObject_Type.tp_richcompare;
    if (Py_TYPE(task)->tp_richcompare != plain) return -2;
    const Py_ssize_t n = PyList_GET_SIZE(tasks);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(tasks, i);
        if (item == task) return i;
        if (Py_TYPE(item)->tp_richcompare != plain) return -2;
    }
    return -1;
}

PyObject* Block_remove_task(PyObject* const* a) {
    PyObject* self = a[0];
    Ref tasks = tasks_of(self);
    const Py_ssize_t at = PyList_CheckExact(tasks.get()) ? identity_position(tasks, a[1]) : -2;
    if (at == -1) Py_RETURN_NONE;
    if (at >= 0) {
        py::check(PyList_SetSlice(tasks, at, at + 1, nullptr));
        renumber_from(self, tasks, at);
        Py_RETURN_NONE;
    }
    if (!py::check(PySequence_Contains(tasks, a[1]))) Py_RETURN_NONE;
    py::call_method(tasks, CORE_ID("remove"), a[1]);
    py::call_method(self, CORE_ID("update_numerator"));
    Py_RETURN_NONE;
}

PyObject* Block_reset(PyObject* const* a) {
    Ref tasks = tasks_of(a[0]);
    while (py::truthy(tasks)) py::call_method(tasks, CORE_ID("pop"));
    Py_RETURN_NONE;
}

PyObject* Block_clone(PyObject* const* a) {
    PyObject* self = a[0];
    Ref inputs = py::getattr(self, CORE_ID("_inputs"));
    Ref args = py::check(PySequence_Tuple(inputs));
    Ref copy = py::check(PyObject_Call(mod::ParametersBlock.get(), args, nullptr));
    Ref as_info = py::getattr(self, CORE_ID("as_info"));
    py::setattr(copy, CORE_ID("as_info"), as_info);
    Ref complex = py::getattr(self, CORE_ID("complex"));
    py::setattr(copy, CORE_ID("complex"), complex);
    return copy.release();
}

}  // namespace

const ClassDecl kBlock{"Block", nullptr, "(see check.pyi stub file)", {
    nested(kTask),
    prop("defaults", Block_defaults),
    prop("data", Block_data),
    prop("empty", Block_empty),
    prop_set("complex", Block_complex, "flag", Block_set_complex),
    prop_set("as_info", Block_as_info, "flag", Block_set_as_info),
    prop("length", Block_length),
    def("__init__", "*inputs", Block_init),
    def("__iter__", "", Block_iter),
    def("__len__", "", Block_len),
    static_def("_get_state", "inputs", Block_get_state),
    def("load", "data", Block_load),
    def("append_task", "", Block_append_task),
    def("remove_task", "task", Block_remove_task),
    def("update_numerator", "", Block_update_numerator),
    def("reset", "", Block_reset),
    def("clone", "", Block_clone),
}};

}  // namespace core::parameters
