// `_Statistics`: the usage records of validation, check, export and feedback
// runs, kept in memory, merged into the statistics file by timestamp within
// one turn of the file's access queue, and packed for the upload to the
// shared server.
//
// Records are identified by their "timestamp" within a category; a merge puts
// each record of memory in place of the file's record with that timestamp
// and appends the rest. The store's lock is an interpreter lock
// (`threading.Lock`): a thread that waits for it lets the others run, so a
// `write` that waits for another process never holds up the interpreter.
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/declarations.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/settings/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace core {

using py::Ref;

namespace {

// ---------------------------------------------------------------------------
// Shared helpers

void log_text(const Path& level, PyObject* message) { py::call(level.get(), message); }

// A member whose key, in lower case, is "version" is never a category. Only
// ASCII letters lower to the letters of "version", so a text of seven
// characters compares letter by letter.
bool is_version_key(PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        if (PyUnicode_GET_LENGTH(key) != 7) return false;
        static const char kVersion[] = "version";
        const int kind = PyUnicode_KIND(key);
        const void* data = PyUnicode_DATA(key);
        for (Py_ssize_t i = 0; i < 7; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            if (c != static_cast<Py_UCS4>(kVersion[i])) return false;
        }
        return true;
    }
    if (!PyUnicode_Check(key)) return false;
    Ref lower = py::call_method(key, CORE_ID("lower"));
    return py::check(PyObject_RichCompareBool(lower, CORE_ID("version"), Py_EQ)) != 0;
}

// record.get("timestamp"): null for a record without one.
Ref timestamp_of(PyObject* record) {
    if (PyDict_CheckExact(record)) {
        PyObject* found = PyDict_GetItemWithError(record, CORE_ID("timestamp"));
        if (!found && PyErr_Occurred()) py::raise();
        return Ref::borrow(found ? found : Py_None);
    }
    return py::call_method(record, CORE_ID("get"), CORE_ID("timestamp"));
}

// The store's contents, which every operation expects to be a dictionary.
Ref contents_of(PyObject* self) {
    Ref data = py::getattr(self, CORE_ID("_data"));
    if (!PyDict_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "the statistics contents must be a dictionary, not '%s'",
                     Py_TYPE(data.get())->tp_name);
        py::raise();
    }
    return data;
}

// Runs `body` while holding the store's lock `_mutex_edit`. The lock is the
// interpreter's own: waiting for it releases the interpreter to other
// threads.
template <class Body>
void locked(PyObject* self, Body&& body) {
    Ref lock = py::getattr(self, CORE_ID("_mutex_edit"));
    Ref acquired = py::call_method(lock, CORE_ID("acquire"));
    try {
        body();
    } catch (const py::Error&) {
        while_failing([&] { py::call_method(lock, CORE_ID("release")); });
        throw;
    }
    py::call_method(lock, CORE_ID("release"));
}

// A new access queue at the statistics file; whoever changes the file
// writes it within the turn.
Ref access_queue(PyObject* self) {
    Ref path = py::getattr(self, CORE_ID("_path"));
    return py::call(mod::FileJsonAccessQueue.get(), path, Py_False);
}

// The most records that one category holds, in memory and in the file.
constexpr Py_ssize_t kMostRecords = 100000;
// The most requests waiting for their answer that the store remembers.
constexpr Py_ssize_t kMostWaiting = 16;

// The items of a list, one new reference at a time, the length read anew at
// every step: Python code that runs meanwhile may change the list.
template <class Body>
void each_element(PyObject* list, Body&& body) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        body(item.get());
    }
}

// ---------------------------------------------------------------------------
// Record types

PyObject* Record_data(PyObject* const*) {
    Ref now = py::call_method(global(CORE_ID("time")), CORE_ID("time"));
    Ref data = py::check(PyDict_New());
    py::check(PyDict_SetItem(data, CORE_ID("timestamp"), now));
    return data.release();
}

// A new dictionary of the record's attributes `names`, in that order.
Ref record_fields(PyObject* self, std::initializer_list<PyObject*> names) {
    Ref data = py::check(PyDict_New());
    for (PyObject* name : names) py::check(PyDict_SetItem(data, name, py::getattr(self, name)));
    return data;
}

PyObject* Validate_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("timestamp"), a[1]);
    py::setattr(a[0], CORE_ID("speed"), a[2]);
    py::setattr(a[0], CORE_ID("project"), a[3]);
    Py_RETURN_NONE;
}

PyObject* Validate_data(PyObject* const* a) {
    return record_fields(a[0], {CORE_ID("project"), CORE_ID("timestamp"), CORE_ID("speed")}).release();
}

PyObject* Checks_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("timestamp"), a[1]);
    py::setattr(a[0], CORE_ID("speed"), a[2]);
    py::setattr(a[0], CORE_ID("name"), a[3]);
    py::setattr(a[0], CORE_ID("result"), a[4]);
    Py_RETURN_NONE;
}

PyObject* Checks_data(PyObject* const* a) {
    return record_fields(a[0], {CORE_ID("name"), CORE_ID("result"), CORE_ID("timestamp"), CORE_ID("speed")})
        .release();
}

// ---------------------------------------------------------------------------
// Reading the file

// True when the file's "version" (0 when missing) is one that the store
// reads: a number not above the store's `version`. A value that is no number
// cannot be compared and counts as a version of another kind.
bool readable_version(PyObject* self, PyObject* data) {
    Ref version = py::call_method(data, CORE_ID("get"), CORE_ID("version"), py::integer(0));
    if (!PyLong_Check(version.get()) && !PyFloat_Check(version.get())) return false;
    Ref newest = py::getattr(self, CORE_ID("version"));
    int above = PyObject_RichCompareBool(version, newest, Py_GT);
    if (above < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) py::raise();
        PyErr_Clear();
        return false;
    }
    return above == 0;
}

PyObject* Statistics_read(PyObject* const* a) {
    PyObject* self = a[0];
    Ref path = py::getattr(self, CORE_ID("_path"));
    if (!files::path_exists(path)) return PyDict_New();
    Ref data;
    try {
        bool damaged = false;
        try {
            data = files::read_at_start([&] { return access_queue(self); }, [&] {
                damaged = true;
                log_filled(mod::LoggerError, "Read Corrupted Statistics: {}", path);
                py::call(mod::FileMoveCorrupted.get(), path);
            });
        } catch (const py::Error&) {
            if (!damaged) throw;
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
            PyErr_Clear();
            return PyDict_New();
        }
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
        return PyDict_New();
    }
    if (!PyDict_Check(data.get())) {
        log_filled(mod::LoggerWarning, "Incompatible Statistics File - {}", path);
        return PyDict_New();
    }
    if (!readable_version(self, data)) {
        log_filled(mod::LoggerWarning, "Incompatible Statistics Version - {}", path);
        return PyDict_New();
    }
    return data.release();
}

PyObject* Statistics_ensure_attributes(PyObject* const* a) {
    PyObject* self = a[0];
    Ref data = contents_of(self);
    for (const Path* type : {&mod::StatisticsTypeValidate, &mod::StatisticsTypeChecks, &mod::StatisticsTypeExported,
                             &mod::StatisticsTypeFeedbackSent}) {
        Ref key = py::getattr(type->get(), CORE_ID("key"));
        if (!py::check(PyDict_Contains(data, key))) py::check(PyDict_SetItem(data, key, py::check(PyList_New(0))));
    }
    if (!py::check(PyDict_Contains(data, CORE_ID("version"))))
        py::check(PyDict_SetItem(data, CORE_ID("version"), py::getattr(self, CORE_ID("version"))));
    Py_RETURN_NONE;
}

PyObject* Statistics_init(PyObject* const* a) {
    PyObject* self = a[0];
    Ref lock = py::call_method(global(CORE_ID("threading")), CORE_ID("Lock"));
    py::setattr(self, CORE_ID("_mutex_edit"), lock);
    py::setattr(self, CORE_ID("_sent"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_sent_beyond"), py::integer(0));
    py::setattr(self, CORE_ID("_path"), py::call_method(a[1], CORE_ID("get_statistics_file")));
    py::setattr(self, CORE_ID("_data"), call_own_method(self, CORE_ID("_read"), Statistics_read));
    call_own_method(self, CORE_ID("_ensure_attributes"), Statistics_ensure_attributes);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Merging

// An item of a category that is no record (not an object, or an object
// whose "timestamp" cannot be a key) stands under a key of its own, a plain
// `object()`: no record replaces it, and it keeps its place in the file.
bool is_own_key(PyObject* key) { return Py_TYPE(key) == &PyBaseObject_Type; }

Ref key_of(PyObject* record) {
    if (PyDict_Check(record)) {
        Ref stamp = timestamp_of(record);
        if (PyObject_Hash(stamp) != -1) return stamp;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
        PyErr_Clear();
    }
    return py::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
}

// _timed_table(json_data): category to (timestamp to record). A member that
// holds no list holds no records: it is no category and is left as it is.
PyObject* Statistics_timed_table(PyObject* const* a) {
    Ref table = py::check(PyDict_New());
    each_item(a[0], [&](PyObject* key, PyObject* value) {
        if (is_version_key(key) || !PyList_Check(value)) return;
        Ref bucket = py::check(PyDict_New());
        each_element(value, [&](PyObject* record) { py::check(PyDict_SetItem(bucket, key_of(record), record)); });
        py::check(PyObject_SetItem(table, key, bucket));
    });
    return table.release();
}

// The records of a timestamp dictionary of memory: the items that are no
// records stay in memory (and in uploads) but never reach the file, where
// they would be added again at every merge.
Ref records_only(PyObject* bucket) {
    if (!PyDict_CheckExact(bucket)) return Ref::borrow(bucket);
    Py_ssize_t pos = 0;
    PyObject *key, *record;
    bool foreign = false;
    while (!foreign && PyDict_Next(bucket, &pos, &key, &record)) foreign = is_own_key(key);
    if (!foreign) return Ref::borrow(bucket);
    Ref kept = py::check(PyDict_New());
    pos = 0;
    while (PyDict_Next(bucket, &pos, &key, &record))
        if (!is_own_key(key)) py::check(PyDict_SetItem(kept, key, record));
    return kept;
}

// _timed_bucket(records, category)
PyObject* Statistics_timed_bucket(PyObject* const* a) {
    PyObject* records = a[0];
    PyObject* category = a[1];
    if (py::check(PySequence_Contains(records, category))) return PyObject_GetItem(records, category);
    Ref bucket = py::check(PyDict_New());
    py::check(PyObject_SetItem(records, category, bucket));
    return bucket.release();
}

// _flat_records(timed_table)
PyObject* Statistics_flat_records(PyObject* const* a) {
    Ref flat = py::check(PyDict_New());
    each_item(a[0], [&](PyObject* category, PyObject* bucket) {
        Ref values = PyDict_CheckExact(bucket) ? py::check(PyDict_Values(bucket))
                                                : py::check(PySequence_List(py::call_method(bucket, CORE_ID("values"))));
        py::check(PyObject_SetItem(flat, category, values));
    });
    return flat.release();
}

// _extend(json_data): the file's records, each replaced by the memory record
// of the same timestamp, then the memory records that the file lacks. Every
// table is made before `json_data` changes, so a merge that fails leaves it
// as it was.
PyObject* Statistics_extend(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* json_data = a[1];
    Ref timed_table = py::getattr(self, CORE_ID("_timed_table"));
    Ref timed_bucket = py::getattr(self, CORE_ID("_timed_bucket"));
    Ref flat_records = py::getattr(self, CORE_ID("_flat_records"));
    Ref table = call_own(timed_table.get(), Statistics_timed_table, json_data);
    Ref memory = call_own(timed_table.get(), Statistics_timed_table, py::getattr(self, CORE_ID("_data")));
    each_item(memory, [&](PyObject* category, PyObject* timed) {
        Ref target = call_own(timed_bucket.get(), Statistics_timed_bucket, table, category);
        Ref bucket = records_only(timed);
        if (PyDict_CheckExact(target.get()) && PyDict_Check(bucket.get())) {
            py::check(PyDict_Update(target, bucket));
        } else {
            py::call_method(target, CORE_ID("update"), bucket);
        }
    });
    Ref flat = call_own(flat_records.get(), Statistics_flat_records, table);
    // The new lists are all made first: setting them runs no code of the
    // caller between the first change and the last.
    std::vector<std::pair<Ref, Ref>> members;
    each_item(flat, [&](PyObject* category, PyObject* records) {
        members.emplace_back(Ref::borrow(category), Ref::borrow(records));
    });
    for (auto& [category, records] : members) py::check(PyObject_SetItem(json_data, category, records));
    Py_RETURN_NONE;
}

// One turn of the statistics file's queue in which `change` edits the file's
// object, which is then written whole. A damaged file, one nested too deep to
// read and one that holds no object are moved aside within that turn, and
// `change` starts from a new empty object: records reach a file again.
template <class Change>
void edit_file(PyObject* self, Change&& change) {
    Ref path = py::getattr(self, CORE_ID("_path"));
    Ref queue = access_queue(self);
    const auto put_aside = [&] {
        log_filled(mod::LoggerError, "Read Corrupted Statistics: {}", path);
        files::move_aside(path);
    };
    files::with_turn(queue, put_aside, true, [&](PyObject* current) {
        Ref data = Ref::borrow(current);
        if (!PyDict_Check(current)) {
            log_filled(mod::LoggerWarning, "Incompatible Statistics File - {}", path);
            files::move_aside(path);
            data = py::check(PyDict_New());
        }
        change(data.get());
        py::call(mod::FileJsonWrite.get(), path, data);
    });
}

// An item's time for the store's limit: the number in its "timestamp". An
// item that has none (no record, a timestamp that is no number) cannot be
// placed in time and counts as older than every record.
double age_of(PyObject* item) {
    constexpr double kNoTime = -std::numeric_limits<double>::infinity();
    if (!PyDict_Check(item)) return kNoTime;
    Ref stamp = timestamp_of(item);
    PyObject* value = stamp.get();
    if (PyFloat_Check(value)) {
        const double time = PyFloat_AS_DOUBLE(value);
        return std::isnan(time) ? kNoTime : time;
    }
    if (!PyLong_Check(value)) return kNoTime;
    const double time = PyLong_AsDouble(value);
    if (time == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::raise();
        PyErr_Clear();
        return _PyLong_Sign(value) < 0 ? kNoTime : std::numeric_limits<double>::infinity();
    }
    return time;
}

// Whether `record` is a record whose timestamp is one of `stamps`, a set.
bool stamped_among(PyObject* record, PyObject* stamps) {
    if (!PyDict_Check(record)) return false;
    Ref stamp = timestamp_of(record);
    int found = PySet_Contains(stamps, stamp);
    if (found < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
        PyErr_Clear();
        return false;
    }
    return found != 0;
}

// The items that bounding dropped, by category.
using Dropped = std::vector<std::pair<Ref, std::vector<Ref>>>;

// Drops the oldest records beyond the store's limit, by their timestamps
// (of equal ones, the first in the list): a merge puts the records that the
// file lacks after the file's own, so the first of a list need not be the
// oldest. The others keep their order; the items dropped go to `dropped`.
void drop_oldest(PyObject* records, std::vector<Ref>& dropped) {
    if (PyList_GET_SIZE(records) <= kMostRecords) return;
    // The items are held apart: reading a timestamp may run code that
    // changes the list.
    Ref items = py::check(PyList_GetSlice(records, 0, PyList_GET_SIZE(records)));
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    const Py_ssize_t excess = count - kMostRecords;
    std::vector<std::pair<double, Py_ssize_t>> ages;
    ages.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) ages.emplace_back(age_of(PyList_GET_ITEM(items.get(), i)), i);
    std::nth_element(ages.begin(), ages.begin() + (excess - 1), ages.end());
    std::vector<bool> gone(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < excess; ++i) gone[static_cast<size_t>(ages[static_cast<size_t>(i)].second)] = true;
    Ref kept = py::check(PyList_New(kMostRecords));
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!gone[static_cast<size_t>(i)])
            PyList_SET_ITEM(kept.get(), at++, Py_NewRef(item));
        else
            dropped.push_back(Ref::borrow(item));
    }
    py::check(PyList_SetSlice(records, 0, PyList_GET_SIZE(records), kept));
}

// Bounds every category of `contents`; the items dropped, by category, go
// to `dropped`.
void bound_categories(PyObject* contents, Dropped& dropped) {
    each_item(contents, [&](PyObject* key, PyObject* value) {
        if (is_version_key(key) || !PyList_Check(value)) return;
        std::vector<Ref> items;
        drop_oldest(value, items);
        if (!items.empty()) dropped.emplace_back(Ref::borrow(key), std::move(items));
    });
}

// The record lists of the file's object as read, each copied: what the file
// held before a merge changed it.
Ref lists_held(PyObject* data) {
    Ref held = py::check(PyDict_New());
    each_item(data, [&](PyObject* key, PyObject* value) {
        if (is_version_key(key) || !PyList_Check(value)) return;
        py::check(PyDict_SetItem(held, key, py::check(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)))));
    });
    return held;
}

// The timestamps of the records of `items` that can be compared, as a set.
Ref stamps_of(const std::vector<Ref>& items) {
    Ref stamps = py::check(PySet_New(nullptr));
    for (const Ref& item : items) {
        if (!PyDict_Check(item.get())) continue;
        if (PySet_Add(stamps, timestamp_of(item)) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
            PyErr_Clear();
        }
    }
    return stamps;
}

// The records a write drops: those of the file (`held`, its lists as read)
// that the bounded merge left out (`merged`), and those that bounding took
// out of memory (`forgotten`), each once. A record of memory that the merge
// left out and that the file did not hold is no loss: memory keeps it for
// the upload.
Py_ssize_t records_dropped(PyObject* held, const Dropped& merged, const Dropped& forgotten) {
    Py_ssize_t count = 0;
    Ref counted = py::check(PyDict_New());  // category -> the timestamps counted
    for (const auto& [category, items] : merged) {
        PyObject* found = PyDict_GetItemWithError(held, category);
        if (!found) {
            if (PyErr_Occurred()) py::raise();
            continue;
        }
        Ref list = Ref::borrow(found);
        std::unordered_set<PyObject*> own;
        std::vector<Ref> records;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            own.insert(PyList_GET_ITEM(list.get(), i));
            records.push_back(Ref::borrow(PyList_GET_ITEM(list.get(), i)));
        }
        Ref stamps = stamps_of(records);
        std::vector<Ref> lost;
        for (const Ref& item : items)
            if (own.count(item.get()) || stamped_among(item, stamps)) lost.push_back(item);
        count += static_cast<Py_ssize_t>(lost.size());
        py::check(PyDict_SetItem(counted, category, stamps_of(lost)));
    }
    for (const auto& [category, items] : forgotten) {
        PyObject* found = PyDict_GetItemWithError(counted, category);
        if (!found && PyErr_Occurred()) py::raise();
        Ref stamps = found ? Ref::borrow(found) : py::check(PySet_New(nullptr));
        for (const Ref& item : items)
            if (!stamped_among(item, stamps)) ++count;
    }
    return count;
}

// write(clear=False): never raises; failures are logged and the file keeps
// its content. A merge that takes a category beyond the store's limit drops
// its oldest records from the file, and memory keeps no more than the limit.
// The warning counts the records that the file or memory held and that the
// write drops from it; a write that drops none says nothing. Records of
// memory that a full file of newer ones has no room for stay in memory for
// the upload.
PyObject* Statistics_write(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* clear = a[1];
    try {
        const bool empty = py::truthy(clear);
        Py_ssize_t dropped = 0;
        locked(self, [&] {
            Ref held;
            Dropped merged;
            edit_file(self, [&](PyObject* data) {
                if (empty) {
                    py::call_method(data, CORE_ID("clear"));
                } else {
                    held = lists_held(data);
                    call_own_method(self, CORE_ID("_extend"), Statistics_extend, data);
                    merged.clear();
                    bound_categories(data, merged);
                }
            });
            if (empty) return;
            Dropped forgotten;
            bound_categories(contents_of(self), forgotten);
            if (!held) held = py::check(PyDict_New());
            dropped = records_dropped(held, merged, forgotten);
        });
        if (dropped > 0) {
            Ref path = py::getattr(self, CORE_ID("_path"));
            Ref count = py::check(PyLong_FromSsize_t(dropped));
            log_quietly(mod::LoggerWarning, settings::fill(CORE_ID("Oldest Statistics Records Dropped - {} ({})"),
                                                           path.get(), count.get()));
        }
    } catch (const py::Error&) {
        if (!log_caught_exception()) return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Adding and emptying

// Files `data` under the category `key`, as `add` does with a record's.
void add_data(PyObject* self, PyObject* key, PyObject* data) {
    locked(self, [&] {
        Ref contents = contents_of(self);
        PyObject* found = PyDict_GetItemWithError(contents, key);
        if (!found) {
            if (PyErr_Occurred()) py::raise();
            return;
        }
        Ref records = Ref::borrow(found);
        if (PyList_Check(records.get())) {
            py::check(PyList_Append(records, data));
            // Memory holds its records in the order they came: an add drops
            // the first, and the next merge bounds memory by timestamps.
            if (PyList_GET_SIZE(records.get()) > kMostRecords)
                py::check(PyList_SetSlice(records, 0, PyList_GET_SIZE(records.get()) - kMostRecords, nullptr));
        } else {
            // A category that the file held in another form than a list
            // starts over as a list, so that the record is kept.
            Ref fresh = py::check(PyList_New(1));
            PyList_SET_ITEM(fresh.get(), 0, Py_NewRef(data));
            py::check(PyDict_SetItem(contents, key, fresh));
        }
    });
}

// add(record): the record's key and data are read before the lock is taken,
// so that no code of the record runs while the store is locked.
PyObject* Statistics_add(PyObject* const* a) {
    Ref key = py::getattr(a[1], CORE_ID("key"));
    Ref data = py::getattr(a[1], CORE_ID("data"));
    add_data(a[0], key, data);
    Py_RETURN_NONE;
}

// The category of the records of `cls` when making one and reading its
// `key` and `data` would run this module's code alone: a plain class with
// the own constructor `init` and the own `data` getter `getter`, whose
// attributes are read and set the ordinary way, whose records need no
// finalizer, with a text as its `key` and no descriptor in place of any of
// `fields`. Null (no error set) otherwise.
PyObject* plain_record_key(PyObject* cls, Impl init, Impl getter, std::initializer_list<PyObject*> fields) {
    if (!own_init(cls, init)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_finalize || type->tp_del)
        return nullptr;
    if (!is_own_property(type, CORE_ID("data"), getter)) return nullptr;
    for (PyObject* field : fields)
        if (_PyType_Lookup(type, field)) return nullptr;
    PyObject* key = _PyType_Lookup(type, CORE_ID("key"));
    return key && PyUnicode_CheckExact(key) ? key : nullptr;
}

// The lists among the values of the store's contents, taken together.
std::vector<Ref> record_lists(PyObject* contents) {
    std::vector<Ref> lists;
    Ref values = py::check(PyDict_Values(contents));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        PyObject* value = PyList_GET_ITEM(values.get(), i);
        if (PyList_Check(value)) lists.push_back(Ref::borrow(value));
    }
    return lists;
}

PyObject* Statistics_clear(PyObject* const* a) {
    PyObject* self = a[0];
    locked(self, [&] {
        for (Ref& list : record_lists(contents_of(self)))
            py::check(PyList_SetSlice(list, 0, PyList_GET_SIZE(list.get()), nullptr));
    });
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The upload

// A deep copy of JSON-shaped data: dictionaries and lists are copied, texts,
// numbers, booleans and null are shared as the interpreter's deepcopy shares
// them, and every other value goes through `copy.deepcopy`. A container met
// twice is copied once.
class DeepCopy {
public:
    Ref copy(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
            value == Py_None)
            return Ref::borrow(value);
        if (type != &PyDict_Type && type != &PyList_Type) return fallback(value);
        auto found = memo_.find(value);
        if (found != memo_.end()) return found->second;
        py::RecursionGuard guard(" while copying the statistics");
        return type == &PyList_Type ? copy_list(value) : copy_dict(value);
    }

private:
    Ref copy_list(PyObject* list) {
        Ref made = py::check(PyList_New(0));
        remember(list, made);
        each_element(list, [&](PyObject* item) { py::check(PyList_Append(made, copy(item))); });
        return made;
    }

    // The entries are taken first: copying a value may run Python code
    // (a deep copy of a foreign object) that changes the dictionary.
    Ref copy_dict(PyObject* dict) {
        Ref made = py::check(PyDict_New());
        remember(dict, made);
        std::vector<Ref> entries;
        entries.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)) * 2);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            entries.push_back(Ref::borrow(k));
            entries.push_back(Ref::borrow(v));
        }
        for (size_t i = 0; i < entries.size(); i += 2) {
            Ref key = copy(entries[i]);
            py::check(PyDict_SetItem(made, key, copy(entries[i + 1])));
        }
        return made;
    }

    void remember(PyObject* original, const Ref& made) {
        kept_.push_back(Ref::borrow(original));
        memo_.emplace(original, made);
    }

    Ref fallback(PyObject* value) {
        if (!python_memo_) python_memo_ = py::check(PyDict_New());
        return py::call_method(global(CORE_ID("copy")), CORE_ID("deepcopy"), value, python_memo_);
    }

    std::unordered_map<PyObject*, Ref> memo_;
    std::vector<Ref> kept_;  // the originals stay alive while their addresses are keys
    Ref python_memo_;
};

// What a request carried, remembered for the answer: for each category, the
// record objects of memory (a tuple) and their timestamps (a set; a
// timestamp that cannot be hashed identifies nothing).
Ref sent_records(PyObject* contents) {
    Ref records = py::check(PyDict_New());
    Ref stamps = py::check(PyDict_New());
    each_item(contents, [&](PyObject* key, PyObject* value) {
        if (is_version_key(key) || !PyList_Check(value)) return;
        Ref list = py::check(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
        Ref set = py::check(PySet_New(nullptr));
        each_element(list, [&](PyObject* record) {
            if (!PyDict_Check(record)) return;
            Ref stamp = timestamp_of(record);
            if (PySet_Add(set, stamp) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
                PyErr_Clear();
            }
        });
        py::check(PyDict_SetItem(records, key, py::check(PyList_AsTuple(list))));
        py::check(PyDict_SetItem(stamps, key, set));
    });
    return py::tuple(records, stamps);
}

// The requests waiting beyond those that `outstanding`, the store's list of
// them, remembers (`_sent_beyond`): 0 when the store keeps no such count or
// the list is empty.
Py_ssize_t waiting_beyond(PyObject* self, PyObject* outstanding) {
    if (PyList_GET_SIZE(outstanding) == 0) return 0;
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_sent_beyond"), &found) < 0) py::raise();
    Ref count = Ref::steal(found);
    if (!count || !PyLong_CheckExact(count.get())) return 0;
    const Py_ssize_t beyond = PyLong_AsSsize_t(count);
    if (beyond == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::raise();
        PyErr_Clear();
        return 0;
    }
    return beyond > 0 ? beyond : 0;
}

void set_waiting_beyond(PyObject* self, Py_ssize_t count) {
    py::setattr(self, CORE_ID("_sent_beyond"), py::check(PyLong_FromSsize_t(count)));
}

// Retires the oldest (`newest` false) or the newest request still waiting.
void retire_request(PyObject* self, PyObject* outstanding, bool newest) {
    const Py_ssize_t count = PyList_GET_SIZE(outstanding);
    if (count == 0) return;
    // The requests only counted carried what the newest remembered one did:
    // which of them goes makes no difference.
    const Py_ssize_t beyond = waiting_beyond(self, outstanding);
    if (beyond > 0 && (newest || count == 1)) {
        set_waiting_beyond(self, beyond - 1);
        return;
    }
    const Py_ssize_t at = newest ? count - 1 : 0;
    py::check(PyList_SetSlice(outstanding, at, at + 1, nullptr));
}

PyObject* Statistics_create_http_request(PyObject* const* a) {
    PyObject* self = a[0];
    Ref copy, sent;
    locked(self, [&] {
        Ref contents = contents_of(self);
        DeepCopy copier;
        copy = copier.copy(contents);
        sent = sent_records(contents);
    });
    Ref request = py::call(mod::StatisticsHttpRequest.get(), a[1], copy);
    // The requests that no accepted answer has retired yet, oldest first.
    Ref outstanding = py::getattr(self, CORE_ID("_sent"));
    if (!PyList_CheckExact(outstanding.get())) {
        outstanding = py::check(PyList_New(0));
        py::setattr(self, CORE_ID("_sent"), outstanding);
    }
    // Requests that never hear back (the host built them and sent none, or
    // never told of their fate) would pile up. Beyond the first few waiting,
    // a request is only counted, as one more that carried what the newest
    // remembered one carried: it carried that and more, so the answer taken
    // for it removes no record that it did not carry, and each request
    // waiting still holds its place for the answers to come.
    const Py_ssize_t beyond = waiting_beyond(self, outstanding);
    if (beyond == 0 && PyList_GET_SIZE(outstanding.get()) < kMostWaiting)
        py::check(PyList_Append(outstanding, sent));
    else if (beyond < PY_SSIZE_T_MAX)
        set_waiting_beyond(self, beyond + 1);
    return request.release();
}

// A category's part of what a request remembered, `carried`, narrowed to
// what `other` (the same category of another request) holds too: the very
// record objects in a tuple, or the timestamps in a set.
Ref carried_by_both(PyObject* carried, PyObject* other) {
    if (PyTuple_Check(carried)) {
        std::unordered_set<PyObject*> there;
        if (other && PyTuple_Check(other))
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(other); ++i) there.insert(PyTuple_GET_ITEM(other, i));
        Ref kept = py::check(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(carried); ++i) {
            PyObject* record = PyTuple_GET_ITEM(carried, i);
            if (there.count(record)) py::check(PyList_Append(kept, record));
        }
        return py::check(PyList_AsTuple(kept));
    }
    if (!PyAnySet_Check(carried) || !other || !PyAnySet_Check(other)) return py::check(PySet_New(nullptr));
    return py::check(PyNumber_And(carried, other));
}

// What every request of `outstanding` carried, in the form of one request's
// memory (category to records, category to timestamps); null when one of
// them is not the store's own memory of a request.
Ref carried_by_all(PyObject* outstanding) {
    Ref entries = py::check(PyList_AsTuple(outstanding));
    Ref common;
    for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(entries.get()); ++n) {
        PyObject* sent = PyTuple_GET_ITEM(entries.get(), n);
        if (!PyTuple_CheckExact(sent) || PyTuple_GET_SIZE(sent) != 2) return Ref();
        for (Py_ssize_t part = 0; part < 2; ++part)
            if (!PyDict_CheckExact(PyTuple_GET_ITEM(sent, part))) return Ref();
        if (!common) {
            common = Ref::borrow(sent);
            continue;
        }
        Ref narrowed = py::check(PyTuple_New(2));
        for (Py_ssize_t part = 0; part < 2; ++part) {
            PyObject* mine = PyTuple_GET_ITEM(common.get(), part);
            PyObject* theirs = PyTuple_GET_ITEM(sent, part);
            Ref kept = py::check(PyDict_New());
            each_item(mine, [&](PyObject* category, PyObject* carried) {
                PyObject* other = PyDict_GetItemWithError(theirs, category);
                if (!other && PyErr_Occurred()) py::raise();
                py::check(PyDict_SetItem(kept, category, carried_by_both(carried, other)));
            });
            PyTuple_SET_ITEM(narrowed.get(), part, kept.release());
        }
        common = narrowed;
    }
    return common;
}

// Removes from memory the very record objects that the request carried.
void forget_sent(PyObject* self, PyObject* records) {
    locked(self, [&] {
        Ref contents = contents_of(self);
        each_item(records, [&](PyObject* category, PyObject* carried) {
            PyObject* found = PyDict_GetItemWithError(contents, category);
            if (!found) {
                if (PyErr_Occurred()) py::raise();
                return;
            }
            Ref list = Ref::borrow(found);
            if (!PyList_Check(list.get()) || !PyTuple_Check(carried)) return;
            std::unordered_set<PyObject*> gone;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(carried); ++i) gone.insert(PyTuple_GET_ITEM(carried, i));
            Ref kept = py::check(PyList_New(0));
            each_element(list, [&](PyObject* record) {
                if (!gone.count(record)) py::check(PyList_Append(kept, record));
            });
            py::check(PyList_SetSlice(list, 0, PyList_GET_SIZE(list.get()), kept));
        });
    });
}

// Removes from the file's object the records whose timestamps the request
// carried; an object left without any record becomes empty.
void drop_sent(PyObject* data, PyObject* stamps) {
    std::vector<std::pair<Ref, Ref>> changes;
    each_item(data, [&](PyObject* key, PyObject* value) {
        if (is_version_key(key) || !PyList_Check(value)) return;
        PyObject* sent = PyDict_GetItemWithError(stamps, key);
        if (!sent) {
            if (PyErr_Occurred()) py::raise();
            return;
        }
        Ref carried = Ref::borrow(sent);
        if (!PyAnySet_Check(carried.get())) return;
        Ref kept = py::check(PyList_New(0));
        each_element(value, [&](PyObject* record) {
            if (!stamped_among(record, carried)) py::check(PyList_Append(kept, record));
        });
        changes.emplace_back(Ref::borrow(key), kept);
    });
    for (auto& [key, kept] : changes) py::check(PyObject_SetItem(data, key, kept));
    bool remains = false;
    each_item(data, [&](PyObject* key, PyObject* value) {
        if (is_version_key(key)) return;
        if (!PyList_Check(value) || PyList_GET_SIZE(value) > 0) remains = true;
    });
    if (!remains) PyDict_Clear(data);
}

// The file without the records that the request carried; logs its failures
// as `write` does.
void write_without_sent(PyObject* self, PyObject* stamps) {
    try {
        locked(self, [&] { edit_file(self, [&](PyObject* data) { drop_sent(data, stamps); }); });
    } catch (const py::Error&) {
        if (!log_caught_exception()) throw;
    }
}

// The requests still waiting for their answer, oldest first; null when the
// store keeps none of its own or none waits.
Ref waiting_requests(PyObject* self) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_sent"), &found) < 0) py::raise();
    Ref outstanding = Ref::steal(found);
    if (!outstanding || !PyList_CheckExact(outstanding.get()) || PyList_GET_SIZE(outstanding.get()) == 0) return Ref();
    return outstanding;
}

// accept_http_response(response, clear=True): every answer retires one of
// the requests still waiting. A refused answer removes nothing: the records
// it carried go with the next upload (request_unanswered). An answer does
// not tell which of the outstanding requests it answers, so an accepted one
// with `clear` removes, from memory and from the file, only what every
// outstanding request carried, and retires the oldest. Records added since,
// records of other processes and records that a request still waiting for
// its answer did not carry stay.
PyObject* Statistics_accept_http_response(PyObject* const* a) {
    PyObject* self = a[0];
    Ref answer = py::call(mod::StatisticsHttpResponse.get(), a[1]);
    if (!py::truthy(py::getattr(answer, CORE_ID("accepted")))) {
        settings::request_unanswered(self);
        Py_RETURN_NONE;
    }
    log_text(mod::LoggerDebug, CORE_ID("Statistics Sent"));
    Ref outstanding = waiting_requests(self);
    if (!outstanding) Py_RETURN_NONE;
    // Only the store's own memory of its requests is acted on.
    Ref common = carried_by_all(outstanding);
    retire_request(self, outstanding, false);
    if (!py::truthy(a[2]) || !common) Py_RETURN_NONE;
    PyObject* records = PyTuple_GET_ITEM(common.get(), 0);
    PyObject* stamps = PyTuple_GET_ITEM(common.get(), 1);
    forget_sent(self, records);
    write_without_sent(self, stamps);
    log_text(mod::LoggerDebug, CORE_ID("Clear Local Statistics"));
    Py_RETURN_NONE;
}

// --- _Statistics.HttpRequest ---

PyObject* Request_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_username"), a[1]);
    py::setattr(a[0], CORE_ID("_contents"), a[2]);
    Py_RETURN_NONE;
}

PyObject* Request_username(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_username")); }
PyObject* Request_contents(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_contents")); }

// The upload body: {"username", "contents"} in one line, the separators
// ", " and ": ", non-ASCII characters unescaped.
PyObject* Request_str(PyObject* const* a) {
    Ref body = py::check(PyDict_New());
    py::check(PyDict_SetItem(body, CORE_ID("username"), py::getattr(a[0], CORE_ID("_username"))));
    py::check(PyDict_SetItem(body, CORE_ID("contents"), py::getattr(a[0], CORE_ID("_contents"))));
    return files::request_text(body).release();
}

PyObject* Request_bytes(PyObject* const* a) {
    Ref text = py::check(PyObject_Str(a[0]));
    return files::encoded_text(text).release();
}

// --- _Statistics.HttpResponse ---

// _check(response): response.status == 200; any failure is logged and
// counts as a refusal.
PyObject* Response_check(PyObject* const* a) {
    try {
        Ref status = py::getattr(a[0], CORE_ID("status"));
        Ref ok = py::integer(200);
        return py::check(PyObject_RichCompare(status, ok, Py_EQ)).release();
    } catch (const py::Error&) {
        if (!log_caught_exception()) return nullptr;
    }
    Py_RETURN_FALSE;
}

PyObject* Response_init(PyObject* const* a) {
    Ref check = py::getattr(a[0], CORE_ID("_check"));
    py::setattr(a[0], CORE_ID("_accepted"), call_own(check.get(), Response_check, a[1]));
    Py_RETURN_NONE;
}

PyObject* Response_accepted(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_accepted")); }

// ---------------------------------------------------------------------------

const ClassDecl kRecord{"_Record", nullptr, nullptr, {
    prop("data", Record_data),
    value("key", "\"\""),
}};
const ClassDecl kValidate{"Validate", "_Record", nullptr, {
    def("__init__", "timestamp, speed, project=None", Validate_init),
    value("key", "\"validate\""),
    prop("data", Validate_data),
}};
const ClassDecl kChecks{"Checks", "_Record", nullptr, {
    def("__init__", "timestamp, speed, name, result", Checks_init),
    value("key", "\"checks\""),
    prop("data", Checks_data),
}};
const ClassDecl kExported{"Exported", "_Record", nullptr, {
    value("key", "\"exported\""),
}};
const ClassDecl kFeedbackSent{"FeedbackSent", "_Record", nullptr, {
    value("key", "\"feedback_sent\""),
}};
const ClassDecl kType{"Type", nullptr, nullptr, {
    nested(kRecord),
    nested(kValidate),
    nested(kChecks),
    nested(kExported),
    nested(kFeedbackSent),
}};
const ClassDecl kHttpRequest{"HttpRequest", nullptr, nullptr, {
    value("headers", "{_str(\"Content-type\"): _str(\"application/json\")}"),
    def("__init__", "username, contents", Request_init),
    prop("username", Request_username),
    prop("contents", Request_contents),
    def("__str__", "", Request_str),
    def("__bytes__", "", Request_bytes),
}};
const ClassDecl kHttpResponse{"HttpResponse", nullptr, nullptr, {
    def("__init__", "response", Response_init),
    prop("accepted", Response_accepted),
    static_def("_check", "response", Response_check),
}};
const ClassDecl kStatistics{"_Statistics", nullptr, nullptr, {
    value("version", "1"),
    nested(kType),
    def("__init__", "environment", Statistics_init),
    def("_ensure_attributes", "", Statistics_ensure_attributes),
    def("_read", "", Statistics_read),
    def("write", "clear=False", Statistics_write),
    def("_extend", "json_data", Statistics_extend),
    static_def("_timed_table", "json_data", Statistics_timed_table),
    static_def("_timed_bucket", "records, category", Statistics_timed_bucket),
    static_def("_flat_records", "timed_table", Statistics_flat_records),
    def("add", "record", Statistics_add),
    def("create_http_request", "username", Statistics_create_http_request),
    def("accept_http_response", "response, clear=True", Statistics_accept_http_response),
    def("_clear", "", Statistics_clear),
    nested(kHttpRequest),
    nested(kHttpResponse),
}};

}  // namespace

void declare_Statistics() { declare_class(kStatistics); }

}  // namespace core

namespace core::settings {

// With one upload in flight at a time, the upload that got no answer is the
// only one waiting. With several, which one it was is not known, and the
// newest is retired: the oldest that waits stays among those whose records an
// accepted answer may remove, and every upload made since carried what the
// oldest carried and memory still holds, so an accepted answer, whichever
// upload it is for, removes only records that upload carried. Retiring the
// oldest would let the accepted answer of an older upload remove records
// that only a newer, failed one carried.
void request_unanswered(PyObject* store) {
    Ref outstanding = waiting_requests(store);
    if (!outstanding) return;
    retire_request(store, outstanding, true);
}

void add_checks_record(PyObject* store, PyObject* timestamp, PyObject* speed, PyObject* name, PyObject* result) {
    Ref cls = mod::StatisticsTypeChecks.get();
    Method add(store, CORE_ID("add"));
    if (add.is(Statistics_add) && PyType_Check(cls.get())) {
        static ClassMemo plain;
        auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
        // The getter of `data` is read every time: it can change in place.
        const bool is_plain = plain(type, [&] {
            return plain_record_key(cls, Checks_init, Checks_data, {CORE_ID("name"), CORE_ID("result"),
                                                                    CORE_ID("timestamp"), CORE_ID("speed")}) != nullptr;
        }) && is_own_property(type, CORE_ID("data"), Checks_data);
        PyObject* key = is_plain ? _PyType_Lookup(type, CORE_ID("key")) : nullptr;
        if (key) {
            // What `Checks.data` would give, in its order.
            Ref held = Ref::borrow(key);
            Ref data = py::check(PyDict_New());
            py::check(PyDict_SetItem(data, CORE_ID("name"), name));
            py::check(PyDict_SetItem(data, CORE_ID("result"), result));
            py::check(PyDict_SetItem(data, CORE_ID("timestamp"), timestamp));
            py::check(PyDict_SetItem(data, CORE_ID("speed"), speed));
            add_data(store, held, data);
            return;
        }
    }
    Ref record = py::call(cls, timestamp, speed, name, result);
    add(record.get());
}

}  // namespace core::settings
