"""An identity provider's JSON Web Key Set: fetched at start, cached, refreshed off the request path.

A refresh runs in a thread of its own and at most one runs at a time. It is due on a schedule,
and early when a token names a key the set lacks, but never more often than the minimum interval:
a flood of tokens with made-up key ids causes at most one fetch per interval. When a refresh fails
the keys already held stay in use; with a cache file, a start-up while the provider is down
uses the copy of the last fetch.
"""

from __future__ import annotations

import http.client
import json
import logging
import os
import socket
import stat
import tempfile
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Mapping
from concurrent.futures import Future
from dataclasses import dataclass
from typing import Any
from urllib.parse import unquote, urlsplit

import jwt
from jwt.algorithms import get_default_algorithms

from ._bound_keys import bound_key
from .settings import AuthConfigurationError, AuthSettings

logger = logging.getLogger("quillmere_core.auth")

#: Seconds a fetch may take in all, connecting and reading.
FETCH_TIMEOUT = 5.0
#: Bytes a key set may have; providers publish a few kilobytes.
MAX_BYTES = 256 * 1024

# The algorithms a key of each type may verify. HMAC is absent: a shared secret is never taken
# from a published key set.
_FAMILIES: Mapping[str, frozenset[str]] = {
    "RSA": frozenset({"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}),
    "EC": frozenset({"ES256", "ES384", "ES512"}),
    "OKP": frozenset({"EdDSA"}),
}
_CURVES = {"P-256": "ES256", "P-384": "ES384", "P-521": "ES512"}


class KeySetError(Exception):
    """A key set could not be fetched or read; the message names no key material."""


@dataclass(frozen=True, slots=True)
class Key:
    """One verifying key and the single algorithm it may be used with."""

    kid: str
    algorithm: str
    key: Any


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # A redirect could lead from https to a clear-text or unexpected host.
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


class _Sockets:
    """The sockets a fetch's connections opened, to be cut at its deadline: a socket's timeout
    bounds each read alone, and a provider that sends its status line and headers a byte at a
    time kept a fetch (and the requests waiting for it) for as long as it took."""

    def __init__(self) -> None:
        self._open: list[socket.socket] = []
        self._lock = threading.Lock()
        self._cut = False

    def handlers(self) -> list[Any]:
        watch = self

        def recording(base: type[http.client.HTTPConnection]) -> Any:
            class Recorded(base):  # type: ignore[valid-type,misc]
                def connect(self) -> None:
                    super().connect()
                    watch._add(self.sock)

            return Recorded

        class Http(urllib.request.HTTPHandler):
            def http_open(self, req: Any) -> Any:
                return self.do_open(recording(http.client.HTTPConnection), req)

        class Https(urllib.request.HTTPSHandler):
            def https_open(self, req: Any) -> Any:
                return self.do_open(recording(http.client.HTTPSConnection), req,
                                    context=self._context)  # type: ignore[attr-defined]

        return [Http(), Https()]

    def _add(self, sock: socket.socket) -> None:
        with self._lock:
            self._open.append(sock)
            cut = self._cut
        if cut:
            self._shut(sock)

    @property
    def were_cut(self) -> bool:
        return self._cut

    def cut(self) -> None:
        with self._lock:
            self._cut = True
            opened = list(self._open)
        for sock in opened:
            self._shut(sock)

    @staticmethod
    def _shut(sock: socket.socket) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)  # the blocked read returns at once
        except OSError:
            pass


def fetch(url: str, *, timeout: float | None = None, max_bytes: int | None = None) -> bytes:
    """The bytes at ``url``, within ``timeout`` seconds in all and at most ``max_bytes``."""
    timeout = FETCH_TIMEOUT if timeout is None else timeout
    max_bytes = MAX_BYTES if max_bytes is None else max_bytes
    parts = urlsplit(url)
    if parts.scheme == "file":
        try:
            with open(unquote(parts.path), "rb") as file:
                data = file.read(max_bytes + 1)
        except OSError as exc:
            raise KeySetError(f"cannot read {parts.path}: {exc.strerror}") from None
        if len(data) > max_bytes:
            raise KeySetError(f"key set is larger than {max_bytes} bytes")
        return data
    sockets = _Sockets()
    handlers: list[Any] = [_NoRedirect(), *sockets.handlers()]
    if parts.scheme == "http":  # loopback only (checked by the settings): never via a proxy
        handlers.append(urllib.request.ProxyHandler({}))
    opener = urllib.request.build_opener(*handlers)
    request = urllib.request.Request(url, headers={"Accept": "application/json"})
    deadline = time.monotonic() + timeout
    watchdog = threading.Timer(timeout, sockets.cut)
    watchdog.daemon = True
    watchdog.start()
    try:
        with opener.open(request, timeout=timeout) as response:
            if response.status != 200:
                raise KeySetError(f"HTTP status {response.status}")
            chunks: list[bytes] = []
            size = 0
            while True:
                # The socket timeout bounds each read; the deadline bounds a slow trickle.
                if time.monotonic() > deadline:
                    raise KeySetError(f"no complete answer within {timeout:g} s")
                chunk = response.read1(65536)
                if not chunk:
                    break
                size += len(chunk)
                if size > max_bytes:
                    raise KeySetError(f"key set is larger than {max_bytes} bytes")
                chunks.append(chunk)
            if sockets.were_cut:  # the read ended at the cut, short of the answer's end
                raise KeySetError(f"no complete answer within {timeout:g} s")
            if response.length:
                # Closed short of the length it gave: a valid start (a set of fewer keys,
                # none) must not replace the keys held.
                raise KeySetError(f"the answer ended {response.length} bytes short of its length")
    except urllib.error.HTTPError as exc:
        raise KeySetError(f"HTTP status {exc.code}") from None
    except (OSError, ValueError, http.client.HTTPException) as exc:
        # Timeouts, resets, malformed answers (a status line, a header or a chunk that is
        # none), and the watchdog's cut.
        if sockets.were_cut or time.monotonic() > deadline:
            raise KeySetError(f"no complete answer within {timeout:g} s") from None
        if isinstance(exc, urllib.error.URLError):
            raise KeySetError(str(exc.reason)) from None
        # On one line: a malformed status line is quoted as it came, CR LF included.
        said = " ".join(str(exc).split())[:200]
        raise KeySetError(said or type(exc).__name__) from None
    finally:
        watchdog.cancel()
    return b"".join(chunks)


def parse(data: bytes, *, default_algorithm: str | None) -> dict[str, Key]:
    """The usable signing keys of a key set, by ``kid``; ``KeySetError`` if it is not one.

    A key is used with the algorithm it names (``alg``); one that names none with
    ``default_algorithm`` when that suits the key's type. Keys for encryption (``use``
    other than ``sig``), shared secrets, private keys, weak keys and keys without ``kid``
    are left out, with a warning.
    """
    try:
        document = json.loads(data)
    except ValueError:
        raise KeySetError("not a JSON document") from None
    if not isinstance(document, dict) or not isinstance(document.get("keys"), list):
        raise KeySetError('not a JSON Web Key Set (no "keys" list)')
    keys: dict[str, Key] = {}
    for entry in document["keys"]:
        key, problem = _usable(entry, default_algorithm)
        if key is None:
            logger.warning("key set entry left out: %s", problem)
        elif key.kid in keys:
            # Two keys under one id: which one a token means is unknowable.
            logger.warning("key set entry left out: kid %r appears more than once", key.kid)
            keys[key.kid] = Key(key.kid, "", None)
        else:
            keys[key.kid] = key
    return {kid: key for kid, key in keys.items() if key.key is not None}


def _usable(entry: Any, default_algorithm: str | None) -> tuple[Key | None, str]:
    if not isinstance(entry, dict):
        return None, "not a JSON object"
    kid = entry.get("kid")
    if not isinstance(kid, str) or not kid:
        return None, "no kid"
    if entry.get("use", "sig") != "sig":
        return None, f"kid {kid!r} is not for signatures"
    key_ops = entry.get("key_ops")
    if key_ops is not None and (not isinstance(key_ops, list) or "verify" not in key_ops):
        return None, f"kid {kid!r} is not for verifying"
    family = _FAMILIES.get(entry.get("kty"))  # type: ignore[arg-type]
    if family is None:
        return None, f"kid {kid!r} has key type {entry.get('kty')!r}, not RSA, EC or OKP"
    if any(part in entry for part in ("d", "p", "q", "dp", "dq", "qi", "k")):
        return None, f"kid {kid!r} holds private key material"
    algorithm = entry.get("alg") or default_algorithm
    if entry.get("kty") == "EC" and not entry.get("alg"):
        algorithm = _CURVES.get(entry.get("crv"), default_algorithm)  # type: ignore[arg-type]
    if algorithm not in family:
        return None, (f"kid {kid!r} names no algorithm its key type can verify; "
                      "set QUILLMERE_JWT_ALGORITHM to the provider's")
    try:
        key = jwt.PyJWK(entry, algorithm).key
    except (jwt.PyJWTError, ValueError, TypeError) as exc:
        return None, f"kid {kid!r} is not a usable {algorithm} key ({type(exc).__name__})"
    weakness = get_default_algorithms()[algorithm].check_key_length(key)
    if weakness:
        return None, f"kid {kid!r}: {weakness}"
    return Key(kid, algorithm, bound_key(key, algorithm)), ""


class KeySet:
    """The keys published at one URL, as last fetched."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.default_algorithm: str | None = None
        self.refresh_seconds = 300.0
        self.min_refresh_seconds = 60.0
        self.cache_file: str | None = None
        self._lock = threading.Lock()
        self._keys: dict[str, Key] = {}
        self._loaded = False
        # Monotonic time the last early fetch began: the start's and the scheduled ones do not
        # count, or a key added just after one was refused for the whole minimum interval.
        self._attempted = float("-inf")
        self._due = float("-inf")  # monotonic time the next scheduled fetch is due
        self._running: Future[bool] | None = None

    def configure(self, settings: AuthSettings) -> None:
        self.default_algorithm = None if settings.is_hmac else settings.jwt_algorithm
        self.refresh_seconds = settings.jwt_jwks_refresh_seconds
        self.min_refresh_seconds = settings.jwt_jwks_min_refresh_seconds
        self.cache_file = settings.jwt_jwks_cache_file

    def load(self) -> None:
        """Fetch now unless keys are held; ``AuthConfigurationError`` if neither works out.

        This is the start-up fetch, made on the calling thread.
        """
        if self._loaded:
            return
        try:
            self._store(self._fetch())
        except KeySetError as exc:
            cached = self._read_cache()
            if cached is None:
                copy = " and QUILLMERE_JWT_JWKS_CACHE_FILE holds no usable copy of it" \
                    if self.cache_file else ""
                raise AuthConfigurationError(
                    f"cannot load the key set from QUILLMERE_JWT_JWKS_URL {self.url}: {exc}{copy}"
                ) from None
            logger.warning("cannot load the key set from %s (%s): using the copy in %s",
                           self.url, exc, self.cache_file)
            self._store(cached, cache=False)
            self._due = time.monotonic()  # and try the provider again soon
        if not self._keys:
            logger.warning("the key set at %s holds no usable signing key", self.url)

    def get(self, kid: str) -> Key | None:
        """The key named ``kid``, if held; starts a scheduled refresh when one is due."""
        if time.monotonic() >= self._due:
            self.refresh(early=False)
        return self._keys.get(kid)

    def refresh(self, *, early: bool = True) -> Future[bool] | None:
        """Start a refresh in the background unless one runs or the last began too recently.

        Returns the refresh's future (its result: whether it succeeded), or ``None`` when no
        refresh will come. Never blocks on the fetch.
        """
        with self._lock:
            if self._running is not None:
                return self._running
            now = time.monotonic()
            # The minimum interval bounds the fetches that tokens ask for early; the schedule
            # keeps its own, shorter or not.
            if early and now - self._attempted < self.min_refresh_seconds:
                return None
            if not early and now < self._due:
                return None
            if early:
                self._attempted = now
            future: Future[bool] = Future()
            future.set_running_or_notify_cancel()
            self._running = future
        threading.Thread(target=self._refresh, args=(future,), name="quillmere-jwks",
                         daemon=True).start()
        return future

    def _refresh(self, future: Future[bool]) -> None:
        try:
            self._store(self._fetch())
            ok = True
        except KeySetError as exc:
            # The keys held stay in use; the next try comes after the minimum interval.
            logger.warning("refreshing the key set from %s failed, keeping %d cached keys: %s",
                           self.url, len(self._keys), exc)
            self._due = time.monotonic() + self.min_refresh_seconds
            ok = False
        except BaseException:  # never leave a waiter hanging
            self._due = time.monotonic() + self.min_refresh_seconds
            ok = False
            logger.exception("refreshing the key set from %s failed", self.url)
        with self._lock:
            self._running = None
        future.set_result(ok)

    def _fetch(self) -> tuple[dict[str, Key], bytes]:
        data = fetch(self.url)
        return parse(data, default_algorithm=self.default_algorithm), data

    def _read_cache(self) -> tuple[dict[str, Key], bytes] | None:
        if not self.cache_file:
            return None
        try:
            with open(self.cache_file, "rb") as file:
                status = os.fstat(file.fileno())
                data = file.read(MAX_BYTES + 1)
        except FileNotFoundError:
            return None
        except OSError as exc:
            logger.warning("cannot read the key set copy %s: %s", self.cache_file, exc.strerror)
            return None
        # Whoever can write the copy could add a key of their own: its owner may (root may
        # write anything anyway), and so may its group and others where its mode says so.
        if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH) or \
                status.st_uid not in (os.geteuid(), 0):
            logger.warning("ignoring the key set copy %s: others may write it", self.cache_file)
            return None
        try:
            copy = json.loads(data)
            if not isinstance(copy, dict) or "url" not in copy:
                raise ValueError("not a copy")
            if copy["url"] != self.url:
                logger.warning("ignoring the key set copy %s: it is of another URL's key set",
                               self.cache_file)
                return None
            document = json.dumps(copy["jwks"]).encode()
            return parse(document, default_algorithm=self.default_algorithm), document
        except (ValueError, KeyError, KeySetError):
            logger.warning("ignoring the key set copy %s: not a copy of a key set",
                           self.cache_file)
            return None

    def _write_cache(self, data: bytes) -> None:
        if not self.cache_file:
            return
        folder = os.path.dirname(os.path.abspath(self.cache_file))
        try:
            copy = json.dumps({"url": self.url, "jwks": json.loads(data)}).encode()
            descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".jwks-")
            try:
                with os.fdopen(descriptor, "wb") as file:  # mode 600 from mkstemp
                    file.write(copy)
                os.replace(temporary, self.cache_file)  # readers see the old copy or the new
            except BaseException:
                os.unlink(temporary)
                raise
        except (OSError, ValueError) as exc:
            logger.warning("cannot write the key set copy %s: %s", self.cache_file, exc)

    def _store(self, fetched: tuple[dict[str, Key], bytes], *, cache: bool = True) -> None:
        keys, data = fetched
        if cache:
            self._write_cache(data)
        added = keys.keys() - self._keys.keys()
        removed = self._keys.keys() - keys.keys()
        if self._loaded and (added or removed):
            logger.info("key set from %s: %d keys added, %d removed", self.url, len(added),
                        len(removed))
        self._keys = keys  # one assignment: readers see the old set or the new one
        self._loaded = True
        self._due = time.monotonic() + self.refresh_seconds


_sets: dict[str, KeySet] = {}
_sets_lock = threading.Lock()


def key_set(settings: AuthSettings) -> KeySet:
    """The key set of ``settings.jwt_jwks_url``, loaded; kept per URL for the process's life, so
    keys once fetched survive a reconfiguration and outlast the provider being down."""
    url = settings.jwt_jwks_url
    assert url is not None
    with _sets_lock:
        found = _sets.get(url)
        if found is None:
            found = _sets[url] = KeySet(url)
    found.configure(settings)
    found.load()
    return found


def reset() -> None:
    """Forget every key set held (for tests)."""
    with _sets_lock:
        _sets.clear()
