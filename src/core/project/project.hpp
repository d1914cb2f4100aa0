// Projects: the naming rules of a project record, the rule list, the pattern
// tree and the record. What the project classes share, and how other parts
// of the core read a record's rules and pattern from C++.
//
// Rules, lists and nodes keep their state in ordinary instance attributes, as
// host code may read, replace or subclass any of them. The readers below go
// through attribute lookup and hand out private snapshots, so a caller can
// walk a tree while Python code runs without holding borrowed pointers into
// lists that the host can change.
#pragma once

#include "core/base/context.hpp"
#include "core/runtime.hpp"

#include <functional>
#include <vector>

namespace core::project {

// The class statements, gathered into `_Project` by project.cpp.
extern const ClassDecl kRule;         // with Range, List and Tree inside (rule.cpp)
extern const ClassDecl kRuleList;     // rule_list.cpp
extern const ClassDecl kTree;         // the node classes (tree.cpp)
extern const ClassDecl kRecord;       // with Export and History inside (record.cpp)
extern const ClassDecl kHistory;      // with EditToggle inside (history.cpp)
extern const ClassDecl kSettings;     // one project file (project_file.cpp)
extern const ClassDecl kHeader;       // collection.cpp
extern const ClassDecl kCollection;   // collection.cpp
extern const ClassDecl kHttpRequest;  // exchange.cpp
extern const ClassDecl kHttpResponse; // exchange.cpp

// The collection's members that the exchange with the shared server uses or
// adds (collection.cpp, exchange.cpp).
PyObject* Collection_get(PyObject* const* a);
PyObject* Collection_is_approved(PyObject* const* a);
PyObject* Collection_store_project(PyObject* const* a);  // `_save_project`

// The two halves of `_save_project` around the project's `write`: the
// written project taken into the table under its path (the lock held; the
// path is returned, null for a project without a file name of its folder,
// which stays out of the table), and `projects_saved` fired (the lock given
// back; only after a write that succeeded).
py::Ref keep_written(PyObject* collection, PyObject* settings);
void tell_saved(PyObject* collection);

// While a merge into `collection` runs on this thread, it keeps an index of
// the collection's table, which the collection's own methods use, with the
// lock held, in place of a walk of the table, so that a host's override that
// calls them costs the merge no walk per listed project (exchange.cpp).
// first_named_in_merge: true when the index answers, `found` then being the
// first project of the table whose file name is `filename` (null for none).
// kept_in_merge: true when the index took `settings` into `table` under
// `path`, out of every other key that held it.
bool first_named_in_merge(PyObject* collection, PyObject* filename, py::Ref& found);
bool kept_in_merge(PyObject* collection, PyObject* table, PyObject* settings, PyObject* path);

// A count of the module's projects whose file name changed after they were
// made (read again from a file that names another, or cleared), so that an
// index by file name knows to look again (project_file.cpp).
uint64_t project_names_changed();

// The project of the file at `path` taken into the table (the lock held),
// where a guarded write left that file as it is: the project the table holds
// there, read again when its file changed, or else the file's project, read
// as the folder's files are.
void take_from_file(PyObject* collection, PyObject* path);

// A collection whose folder could not be read (an offline share) reads it
// again; true when the folder is read.
bool read_folder_when_unread(PyObject* collection);

// Watches, while it lives, the module's own merges of answers into one
// collection made on this thread (`accept_http_response`, by any route):
// whether one of them left its answer unmerged, as a merge does while the
// projects folder cannot be read, or when the folder did not answer its
// writes or deletions. A call that makes none (a host's own merge) counts
// as merged. Only the merges that no other merge on this thread encloses
// count, and only for the innermost watch of `collection`:
// an answer that host code hands over inside a merge is its own.
class MergeWatch {
public:
    explicit MergeWatch(PyObject* collection);
    ~MergeWatch();
    MergeWatch(const MergeWatch&) = delete;
    MergeWatch& operator=(const MergeWatch&) = delete;

    bool merged() const { return merged_; }

    // Tells the innermost watch of `collection` that the answer of the
    // merge under way was not merged, when no other merge encloses it.
    static void not_merged(PyObject* collection);

    // Marks, while it lives, a merge of the module under way on this thread.
    class Merging {
    public:
        Merging();
        ~Merging();
        Merging(const Merging&) = delete;
        Merging& operator=(const Merging&) = delete;
    };

private:
    PyObject* collection_;
    bool merged_ = true;
    MergeWatch* outer_;
    int merges_;  // the merges under way on this thread when it was made
};

// `table[key]`, or null when the table holds no such key (exchange.cpp).
py::Ref held_at(PyObject* table, PyObject* key);
PyObject* Collection_create_http_request(PyObject* const* a);
PyObject* Collection_accept_http_response(PyObject* const* a);
PyObject* Collection_erase_project(PyObject* const* a);

// `_Project.Settings._open` and `init` (project_file.cpp).
PyObject* Settings_open(PyObject* const* a);
PyObject* Settings_init_from_file(PyObject* const* a);

// A project file as one turn of its access queue read it: its root object,
// as `_open` gives it (a new empty dict for a missing, damaged, foreign or
// unreadable file), and its size in bytes and its stamp (what tells this
// version of the file from any other) within that turn (null when no file
// stood there).
struct ReadFile {
    py::Ref root;
    py::Ref size;
    py::Ref stamp;
};
ReadFile read_project_file(PyObject* path);

// Watches, while it lives, the writes of one project (`write` of
// `_Project.Settings`, called by any route) made on this thread: how the
// last of them ended. Writes of other projects play no part, and a call
// that makes none (a host's own `write`) counts as no failure.
class WriteWatch {
public:
    enum Outcome {
        kNone,     // no write of the module's own was made
        kWritten,  // the file was replaced (even when the write was broken off afterwards)
        kFailed,   // the write failed, and said so
        kLeft,     // a guarded write left a file as new or newer (WriteGuard)
    };

    explicit WriteWatch(PyObject* project);
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    bool last_failed() const { return outcome_ == kFailed; }
    Outcome outcome() const { return outcome_; }

    // Whether the last write failed while the project's folder did not
    // answer (a share that dropped out), as looked at right after the
    // failure; a write refused while the folder answers is no such failure.
    bool failed_away() const { return outcome_ == kFailed && away_; }

    // Tells the watches of `project` how its write ended, and for a failure
    // whether its folder did not answer.
    static void report(PyObject* project, Outcome outcome, bool away = false);

private:
    PyObject* project_;
    Outcome outcome_ = kNone;
    bool away_ = false;
    WriteWatch* outer_;
};

// While it lives, the writes of one project made on this thread replace its
// file only with a newer copy: within the write's turn, when the file at the
// project's path is not the one that `seen` stamps (None: no file was known)
// nor one that a write of the project under the guard made, its edit time is
// read, and when it is as new as the project's or newer the file stays as it
// is and the watches hear kLeft. A merge guards its saves so: a save made
// meanwhile, here or in another process, is never replaced by an older copy.
class WriteGuard {
public:
    WriteGuard(PyObject* project, PyObject* seen);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    // The stamp that guards the writes of `project` on this thread, or null.
    static py::Ref seen_for(PyObject* project);

    // A write of `project` on this thread replaced its file with the one
    // stamped `stamp`: its later writes within the guard (a host's code that
    // saves the project again) are measured against that file.
    static void wrote(PyObject* project, PyObject* stamp);

private:
    PyObject* project_;
    py::Ref seen_;
    WriteGuard* outer_;
};

// The stamp of the file that `project` last read or wrote (None when it has
// seen none).
py::Ref noted_file_stamp(PyObject* project);

// Whether `directory`, the folder of a write or deletion that just failed
// with an OSError, does not answer (a share that dropped out): looked at
// right after the failure, as the access queue looks at a folder whose
// markers stay. A folder that cannot be asked counts as answering.
bool folder_away(PyObject* directory);

// Whether a file stands at `path` that is not the one `project` last read or
// wrote: `is_outdated` of the module's own, on that path.
bool rewritten_since_noted(PyObject* project, PyObject* path);

// Gives a project without a file name one: the one its name forms, or for a
// project without a name the random code alone ("1a2b3c4d.json").
void give_file_name(PyObject* settings);

// The file name that a project named `name` forms with `code`, eight
// hexadecimal digits: the ASCII form of the name without blanks around it,
// "_" and the code, ".json"; the code alone, ".json", when nothing of the
// name is left (project_file.cpp).
py::Ref file_name_with_code(PyObject* name, PyObject* code);

// Whether `settings._ensure_filename` is the module's own.
bool forms_own_file_names(PyObject* settings);

// The file names of the projects of one answer that are listed without one
// (unnamed.cpp). Each gets the name a first save forms, but with the eight
// digits taken from a hash of its target and name instead of random ones:
// the same at every sync and in every process, so that the comparison finds
// the copy the last sync made. The later entries of one answer that share
// target and name take a count into the hash. A name whose file holds
// another project (another name or target, or none that can be read) is
// passed over for the next count, so the entry never writes over it.
class UnnamedListed {
public:
    UnnamedListed();

    // Gives `settings`, listed without a file name, its name in `directory`.
    // `held(filename)` answers the project the table holds under that file
    // name (null for none).
    void give(PyObject* settings, PyObject* directory, const std::function<py::Ref(PyObject*)>& held);

private:
    py::Ref given_;  // the file names given in this answer
};

// Whether `settings.write` is the module's own, which runs no host code and
// may run on any thread of the interpreter (project_file.cpp).
bool writes_own_way(PyObject* settings);

// The project of class `cls` that `init(parent, json_path)` makes from the
// root `json_data` read from `json_path`.
py::Ref project_from_file(PyObject* cls, PyObject* parent, PyObject* json_path, PyObject* json_data);

// The project files at `paths`, in that order, as read_project_file reads
// them, read several files at a time (reading.cpp).
std::vector<ReadFile> read_project_files(const std::vector<py::Ref>& paths);

// Runs task(0) to task(count - 1), each once, on up to 32 threads of the
// interpreter besides the calling one, for work that spends its time in
// turns of files' access queues; returns once every thread has ended. What
// a task raised stands at its index (null where it raised nothing); after
// the first failure no further task starts. An error of its own (the user's
// Ctrl-C while it waits for the threads) stops the work from taking further
// tasks and is raised once every thread that started has ended: no task
// runs after it has returned or raised (reading.cpp).
std::vector<py::Ref> side_by_side(size_t count, std::function<void(size_t)> task);

// with collection._mutex_edit: body()
template <class Body>
void holding_table(PyObject* collection, Body&& body);

// `collection._sent`: what the last projects request carried (a dict from
// path to the project, its edit time and the number of the first request of
// those built since that carried it unchanged), None before any request.
py::Ref sent_by_last_request(PyObject* collection);

// An answer to a projects request of `collection` was handled, merged or
// not: the oldest request that waits for its answer no longer does. Returns
// the number of that request, the newest request when none waits (an answer
// handed over again), 0 before any request (exchange.cpp).
long long answer_handled(PyObject* collection);

// Why a project's values cannot take part in a collection (a name or
// description that is not text, a version or edit time that is no finite
// number, which JSON could not carry), or null when they can.
const char* malformation(PyObject* settings);

// The warning `layout` ("... - {} ({})") filled with `name` and `reason`; a
// failure of the logging itself never escapes.
void warn_with_reason(const char* layout, PyObject* name, PyObject* reason);

// The warning that the project file at `path` is left out, with `reason`.
void warn_skipped_file(PyObject* path, PyObject* reason);

// if project.is_outdated(): project.reload(); the caller holds the
// collection's lock.
void read_again_when_outdated(PyObject* project);

// True when `filename` names a file right inside `directory`: a text that is
// not empty, holds no "/", "\\", ":" or NUL, is not "." or "..", is not
// absolute, has the extension ".json" (so ".json" alone is none), is no
// device name of Windows (CON.json...), and
// joined to `directory` has `directory` as its folder.
bool is_bare_file_name(PyObject* directory, PyObject* filename);

// True when `path` names a file right inside `directory` (its last part a
// bare file name as above).
bool lies_in_folder(PyObject* directory, PyObject* path);

// A walk over `owner.<table_name>` in the manner of a generator: at its first
// step it sorts the table's keys (descending when asked). Without a lock each
// step yields `owner.<table_name>[key]` as the table then stands. With
// `owner.<lock_name>` the first step reads every value in key order while
// holding that lock, gives it back, and the steps yield those values: the
// lock is never held between steps.
py::Ref sorted_walk(PyObject* owner, PyObject* table_name, bool descending, PyObject* lock_name = nullptr);

// The items of a list that Python code can reach, as a new tuple: a list is
// copied at once; anything else is iterated as `for item in items` does.
py::Ref snapshot(PyObject* items);

// `holder.name` when it is a list, to be changed in place; a TypeError naming
// `what` otherwise.
py::Ref list_attribute(PyObject* holder, PyObject* name, const char* what);

// `node.rule`, and `node.children` as a tuple snapshot.
py::Ref rule_of(PyObject* node);
py::Ref children_of(PyObject* node);

// `Constants.Plugin.Status.Success` or `Failure`.
py::Ref status(bool success);

// `Rule.List.get`, which loading a pattern tree stands in for while it is
// the list's own.
PyObject* List_get(PyObject* const* a);

// `Tree.Root.load`, which a record runs on its new pattern.
PyObject* Root_load(PyObject* const* a);

template <class Body>
void holding_table(PyObject* collection, Body&& body) {
    py::Ref lock = py::getattr(collection, CORE_ID("_mutex_edit"));
    with_context(lock, [&](PyObject*) { body(); });
}

}  // namespace core::project
