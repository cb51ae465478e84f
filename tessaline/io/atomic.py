"""Files written whole or not at all.

Every file tessaline writes (mode sets, sweep tables, figures) goes through
:func:`write_atomically`: the bytes go to a temporary file beside the target
(so the rename stays on one file system), which is flushed and synced, then
renamed over the target, and the directory is synced so that the rename
survives a power loss. A failure on any path removes the temporary file; a
process killed mid-write leaves one behind, which the next write of the same
target removes.

A target that is a symbolic link is replaced by the new file, never written
through: a link planted in an output directory cannot redirect the write.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

# Temporary names are ".<target name>.<pid>.<random>.tmp": the process id tells
# a live writer's file from one left by a killed process.
_TEMPORARY_SUFFIX = ".tmp"


def _temporary_name(target: Path) -> Path:
    return target.parent / f".{target.name}.{os.getpid()}.{secrets.token_hex(6)}{_TEMPORARY_SUFFIX}"


def _writer_ended(pid: int) -> bool:
    """True when process `pid` no longer exists, so a temporary file it left is stale."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False  # someone else's live process
    except OverflowError:
        return False  # no process has so large an id: the file only looks like a temporary
    return False


def remove_stale_temporaries(target: Path) -> list[Path]:
    """Removes the temporary files that killed writers of `target` left; returns them."""
    prefix = f".{target.name}."
    removed = []
    try:
        entries = list(os.scandir(target.parent))
    except OSError:
        return removed
    for entry in entries:
        name = entry.name
        if not (name.startswith(prefix) and name.endswith(_TEMPORARY_SUFFIX)):
            continue
        middle = name[len(prefix):-len(_TEMPORARY_SUFFIX)].split(".")
        # ASCII digits only: str.isdigit also accepts digits int() cannot read.
        if len(middle) != 2 or not (middle[0].isascii() and middle[0].isdigit()):
            continue
        pid = int(middle[0])
        if pid == 0 or pid == os.getpid() or not _writer_ended(pid):
            continue
        with contextlib.suppress(OSError):
            if entry.is_file(follow_symlinks=False):
                os.unlink(entry.path)
                removed.append(Path(entry.path))
    return removed


def _sync_directory(directory: Path) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return  # some file systems do not open directories; the rename itself stands
    try:
        with contextlib.suppress(OSError):
            os.fsync(fd)  # EINVAL on file systems that cannot sync a directory
    finally:
        os.close(fd)


def write_atomically(target: str | os.PathLike[str], write: Callable[[BinaryIO], None], *,
                     overwrite: bool = True) -> Path:
    """Writes a file through `write(handle)` so that `target` is either the old file or the whole new one.

    Parameters
    ----------
    target : str or path-like
        The file to create or replace.
    write : callable
        Called once with a binary file open for writing; writes the contents.
    overwrite : bool
        When False, an existing `target` (checked at the rename, not before
        the work) raises ``FileExistsError`` and is left alone.

    Raises
    ------
    OSError
        When the directory cannot be written, the disk is full (``ENOSPC``) or
        a file-size limit is reached (``EFBIG``), with its errno and `target`
        as its file name; the target is unchanged and no temporary file is
        left.
    FileExistsError
        With ``overwrite=False``, when `target` exists at the rename.
    """
    path = Path(target)
    remove_stale_temporaries(path)
    temporary = _temporary_name(path)
    try:
        # Created with the permissions the umask gives any new file.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as error:
        if error.errno is None:
            raise
        raise _naming(error, path) from error
    try:
        with os.fdopen(fd, "wb") as handle:
            write(handle)
            handle.flush()
            os.fsync(handle.fileno())
        if overwrite:
            os.replace(temporary, path)  # replaces a symbolic link itself
        else:
            # A hard link fails if the name exists, whatever appeared during the work.
            os.link(temporary, path)
            os.unlink(temporary)
        _sync_directory(path.parent)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if error.errno is None:
            raise
        raise _naming(error, path) from error
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    return path


def _naming(error: OSError, target: Path) -> OSError:
    """The error rebuilt from its errno with the target as its file name (the temporary's name means
    nothing to the caller); the errno gives the subclass (PermissionError, FileExistsError ...)."""
    assert error.errno is not None
    return OSError(error.errno, error.strerror or os.strerror(error.errno), str(target))


def describe_os_error(error: OSError) -> str:
    """One line for a failed write, naming the cause a user can act on."""
    reasons = {errno.ENOSPC: "the disk is full", errno.EFBIG: "the file is larger than the size limit allows",
               errno.EDQUOT: "the disk quota is exceeded", errno.EACCES: "permission denied",
               errno.EROFS: "the file system is read-only"}
    where = f" {error.filename!r}" if error.filename else ""
    reason = reasons.get(error.errno or 0, error.strerror or str(error))
    return f"cannot write{where}: {reason}"
