// The single-choice input: ComboBox and its items.
#include "core/parameters/parameters.hpp"

#include "core/paths.hpp"

namespace core::parameters {

namespace {

// A snapshot of the items, so that selection changes made while walking
// never disturb the walk.
Ref items_of(PyObject* self) { return py::check(PySequence_List(array_of(self))); }

// Writes the private `_selected` field directly as the True or False singleton, so the flag
// changes without going through the item's `selected` property.
void set_flag(PyObject* item, bool selected) {
    py::setattr(item, CORE_ID("_selected"), selected ? Py_True : Py_False);
}

// Reads through the `selected` property rather than `_selected`, so whatever that property returns
// decides, taken by its truth.
bool is_selected(PyObject* item) {
    Ref flag = py::getattr(item, CORE_ID("selected"));
    return py::truthy(flag);
}

// --- Parameters.ComboBox.Item ---

// slots: self, attr_name, text, selected
PyObject* Item_init(PyObject* const* a) {
    // The name is checked and stored before the other arguments are tested. Text must pass
    // `is_text`, and `selected` must be a real bool, so 1 or 0 is refused with a bare TypeError.
    check_attribute(a[1]);
    py::setattr(a[0], CORE_ID("_attr"), a[1]);
    if (!is_text(a[2])) raise_bare(PyExc_TypeError);
    if (!is_instance(a[3], reinterpret_cast<PyObject*>(&PyBool_Type))) raise_bare(PyExc_TypeError);
    py::setattr(a[0], CORE_ID("_text"), a[2]);
    py::setattr(a[0], CORE_ID("_selected"), a[3]);
    Py_RETURN_NONE;
}

PyObject* Item_attr(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_attr")); }
// Hands back `str()` of what was stored, so a text object that is not a plain str comes back
// converted.
PyObject* Item_text(PyObject* const* a) {
    Ref text = py::getattr(a[0], CORE_ID("_text"));
    return PyObject_Str(text);
}
PyObject* Item_selected(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_selected")); }

// Rebuilds the item from its public properties, with text and selected passed by keyword, so the
// copy starts with the same selection flag.
PyObject* Item_clone(PyObject* const* a) {
    PyObject* const kw = CORE_NAMES("text", "selected");
    Ref attr = py::getattr(a[0], CORE_ID("attr"));
    Ref text = py::getattr(a[0], CORE_ID("text"));
    Ref selected = py::getattr(a[0], CORE_ID("selected"));
    PyObject* slots[4] = {nullptr, attr, text, selected};
    return construct(mod::ParametersComboBoxItem.get(), Item_init, slots, 3, kw, -1, attr).release();
}

// --- Parameters.ComboBox ---

// slots: self, attr_name, items, label, help_text
PyObject* ComboBox_init(PyObject* const* a) {
    // Order matters here. The common input fields are set first, then `_build` makes each item a
    // member, then `_ensure_selection` leaves at most one item selected, and exactly one unless
    // the box has no items.
    init_input(a[0], a[1], a[3], a[4]);
    py::call_method(a[0], CORE_ID("_build"), a[2]);
    py::call_method(a[0], CORE_ID("_ensure_selection"));
    Py_RETURN_NONE;
}

// `_array` is replaced by a fresh list before the walk. A wrong type or a repeated name raises
// part-way, keeping only the items before it in `_array` and as members.
PyObject* ComboBox_build(PyObject* const* a) {
    PyObject* self = a[0];
    Ref array = py::check(PyList_New(0));
    py::setattr(self, CORE_ID("_array"), array);
    Ref seen = py::check(PySet_New(nullptr));
    Ref item_class = mod::ParametersComboBoxItem.get();
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        if (!is_instance(item, item_class)) raise_bare(PyExc_TypeError);
        Ref name = py::getattr(item, CORE_ID("attr"));
        if (py::check(PySet_Contains(seen, name))) raise_new(mod::ErrorAttributeNameRepeat);
        // An item is reached as a member of the box under its name; a name
        // that the box already uses for itself would hide that member.
        if (is_member_name(self, name,
                           {CORE_ID("_attr"), CORE_ID("_label"), CORE_ID("_help_text"), CORE_ID("_array")}))
            raise_named(mod::ErrorWrongAttributeName, name);
        py::check(PyList_Append(array, item));
        py::check(PySet_Add(seen, name));
        py::setattr(self, name, item);
    }
    // PyIter_Next returns null both at the end and on an error, so the pending error is checked
    // here.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// Keeps the first selected item and clears every later one; for flags [F, T, T] item 1 stays and
// item 2 is cleared. With none selected, the first item is chosen instead. Returns the chosen
// item, or None for an empty box.
PyObject* ComboBox_ensure_selection(PyObject* const* a) {
    Ref items = items_of(a[0]);
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (found) {
            set_flag(item, false);
        } else if (is_selected(item)) {
            found = item;
        }
    }
    if (found) return Py_NewRef(found);
    return py::call_method(a[0], CORE_ID("_select_first")).release();
}

// Sets item 0 to True and all others to False; a box with no items changes nothing and yields
// None.
PyObject* ComboBox_select_first(PyObject* const* a) {
    Ref items = items_of(a[0]);
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) set_flag(PyList_GET_ITEM(items.get(), i), i == 0);
    if (n == 0) Py_RETURN_NONE;
    return Py_NewRef(PyList_GET_ITEM(items.get(), 0));
}

// Only one of the box's own items (the very object) can be chosen: anything
// else is refused before a flag changes.
PyObject* ComboBox_set_selected(PyObject* const* a) {
    // Membership is by identity, not equality, so an equal copy of an item (such as its clone) is
    // refused.
    PyObject* chosen = a[1];
    Ref items = items_of(a[0]);
    bool own = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()) && !own; ++i)
        own = PyList_GET_ITEM(items.get(), i) == chosen;
    if (!own) {
        Ref box = py::getattr(a[0], CORE_ID("attr"));
        PyErr_Format(PyExc_ValueError, "Item Not in ComboBox - \"%S\"", box.get());
        return nullptr;
    }
    // The chosen item is flagged before the others are cleared, so no moment leaves every flag
    // down.
    set_flag(chosen, true);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (item != chosen) set_flag(item, false);
    }
    Py_RETURN_NONE;
}

// Returns the first selected item in list order. With none selected, `_ensure_selection` selects
// the first item as a side effect. An empty box gives None, or "" when text is asked for.
PyObject* ComboBox_get_selected(PyObject* const* a) {
    const bool as_text = py::truthy(a[1]);
    Ref items = items_of(a[0]);
    Ref chosen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (is_selected(item)) {
            chosen = Ref::borrow(item);
            break;
        }
    }
    if (!chosen) {
        chosen = py::call_method(a[0], CORE_ID("_ensure_selection"));
        if (as_text && chosen.get() == Py_None) return PyUnicode_FromString("");
    }
    if (as_text) return PyObject_GetAttr(chosen, CORE_ID("text"));
    return chosen.release();
}

// Returns 0 both for an empty box and when nothing is selected, and unlike `get_selected` it
// selects nothing.
PyObject* ComboBox_current_index(PyObject* const* a) {
    Ref items = items_of(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i)
        if (is_selected(PyList_GET_ITEM(items.get(), i))) return PyLong_FromSsize_t(i);
    return PyLong_FromLong(0);
}

// Gives {"selected_attr": name} for the chosen item, or an empty dict for an empty box. Reading it
// may select the first item through `get_selected`.
PyObject* ComboBox_data(PyObject* const* a) {
    Ref chosen = py::call_method(a[0], CORE_ID("get_selected"));
    if (chosen.get() == Py_None) return PyDict_New();
    Ref name = py::getattr(chosen, CORE_ID("attr"));
    return dict1(CORE_ID("selected_attr"), name).release();
}

// A missing key makes `wanted` None. Only the first item whose name compares equal is selected.
// For {"selected_attr": "b"} over items a and b, b is selected, and a name matching no item leaves
// the selection as it was.
PyObject* ComboBox_load(PyObject* const* a) {
    Ref wanted = get_key(a[1], CORE_ID("selected_attr"), Py_None);
    Ref items = items_of(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        Ref name = py::getattr(item, CORE_ID("attr"));
        // The truth of `attr == wanted`, without an identity shortcut.
        if (py::truthy(py::check(PyObject_RichCompare(name, wanted, Py_EQ)))) {
            py::call_method(a[0], CORE_ID("set_selected"), item);
            break;
        }
    }
    Py_RETURN_NONE;
}

// Label and help text go by keyword; the items' selection flags travel with the copied items and
// are settled again by the new box's `_ensure_selection`.
PyObject* ComboBox_clone(PyObject* const* a) {
    PyObject* const kw = CORE_NAMES("label", "help_text");
    Ref attr = py::getattr(a[0], CORE_ID("attr"));
    Ref items = lazy_clones(array_of(a[0]));
    Ref label = py::getattr(a[0], CORE_ID("label"));
    Ref help = py::getattr(a[0], CORE_ID("help_text"));
    PyObject* slots[5] = {nullptr, attr, items, label, help};
    return construct(mod::ParametersComboBox.get(), ComboBox_init, slots, 4, kw, -1, attr).release();
}

const ClassDecl kItem{"Item", nullptr, "(see check.pyi stub file)", {
    def("__init__", "attr_name, text=\"\", selected=False", Item_init),
    prop("attr", Item_attr),
    prop("text", Item_text),
    prop("selected", Item_selected),
    def("clone", "", Item_clone),
}};

}  // namespace

// ComboBox derives from `_Input` and walks its items through the shared `List_iter`.
const ClassDecl kComboBox{"ComboBox", "_Input", "(see check.pyi stub file)", {
    nested(kItem),
    def("__init__", "attr_name, items, label=\"\", help_text=\"\"", ComboBox_init),
    def("__iter__", "", List_iter),
    def("_build", "items", ComboBox_build),
    def("_ensure_selection", "", ComboBox_ensure_selection),
    def("_select_first", "", ComboBox_select_first),
    def("set_selected", "item", ComboBox_set_selected),
    def("get_selected", "text=False", ComboBox_get_selected),
    prop("current_index", ComboBox_current_index),
    prop("data", ComboBox_data),
    def("load", "data", ComboBox_load),
    def("clone", "", ComboBox_clone),
}};

}  // namespace core::parameters
