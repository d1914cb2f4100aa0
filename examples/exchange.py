"""The host's side of the exchange with the shared server, and a stand-in
server for the example: the core never opens a connection itself.

`post` sends a request object of the core (its `bytes()` with its `headers`)
and gives back an `Answer`: what the core reads of a server's answer, as it
reads an `http.client.HTTPResponse` (`status`, `getheader(name, default)`,
`read()`), or None when no answer came (the host then calls
`api.http.no_response()`). `Courier` runs the round trips on worker threads
and hands the answers to the core on the thread that drives the Api."""

import http.client
import http.server
import json
import queue
import threading


class Answer:
    """A server's answer, read to the end on the thread that fetched it."""

    def __init__(self, status, headers, body):
        self.status = status
        self._headers = {name.lower(): value for name, value in headers}
        self._body = body

    def getheader(self, name, default=None):
        return self._headers.get(name.lower(), default)

    def read(self):
        return self._body


def post(address, route, request, timeout=10.0):
    """One round trip to the server at address (host, port); None when it
    did not answer."""
    host, port = address
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("POST", route, body=bytes(request), headers=request.headers)
        response = connection.getresponse()
        return Answer(response.status, response.getheaders(), response.read())
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()


class Courier:
    """Carries the server exchanges of one Api. The round trips run on
    worker threads; the core sees requests and answers only on the thread
    that calls send() and deliver(): the thread that drives the Api (in a
    plugin, the application's main thread, from its timer)."""

    def __init__(self, api, address):
        self.api = api
        self.address = address
        self.answers: queue.Queue = queue.Queue()
        self.workers = []

    def send(self, route):
        """Starts one exchange: "/projects" (a sync) or "/statistics" (an upload)."""
        if route == "/projects":
            request = self.api.http.projects_request()
        else:
            request = self.api.http.statistics_request()
        worker = threading.Thread(target=lambda: self.answers.put((route, post(self.address, route, request))))
        self.workers.append(worker)
        worker.start()

    def deliver(self):
        """Hands every answer that came to the core (a timer's next tick)."""
        while not self.answers.empty():
            route, answer = self.answers.get()
            if answer is None:
                self.api.http.no_response()
            elif route == "/projects":
                self.api.http.projects_response(answer)
            else:
                self.api.http.statistics_response(answer)

    def wait(self):
        """Waits for the round trips under way (at the latest the transport's
        time-out); a plugin calls it before it shuts the Api down."""
        while self.workers:
            self.workers[-1].join()
            self.workers.pop()

    def __enter__(self):
        return self

    def __exit__(self, *error):
        self.wait()
        return False


class StandInServer:
    """Plays the shared server on 127.0.0.1: keeps the newest copy of every
    project it is sent (by target and file name) and answers a projects
    request with the bare JSON list of the projects of the request's target;
    answers an upload of statistics with status 200 and keeps its body."""

    def __init__(self, projects=()):
        self.projects = {(p["target"], p["filename"]): p for p in projects}
        self.uploads: list[dict] = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                if self.path == "/projects":
                    answer = json.dumps(server.merge(body)).encode("utf-8")
                    self.send_response(200)
                    self.send_header("Content-type", "application/json")
                else:
                    server.uploads.append(body)
                    answer = b""
                    self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self._http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = self._http.server_address[:2]
        self._thread = threading.Thread(target=self._http.serve_forever)

    def merge(self, body):
        for project in body["projects"]:
            key = (body["target"], project["filename"])
            if key not in self.projects or self.projects[key]["edit_timestamp"] < project["edit_timestamp"]:
                self.projects[key] = project
        return [project for (target, _), project in sorted(self.projects.items()) if target == body["target"]]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *error):
        self._http.shutdown()
        self._thread.join()
        self._http.server_close()
        return False
