"""The demo's data folder: its SQLite database and the key that signs its tokens."""

from __future__ import annotations

import os
import secrets
import stat
from pathlib import Path

DEFAULT_DIR = ".demo-data"
SECRET_FILE = "secret.key"
DATABASE_FILE = "shop.db"


class DemoDataError(RuntimeError):
    """The data folder or its key file cannot be used as they are."""


def data_dir(path: str | os.PathLike[str] | None = None) -> Path:
    """The data folder (``path``, else ``QUILLMERE_DEMO_DATA``, else ``./.demo-data``), made if absent.

    Only its owner may enter it: it holds the signing key.
    """
    directory = Path(path or os.environ.get("QUILLMERE_DEMO_DATA") or DEFAULT_DIR).absolute()
    try:
        directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    except FileExistsError:
        raise DemoDataError(f"the demo data path {directory} is not a folder") from None
    except OSError as exc:
        raise DemoDataError(f"cannot make the demo data folder {directory}: {exc.strerror}") from None
    if not directory.is_dir():
        raise DemoDataError(f"the demo data path {directory} is not a folder")
    info = directory.stat()
    _check_owner(directory, info, "data folder")
    if info.st_mode & 0o022:
        # Whoever can write to it can swap the key or the database for their own. A shared
        # folder (/tmp, sticky) is meant for everyone: making it private would break it.
        advice = ("choose a folder of your own" if info.st_mode & stat.S_ISVTX
                  else f"run `chmod 700 {directory}`")
        raise DemoDataError(
            f"the demo data folder {directory} can be written by others (mode "
            f"{stat.S_IMODE(info.st_mode):o}): {advice}"
        )
    return directory


def _check_owner(path: Path, info: os.stat_result, what: str) -> None:
    if info.st_uid != os.getuid():
        raise DemoDataError(f"the demo {what} {path} belongs to another user (uid {info.st_uid})")


def secret_key(directory: Path) -> str:
    """The demo's signing key, made on first use and kept in ``directory`` readable by its owner only."""
    path = directory / SECRET_FILE
    if not path.exists():
        _write_new_key(path)
    info = path.stat()
    if not stat.S_ISREG(info.st_mode):
        raise DemoDataError(f"the demo key {path} is not a regular file")
    _check_owner(path, info, "key")
    if info.st_mode & 0o077:
        # Like ssh with a private key: a key others can read is no secret any more.
        raise DemoDataError(
            f"the demo key {path} can be read by others (mode {stat.S_IMODE(info.st_mode):o}): "
            f"run `chmod 600 {path}`, or delete it to make a new one (tokens issued so far then "
            "stop working)"
        )
    key = path.read_text(encoding="ascii").strip()
    if len(key) < 43:  # 32 random bytes, URL-safe base64
        raise DemoDataError(f"the demo key {path} is too short: delete it to make a new one")
    return key


def _write_new_key(path: Path) -> None:
    # Written under a temporary name, then linked into place: several workers starting together
    # agree on one key, and none reads a half-written file.
    temporary = path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as handle:
            handle.write(secrets.token_urlsafe(48) + "\n")
            handle.flush()
            os.fsync(handle.fileno())
        try:
            os.link(temporary, path)
        except FileExistsError:
            pass  # another process made it first: use that one
    finally:
        temporary.unlink(missing_ok=True)


def database_url(directory: Path) -> str:
    """The URL of the demo's SQLite database in ``directory``, made readable by its owner only.

    SQLite would create the file readable by everyone (and its journal files like it), so it is
    created here first; one left by an older version is narrowed.
    """
    path = directory / DATABASE_FILE
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    except OSError as exc:
        raise DemoDataError(f"cannot open the demo database {path}: {exc.strerror}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise DemoDataError(f"the demo database {path} is not a regular file")
        _check_owner(path, info, "database")
        if info.st_mode & 0o077:
            os.fchmod(fd, 0o600)
    finally:
        os.close(fd)
    return f"sqlite:///{path}"
