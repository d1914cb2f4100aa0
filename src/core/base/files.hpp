// The file services of `_File`: JSON and text files, the quarantine of damaged
// files and the access queue that lets processes take turns on a JSON file.
#pragma once

#include "core/base/support.hpp"
#include "core/py.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

namespace core::files {

// Members of `_File.Json.AccessQueue` (access_queue.cpp).
PyObject* queue_init(PyObject* const* a);
PyObject* queue_enter(PyObject* const* a);
PyObject* queue_exit(PyObject* const* a);
PyObject* queue_assert_access(PyObject* const* a);
PyObject* queue_is_free(PyObject* const* a);
PyObject* queue_is_next(PyObject* const* a);
PyObject* queue_release_access(PyObject* const* a);
PyObject* queue_get_editors_sequence(PyObject* const* a);
PyObject* queue_delete_outdated(PyObject* const* a);

// Makes sure that the markers this process could not remove when it gave a
// turn away (their folder did not answer) are looked after: the module's
// timer thread removes them once their folder answers, and is started here
// when none runs while some are kept (as in a child forked with the
// parent's). Asks nothing of the file system and never waits for a folder.
void watch_left_markers();

// Enters the queue object `queue` as its own `__enter__` does: waits for the
// turn and gives the file's root (a new dictionary for a missing file). When
// the file's text is damaged (reading raises from the ValueError family),
// `damaged` runs while the turn is still held, so no other process can have
// replaced the file meanwhile; the turn is given back and the error goes on
// afterwards. With `keep_turn` (a turn that replaces the file), a file nested
// too deep to read counts as damaged too, the turn is kept once `damaged` has
// run (it has moved the file aside) and the entry gives a new dictionary, as
// for a missing file. Leave a successful entry with the queue's `__exit__`.
py::Ref enter_queue(PyObject* queue, const std::function<void()>& damaged, bool keep_turn = false);

// Puts the file at `path` into the quarantine (`_File.move_corrupted`) in a
// write's turn, before the write replaces it. A file that stays where it is
// (the quarantine failed, and said why) ends the write with an OSError: a
// write never replaces a file that nobody has put aside.
void move_aside(PyObject* path);

// Whether the JSON text of the file at `path` nests its lists and objects as
// deep as the interpreter's recursion limit, or deeper than the main
// thread's stack holds for json_loaded, so that the tool's ordinary reading
// cannot read it. A file that only this thread's smaller stack cannot read
// is not.
bool nested_too_deep(PyObject* path);

// json.<method>(source) (`load` of a stream, `loads` of a text), with the
// json module's or a host's replacement, within the recursion that the
// thread's stack holds: deeper nesting raises RecursionError.
py::Ref json_loaded(PyObject* method, PyObject* source);

// with queue as root: body(root), for a queue of any class. For a queue of
// the module's own class, a damaged file is handled by `damaged` while the
// turn is held, as enter_queue does (`keep_turn` likewise). A queue of
// another class cannot tell whether its failure came from the text: its
// ValueError runs `damaged` once the turn is over, and goes on; with
// `keep_turn`, the queue is entered once more instead after `damaged` has
// run, and the body takes what that entry gives.
void with_turn(PyObject* queue, const std::function<void()>& damaged, bool keep_turn,
               const std::function<void(PyObject*)>& body);

// The root that one turn of `queue` reads from its file (with_turn without
// keeping the turn); the turn is over when it returns.
py::Ref read_in_turn(PyObject* queue, const std::function<void()>& damaged);

// The root that a store reads from its file at start-up: read_in_turn of a
// queue that `make_queue` makes. A turn that did not come in time is waited
// for once more with a new queue: the markers of an accessor that died while
// it held the turn count as outdated by then, so the store still gets the
// user's file. A second time-out goes on to the caller.
py::Ref read_at_start(const std::function<py::Ref()>& make_queue, const std::function<void()>& damaged);

// The text of json.dumps(data, indent=2, ensure_ascii=False) for plain JSON
// data (json_text.cpp); empty, with no error set, for data that holds any
// other value, which the json module must write. Nesting deeper than the
// thread's stack holds raises RecursionError.
py::Ref indented_json(PyObject* data);

// dumps(data, indent=2, ensure_ascii=False) with `dumps` the json module's
// or a host's replacement, within the recursion that the thread's stack
// holds; the surrogates in its text escaped as \uXXXX, which UTF-8 cannot
// hold otherwise and which reads back as the same character (json_text.cpp).
py::Ref dumped_json(PyObject* dumps, PyObject* data);

// Whether `dumps` is the interpreter's own json.dumps, as the module body
// found it at import (files.cpp).
bool is_own_json_dumps(PyObject* dumps);

// The one-line text of a body for the shared server: `body` is cleaned in
// place by `_Assert.Json.clean`, then written by json.dumps(body,
// ensure_ascii=False), its surrogates escaped as \uXXXX as in the files, and
// passed through `_str` (json_text.cpp).
py::Ref request_text(PyObject* body);

// codecs.encode(text, _ENCODING): the bytes of a request's text.
py::Ref encoded_text(PyObject* text);

// Records the interpreter's own json.dumps right after the module body
// imported json: only while it stays in place are JSON files written natively.
void remember_json_dumps();

// Helpers shared by the files of `_File`.

py::Ref os_module();
py::Ref os_path();

// os.open(path, flags, mode); the int file descriptor.
py::Ref os_open(PyObject* path, long flags, long mode = 0666);
void os_close(PyObject* fd);

// The os.O_* flag of that name, 0 where the platform has none (O_BINARY).
long os_flag(PyObject* name);

bool path_exists(PyObject* path);

// Whether Windows takes the file name `name` (text) for a device (CON, NUL,
// COM1...), which it does in every folder, whatever follows the first "."
// and with blanks before it: writing such a file writes to the device.
bool is_device_name(PyObject* name);

// The errno of the OSError that is set, or 0.
int pending_errno();

// A folder of one level, made only when nothing stands at `path`: a file
// there counts as present and is left alone, and so does whatever another
// process or thread puts there between the test and the making.
void make_folder(PyObject* path);

// The names in the folder `folder` (os.listdir(folder)) that begin with each
// of `prefixes` (texts): one list per prefix, in the order of the listing.
// While os.listdir is the interpreter's own, the folder is read natively and
// only the names that match become text.
std::vector<std::vector<py::Ref>> names_starting_with(PyObject* folder, std::initializer_list<PyObject*> prefixes);

// Records the interpreter's own os.listdir right after the module body
// imported os: only while it stays in place are folders read natively.
void remember_os_listdir();

// The beginning of the names of the temporary files that JSON writes make.
PyObject* temp_prefix();

// The current time on the clock of the file system that holds the folder
// `folder` (text), whose device number os.stat gives as `device`: the file
// system stamps the modification times, and this machine's clock may be off
// by minutes. Read with a probe file in the folder at most every few
// seconds; the module's `time.time()` where no file can be made there.
py::Ref file_system_now(PyObject* folder, PyObject* device);

// While alive, the innermost one on its thread takes over the sweep of old
// temporary files that a JSON write made meanwhile would do with a listing
// of its own: a later listing of the same folder (the access queue's, when
// it gives the turn away) passes it the names it found, or `finish` lists
// the folder for it.
class TempSweep {
public:
    TempSweep() noexcept;
    ~TempSweep();
    TempSweep(const TempSweep&) = delete;
    TempSweep& operator=(const TempSweep&) = delete;

    static TempSweep* current() noexcept;

    // Called by a write in `folder`: true when the sweep was taken over.
    bool take(PyObject* folder);
    // Whether the sweep of `folder` is waiting here.
    bool waits_for(PyObject* folder) const;
    // The sweep over the temporary files that a listing of the folder found.
    void run(const std::vector<py::Ref>& temp_names);
    // The sweep with a listing of its own, unless it ran already.
    void finish();

private:
    py::Ref folder_;
    bool done_ = false;
    TempSweep* outer_;
};

// time.sleep(seconds) through the module's `time`: the interpreter's own
// sleep, which lets other threads run and answers signals.
void sleep_for(double seconds);

// The sum of the sleeps that sleep_for was asked for on this thread: the
// waits count the time they plan to sleep, not the time that passes.
double planned_sleep();

}  // namespace core::files
