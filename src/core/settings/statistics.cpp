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
#include <tuple>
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
    // No upload built yet (see "The uploads waiting for their answer").
    py::setattr(self, CORE_ID("_uploads_built"), py::integer(0));
    py::setattr(self, CORE_ID("_sent"), py::check(PyList_New(0)));
    py::setattr(self, CORE_ID("_answers"), py::check(PyList_New(0)));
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

// ---------------------------------------------------------------------------
// The uploads waiting for their answer
//
// An answer names no upload, and answers come in any order. The store numbers
// its uploads in the order built and keeps those still in flight, with the
// answers it took that it cannot yet tie to one of them. An answer belongs to
// an upload built before it (the newest such is its horizon) that no other
// answer took. A record leaves the store once every way of pairing the
// answers taken with the uploads in flight gives it to an accepted answer of
// an upload that carried it; where some way leaves it with none, it stays.
// Records leave at an answer that clears, and at other answers only where
// every way gives them to an accepted answer that clears: an accepted answer
// that does not clear changes nothing of its own.
// Once the answers leave no choice for the oldest uploads (as many answers
// that only those uploads can have taken as there are uploads), those
// uploads and their answers leave the bookkeeping.

// Uploads built one after another, numbered `first` to `first + count - 1`,
// and what each of them carried, as far as the store remembers: for each
// category, record objects (a tuple) and their timestamps (a set). With more
// uploads in flight than the store remembers one by one, the two oldest runs
// become one that carried what both carried.
struct Upload {
    Py_ssize_t first;
    Py_ssize_t count;
    Ref records;
    Ref stamps;
    Py_ssize_t last() const { return first + count - 1; }
};

// `count` answers that belong to uploads numbered up to `horizon`, accepted
// or not; those that `clear` take what was sent out of the store.
struct Taken {
    bool accepted;
    bool clear;
    Py_ssize_t horizon;
    Py_ssize_t count;
};

// Whether the answer takes what its upload carried out of the store.
bool clears(const Taken& taken) { return taken.accepted && taken.clear; }

// The bookkeeping: the number of uploads built, those in flight (runs of
// consecutive numbers ending with the newest built), and the answers taken.
struct Flight {
    Py_ssize_t built = 0;
    std::vector<Upload> uploads;
    std::vector<Taken> answers;
};

// A non-negative exact int kept by the store, or -1.
Py_ssize_t kept_count(PyObject* value) {
    if (!value || !PyLong_CheckExact(value)) return -1;
    const Py_ssize_t count = PyLong_AsSsize_t(value);
    if (count == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) py::raise();
        PyErr_Clear();
    }
    return count >= 0 && count < PY_SSIZE_T_MAX / 2 ? count : -1;
}

Ref kept_list(PyObject* self, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, name, &found) < 0) py::raise();
    Ref kept = Ref::steal(found);
    return kept && PyList_CheckExact(kept.get()) ? kept : Ref();
}

// The store's bookkeeping (`_uploads_built`, `_sent`, `_answers`); false when
// it keeps none of its own in that form.
bool read_flight(PyObject* self, Flight& flight) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(self, CORE_ID("_uploads_built"), &found) < 0) py::raise();
    flight.built = kept_count(Ref::steal(found).get());
    Ref uploads = kept_list(self, CORE_ID("_sent"));
    Ref answers = kept_list(self, CORE_ID("_answers"));
    if (flight.built < 0 || !uploads || !answers) return false;
    Ref entries = py::check(PyList_AsTuple(uploads));
    Py_ssize_t next = -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(entries.get(), i);
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4) return false;
        Upload upload{kept_count(PyTuple_GET_ITEM(entry, 0)), kept_count(PyTuple_GET_ITEM(entry, 1)),
                      Ref::borrow(PyTuple_GET_ITEM(entry, 2)), Ref::borrow(PyTuple_GET_ITEM(entry, 3))};
        if (upload.first < 1 || upload.count < 1 || (next >= 0 && upload.first != next)) return false;
        if (!PyDict_CheckExact(upload.records.get()) || !PyDict_CheckExact(upload.stamps.get())) return false;
        next = upload.first + upload.count;
        flight.uploads.push_back(std::move(upload));
    }
    if (next >= 0 && next != flight.built + 1) return false;
    entries = py::check(PyList_AsTuple(answers));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(entries.get(), i);
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4 || !PyBool_Check(PyTuple_GET_ITEM(entry, 0)) ||
            !PyBool_Check(PyTuple_GET_ITEM(entry, 1)))
            return false;
        Taken taken{PyTuple_GET_ITEM(entry, 0) == Py_True, PyTuple_GET_ITEM(entry, 1) == Py_True,
                    kept_count(PyTuple_GET_ITEM(entry, 2)), kept_count(PyTuple_GET_ITEM(entry, 3))};
        if (taken.horizon < 0 || taken.count < 1) return false;
        flight.answers.push_back(taken);
    }
    return true;
}

void write_flight(PyObject* self, const Flight& flight) {
    Ref uploads = py::check(PyList_New(0));
    for (const Upload& upload : flight.uploads)
        py::check(PyList_Append(uploads, py::tuple(py::integer(upload.first).get(), py::integer(upload.count).get(),
                                                   upload.records.get(), upload.stamps.get())));
    Ref answers = py::check(PyList_New(0));
    for (const Taken& taken : flight.answers)
        py::check(PyList_Append(answers, py::tuple(py::boolean(taken.accepted).get(), py::boolean(taken.clear).get(),
                                                   py::integer(taken.horizon).get(), py::integer(taken.count).get())));
    py::setattr(self, CORE_ID("_uploads_built"), py::integer(flight.built));
    py::setattr(self, CORE_ID("_sent"), uploads);
    py::setattr(self, CORE_ID("_answers"), answers);
}

// An answer whose horizon falls within a run of counted uploads may belong
// to any of them; answers alike are kept as one with their count.
void normalize_answers(Flight& flight) {
    for (Taken& taken : flight.answers)
        for (const Upload& upload : flight.uploads)
            if (taken.horizon >= upload.first && taken.horizon < upload.last()) taken.horizon = upload.last();
    const auto key = [](const Taken& t) { return std::make_tuple(t.horizon, t.accepted, t.clear); };
    std::sort(flight.answers.begin(), flight.answers.end(),
              [&](const Taken& x, const Taken& y) { return key(x) < key(y); });
    std::vector<Taken> merged;
    for (const Taken& taken : flight.answers) {
        if (!merged.empty() && key(merged.back()) == key(taken))
            merged.back().count += taken.count;
        else
            merged.push_back(taken);
    }
    flight.answers = std::move(merged);
}

// The uploads in flight numbered up to `number`.
Py_ssize_t uploads_up_to(const Flight& flight, Py_ssize_t number) {
    Py_ssize_t count = 0;
    for (const Upload& upload : flight.uploads) count += std::clamp<Py_ssize_t>(number - upload.first + 1, 0, upload.count);
    return count;
}

// Whether every answer taken can have an upload of its own, each one built
// no later than its horizon, and the accepted ones (those that clear, with
// `clearing`) no later than `limit` as well: for every number, no more
// answers bound to uploads up to it than there are such uploads. `settled`
// gets the newest number up to which answers and uploads are as many (0 when
// none).
bool answers_fit(const Flight& flight, Py_ssize_t limit, bool clearing = false, Py_ssize_t* settled = nullptr) {
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> bounds;
    for (const Taken& taken : flight.answers) {
        const bool bound = clearing ? clears(taken) : taken.accepted;
        bounds.emplace_back(bound ? std::min(taken.horizon, limit) : taken.horizon, taken.count);
    }
    std::sort(bounds.begin(), bounds.end());
    if (settled) *settled = 0;
    Py_ssize_t answers = 0;
    for (size_t i = 0; i < bounds.size(); ++i) {
        answers += bounds[i].second;
        if (i + 1 < bounds.size() && bounds[i + 1].first == bounds[i].first) continue;
        const Py_ssize_t uploads = uploads_up_to(flight, bounds[i].first);
        if (answers > uploads) return false;
        if (settled && answers == uploads) *settled = bounds[i].first;
    }
    return true;
}

// The uploads and answers that leave no choice between them leave the
// bookkeeping.
void retire_settled(Flight& flight) {
    Py_ssize_t settled = 0;
    answers_fit(flight, PY_SSIZE_T_MAX, false, &settled);
    if (settled == 0) return;
    std::erase_if(flight.answers, [&](const Taken& taken) { return taken.horizon <= settled; });
    std::erase_if(flight.uploads, [&](const Upload& upload) { return upload.last() <= settled; });
}

// Of each category, what `carried` (category to a tuple of records or to a
// set of timestamps) holds and `gone` (the same form) does not.
Ref carried_without(PyObject* carried, PyObject* gone) {
    Ref kept = py::check(PyDict_New());
    each_item(carried, [&](PyObject* category, PyObject* items) {
        PyObject* left = PyDict_GetItemWithError(gone, category);
        if (!left && PyErr_Occurred()) py::raise();
        Ref narrowed = Ref::borrow(items);
        if (left && PyTuple_Check(items) && PyTuple_Check(left)) {
            std::unordered_set<PyObject*> out(&PyTuple_GET_ITEM(left, 0), &PyTuple_GET_ITEM(left, 0) + PyTuple_GET_SIZE(left));
            Ref list = py::check(PyList_New(0));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i)
                if (!out.count(PyTuple_GET_ITEM(items, i))) py::check(PyList_Append(list, PyTuple_GET_ITEM(items, i)));
            narrowed = py::check(PyList_AsTuple(list));
        } else if (left && PyAnySet_Check(items) && PyAnySet_Check(left)) {
            narrowed = py::check(PyNumber_Subtract(items, left));
        }
        py::check(PyDict_SetItem(kept, category, narrowed));
    });
    return kept;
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
    Flight flight;
    if (!read_flight(self, flight)) {
        // Bookkeeping that could not be read starts again, but its numbers
        // go on: an answer noted with a number from before ties to none of
        // the uploads built from now on.
        const Py_ssize_t built = std::max<Py_ssize_t>(flight.built, 0);
        flight = Flight{};
        flight.built = built;
    }
    // Requests that never hear back (the host built them and sent none, or
    // never told of their fate) would pile up: the oldest are the likeliest
    // of those, and past the first few waiting the two oldest runs are kept
    // as one. An answer that may belong to one of them may belong to any.
    if (static_cast<Py_ssize_t>(flight.uploads.size()) >= kMostWaiting) {
        Upload& older = flight.uploads[0];
        const Upload& newer = flight.uploads[1];
        older.count += newer.count;
        older.records = carried_without(older.records, carried_without(older.records, newer.records));
        older.stamps = carried_without(older.stamps, carried_without(older.stamps, newer.stamps));
        flight.uploads.erase(flight.uploads.begin() + 1);
    }
    ++flight.built;
    flight.uploads.push_back(Upload{flight.built, 1, Ref::borrow(PyTuple_GET_ITEM(sent.get(), 0)),
                                    Ref::borrow(PyTuple_GET_ITEM(sent.get(), 1))});
    normalize_answers(flight);
    write_flight(self, flight);
    return request.release();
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

// What the answers taken settle as gone with an accepted upload, in the form
// of an upload's memory: of each category, the records (a tuple) and the
// timestamps (a set) that every pairing of answers with uploads gives to an
// accepted answer (one that clears, with `clearing`) of an upload that
// carried them. An item is tried with the newest upload that did not carry
// it: such an answer that may belong to it or to an older one may have left
// the item behind.
std::pair<Ref, Ref> settled_as_sent(const Flight& flight, bool clearing) {
    Ref records = py::check(PyDict_New());
    Ref stamps = py::check(PyDict_New());
    if (std::none_of(flight.answers.begin(), flight.answers.end(), clears)) return {records, stamps};
    std::unordered_map<Py_ssize_t, bool> gone_when;  // newest upload without the item -> the item is gone
    const auto gone = [&](Py_ssize_t without) {
        auto found = gone_when.find(without);
        if (found == gone_when.end()) found = gone_when.emplace(without, !answers_fit(flight, without, clearing)).first;
        return found->second;
    };
    const size_t count = flight.uploads.size();
    for (int part = 0; part < 2; ++part) {
        Ref& result = part == 0 ? records : stamps;
        std::vector<Ref> categories;
        for (const Upload& upload : flight.uploads)
            each_item(part == 0 ? upload.records.get() : upload.stamps.get(),
                      [&](PyObject* category, PyObject*) { categories.push_back(Ref::borrow(category)); });
        for (const Ref& category : categories) {
            if (py::check(PyDict_Contains(result, category))) continue;
            std::vector<Ref> held(count);
            for (size_t i = 0; i < count; ++i) {
                PyObject* memory = part == 0 ? flight.uploads[i].records.get() : flight.uploads[i].stamps.get();
                PyObject* items = PyDict_GetItemWithError(memory, category);
                if (!items && PyErr_Occurred()) py::raise();
                if (items && (part == 0 ? PyTuple_Check(items) : PyAnySet_Check(items))) held[i] = Ref::borrow(items);
            }
            if (part == 0) {
                std::vector<std::unordered_set<PyObject*>> sets(count);
                for (size_t i = 0; i < count; ++i)
                    if (held[i])
                        for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(held[i].get()); ++n)
                            sets[i].insert(PyTuple_GET_ITEM(held[i].get(), n));
                std::unordered_set<PyObject*> seen;
                Ref list = py::check(PyList_New(0));
                for (size_t i = 0; i < count; ++i) {
                    if (!held[i]) continue;
                    for (Py_ssize_t n = 0; n < PyTuple_GET_SIZE(held[i].get()); ++n) {
                        PyObject* record = PyTuple_GET_ITEM(held[i].get(), n);
                        if (!seen.insert(record).second) continue;
                        Py_ssize_t without = 0;
                        for (size_t j = count; j-- > 0;)
                            if (!sets[j].count(record)) {
                                without = flight.uploads[j].last();
                                break;
                            }
                        if (gone(without)) py::check(PyList_Append(list, record));
                    }
                }
                py::check(PyDict_SetItem(result, category, py::check(PyList_AsTuple(list))));
            } else {
                Ref set = py::check(PySet_New(nullptr));
                for (size_t i = 0; i < count; ++i) {
                    if (!held[i]) continue;
                    Ref it = py::check(PyObject_GetIter(held[i].get()));
                    while (PyObject* next = PyIter_Next(it)) {
                        Ref stamp = Ref::steal(next);
                        if (py::check(PySet_Contains(set, stamp))) continue;
                        Py_ssize_t without = 0;
                        for (size_t j = count; j-- > 0;)
                            if (!held[j] || !py::check(PySet_Contains(held[j].get(), stamp))) {
                                without = flight.uploads[j].last();
                                break;
                            }
                        if (gone(without)) py::check(PySet_Add(set, stamp));
                    }
                    if (PyErr_Occurred()) py::raise();
                }
                py::check(PyDict_SetItem(result, category, set));
            }
        }
    }
    return {records, stamps};
}

// Whether a memory of records or timestamps holds any.
bool holds_any(PyObject* memory) {
    bool any = false;
    each_item(memory, [&](PyObject*, PyObject* items) { any = any || PyObject_Length(items) > 0; });
    if (PyErr_Occurred()) py::raise();
    return any;
}

// The store takes an answer that belongs to one of its uploads numbered up to
// `horizon` (the newest built when negative). While an answer taken that
// waits to be tied to its upload clears, what the answers settle as sent
// leaves memory and the file; then the uploads and answers that leave no
// choice between them retire. False when the store keeps no bookkeeping of
// its own or the answer fits none of its uploads in flight (it removes
// nothing). With `rewrite`, the file is written again whatever leaves it.
bool take_answer(PyObject* self, Taken answer, bool rewrite) {
    Flight flight;
    if (!read_flight(self, flight) || flight.uploads.empty()) return false;
    if (answer.horizon < 0 || answer.horizon > flight.built) answer.horizon = flight.built;
    flight.answers.push_back(answer);
    normalize_answers(flight);
    if (!answers_fit(flight, PY_SSIZE_T_MAX)) return false;
    Ref records, stamps;
    if (std::any_of(flight.answers.begin(), flight.answers.end(), clears)) {
        std::tie(records, stamps) = settled_as_sent(flight, !clears(answer));
        // What leaves is remembered as gone before it goes: should its
        // removal fail, the records stay and go out again.
        for (Upload& upload : flight.uploads) {
            upload.records = carried_without(upload.records, records);
            upload.stamps = carried_without(upload.stamps, stamps);
        }
    }
    retire_settled(flight);
    write_flight(self, flight);
    if (records && (rewrite || holds_any(records))) forget_sent(self, records);
    if (stamps && (rewrite || holds_any(stamps))) write_without_sent(self, stamps);
    return true;
}

// accept_http_response(response, clear=True): every answer belongs to one of
// the uploads still waiting, built before it. A refused answer removes
// nothing: the records it carried go with the next upload
// (request_unanswered). An accepted one with `clear` removes, from memory and
// from the file, what it settles as sent with the answers taken before it
// (see above). Records added since, records of other processes and records
// that an upload still waiting for its answer may alone have carried stay.
PyObject* Statistics_accept_http_response(PyObject* const* a) {
    PyObject* self = a[0];
    Ref answer = py::call(mod::StatisticsHttpResponse.get(), a[1]);
    if (!py::truthy(py::getattr(answer, CORE_ID("accepted")))) {
        settings::request_unanswered(self, -1);
        Py_RETURN_NONE;
    }
    log_text(mod::LoggerDebug, CORE_ID("Statistics Sent"));
    const bool clear = py::truthy(a[2]);
    if (take_answer(self, Taken{true, clear, -1, 1}, clear) && clear)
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

// A refused answer, or a missing one, of one of the store's uploads numbered
// up to `horizon` (the newest built when negative): the upload retires once
// the answers taken tell which it was, and the records it carried stay for
// the next upload.
void request_unanswered(PyObject* store, Py_ssize_t horizon) { take_answer(store, Taken{false, false, horizon, 1}, false); }

Py_ssize_t uploads_built(PyObject* store) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(store, CORE_ID("_uploads_built"), &found) < 0) py::raise();
    return kept_count(Ref::steal(found).get());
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
