// Option sets of export formats: Group and Options.
#include "core/parameters/parameters.hpp"

#include "core/items.hpp"
#include "core/paths.hpp"

#include <utility>
#include <vector>

namespace core::parameters {

namespace {

// --- Parameters.Group ---

PyObject* Group_init(PyObject* const* a) {
    // The arguments are stored unchecked: any label, any iterable of nodes, and the input, or
    // None, that shows or hides the group.
    py::setattr(a[0], CORE_ID("label"), a[1]);
    py::setattr(a[0], CORE_ID("_contents"), a[2]);
    py::setattr(a[0], CORE_ID("_visibility_switch"), a[3]);
    Py_RETURN_NONE;
}

// Group and Options share this, so iterating either one walks `_contents` directly;
// _find_parameters and retarget_switches reach nested nodes this way.
PyObject* Contents_iter(PyObject* const* a) {
    Ref contents = py::getattr(a[0], CORE_ID("_contents"));
    return PyObject_GetIter(contents);
}

// A tuple of clone() of each node of `_contents`, in order.
Ref cloned_contents(PyObject* self) {
    Ref contents = py::getattr(self, CORE_ID("_contents"));
    // Every node must have a clone method, and the copies are always held in a tuple, whatever
    // sequence the source used.
    return py::check(PyList_AsTuple(clones(contents)));
}

PyObject* Group_clone(PyObject* const* a) {
    Ref label = py::getattr(a[0], CORE_ID("label"));
    Ref contents = cloned_contents(a[0]);
    // The switch is passed on as it is, so the copied group still refers to the source's input
    // until Options_clone retargets it.
    Ref visibility = py::getattr(a[0], CORE_ID("visibility_switch"));
    return py::call(mod::ParametersGroup.get(), label, contents, visibility).release();
}

PyObject* Group_visibility_switch(PyObject* const* a) {
    return PyObject_GetAttr(a[0], CORE_ID("_visibility_switch"));
}

// --- Parameters.Options ---

PyObject* Options_attr(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_attr")); }
PyObject* Options_label(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_label")); }
PyObject* Options_help_text(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_help_text")); }

// slots: self, attr_name, label, help_text, contents
PyObject* Options_init(PyObject* const* a) {
    PyObject* self = a[0];
    // Options_clone calls the class the ordinary way rather than through construct(), so this rule
    // also runs for copies.
    check_attribute(a[1]);
    py::setattr(self, CORE_ID("_attr"), a[1]);
    py::setattr(self, CORE_ID("_label"), a[2]);
    py::setattr(self, CORE_ID("_help_text"), a[3]);
    // `_contents` must be set before the two calls below, because both walk it through __iter__.
    py::setattr(self, CORE_ID("_contents"), a[4]);
    // The order matters: _get_state reads `_parameters`, so the table is built first. The state
    // captured then becomes `_defaults`, the baseline that data compares against and reset
    // restores.
    Ref table = py::call_method(self, CORE_ID("_find_parameters"));
    py::setattr(self, CORE_ID("_parameters"), table);
    Ref defaults = py::call_method(self, CORE_ID("_get_state"));
    py::setattr(self, CORE_ID("_defaults"), defaults);
    Py_RETURN_NONE;
}

bool test(PyObject* self, PyObject* name, PyObject* node) {
    // The kind tests are looked up on self, so a subclass that redefines one changes how every
    // walk below sorts nodes.
    Ref answer = py::call_method(self, name, node);
    return py::truthy(answer);
}

// Enters `input` under `name`. Two inputs of one name could not both be
// stored, loaded or reset, so a second one is refused; the same input met
// twice in the tree is one entry.
void enter_input(PyObject* table, PyObject* name, PyObject* input) {
    PyObject* held = PyDict_GetItemWithError(table, name);
    // The check is by identity, not equality: one input object reached twice, such as through a
    // group listed in two places, is entered once.
    if (held == input) return;
    if (held) raise_new(mod::ErrorAttributeNameRepeat);
    // A null result with no error means the name is new; a null result with an error, such as an
    // unhashable name, propagates.
    if (PyErr_Occurred()) py::raise();
    py::check(PyDict_SetItem(table, name, input));
}

PyObject* Options_find_parameters(PyObject* const* a) {
    PyObject* self = a[0];
    // None starts the walk at the option set itself; the recursive call passes a group.
    PyObject* parent = a[1] == Py_None ? self : a[1];
    Ref table = py::check(PyDict_New());
    Ref it = py::check(PyObject_GetIter(parent));
    while (PyObject* next = PyIter_Next(it)) {
        Ref node = Ref::steal(next);
        if (test(self, CORE_ID("is_input"), node)) {
            Ref name = py::getattr(node, CORE_ID("attr"));
            enter_input(table, name, node);
        } else if (test(self, CORE_ID("is_group"), node)) {
            // Each group yields its own table, which is merged entry by entry, so a name repeated
            // across groups is still refused by enter_input.
            Ref inner = py::call_method(self, CORE_ID("_find_parameters"), node);
            each_item(inner, [&](const Ref& name, const Ref& input) { enter_input(table, name, input); });
        }
    }
    // PyIter_Next returns null both at the end and on error, so the error state decides which it
    // was.
    if (PyErr_Occurred()) return nullptr;
    return table.release();
}

PyObject* Options_get_state(PyObject* const* a) {
    PyObject* self = a[0];
    Ref table = py::getattr(self, CORE_ID("_parameters"));
    Ref state = py::check(PyDict_New());
    each_item(table, [&](const Ref& name, const Ref& node) {
        Ref value;
        // A switch records `enabled`, a range records `value` and a combo box records the `attr`
        // of its selection. Any other input, such as a RegEx, is left out of the state, so data
        // never reports it and reset never restores it.
        if (test(self, CORE_ID("is_switch"), node)) {
            value = py::getattr(node, CORE_ID("enabled"));
        } else if (test(self, CORE_ID("is_integer"), node) || test(self, CORE_ID("is_float"), node)) {
            value = py::getattr(node, CORE_ID("value"));
        } else if (test(self, CORE_ID("is_combobox"), node)) {
            Ref chosen = py::call_method(node, CORE_ID("get_selected"));
            // A combo box with nothing selected adds no entry.
            if (chosen.get() == Py_None) return;
            value = py::getattr(chosen, CORE_ID("attr"));
        } else {
            return;
        }
        py::check(PyDict_SetItem(state, name, value));
    });
    return state.release();
}

PyObject* instance_test(PyObject* node, const Path& path) {
    Ref cls = path.get();
    return PyBool_FromLong(is_instance(node, cls));
}

PyObject* Options_is_group(PyObject* const* a) {
    return instance_test(a[0], mod::ParametersGroup);
}
PyObject* Options_is_input(PyObject* const* a) {
    Ref cls = mod::ParametersInput.get();
    // This tests the actual type rather than isinstance, so an object whose `__class__` claims to
    // be an input does not count.
    return PyBool_FromLong(py::check(PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(a[0])), cls)));
}
PyObject* Options_is_switch(PyObject* const* a) {
    return instance_test(a[0], mod::ParametersSwitch);
}
PyObject* Options_is_integer(PyObject* const* a) {
    return instance_test(a[0], mod::ParametersIntRange);
}
PyObject* Options_is_float(PyObject* const* a) {
    return instance_test(a[0], mod::ParametersFloatRange);
}
PyObject* Options_is_combobox(PyObject* const* a) {
    return instance_test(a[0], mod::ParametersComboBox);
}

// Only entries that differ from the captured defaults are reported. With defaults {"n": 50}, the
// state {"n": 60, "s": True} gives both, since "s" has no default, and the state {"n": 50} gives
// {}.
PyObject* Options_data(PyObject* const* a) {
    Ref state = py::call_method(a[0], CORE_ID("_get_state"));
    Ref defaults = py::getattr(a[0], CORE_ID("_defaults"));
    Ref out = py::check(PyDict_New());
    each_item(state, [&](const Ref& name, const Ref& value) {
        // A name without a captured default always counts as changed.
        bool changed = true;
        // PySequence_Contains on a dict tests its keys.
        if (py::check(PySequence_Contains(defaults, name))) {
            Ref captured = py::check(PyObject_GetItem(defaults, name));
            // The truth of `value != captured`, as the interpreter gives it:
            // no shortcut for an object compared with itself.
            changed = py::truthy(py::check(PyObject_RichCompare(value, captured, Py_NE)));
        }
        if (changed) py::check(PyDict_SetItem(out, name, value));
    });
    return out.release();
}

PyObject* Options_reset(PyObject* const* a) {
    Ref defaults = py::getattr(a[0], CORE_ID("_defaults"));
    // Reset goes through _apply, so only names still in `_parameters` and of a handled kind are
    // restored.
    py::call_method(a[0], CORE_ID("_apply"), defaults);
    Py_RETURN_NONE;
}

PyObject* Options_load(PyObject* const* a) {
    // Load starts from the defaults, so names left out of `data` go back to their defaults rather
    // than keeping their current values.
    py::call_method(a[0], CORE_ID("reset"));
    py::call_method(a[0], CORE_ID("_apply"), a[1]);
    Py_RETURN_NONE;
}

PyObject* Options_apply(PyObject* const* a) {
    PyObject* self = a[0];
    Ref table = py::getattr(self, CORE_ID("_parameters"));
    each_item(a[1], [&](const Ref& name, const Ref& value) {
        // Names that are not in the table are ignored.
        Ref node = get_key(table, name, Py_None);
        if (node.get() == Py_None) return;
        PyObject* key;
        if (test(self, CORE_ID("is_switch"), node)) {
            key = CORE_ID("enabled");
        } else if (test(self, CORE_ID("is_integer"), node) || test(self, CORE_ID("is_float"), node)) {
            key = CORE_ID("value");
        } else if (test(self, CORE_ID("is_combobox"), node)) {
            // Combo boxes are loaded under "selected_attr", though the state records the
            // selection's `attr` under the input's name.
            key = CORE_ID("selected_attr");
        } else {
            return;
        }
        // Each input takes the value through its own load, given a new one-key dict.
        py::call_method(node, CORE_ID("load"), dict1(key, value));
    });
    Py_RETURN_NONE;
}

// The inputs of a flat table, each with its name, held for a walk that
// calls into Python.
using Entries = std::vector<std::pair<Ref, Ref>>;

Entries entries_of(PyObject* table) {
    Entries out;
    // Each pair is stored as (input, name), the reverse of the table's order. Holding references
    // lets the walk call into Python without iterating the dict.
    each_item(table, [&](const Ref& name, const Ref& input) { out.emplace_back(input, name); });
    return out;
}

// Walks the groups below `parent` in a copied set: a group shown or hidden
// by one of the source's own inputs is given the copy's input of that name,
// so that the copy never refers to an input of its source.
void retarget_switches(PyObject* copy, PyObject* parent, const Entries& source, PyObject* copy_table) {
    // The guard turns very deep or cyclic nesting of groups into a RecursionError.
    py::RecursionGuard guard(" while copying the groups of an option set");
    Ref it = py::check(PyObject_GetIter(parent));
    while (PyObject* next = PyIter_Next(it)) {
        Ref node = Ref::steal(next);
        if (!test(copy, CORE_ID("is_group"), node)) continue;
        Ref shown_by = py::getattr(node, CORE_ID("visibility_switch"));
        // This searches the source's inputs by identity, and only the first match is used.
        for (const auto& [input, name] : source) {
            if (input.get() != shown_by.get()) continue;
            Ref own = get_key(copy_table, name, Py_None);
            // When the copy has no input of that name, the group keeps pointing at the source's
            // input.
            if (own.get() != Py_None) py::setattr(node, CORE_ID("_visibility_switch"), own);
            break;
        }
        // The recursion reaches nested groups whether or not this group's switch was matched.
        retarget_switches(copy, node, source, copy_table);
    }
    if (PyErr_Occurred()) py::raise();
}

PyObject* Options_clone(PyObject* const* a) {
    PyObject* const kw = CORE_NAMES("attr_name", "label", "help_text", "contents");
    PyObject* self = a[0];
    // The contents are cloned first, so the copy's constructor builds its `_parameters` from the
    // new inputs.
    Ref contents = cloned_contents(self);
    Ref attr = py::getattr(self, CORE_ID("attr"));
    Ref label = py::getattr(self, CORE_ID("label"));
    Ref help = py::getattr(self, CORE_ID("help_text"));
    PyObject* argv[] = {nullptr, attr, label, help, contents};
    Ref cls = mod::ParametersOptions.get();
    // All four arguments go by keyword: there are no positional arguments, the kwnames tuple names
    // four, and argv[0] is left free for PY_VECTORCALL_ARGUMENTS_OFFSET.
    Ref copy = py::check(PyObject_Vectorcall(cls, argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
    Ref defaults = py::getattr(self, CORE_ID("_defaults"));
    Ref copy_module = global(CORE_ID("copy"));
    // The copy's constructor captured its defaults from the cloned inputs' current values. A deep
    // copy of the source's `_defaults` replaces them, so the copy's data and reset use the
    // source's baseline without sharing its dict.
    Ref copied = py::call_method(copy_module, CORE_ID("deepcopy"), defaults);
    py::setattr(copy, CORE_ID("_defaults"), copied);
    const Entries source = entries_of(py::getattr(self, CORE_ID("_parameters")));
    Ref copy_table = py::getattr(copy, CORE_ID("_parameters"));
    // Starting from the copy itself walks its top-level contents and then every group below them.
    retarget_switches(copy, copy, source, copy_table);
    return copy.release();
}

}  // namespace

const ClassDecl kGroup{"Group", nullptr, nullptr, {
    def("__init__", "label=\"\", contents=tuple(), visibility_switch=None", Group_init),
    def("__iter__", "", Contents_iter),
    def("clone", "", Group_clone),
    prop("visibility_switch", Group_visibility_switch),
}};

// The static tests are called through self by the walks, so a subclass may redefine which nodes
// count as each kind.
const ClassDecl kOptions{"Options", nullptr, nullptr, {
    prop("attr", Options_attr),
    prop("label", Options_label),
    prop("help_text", Options_help_text),
    def("__init__", "attr_name=\"\", label=\"\", help_text=\"\", contents=tuple()", Options_init),
    def("__iter__", "", Contents_iter),
    def("clone", "", Options_clone),
    def("_find_parameters", "parent=None", Options_find_parameters),
    def("_get_state", "", Options_get_state),
    static_def("is_group", "node", Options_is_group),
    static_def("is_input", "node", Options_is_input),
    static_def("is_switch", "node", Options_is_switch),
    static_def("is_integer", "node", Options_is_integer),
    static_def("is_float", "node", Options_is_float),
    static_def("is_combobox", "node", Options_is_combobox),
    prop("data", Options_data),
    def("reset", "", Options_reset),
    def("load", "data", Options_load),
    def("_apply", "data", Options_apply),
}};

}  // namespace core::parameters
