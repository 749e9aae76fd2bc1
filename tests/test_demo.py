"""The demo as a user runs it: a server process, the printed tokens, plain HTTP requests."""

from __future__ import annotations

import os
import socket
import threading
import time
from pathlib import Path
from typing import Any

import httpx
import pytest
from demo_support import quillmere, run_demo_briefly, running_demo

from quillmere_core.demo import _data


def test_demo_serves_the_shop_to_the_right_tokens(tmp_path: Path) -> None:
    data = tmp_path / "data"
    with running_demo(data) as demo:
        assert set(demo.tokens) == {"alice", "bob"}
        alice, bob = demo.tokens["alice"], demo.tokens["bob"]

        status, body = demo.request("GET", "/v1/shop/products")  # public read
        assert status == 200
        assert body["data"]["total"] == 3
        status, body = demo.request("GET", "/v1/shop/orders", alice)
        assert (status, body["data"]["total"]) == (200, 3)
        assert demo.request("GET", "/v1/shop/orders", bob) == (
            403, {"code": 403, "message": "permission denied", "data": None})
        assert demo.request("GET", "/v1/shop/orders")[0] == 401
        # A signed token whose subject is the demo role's name holds none of that role's rights.
        namesake = quillmere("token", "shop", "--secret-file", str(data / _data.SECRET_FILE))
        assert namesake.returncode == 0, namesake.stderr
        assert demo.request("GET", "/v1/shop/orders", namesake.stdout.strip())[0] == 403
        assert demo.request("GET", "/v1/shop/orders", "not-a-token")[0] == 401
        status, created = demo.request("POST", "/v1/shop/orders", alice,
                                       {"product_id": 2, "quantity": 1, "customer": "Lin"})
        assert status == 201, created
        assert demo.request("POST", "/v1/shop/products", bob,
                            {"name": "Filter papers", "price_cents": 500})[0] == 403
        # Deleting products is switched off; deleting an order needs the manager role too.
        status, refused = demo.request("DELETE", "/v1/shop/products/1", alice)
        assert status == 405 and refused["code"] == 405, refused  # in the envelope too
        assert demo.request("GET", "/nowhere")[1]["code"] == 404
        order = f"/v1/shop/orders/{created['data']['id']}"
        assert demo.request("DELETE", order, alice)[0] == 403

        # A grant from the command line reaches the running server within a second or so.
        granted = quillmere("grant", "role", "alice", "shop.manager",
                            "--database-url", _data.database_url(data))
        assert granted.returncode == 0, granted.stderr
        deadline = time.monotonic() + 5
        while (status := demo.request("DELETE", order, alice)[0]) == 403:
            assert time.monotonic() < deadline, "the grant did not take effect"
            time.sleep(0.2)
        assert status == 200

        code, out, err = demo.stop()
    assert code == 0, err
    assert "Traceback" not in out + err
    assert "Stopped." in out
    key = (data / _data.SECRET_FILE).read_text().strip()
    assert key not in out + err

    # A restart keeps the key (old tokens stay valid) and seeds nothing twice.
    with running_demo(data) as demo:
        status, body = demo.request("GET", "/v1/shop/orders", alice)
        assert (status, body["data"]["total"]) == (200, 3)
        assert demo.request("GET", "/v1/shop/products")[1]["data"]["total"] == 3
        assert demo.stop()[0] == 0


@pytest.mark.parametrize(
    ("port", "message"),
    [
        pytest.param("eighty", "invalid port 'eighty'", id="not-a-number"),
        pytest.param("70000", "invalid port 70000", id="out-of-range"),
    ],
)
def test_demo_refuses_a_bad_port(tmp_path: Path, port: str, message: str) -> None:
    proc = run_demo_briefly(tmp_path, PORT=port)
    assert proc.returncode == 2
    assert message in proc.stderr


def test_demo_says_when_its_port_is_taken(tmp_path: Path) -> None:
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = run_demo_briefly(tmp_path, PORT=str(port))
    assert proc.returncode == 1
    assert f"port {port} on 127.0.0.1 is in use" in proc.stderr
    assert "Traceback" not in proc.stderr


# --- the data folder --------------------------------------------------------------------------


def test_key_is_made_once_readable_by_its_owner_only(tmp_path: Path) -> None:
    directory = _data.data_dir(tmp_path / "data")
    assert directory.stat().st_mode & 0o777 == 0o700
    key = _data.secret_key(directory)
    assert len(key) >= 43
    assert (directory / _data.SECRET_FILE).stat().st_mode & 0o777 == 0o600
    assert _data.secret_key(directory) == key
    assert _data.secret_key(_data.data_dir(tmp_path / "other")) != key


def test_workers_starting_together_agree_on_one_key(tmp_path: Path) -> None:
    keys: list[str] = []
    start = threading.Barrier(8)

    def worker() -> None:
        start.wait()
        keys.append(_data.secret_key(tmp_path))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(keys) == 8 and len(set(keys)) == 1
    assert [p.name for p in tmp_path.iterdir()] == [_data.SECRET_FILE]  # no temporary left


@pytest.mark.parametrize(
    ("content", "mode", "message"),
    [
        pytest.param("x" * 64, 0o644, "can be read by others", id="world-readable"),
        pytest.param("x" * 64, 0o640, "can be read by others", id="group-readable"),
        pytest.param("short", 0o600, "too short", id="too-short"),
    ],
)
def test_unusable_key_is_refused(tmp_path: Path, content: str, mode: int, message: str) -> None:
    path = tmp_path / _data.SECRET_FILE
    path.write_text(content)
    path.chmod(mode)
    with pytest.raises(_data.DemoDataError, match=message):
        _data.secret_key(tmp_path)


@pytest.mark.parametrize(
    ("mode", "refused"),
    [
        pytest.param(0o777, "chmod 700", id="anyone-writes"),
        pytest.param(0o770, "chmod 700", id="group-writes"),
        # A shared folder such as /tmp: made private, it would break for everyone else.
        pytest.param(0o1777, "choose a folder of your own", id="shared-sticky"),
        pytest.param(0o755, None, id="others-read"),
        pytest.param(0o700, None, id="owner-only"),
    ],
)
def test_a_data_folder_others_can_write_to_is_refused(tmp_path: Path, mode: int,
                                                      refused: str | None) -> None:
    directory = tmp_path / "data"
    directory.mkdir()
    directory.chmod(mode)
    if refused:
        with pytest.raises(_data.DemoDataError, match=f"can be written by others .*{refused}"):
            _data.data_dir(directory)
    else:
        assert _data.data_dir(directory) == directory


def test_a_data_path_that_is_a_file_is_named_so(tmp_path: Path) -> None:
    path = tmp_path / "data"
    path.touch()
    with pytest.raises(_data.DemoDataError, match="is not a folder"):
        _data.data_dir(path)


@pytest.mark.parametrize("existing", [None, 0o644, 0o600], ids=["new", "readable", "private"])
def test_the_database_file_is_its_owners_alone(tmp_path: Path, existing: int | None) -> None:
    path = tmp_path / _data.DATABASE_FILE
    if existing is not None:
        path.touch()
        path.chmod(existing)
    assert _data.database_url(tmp_path) == f"sqlite:///{path}"
    assert path.stat().st_mode & 0o777 == 0o600


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving a file to another user needs root")
@pytest.mark.parametrize("name", [_data.SECRET_FILE, _data.DATABASE_FILE, "folder"])
def test_files_of_another_user_are_refused(tmp_path: Path, name: str) -> None:
    directory = tmp_path / "data"
    directory.mkdir(mode=0o700)
    target = directory if name == "folder" else directory / name
    if name == _data.SECRET_FILE:
        target.write_text("x" * 64)
        target.chmod(0o600)
    elif name == _data.DATABASE_FILE:
        target.touch(mode=0o600)
    os.chown(target, 65534, 65534)
    with pytest.raises(_data.DemoDataError, match="belongs to another user"):
        checked = _data.data_dir(directory)
        _data.secret_key(checked) if name == _data.SECRET_FILE else _data.database_url(checked)


def test_the_demo_server_bounds_what_slow_clients_hold(tmp_path: Path) -> None:
    """Half-sent requests beyond the demo's connection limit do not queue others behind them:
    those get an immediate 503 until the slow clients go."""
    from quillmere_core.demo.__main__ import LIMIT_CONNECTIONS

    with running_demo(tmp_path / "data") as demo:
        address = demo.base.removeprefix("http://").split(":")
        slow = []
        try:
            for _ in range(LIMIT_CONNECTIONS + 10):
                sock = socket.create_connection((address[0], int(address[1])), timeout=10)
                sock.sendall(b"GET /v1/shop/products HTTP/1.1\r\nHost: x\r\n")  # never ends
                slow.append(sock)
            time.sleep(0.5)  # the server has taken them all
            # uvicorn's own answer, before the application: plain text, not the envelope.
            assert httpx.get(demo.base + "/v1/shop/products", timeout=10).status_code == 503
        finally:
            for sock in slow:
                sock.close()
        deadline = time.monotonic() + 30
        while httpx.get(demo.base + "/v1/shop/products", timeout=10).status_code != 200:
            assert time.monotonic() < deadline, "the server did not recover"
            time.sleep(0.2)


def _readable_key(directory: Path) -> dict[str, str]:
    path = directory / _data.SECRET_FILE
    path.write_text("x" * 64)
    path.chmod(0o644)
    return {}


def _unreachable_database(directory: Path) -> dict[str, str]:
    with socket.socket() as probe:  # a port nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return {"QUILLMERE_DATABASE_URL": f"postgresql+psycopg://shop:pw@127.0.0.1:{port}/shop"}


@pytest.mark.parametrize(
    ("prepare", "message"),
    [
        pytest.param(_readable_key, "chmod 600", id="readable-key"),
        pytest.param(_unreachable_database, "error: the database cannot be used: connection",
                     id="unreachable-database"),
    ],
)
def test_demo_reports_startup_failures_in_one_line(tmp_path: Path, prepare: Any,
                                                   message: str) -> None:
    proc = run_demo_briefly(tmp_path, PORT="0", **prepare(tmp_path))
    assert proc.returncode == 1
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr
    assert proc.stdout == ""  # no banner, no token
