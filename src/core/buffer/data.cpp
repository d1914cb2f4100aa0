// `Scene._Buffer.DataJoint` and `Scene._Buffer.DataBucket`: a loaded
// hierarchy and its items, compared and hashed by value, and their plain
// scene-file form with the buffer's `encode`, `decode` and the views of the
// buckets that other parts of the core read.
//
// Scene file form, keys in this order:
//   bucket: "joint", "name", "checked", "opened"
//   joint:  "stamp", "type", "name", "path", "children", "icon", "color"
// On reading, a joint's missing text keys read as None, missing "children"
// as none, a bucket's missing "checked"/"opened" as True and a missing name
// as the root joint's.
#include "core/buffer/buffer.hpp"

#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::buffer {

using py::Ref;

// --- Shared walks ------------------------------------------------------------

Items::Items(PyObject* items) {
    if (PyList_CheckExact(items)) {
        list_ = Ref::borrow(items);
    } else {
        list_ = py::check(PySequence_List(items));
    }
}

Ref Items::next() {
    if (at_ >= PyList_GET_SIZE(list_.get())) return {};
    return Ref::borrow(PyList_GET_ITEM(list_.get(), at_++));
}

bool is_ghost(PyObject* joint) {
    Ref answer = call_own_method(joint, CORE_ID("is_ghost"), Joint_is_ghost);
    return py::truthy(answer);
}

namespace {

Ref children_of(PyObject* joint) { return py::getattr(joint, CORE_ID("children")); }

// True when `o`'s class gives `name` through the module's own property
// getter `getter`. The answer is kept for the last class asked, as a walk
// meets one class again and again.
class OwnProperty {
public:
    OwnProperty(PyObject* name, Impl getter) : name_(name), getter_(getter) {}
    bool test(PyObject* o) {
        PyTypeObject* type = Py_TYPE(o);
        if (reinterpret_cast<PyObject*>(type) != type_.get()) {
            type_ = Ref::borrow(reinterpret_cast<PyObject*>(type));
            own_ = false;
            PyObject* found = _PyType_Lookup(type, name_);
            if (found && Py_IS_TYPE(found, &PyProperty_Type)) {
                Ref getter = py::getattr(found, CORE_ID("fget"));
                own_ = is_impl(getter, getter_);
            }
        }
        return own_;
    }

private:
    PyObject* name_;
    Impl getter_;
    Ref type_;  // the class last asked, held while its answer is kept
    bool own_ = false;
};

// --- DataJoint -------------------------------------------------------------

// Sets the fields of a new joint, the first four through `to_text`.
template <class ToText>
void set_up_joint(PyObject* self, PyObject* const* fields, ToText&& to_text) {
    py::setattr(self, CORE_ID("stamp"), to_text(fields[0]));
    py::setattr(self, CORE_ID("name"), to_text(fields[1]));
    py::setattr(self, CORE_ID("path"), to_text(fields[2]));
    py::setattr(self, CORE_ID("type"), to_text(fields[3]));
    py::setattr(self, CORE_ID("icon"), fields[5]);
    py::setattr(self, CORE_ID("color"), fields[6]);
    if (py::truthy(fields[4])) {
        py::setattr(self, CORE_ID("children"), fields[4]);
    } else {
        Ref empty = py::check(PyList_New(0));
        py::setattr(self, CORE_ID("children"), empty);
    }
}

}  // namespace

PyObject* Joint_init(PyObject* const* a) {
    StrMaker str;
    set_up_joint(a[0], a + 1, [&](PyObject* v) { return str(v); });
    Py_RETURN_NONE;
}

JointMaker::JointMaker() : cls_(mod::SceneBufferDataJoint.get()), own_(own_init(cls_, Joint_init) != nullptr) {}

Ref JointMaker::operator()(PyObject* stamp, PyObject* name, PyObject* path, PyObject* type, PyObject* children,
                           PyObject* icon, PyObject* color) const {
    PyObject* fields[] = {stamp, name, path, type, children, icon, color};
    if (own_) {
        // object.__new__, as calling the class runs it: the instance's
        // attribute storage is set up for the class's shared keys.
        auto* t = reinterpret_cast<PyTypeObject*>(cls_.get());
        Ref none = py::check(PyTuple_New(0));
        Ref self = py::check(t->tp_new(t, none, nullptr));
        set_up_joint(self, fields, [&](PyObject* v) { return str_.shared(v); });
        return self;
    }
    PyObject* args[] = {nullptr, stamp, name, path, type, children, icon, color};
    PyObject* names = CORE_NAMES("stamp", "name", "path", "type", "children", "icon", "color");
    return py::check(PyObject_Vectorcall(cls_, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

namespace {

// (stamp, name, path, type) of a joint.
Ref joint_key(PyObject* joint) {
    Ref stamp = py::getattr(joint, CORE_ID("stamp"));
    Ref name = py::getattr(joint, CORE_ID("name"));
    Ref path = py::getattr(joint, CORE_ID("path"));
    Ref type = py::getattr(joint, CORE_ID("type"));
    return py::tuple(stamp, name, path, type);
}

PyObject* Joint_hash(PyObject* const* a) {
    const Py_hash_t hash = PyObject_Hash(joint_key(a[0]));
    if (hash == -1) return nullptr;
    return PyLong_FromSsize_t(hash);
}

// `other` is an instance of the class at `path` (a subclass counts).
bool instance_of(PyObject* other, const Path& path) {
    Ref cls = path.get();
    return py::check(PyObject_IsInstance(other, cls)) != 0;
}

// The fields of `a` and `b` compared in order; false at the first that
// differs.
bool fields_equal(PyObject* a, PyObject* b, std::initializer_list<PyObject*> fields) {
    for (PyObject* field : fields) {
        Ref own = py::getattr(a, field);
        Ref theirs = py::getattr(b, field);
        if (!py::check(PyObject_RichCompareBool(own, theirs, Py_EQ))) return false;
    }
    return true;
}

PyObject* Joint_eq(PyObject* const* a) {
    if (!instance_of(a[1], mod::SceneBufferDataJoint)) Py_RETURN_FALSE;
    const bool equal =
        fields_equal(a[0], a[1], {CORE_ID("stamp"), CORE_ID("name"), CORE_ID("path"), CORE_ID("type")});
    return py::boolean(equal).release();
}

PyObject* Joint_data(PyObject* const* a);

// The scene-file form of one joint, its children's entries still to come:
// the keys up to "children" are written, "icon" and "color" follow once the
// children are done, so the keys keep their order.
Ref open_entry(PyObject* joint, Ref& children_out) {
    Ref entry = py::check(_PyDict_NewPresized(7));
    for (PyObject* key : {CORE_ID("stamp"), CORE_ID("type"), CORE_ID("name"), CORE_ID("path")})
        py::check(PyDict_SetItem(entry, key, py::getattr(joint, key)));
    children_out = py::check(PyList_New(0));
    py::check(PyDict_SetItem(entry, CORE_ID("children"), children_out));
    return entry;
}

void close_entry(PyObject* joint, PyObject* entry) {
    for (PyObject* key : {CORE_ID("icon"), CORE_ID("color")})
        py::check(PyDict_SetItem(entry, key, py::getattr(joint, key)));
}

// `data`: the joint's form with its whole subtree. A child whose class has
// a `data` of its own gives that.
PyObject* Joint_data(PyObject* const* a) {
    struct Frame {
        Ref joint;
        Ref entry;
        Ref children_out;
        Items children;
    };
    OwnProperty own(CORE_ID("data"), Joint_data);
    WalkStack<Frame> stack;
    Ref out;
    Ref root_out;
    Ref root = open_entry(a[0], root_out);
    stack.push(Frame{Ref::borrow(a[0]), root, root_out, Items(children_of(a[0]))});
    while (!stack.empty()) {
        Frame& top = stack.top();
        Ref child = top.children.next();
        if (child) {
            if (!own.test(child)) {
                Ref entry = py::getattr(child, CORE_ID("data"));
                py::check(PyList_Append(top.children_out, entry));
                continue;
            }
            Ref below_out;
            Ref entry = open_entry(child, below_out);
            Ref below = children_of(child);
            stack.push(Frame{child, entry, below_out, Items(below)});
            continue;
        }
        close_entry(top.joint, top.entry);
        Ref done = std::move(top.entry);
        stack.pop();
        if (stack.empty()) {
            out = done;
        } else {
            py::check(PyList_Append(stack.top().children_out, done));
        }
    }
    return out.release();
}

}  // namespace

// `_str(type) == Constants.Scene.Type.Ghost`
PyObject* Joint_is_ghost(PyObject* const* a) {
    Ref type = to_str(py::getattr(a[0], CORE_ID("type")));
    Ref ghost = mod::ConstantsSceneTypeGhost.get();
    return PyObject_RichCompare(type, ghost, Py_EQ);
}

namespace {

// --- DataBucket --------------------------------------------------------------

PyObject* Bucket_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("joint"), a[1]);
    Ref empty = py::check(PyUnicode_New(0, 0));
    py::setattr(self, CORE_ID("_name"), to_str(empty));
    Ref name = a[2] == Py_None ? py::getattr(a[1], CORE_ID("name")) : Ref::borrow(a[2]);
    py::setattr(self, CORE_ID("name"), name);
    py::setattr(self, CORE_ID("checked"), a[3]);
    py::setattr(self, CORE_ID("opened"), a[4]);
    Py_RETURN_NONE;
}

PyObject* Bucket_name(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_name")); }

// Only text is taken; anything else leaves the name as it was.
PyObject* Bucket_set_name(PyObject* const* a) {
    if (is_text(a[1])) py::setattr(a[0], CORE_ID("_name"), to_str(a[1]));
    Py_RETURN_NONE;
}

PyObject* Bucket_hash(PyObject* const* a) {
    PyObject* self = a[0];
    Ref name = py::getattr(self, CORE_ID("name"));
    Ref joint = py::getattr(self, CORE_ID("joint"));
    Ref stamp = py::getattr(joint, CORE_ID("stamp"));
    Ref checked = py::getattr(self, CORE_ID("checked"));
    Ref opened = py::getattr(self, CORE_ID("opened"));
    const Py_hash_t hash = PyObject_Hash(py::tuple(name, stamp, checked, opened));
    if (hash == -1) return nullptr;
    return PyLong_FromSsize_t(hash);
}

PyObject* Bucket_eq(PyObject* const* a) {
    if (!instance_of(a[1], mod::SceneBufferDataBucket)) Py_RETURN_FALSE;
    const bool equal = fields_equal(a[0], a[1], {CORE_ID("joint"), CORE_ID("name"), CORE_ID("checked"),
                                                 CORE_ID("opened")});
    return py::boolean(equal).release();
}

PyObject* Bucket_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref joint = py::getattr(self, CORE_ID("joint"));
    Ref entry = py::check(_PyDict_NewPresized(4));
    py::check(PyDict_SetItem(entry, CORE_ID("joint"), py::getattr(joint, CORE_ID("data"))));
    for (PyObject* key : {CORE_ID("name"), CORE_ID("checked"), CORE_ID("opened")})
        py::check(PyDict_SetItem(entry, key, py::getattr(self, key)));
    return entry.release();
}

}  // namespace

// get_joints(joint=None): the joints below `joint` in pre-order; without a
// joint, the root joint first and then everything below it.
PyObject* Bucket_get_joints(PyObject* const* a) {
    PyObject* self = a[0];
    Ref result = py::check(PyList_New(0));
    Ref joint = Ref::borrow(a[1]);
    if (joint.get() == Py_None) {
        joint = py::getattr(self, CORE_ID("joint"));
        py::check(PyList_Append(result, joint));
    }
    Ref method = py::getattr(self, CORE_ID("get_joints"));
    if (!is_own_method(method, self, Bucket_get_joints)) {
        // A class of the host's asks its own get_joints for each child.
        Items children(children_of(joint));
        while (Ref child = children.next()) {
            py::check(PyList_Append(result, child));
            Ref below = py::call(method, child);
            Ref appended = py::check(PySequence_InPlaceConcat(result, below));
        }
        return result.release();
    }
    WalkStack<Items> stack;
    stack.push(Items(children_of(joint)));
    while (!stack.empty()) {
        Ref child = stack.top().next();
        if (!child) {
            stack.pop();
            continue;
        }
        py::check(PyList_Append(result, child));
        stack.push(Items(children_of(child)));
    }
    return result.release();
}

// --- Scene._Buffer: views and the scene-file form ---------------------------

namespace {

Ref buckets_of(PyObject* buffer) { return py::getattr(buffer, CORE_ID("_data")); }

}  // namespace

namespace {

// The class's `name` is the module's own property.
bool own_name(PyObject* cls) {
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), CORE_ID("name"));
    if (!found || !Py_IS_TYPE(found, &PyProperty_Type)) return false;
    return is_impl(py::getattr(found, CORE_ID("fget")), Bucket_name) &&
           is_impl(py::getattr(found, CORE_ID("fset")), Bucket_set_name);
}

}  // namespace

BucketMaker::BucketMaker()
    : cls_(mod::SceneBufferDataBucket.get()), own_(own_init(cls_, Bucket_init) && own_name(cls_)) {}

Ref BucketMaker::operator()(PyObject* joint) const {
    if (!own_) return py::call(cls_, joint);
    auto* t = reinterpret_cast<PyTypeObject*>(cls_.get());
    Ref none = py::check(PyTuple_New(0));
    Ref self = py::check(t->tp_new(t, none, nullptr));
    py::setattr(self, CORE_ID("joint"), joint);
    Ref name = py::getattr(joint, CORE_ID("name"));
    if (!is_text(name)) name = py::check(PyUnicode_New(0, 0));
    py::setattr(self, CORE_ID("_name"), str_(name));
    py::setattr(self, CORE_ID("checked"), Py_True);
    py::setattr(self, CORE_ID("opened"), Py_True);
    return self;
}

PyObject* Buffer_get_roots(PyObject* const* a) {
    PyObject* joint = a[0];
    if (!is_ghost(joint)) return py::check(Py_BuildValue("[N]", py::getattr(joint, CORE_ID("path")).release())).release();
    Ref roots = py::check(PyList_New(0));
    Items children(children_of(joint));
    while (Ref child = children.next()) py::check(PyList_Append(roots, py::getattr(child, CORE_ID("path"))));
    return roots.release();
}

PyObject* Buffer_get_path_groups(PyObject* const* a) {
    Ref get_roots = mod::SceneBufferGetRoots.get();
    Ref groups = py::check(PyList_New(0));
    Items buckets(buckets_of(a[0]));
    while (Ref bucket = buckets.next()) {
        Ref joint = py::getattr(bucket, CORE_ID("joint"));
        py::check(PyList_Append(groups, call_own(get_roots.get(), Buffer_get_roots, joint)));
    }
    return groups.release();
}

PyObject* Buffer_get_checked(PyObject* const* a) {
    Ref checked = py::check(PyList_New(0));
    Items buckets(buckets_of(a[0]));
    while (Ref bucket = buckets.next())
        if (py::truthy(py::getattr(bucket, CORE_ID("checked")))) py::check(PyList_Append(checked, bucket));
    return checked.release();
}

PyObject* Buffer_encode(PyObject* const* a) {
    Ref raw = py::check(PyList_New(0));
    Items buckets(a[0]);
    while (Ref bucket = buckets.next()) py::check(PyList_Append(raw, py::getattr(bucket, CORE_ID("data"))));
    return raw.release();
}

namespace {

// The six text fields of a stored joint, in the order they are read, and
// the constructor's parameter each one fills.
constexpr int kFieldCount = 6;
PyObject* field_key(int i) {
    switch (i) {
        case 0: return CORE_ID("name");
        case 1: return CORE_ID("path");
        case 2: return CORE_ID("stamp");
        case 3: return CORE_ID("type");
        case 4: return CORE_ID("icon");
        default: return CORE_ID("color");
    }
}

struct Stored {
    Ref fields[kFieldCount];
    Ref children_out;
    Items children;
};

Stored read_stored(PyObject* data) {
    Ref fields[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) fields[i] = get_key(data, field_key(i));
    Ref children = get_key_or(data, CORE_ID("children"), [] { return py::check(PyList_New(0)); });
    Stored stored{{}, py::check(PyList_New(0)), Items(children)};
    for (int i = 0; i < kFieldCount; ++i) stored.fields[i] = std::move(fields[i]);
    return stored;
}

Ref build_stored(const JointMaker& make, const Stored& s) {
    return make(s.fields[2], s.fields[0], s.fields[1], s.fields[3], s.children_out, s.fields[4], s.fields[5]);
}

}  // namespace

// _decode(data): a new joint with its whole subtree from its stored form.
PyObject* Buffer__decode(PyObject* const* a) {
    PyObject* self = a[0];
    Ref method = py::getattr(self, CORE_ID("_decode"));
    if (!is_own_method(method, self, Buffer__decode)) {
        Stored s = read_stored(a[1]);
        while (Ref child = s.children.next()) py::check(PyList_Append(s.children_out, py::call(method, child)));
        return build_stored(JointMaker(), s).release();
    }
    const JointMaker make;
    WalkStack<Stored> stack;
    stack.push(read_stored(a[1]));
    while (true) {
        Ref child = stack.top().children.next();
        if (child) {
            stack.push(read_stored(child));
            continue;
        }
        Ref joint = build_stored(make, stack.top());
        stack.pop();
        if (stack.empty()) return joint.release();
        py::check(PyList_Append(stack.top().children_out, joint));
    }
}

// decode(data): new buckets from their stored form, in order.
PyObject* Buffer_decode(PyObject* const* a) {
    PyObject* self = a[0];
    Ref bucket_class = mod::SceneBufferDataBucket.get();
    Ref result = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        Ref stored = get_key_or(item, CORE_ID("joint"), [] { return py::check(PyDict_New()); });
        Ref joint = call_own_method(self, CORE_ID("_decode"), Buffer__decode, stored);
        Ref name = get_key(item, CORE_ID("name"));
        Ref checked = get_key(item, CORE_ID("checked"), Py_True);
        Ref opened = get_key(item, CORE_ID("opened"), Py_True);
        py::check(PyList_Append(result, py::call(bucket_class, joint, name, checked, opened)));
    }
    if (PyErr_Occurred()) py::raise();
    return result.release();
}

namespace {

const char kJointDoc[] =
    "A data class to describe a single item in the hierarchy data.\n"
    "\n"
    "    Args:\n"
    "        stamp (str): A pointer to the specific checklist.\n"
    "        name (str): The name of the object.\n"
    "        path (str): The path to the object in the scene.\n"
    "        type (str): The unified object type.\n"
    "        children (list[DataJoint]): The child items.\n"
    "        icon (str): The icon name.\n"
    "        color (str): A hex color.\n"
    "    ";

}  // namespace

const ClassDecl kDataBucket{
    "DataBucket",
    nullptr,
    "A data structure that contain hierarchy description\n"
    "    and some extra attributes to control the export and the display of the hierarchy.\n    ",
    {
        def("__init__", "joint, name=None, checked=True, opened=True", Bucket_init),
        prop_set("name", Bucket_name, "text", Bucket_set_name),
        def("__hash__", "", Bucket_hash),
        def("__eq__", "other", Bucket_eq),
        prop("data", Bucket_data),
        def("get_joints", "joint=None", Bucket_get_joints),
    },
};

const ClassDecl kDataJoint{
    "DataJoint",
    nullptr,
    kJointDoc,
    {
        def("__init__", "stamp=\"\", name=\"\", path=\"|\", type=\"\", children=None, icon=\"\", color=\"none\"",
            Joint_init),
        def("__hash__", "", Joint_hash),
        def("__eq__", "other", Joint_eq),
        prop("data", Joint_data),
        def("is_ghost", "", Joint_is_ghost),
    },
};

}  // namespace core::buffer
