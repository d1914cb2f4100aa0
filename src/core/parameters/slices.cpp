// The slice list input: IntSliceList with its IntSlice start and stop pairs.
#include "core/parameters/parameters.hpp"

#include "core/paths.hpp"

namespace core::parameters {

namespace {

// Parameters.IntRange(name, value=value)
Ref new_range(PyObject* name, PyObject* value) {
    // The class is fetched through its path on every call, so host code that rebinds
    // Parameters.IntRange changes which class new ranges come from.
    Ref cls = mod::ParametersIntRange.get();
    PyObject* const kw = CORE_NAMES("value");
    // argv[0] is left empty because PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee borrow the slot
    // just before argv + 1; the real arguments are name and value.
    PyObject* argv[] = {nullptr, name, value};
    // nargs is 1, so only name is positional; value, the one entry past it, is matched to the
    // single keyword name "value".
    return py::check(PyObject_Vectorcall(cls, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
}

// --- Parameters.IntSlice ---

PyObject* IntSlice_init(PyObject* const* a) {
    Ref range = mod::ParametersIntRange.get();
    // Both ranges must be IntRange instances; a failure raises a bare TypeError with no message,
    // before either attribute is set.
    if (!is_instance(a[1], range)) raise_bare(PyExc_TypeError);
    if (!is_instance(a[2], range)) raise_bare(PyExc_TypeError);
    py::setattr(a[0], CORE_ID("start"), a[1]);
    py::setattr(a[0], CORE_ID("stop"), a[2]);
    Py_RETURN_NONE;
}

// Nests each range's own data, so the result is {"start": start.data, "stop": stop.data}, with
// start inserted first.
PyObject* IntSlice_data(PyObject* const* a) {
    Ref start = py::getattr(a[0], CORE_ID("start"));
    Ref start_data = py::getattr(start, CORE_ID("data"));
    Ref stop = py::getattr(a[0], CORE_ID("stop"));
    Ref stop_data = py::getattr(stop, CORE_ID("data"));
    Ref d = dict1(CORE_ID("start"), start_data);
    py::check(PyDict_SetItem(d, CORE_ID("stop"), stop_data));
    return d.release();
}

// A missing "start" or "stop" key hands that range an empty dict, so load({}) still calls load on
// both ranges.
PyObject* IntSlice_load(PyObject* const* a) {
    {
        Ref empty = py::check(PyDict_New());
        Ref part = get_key(a[1], CORE_ID("start"), empty);
        Ref start = py::getattr(a[0], CORE_ID("start"));
        // Start is loaded before stop; if start's load raises, stop is left as it was.
        py::call_method(start, CORE_ID("load"), part);
    }
    Ref empty = py::check(PyDict_New());
    Ref part = get_key(a[1], CORE_ID("stop"), empty);
    Ref stop = py::getattr(a[0], CORE_ID("stop"));
    py::call_method(stop, CORE_ID("load"), part);
    Py_RETURN_NONE;
}

Ref make_slice(PyObject* start, PyObject* stop) {
    PyObject* slots[3] = {nullptr, start, stop};
    // Runs IntSlice_init directly on a new IntSlice with two arguments; slots[0] is left for self.
    return construct(mod::ParametersIntSlice.get(), IntSlice_init, slots, 2, nullptr);
}

// Each range goes through its own clone method first, so the new slice holds whatever those clones
// return rather than the original's range objects.
PyObject* IntSlice_clone(PyObject* const* a) {
    Ref start = py::getattr(a[0], CORE_ID("start"));
    Ref start_copy = py::call_method(start, CORE_ID("clone"));
    Ref stop = py::getattr(a[0], CORE_ID("stop"));
    Ref stop_copy = py::call_method(stop, CORE_ID("clone"));
    return make_slice(start_copy, stop_copy).release();
}

// --- Parameters.IntSliceList._InputSpec ---

PyObject* InputSpec_init(PyObject* const* a) {
    // The spec keeps the given range's prefix, units and bounds by name; _apply_spec later reads
    // these five back.
    PyObject* names_[] = {CORE_ID("prefix"), CORE_ID("units"), CORE_ID("minimum"), CORE_ID("maximum"),
                          CORE_ID("step")};
    for (PyObject* name : names_) {
        Ref v = py::getattr(a[1], name);
        py::setattr(a[0], name, v);
    }
    Py_RETURN_NONE;
}

const ClassDecl kInputSpec{"_InputSpec", nullptr, nullptr, {
    def("__init__", "int_range", InputSpec_init),
}};

// --- Parameters.IntSliceList ---

// slots: self, attr_name, default, items, help_text
PyObject* IntSliceList_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* dflt = a[2];
    init_input(self, a[1], CORE_ID(""), a[4]);
    // The default must be an IntSlice; the check runs after init_input, so the base input fields
    // are already set when it fails.
    if (!is_instance(dflt, mod::ParametersIntSlice.get())) raise_bare(PyExc_TypeError);
    Ref start = py::getattr(dflt, CORE_ID("start"));
    // Specs come from the default's own start and stop ranges; every slice that _build stores is
    // given these bounds.
    Ref spec_start = py::call_method(self, CORE_ID("_InputSpec"), start);
    py::setattr(self, CORE_ID("_spec_start"), spec_start);
    Ref stop = py::getattr(dflt, CORE_ID("stop"));
    Ref spec_stop = py::call_method(self, CORE_ID("_InputSpec"), stop);
    py::setattr(self, CORE_ID("_spec_stop"), spec_stop);
    // The default's values are kept apart so new_slice can build fresh ranges holding them instead
    // of reusing the default's range objects.
    py::setattr(self, CORE_ID("_default"), dflt);
    Ref start_value = py::getattr(start, CORE_ID("value"));
    py::setattr(self, CORE_ID("_default_start"), start_value);
    Ref stop_value = py::getattr(stop, CORE_ID("value"));
    py::setattr(self, CORE_ID("_default_stop"), stop_value);
    // _build runs last because it reads _spec_start and _spec_stop through apply_specs; it is
    // looked up on self, so an override is used.
    py::call_method(self, CORE_ID("_build"), a[3]);
    Py_RETURN_NONE;
}

// Static method: a[0] is the range and a[1] the spec.
PyObject* IntSliceList_apply_spec(PyObject* const* a) {
    PyObject* range = a[0];
    PyObject* spec = a[1];
    // minimum, maximum and step are always copied, even when falsy such as 0 or None.
    PyObject* bounds[] = {CORE_ID("minimum"), CORE_ID("maximum"), CORE_ID("step")};
    for (PyObject* name : bounds) {
        Ref v = py::getattr(spec, name);
        py::setattr(range, name, v);
    }
    Ref prefix = py::getattr(spec, CORE_ID("prefix"));
    // prefix and units are copied only when truthy, so a spec with prefix "" leaves the range's
    // existing _prefix in place.
    if (py::truthy(prefix)) py::setattr(range, CORE_ID("_prefix"), prefix);
    Ref units = py::getattr(spec, CORE_ID("units"));
    if (py::truthy(units)) py::setattr(range, CORE_ID("_units"), units);
    Py_RETURN_NONE;
}

// Imposes the list's specs on both ranges of a slice.
void apply_specs(PyObject* self, PyObject* slice) {
    // Goes through self._apply_spec, start first and then stop, so an override of the static
    // method is honoured.
    Ref spec_start = py::getattr(self, CORE_ID("_spec_start"));
    Ref start = py::getattr(slice, CORE_ID("start"));
    py::call_method(self, CORE_ID("_apply_spec"), start, spec_start);
    Ref spec_stop = py::getattr(self, CORE_ID("_spec_stop"));
    Ref stop = py::getattr(slice, CORE_ID("stop"));
    py::call_method(self, CORE_ID("_apply_spec"), stop, spec_stop);
}

PyObject* IntSliceList_build(PyObject* const* a) {
    PyObject* self = a[0];
    Ref array = py::check(PyList_New(0));
    // _array is replaced before any item is checked, so a TypeError partway leaves it holding only
    // the slices accepted before the bad item.
    py::setattr(self, CORE_ID("_array"), array);
    Ref slice_class = mod::ParametersIntSlice.get();
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref slice = Ref::steal(next);
        if (!is_instance(slice, slice_class)) raise_bare(PyExc_TypeError);
        // Specs are imposed on the passed slice's own ranges, so the caller's slices change in
        // place.
        apply_specs(self, slice);
        py::check(PyList_Append(array, slice));
    }
    // PyIter_Next returns null both at the end and on error; an error set here is passed on.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// A new slice over ranges named "start" and "stop" that hold the declared
// slice's values and take the list's specs, so that a value a stored slice
// leaves out falls back to the declared slice within the list's bounds.
Ref new_slice(PyObject* self) {
    Ref start_value = py::getattr(self, CORE_ID("_default_start"));
    Ref stop_value = py::getattr(self, CORE_ID("_default_stop"));
    Ref start = new_range(CORE_ID("start"), start_value);
    Ref stop = new_range(CORE_ID("stop"), stop_value);
    // Unlike make_slice, this calls the class normally, so its full construction path runs.
    Ref slice = py::call(mod::ParametersIntSlice.get(), start, stop);
    apply_specs(self, slice);
    return slice;
}

PyObject* IntSliceList_load(PyObject* const* a) {
    Ref slices = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref entry = Ref::steal(next);
        // Each entry starts from the declared defaults, so an entry holding only "start" keeps the
        // default stop; specs are imposed again when _build stores the slices.
        Ref slice = new_slice(a[0]);
        py::call_method(slice, CORE_ID("load"), entry);
        py::check(PyList_Append(slices, slice));
    }
    // An error in the loop returns before _build, so the existing slices stay as they were.
    if (PyErr_Occurred()) return nullptr;
    py::call_method(a[0], CORE_ID("_build"), slices);
    Py_RETURN_NONE;
}

PyObject* IntSliceList_clone(PyObject* const* a) {
    // attr and _default go positionally, followed by items and help_text as keywords.
    PyObject* const kw = CORE_NAMES("items", "help_text");
    Ref attr = py::getattr(a[0], CORE_ID("attr"));
    Ref dflt = py::getattr(a[0], CORE_ID("_default"));
    Ref items = lazy_clones(array_of(a[0]));
    Ref help = py::getattr(a[0], CORE_ID("help_text"));
    PyObject* slots[5] = {nullptr, attr, dflt, items, help};
    return construct(mod::ParametersIntSliceList.get(), IntSliceList_init, slots, 4, kw, -1, attr).release();
}

// Returns the appended slice so the caller can set its values.
PyObject* IntSliceList_add(PyObject* const* a) {
    PyObject* self = a[0];
    Ref slice = new_slice(self);
    append_to_array(self, slice);
    return slice.release();
}

}  // namespace

constexpr const char kStub[] = "(see check.pyi stub file)";

const ClassDecl kIntSlice{"IntSlice", nullptr, kStub, {
    def("__init__", "start, stop", IntSlice_init),
    prop("data", IntSlice_data),
    def("load", "data", IntSlice_load),
    def("clone", "", IntSlice_clone),
}};

// Derives from _Input; __iter__, data and pop are the shared List_ helpers.
const ClassDecl kIntSliceList{"IntSliceList", "_Input", kStub, {
    def("__init__", "attr_name, default, items=tuple(), help_text=\"\"", IntSliceList_init),
    nested(kInputSpec),
    static_def("_apply_spec", "int_range, state", IntSliceList_apply_spec),
    def("__iter__", "", List_iter),
    def("_build", "items", IntSliceList_build),
    prop("data", List_data),
    def("load", "data", IntSliceList_load),
    def("clone", "", IntSliceList_clone),
    def("add", "", IntSliceList_add),
    def("pop", "index", List_pop),
}};

}  // namespace core::parameters
