"""The update check against a local HTTPS server on loopback.

The server's certificates are made by the test (trustme); the client trusts
the test's authority through SSL_CERT_FILE, the setting that tells the
interpreter's default context which authorities to trust. Verification is
never switched off.
"""

import http.client
import http.server
import socket
import ssl
import threading

import pytest

import core

trustme = pytest.importorskip("trustme")

Tracker = core.UpdateTracker
FAILED = "Could not check version for update from {}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        self.send_response(self.server.status)
        if self.server.header is not None:
            self.send_header("tarvo-version", self.server.header)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Server:
    """An HTTPS server on loopback that answers every GET with `status` and
    the version header `header` (None: no such header)."""

    def __init__(self, certificate):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        certificate.configure_cert(context)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.paths = []
        self.httpd.status = 200
        self.httpd.header = "0.8.21"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def answer(self, header, status=200):
        self.httpd.header = header
        self.httpd.status = status

    @property
    def paths(self):
        return self.httpd.paths

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def authority(tmp_path, monkeypatch):
    """The test's certificate authority, trusted by the client's verifying
    context (and nothing else is)."""
    ca = trustme.CA()
    bundle = tmp_path / "authority.pem"
    ca.cert_pem.write_to_path(str(bundle))
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return ca


def serve(certificate):
    return Server(certificate)


@pytest.fixture
def server(authority):
    running = serve(authority.issue_cert("localhost", "127.0.0.1"))
    yield running
    running.close()


def urls_at(host, target="maya", scope="2024.1.3"):
    """The settings' URL set, pointed at `host`."""

    class Local(core._Settings.URLs):
        @property
        def host(self):
            return host

    return Local(target, scope)


class Api:
    """What the tracker asks of an Api: `settings.urls`."""

    def __init__(self, urls):
        self.settings = type("Settings", (), {"urls": urls})()


def tracker_for(host, local=(0, 8, 20), **where):
    return Tracker(Api(urls_at(host, **where)), local)


def test_a_newer_version_is_found_at_the_latest_path(server, log_records):
    tracker = tracker_for(f"localhost:{server.port}")
    assert tracker.version is None and tracker.accepted is True
    assert tracker.exist() is True
    assert tracker.version == "0.8.21"
    assert server.paths == ["/validator/downloads/maya/2024.1/latest/"]
    assert log_records == []


@pytest.mark.parametrize(
    "header, status, local, found, version",
    [
        ("0.9", 200, (0, 8, 20), True, "0.9.0"),
        ("0.8.20", 200, (0, 8, 20), False, "0.8.20"),
        ("0.8.20.1", 200, "0.8.20", False, "0.8.20.1"),
        ("0.08.020", 200, (0, 8, 20), False, "0.08.020"),
        ("10.0.0", 200, "9.9.9", True, "10.0.0"),
        ("0.8.21", 404, (0, 8, 20), True, "0.8.21"),  # only the header counts
        ("1" + "0" * 5000, 200, (0, 8, 20), True, "1" + "0" * 5000 + ".0.0"),  # any length compares
        ("0.8.21-beta", 200, (0, 8, 20), False, None),
        ("1.\u00b2", 200, (0, 8, 20), False, None),  # superscript two: no ASCII digit
        ("", 200, (0, 8, 20), False, None),
        (None, 200, (0, 8, 20), False, None),  # no header at all
    ],
)
def test_the_header_decides(server, log_records, header, status, local, found, version):
    server.answer(header, status)
    tracker = tracker_for(f"localhost:{server.port}", local)
    assert tracker.exist() is found
    assert tracker.version == version
    assert log_records == []


def test_each_check_forgets_the_previous_answer(server):
    tracker = tracker_for(f"localhost:{server.port}")
    assert tracker.exist() is True
    server.answer("not a version")
    assert tracker.exist() is False
    assert tracker.version is None


def certificate_of_another_authority(authority):
    return trustme.CA().issue_cert("localhost", "127.0.0.1")


def certificate_for_another_host(authority):
    return authority.issue_cert("update.example.org")


@pytest.mark.parametrize("certificate", [certificate_of_another_authority, certificate_for_another_host])
def test_a_certificate_that_does_not_verify_fails_the_check(authority, log_records, certificate):
    running = serve(certificate(authority))
    try:
        host = f"localhost:{running.port}"
        tracker = tracker_for(host)
        assert tracker.exist() is False
        assert tracker.version is None
        assert log_records == [("error", FAILED.format(host))]
        assert running.paths == []  # no request was ever sent
    finally:
        running.close()


def test_a_server_that_never_answers_times_out(authority, log_records, monkeypatch):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(1)
    asked = []

    def connection(host, **options):
        asked.append(options)
        return http.client.HTTPSConnection(host, **{**options, "timeout": 0.3})  # the test's own patience

    monkeypatch.setattr(core, "HTTPSConnection", connection)
    host = f"127.0.0.1:{silent.getsockname()[1]}"
    try:
        assert tracker_for(host).exist() is False
    finally:
        silent.close()
    assert log_records == [("error", FAILED.format(host))]
    (options,) = asked
    assert options["timeout"] == 10
    context = options["context"]
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname


def test_an_unreachable_service_is_logged_once(log_records):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    host = f"127.0.0.1:{closed.getsockname()[1]}"
    closed.close()
    tracker = tracker_for(host)
    assert tracker.exist() is False
    assert tracker.version is None
    assert log_records == [("error", FAILED.format(host))]


def test_the_process_wide_https_default_is_left_alone(server):
    before = ssl._create_default_https_context
    assert tracker_for(f"localhost:{server.port}").exist() is True
    assert ssl._create_default_https_context is before is ssl.create_default_context


def test_an_interrupt_is_not_taken_for_a_failed_check(monkeypatch, log_records):
    def interrupted(host, **options):
        raise KeyboardInterrupt

    monkeypatch.setattr(core, "HTTPSConnection", interrupted)
    with pytest.raises(KeyboardInterrupt):
        tracker_for("localhost").exist()
    assert log_records == []


@pytest.mark.parametrize(
    "text, expected",
    [("7", True), ("1.2.3.4.5", True), ("0.8.20", True), ("", False), ("1..2", False), (".1", False),
     ("1.", False), ("1.a", False), ("-1", False), (" 1", False), ("1.\u00b2", False), ("\uff11", False),
     (b"1.2", False), (None, False), (1, False), (core._Str("1.2"), True)],
)
def test_is_version(text, expected):
    assert Tracker._is_version(text) is expected


@pytest.mark.parametrize(
    "text, expected",
    [("1", "1.0.0"), ("2.1", "2.1.0"), ("1.2.3", "1.2.3"), ("1.2.3.4", "1.2.3.4"), ("", ".0.0")],
)
def test_clean_version(text, expected):
    assert Tracker._clean_version(text) == expected


@pytest.mark.parametrize(
    "lower, upper, expected",
    [("0.8.20", "0.8.21", True), ("0.8.21", "0.8.20", False), ("0.8.20", "0.8.20", False),
     ("0.8.20", "0.08.020", False), ("9.9.9", "10.0.0", True), ("0.8.20", "0.8.20.1", False),
     ("1.0", "1.0.0", False), ("00", "1", True), ("1" * 40, "1" * 39 + "2", True)],
)
def test_is_above_version(lower, upper, expected):
    assert Tracker._is_above_version(lower, upper) is expected


def test_a_local_version_that_is_no_number_raises_once_a_version_is_found(server):
    tracker = tracker_for(f"localhost:{server.port}", "0.8.x")
    with pytest.raises(ValueError):
        tracker.exist()
    assert tracker.version == "0.8.21"


@pytest.mark.parametrize(
    "local, expected",
    [((0, 8, 20), "0.8.20"), ((1,), "1.0.0"), ("1.2", "1.2.0"), ((), ".0.0"), (core.version, "0.8.20")],
)
def test_the_local_version_is_normalised(local, expected):
    assert tracker_for("localhost", local)._local_version == expected


@pytest.mark.parametrize("api, local, error", [(object(), (0, 8), AttributeError), (Api(None), 5, AttributeError)])
def test_construction_refuses_what_it_cannot_use(api, local, error):
    with pytest.raises(error):
        Tracker(api, local)


def test_construction_asks_nothing_of_the_network(monkeypatch):
    monkeypatch.setattr(core, "HTTPSConnection", None)
    tracker = tracker_for("localhost")
    assert tracker.version is None


def test_a_host_builds_the_tracker_from_its_api(server, make_api, monkeypatch):
    api = make_api()
    monkeypatch.setattr(core._Settings.URLs, "host", property(lambda self: f"localhost:{server.port}"))
    tracker = Tracker(api, api.version)
    assert tracker._urls is api.settings.urls
    assert tracker.exist() is True and tracker.version == "0.8.21"
    assert server.paths == ["/validator/downloads/maya/2024.1/latest/"]  # the environment's target and scope


class KeptParts(str):
    """A version text whose split hands out one list it keeps."""

    kept = ["1", "2"]

    def split(self, separator):
        return self.kept


class TupleParts(str):
    def split(self, separator):
        return ("1", "2", "3")


def test_version_texts_that_split_oddly():
    assert Tracker._clean_version(KeptParts("1.2")) == "1.2.0"
    assert KeptParts.kept == ["1", "2"]  # completed on a copy
    with pytest.raises(TypeError, match="list of parts"):
        Tracker._clean_version(TupleParts("1.2.3"))
    with pytest.raises(TypeError, match="list of parts"):
        Tracker._is_above_version("1.2.3", TupleParts("1.2.4"))
