"""The files the package writes into an output directory, and how.

Every file is written whole under a temporary name, flushed to disk, renamed
into place, and then the directory itself is flushed, so a file reported
written survives a power loss and a reader never sees half of one.

Temporary names are ``.kova-edf-<16 hex digits>.tmp``: hidden, and
recognisably this package's own. A run that writes into a directory holds an
exclusive advisory lock (``fcntl.flock``) on ``.kova-edf.lock`` there for its
whole life, and takes it before it creates any temporary; so once a run holds
the lock, no live process of this package is writing a temporary in that
directory, and every temporary it finds there was left by a run that died
(killed, or the machine stopped) and is removed.

Files are created with mode 0o666 reduced by the process umask, as ``open``
would create them.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import os
import re
import secrets
import stat

from ._errors import KovaEdfError, SealingError

TEMPORARY_PREFIX = ".kova-edf-"
TEMPORARY_SUFFIX = ".tmp"
_TEMPORARY_NAME = re.compile(r"\.kova-edf-[0-9a-f]{16}\.tmp")
LOCK_NAME = ".kova-edf.lock"
# A SHA-256 file beside one artifact holds one line of about 80 bytes; more
# than this is not such a file.
SHA256_FILE_BYTES = 65_536
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW
_HEX = frozenset("0123456789abcdef")


def is_sha256_hex(text: object) -> bool:
    """64 lower-case hexadecimal digits."""
    return isinstance(text, str) and len(text) == 64 and set(text) <= _HEX


def write_all(fd: int, data) -> None:
    """Writes every byte of ``data`` to ``fd`` (the one write of this module)."""
    view = memoryview(data).cast("B")
    while view:
        written = os.write(fd, view)
        view = view[written:]


def fsync_directory(directory: str) -> None:
    """Flushes the directory's entries (a rename in it) to disk."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def new_temporary_path(directory: str) -> str:
    """A temporary name in ``directory`` that no file has now (not created)."""
    while True:
        path = os.path.join(directory, f"{TEMPORARY_PREFIX}{secrets.token_hex(8)}{TEMPORARY_SUFFIX}")
        if not os.path.lexists(path):
            return path


def create_temporary(directory: str) -> tuple[int, str]:
    """A new, empty temporary file in ``directory``, open for writing."""
    while True:
        path = new_temporary_path(directory)
        try:
            return os.open(path, _CREATE, 0o666), path
        except FileExistsError:
            continue


def write_temporary(directory: str, data) -> str:
    """``data`` written and flushed to a new temporary file; its path."""
    fd, path = create_temporary(directory)
    try:
        try:
            write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
    except BaseException:
        remove_quietly(path)
        raise
    return path


def copy_to_temporary(directory: str, source: str) -> tuple[str, str]:
    """A flushed copy of ``source`` as a new temporary file in ``directory``:
    its path and the SHA-256 of the bytes copied."""
    fd, path = create_temporary(directory)
    sha = hashlib.sha256()
    try:
        try:
            with open(source, "rb") as reader:
                while chunk := reader.read(1 << 20):
                    sha.update(chunk)
                    write_all(fd, chunk)
            os.fsync(fd)
        finally:
            os.close(fd)
    except BaseException:
        remove_quietly(path)
        raise
    return path, sha.hexdigest()


def replace_atomically(directory: str, name: str, data) -> str:
    """Writes ``data`` as ``directory/name`` in one step: temporary, flush,
    rename, directory flush. A failure leaves ``name`` as it was."""
    temporary = write_temporary(directory, data)
    path = os.path.join(directory, name)
    try:
        os.replace(temporary, path)
    except BaseException:
        remove_quietly(temporary)
        raise
    fsync_directory(directory)
    return path


def remove_quietly(path: str) -> None:
    """Removes ``path`` if it is there."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def remove_stale_temporaries(directory: str) -> list:
    """Removes the temporaries a dead run left in ``directory``; call only
    while holding the directory's lock. Returns the names removed."""
    removed = []
    with os.scandir(directory) as entries:
        stale = [e for e in entries if _TEMPORARY_NAME.fullmatch(e.name) and e.is_file(follow_symlinks=False)]
    for entry in stale:
        remove_quietly(entry.path)
        removed.append(entry.name)
    return removed


def sha256_line(digest: str, file_name: str) -> bytes:
    """One line of the ``sha256sum`` format: digest, two spaces, file name."""
    return f"{digest}  {file_name}\n".encode("utf-8")


def read_small_file(path: str, bound: int, what: str) -> bytes:
    """The bytes of a regular file of at most ``bound`` bytes.

    Opened without blocking (a FIFO or device is refused, not waited on).
    A missing file raises FileNotFoundError; anything that is not a regular
    file, or is larger than ``bound``, is an KovaEdfError naming the path.
    """
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            kind = "a directory" if stat.S_ISDIR(status.st_mode) else "not a regular file"
            raise SealingError(f"{path} is {kind}, so it cannot be {what}")
        chunks, size = [], 0
        while size <= bound:
            chunk = os.read(fd, bound + 1 - size)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
    finally:
        os.close(fd)
    if size > bound:
        raise SealingError(f"{path} is larger than {bound} bytes, too large to be {what}")
    return b"".join(chunks)


def read_sha256_file(path) -> str:
    """The digest of a ``sha256sum``-format file written beside an artifact.

    The file's first line must start with the 64 hexadecimal digits of a
    SHA-256 (upper or lower case; returned in lower case), followed by the end
    of the line or white space and a file name (any bytes). A file that cannot
    be opened raises OSError; anything else wrong is an KovaEdfError naming
    the file and saying what is wrong.
    """
    path = os.fspath(path)
    data = read_small_file(path, SHA256_FILE_BYTES, "a SHA-256 file")
    line = data.split(b"\n", 1)[0]
    skip = 1 if line.startswith(b"\\") else 0  # sha256sum marks a line whose file name it escaped
    head = line[skip:skip + 64]
    try:
        digest = head.decode("ascii").lower()
    except UnicodeDecodeError as error:
        at = skip + error.start
        raise SealingError(f"{path} is not a SHA-256 file: byte {at} (0x{data[at]:02x}) is not ASCII text, "
                             f"where 64 hexadecimal digits should be") from None
    if not is_sha256_hex(digest) or line[skip + 64:skip + 65] not in (b"", b" ", b"\t", b"\r"):
        what = "it is empty" if not data else "its first line does not start with 64 hexadecimal digits"
        raise SealingError(f"{path} holds no SHA-256 digest: {what}")
    return digest


class DirectoryLock:
    """The exclusive advisory lock of one output directory, for one run.

    ``with DirectoryLock(directory, who):`` takes ``flock(LOCK_EX | LOCK_NB)``
    on ``directory/.kova-edf.lock`` and writes its process id and ``who``
    there, or refuses at once with a message naming the directory and the
    holder; leaving the block (normally or by an exception) removes the lock
    file and releases the lock. A run killed while holding it leaves the file
    behind, unlocked: the next run takes it.

    The lock file is removed while still locked, so a second run may hold a
    descriptor of a file no longer in the directory; after locking, each run
    checks that the name still refers to the file it locked, and otherwise
    starts again with the current file.
    """

    _ATTEMPTS = 100

    def __init__(self, directory: str, who: str = "kova_edf"):
        self.directory = directory
        self.who = who
        self.path = os.path.join(directory, LOCK_NAME)
        self.fd: int | None = None

    def _refusal(self, fd: int) -> SealingError:
        try:
            holder = os.pread(fd, 256, 0).decode("utf-8", "replace").strip().split(" ", 1)
        except OSError:
            holder = []
        named = f"process {holder[0]} ({holder[1]})" if len(holder) == 2 and holder[0].isdigit() else "a process"
        return SealingError(f"{self.directory} is in use by another run: {named} holds its lock {LOCK_NAME}; "
                              f"only one run at a time may write in a directory")

    def __enter__(self) -> DirectoryLock:
        for _ in range(self._ATTEMPTS):
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o666)
            try:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError as error:
                    if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                        raise
                    raise self._refusal(fd) from None
                locked = os.fstat(fd)
                try:
                    current = os.stat(self.path, follow_symlinks=False)
                except FileNotFoundError:
                    current = None
                if current is not None and (current.st_dev, current.st_ino) == (locked.st_dev, locked.st_ino):
                    os.ftruncate(fd, 0)
                    os.write(fd, f"{os.getpid()} {self.who}\n".encode("utf-8", "replace")[:256])
                    self.fd = fd
                    return self
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        raise SealingError(f"{self.path} keeps being replaced; it cannot be locked")

    def __exit__(self, *exc) -> None:
        fd, self.fd = self.fd, None
        if fd is None:
            return
        try:
            remove_quietly(self.path)
        finally:
            os.close(fd)
