#!/usr/bin/env python3
"""Copies the SST files of a load to every server's import folder.

Usage: upload.py TASK_ID CONFIG

CONFIG is the loader's TOML configuration. Every file whose name ends in
".sst" in the "sst" folder of [import] tmp_dir is copied, under its own name,
into [import] server_import_path/TASK_ID on each server of
[server] endpoints (host:port pieces separated by ";").

- A server on this machine (a loopback name or address, or this host's name)
  gets a local copy: the folders are created, and each file is copied under
  a temporary name and then renamed, so a file never has its final name
  before it is whole.
- Any other server gets the files through [upload] copy_program (default
  "scp"), run without a shell as: copy_program, [upload] copy_args, a local
  folder named TASK_ID holding the files, and "host:server_import_path/".
  The default arguments copy the folder recursively and never ask for a
  password (the copy must be able to log in by key).

Each distinct destination is copied once: servers that share a host share
its import folder. Exits with 0 only when every file reached every server;
otherwise prints which server (and, for local copies, which file) failed on
standard error and exits with 1. A SIGTERM or SIGINT is passed on to the
running copy programs, and the script exits with 128 + its number once they
ended. It ends with the loader, which asks for that; started by hand it runs
to its end. The copy programs are never asked to end with it
(loader_common.script_main).
"""

import concurrent.futures
import ipaddress
import os
import re
import shutil
import socket
import sys
import tempfile

# The scripts folder may be read-only: no bytecode cache beside it.
sys.dont_write_bytecode = True
import loader_common as common  # noqa: E402

PROGRAM = "upload.py"

DEFAULT_COPY_PROGRAM = "scp"
DEFAULT_COPY_ARGS = ["-r", "-q", "-o", "BatchMode=yes"]

_LOOPBACK_NAMES = {"localhost", "localhost.localdomain", "localhost6", "ip6-localhost", "ip6-loopback"}
# A task id names a folder on every server: one plain path component.
_TASK_ID = re.compile(r"[0-9A-Za-z][0-9A-Za-z._-]*")
# Host names and addresses as they may stand in an argument of the copy
# program; nothing that reads as an option or holds a blank.
_HOST = re.compile(r"[0-9A-Za-z_][0-9A-Za-z._-]*|[0-9A-Fa-f:.%]*:[0-9A-Fa-f:.%]*")
# The remote path is read by the other side, maybe through its shell: no
# blanks, quotes or shell characters.
_REMOTE_PATH = re.compile(r"[0-9A-Za-z._/~+@%=,:-]+")


def _host_of(piece, position):
    if piece == "":
        raise common.ScriptError(f"[server] endpoints: server {position} is empty")
    if piece.startswith("["):
        end = piece.find("]")
        host = piece[1:end] if end > 0 else ""
    else:
        host = piece.rsplit(":", 1)[0] if ":" in piece else piece
    if _HOST.fullmatch(host) is None:
        raise common.ScriptError(f"[server] endpoints: server {position} ({piece!r}) does not start with a "
                                 "host name or address")
    return host


def _is_this_host(host):
    name = host.lower()
    if name in _LOOPBACK_NAMES:
        return True
    try:
        if ipaddress.ip_address(name.split("%", 1)[0]).is_loopback:
            return True
    except ValueError:
        pass
    own = socket.gethostname().lower()
    return name in (own, own.split(".", 1)[0])


def _copy_local(files, sst_dir, target):
    """Copies every file into `target`; returns the failures (file, reason)."""
    failures = []
    try:
        os.makedirs(target, exist_ok=True)
    except OSError as e:
        return [(None, f"cannot create {target!r}: {e.strerror}")]
    mode = 0o666 & ~_umask()
    for name in files:
        part = None
        try:
            fd, part = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=target)
            os.close(fd)
            shutil.copyfile(os.path.join(sst_dir, name), part)
            os.chmod(part, mode)
            os.replace(part, os.path.join(target, name))
        except OSError as e:
            failures.append((name, e.strerror or str(e)))
            if part is not None:
                try:
                    os.unlink(part)
                except OSError:
                    pass
    return failures


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _stage(files, sst_dir, tmp_dir, task_id):
    """A folder named `task_id` holding the files, for the copy program.

    The files are hard links when the file system allows, copies otherwise.
    Returns (the folder to remove at the end, the folder to copy).
    """
    root = tempfile.mkdtemp(prefix=".upload-", dir=tmp_dir)
    folder = os.path.join(root, task_id)
    os.mkdir(folder)
    for name in files:
        src = os.path.join(sst_dir, name)
        try:
            os.link(src, os.path.join(folder, name))
        except OSError:
            shutil.copyfile(src, os.path.join(folder, name))
    return root, folder


def _copy_remote(program, args, folder, host, import_path):
    destination = f"[{host}]" if ":" in host else host
    command = [program, *args, folder, f"{destination}:{import_path.rstrip('/')}/"]
    try:
        done = common.run_program(command)
    except OSError as e:
        return f"cannot start the copy program {program!r}: {e.strerror}"
    if done is None:
        return "the upload was interrupted before the copy started"
    if done.returncode != 0:
        err = done.stderr.decode("utf-8", "replace").strip()
        status = (f"ended with status {done.returncode}" if done.returncode > 0
                  else f"was ended by signal {-done.returncode}")
        return f"the copy program {status}" + (f": {err}" if err else "")
    return None


def run(argv):
    if len(argv) < 3:
        raise common.ScriptError("usage: upload.py TASK_ID CONFIG")
    task_id = argv[-2]
    if _TASK_ID.fullmatch(task_id) is None:
        raise common.ScriptError(f"the task id {task_id!r} is not a plain folder name")
    config = common.load_config(argv[-1])
    tmp_dir = common.path_setting(config, "import", "tmp_dir")
    import_path = common.path_setting(config, "import", "server_import_path")
    endpoints = common.setting(config, "server", "endpoints", (str,))
    program = common.setting(config, "upload", "copy_program", (str,), DEFAULT_COPY_PROGRAM)
    args = common.setting(config, "upload", "copy_args", (list,), DEFAULT_COPY_ARGS)
    if program == "" or not all(isinstance(a, str) for a in args):
        raise common.ScriptError("[upload] copy_program must be a non-empty text and copy_args a list of texts")

    hosts = [_host_of(piece, i + 1) for i, piece in enumerate(endpoints.split(";"))] if endpoints else []
    if not hosts:
        raise common.ScriptError("[server] endpoints names no server")
    local = any(_is_this_host(h) for h in hosts)
    remote = []
    for host in hosts:
        if not _is_this_host(host) and host.lower() not in (r.lower() for r in remote):
            remote.append(host)
    if remote and _REMOTE_PATH.fullmatch(import_path) is None:
        raise common.ScriptError("[import] server_import_path holds characters that a copy to another host "
                                 "cannot pass safely (blanks, quotes or shell characters)")

    sst_dir = os.path.join(tmp_dir, "sst")
    try:
        files = sorted(n for n in os.listdir(sst_dir)
                       if n.endswith(".sst") and os.path.isfile(os.path.join(sst_dir, n)))
    except OSError as e:
        raise common.ScriptError(f"cannot list {sst_dir!r}: {e.strerror}") from None
    target = os.path.join(import_path, task_id)
    ok = True

    if local:
        failures = _copy_local(files, sst_dir, target)
        for name, why in failures:
            what = f"the file {name!r}" if name else "the files"
            print(f"{PROGRAM}: copying {what} of task {task_id} to this host's {target!r} failed: {why}",
                  file=sys.stderr)
        ok = not failures
        if ok:
            print(f"copied {len(files)} sst files to {target!r}")

    if remote:
        root, folder = _stage(files, sst_dir, tmp_dir, task_id)
        try:
            workers = min(len(remote), common.cpu_count())
            with common.passing_stop_signals(), concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                outcomes = list(pool.map(lambda h: _copy_remote(program, args, folder, h, import_path), remote))
        finally:
            shutil.rmtree(root, ignore_errors=True)
        for host, failure in zip(remote, outcomes):
            if failure is None:
                print(f"copied {len(files)} sst files to {host}:{target}")
            else:
                ok = False
                print(f"{PROGRAM}: the {len(files)} sst files of task {task_id} did not all reach server {host} "
                      f"({host}:{target}): {failure}", file=sys.stderr)
    sys.stdout.flush()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(common.script_main(PROGRAM, run, sys.argv))
