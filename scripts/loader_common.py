"""Shared parts of the loader's scripts main.py, index.py and upload.py.

Each script gets the path of the loader's TOML configuration as its last
argument and reads its own settings from it: the loader's [import] and
[server] keys, and the scripts' own [sort] and [upload] keys (see
config/tools_config.example.toml). Nothing here ever prints a configuration
value other than a path: the file holds the server password.

The heavy sorting is done by the C++ program zarn_sort, one process per file,
several at once; this module finds it and runs it.

A script run through script_main ends with its parent only when the parent
asks, by naming its own pid in the environment variable ZARN_END_WITH_PARENT
(the loader does): the script then gets SIGTERM when that process ends (even
by SIGKILL, and also when a wrapper stands between them), and ends at once
with status 1 when it is already gone. Without the variable a script started
by hand runs to its end whatever becomes of the shell that started it. The
variable never reaches the script's programs by inheritance; the script
names itself in it to the zarn_sort processes it starts, so that they end
with it. A SIGTERM or SIGINT is passed on to every program the script is
running (run_program), no further program starts, and the script exits with
128 + the signal's number once they ended.
"""

import concurrent.futures
import contextlib
import dataclasses
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tomllib

# Where the build puts zarn_sort, relative to this scripts folder.
_BUILD_SORTER = os.path.join("..", "build", "src", "tools", "zarn_sort", "zarn_sort")

DEFAULT_MEMORY_BUDGET_MB = 1024
# zarn_sort uses at least this much whatever it is given.
_MIN_SORT_MEMORY = 4096

_MISSING = object()


class ScriptError(Exception):
    """A failure that ends the script: its text goes to standard error."""


def load_config(path):
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise ScriptError(f"cannot read the configuration file {path!r}: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        # The parser's text names the line and column, not the content.
        raise ScriptError(f"the configuration file {path!r} is not valid TOML: {e}") from None


def setting(config, section, key, kinds, default=_MISSING):
    """The value of [section] key, which must be of one of the types `kinds`.

    A missing key gives `default`, or fails when there is none. The error
    names the key and the type wanted, never the value.
    """
    table = config.get(section)
    if table is None or key not in table:
        if default is _MISSING:
            raise ScriptError(f"the configuration has no key {key!r} in its [{section}] section")
        return default
    value = table[key]
    # bool is an int in Python; a TOML boolean never stands for a number here.
    if isinstance(value, bool) and bool not in kinds:
        value = None
    if not isinstance(value, kinds):
        names = " or ".join(k.__name__ for k in kinds)
        raise ScriptError(f"the configuration key [{section}] {key} must be of type {names}")
    return value


def path_setting(config, section, key, default=_MISSING):
    value = setting(config, section, key, (str,), default)
    if value is not None and value == "":
        raise ScriptError(f"the configuration key [{section}] {key} is an empty path")
    return value


def csv_dialect(config):
    """The three dialect bytes the loader reads: the first byte of each text.

    Refused as the loader refuses them: a byte that is NUL, CR or LF, and a
    delimiter equal to the quote or to the escape. A quote equal to the escape
    is the doubled-quote dialect and stays allowed.
    """
    keys = ("csv_delimiter", "csv_quote", "csv_escape")
    works = ("separate fields", "quote fields", "escape bytes in quoted fields")
    dialect = []
    for key in keys:
        text = setting(config, "import", key, (str,))
        if text == "":
            raise ScriptError(f"the configuration key [import] {key} is empty")
        dialect.append(text.encode("utf-8")[:1])
    # The bytes go to zarn_sort as program arguments, which end at a NUL.
    for key, work, byte in zip(keys, works, dialect):
        if byte == b"\0":
            raise ScriptError(f"the configuration key [import] {key} is the NUL byte (0x00), which cannot {work}: "
                              "the dialect bytes are passed to the sorter as program arguments, and no program "
                              "argument can hold a NUL byte")
    line_ends = {b"\r": "CR", b"\n": "LF"}
    for key, work, byte in zip(keys, works, dialect):
        if byte in line_ends:
            raise ScriptError(f"the configuration key [import] {key} is a line end ({line_ends[byte]}), which cannot "
                              f"also {work}, since records end at CR, LF or CR LF")
    for key, byte in zip(keys[1:], dialect[1:]):
        if byte == dialect[0]:
            raise ScriptError(f"the configuration keys [import] csv_delimiter and {key} give the same byte; the "
                              "delimiter must differ from the quote and the escape (the quote may equal the escape)")
    return tuple(dialect)


def cpu_count():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


@dataclasses.dataclass(frozen=True)
class SortSettings:
    sorter: str
    dialect: tuple
    memory_bytes: int
    parallelism: int
    run_dir: str


def find_sorter(config):
    configured = path_setting(config, "sort", "sorter_path", None)
    if configured is not None:
        if not (os.path.isfile(configured) and os.access(configured, os.X_OK)):
            raise ScriptError(f"[sort] sorter_path {configured!r} is not an executable file")
        return configured
    beside = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _BUILD_SORTER))
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    on_path = shutil.which("zarn_sort")
    if on_path is not None:
        return on_path
    raise ScriptError(f"the sorter zarn_sort was not found: [sort] sorter_path is not set, {beside!r} does not "
                      "exist and zarn_sort is not on the PATH")


def sort_settings(config):
    budget_mb = setting(config, "sort", "memory_budget_mb", (int, float), DEFAULT_MEMORY_BUDGET_MB)
    if not budget_mb > 0:
        raise ScriptError("the configuration key [sort] memory_budget_mb must be above 0")
    parallelism = setting(config, "sort", "parallelism", (int,), cpu_count())
    if parallelism < 1:
        raise ScriptError("the configuration key [sort] parallelism must be at least 1")
    tmp_dir = path_setting(config, "import", "tmp_dir")
    run_dir = path_setting(config, "sort", "run_dir", os.path.join(tmp_dir, "sort_runs"))
    return SortSettings(sorter=find_sorter(config), dialect=csv_dialect(config),
                        memory_bytes=int(budget_mb * 1024 * 1024), parallelism=parallelism, run_dir=run_dir)


@dataclasses.dataclass(frozen=True)
class SortRun:
    config: dict
    tmp_dir: str
    sorted_dir: str
    settings: SortSettings


def start_sort_script(argv, program):
    """What both sort scripts start from: CONFIG, their last argument."""
    if len(argv) < 2:
        raise ScriptError(f"usage: {program} CONFIG")
    config = load_config(argv[-1])
    return SortRun(config=config, tmp_dir=path_setting(config, "import", "tmp_dir"),
                   sorted_dir=path_setting(config, "import", "sorted_csv_dir"), settings=sort_settings(config))


def plain_name(name, what):
    """`name` as one path component; anything that could leave its folder fails."""
    if name in ("", ".", "..") or "/" in name or "\0" in name:
        raise ScriptError(f"the {what} name {name!r} cannot name a folder")
    return name


def csv_files(folder):
    """The names of the regular files of `folder` that end in ".csv", sorted."""
    names = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".csv") and os.path.isfile(os.path.join(folder, name)):
            names.append(name)
    return names


def read_schema_file(path):
    """The schema file written by the loader: name -> schema message (a dict)."""
    try:
        with open(path, "rb") as f:
            outer = json.load(f)
    except OSError as e:
        raise ScriptError(f"cannot read the schema file {path!r}: {e.strerror}") from None
    except ValueError as e:
        raise ScriptError(f"the schema file {path!r} is not JSON: {e}") from None
    if not isinstance(outer, dict):
        raise ScriptError(f"the schema file {path!r} does not hold a JSON object")
    schemas = {}
    for name, text in outer.items():
        try:
            message = json.loads(text) if isinstance(text, str) else None
        except ValueError:
            message = None
        if not isinstance(message, dict):
            raise ScriptError(f"the schema file {path!r}: the entry {name!r} does not hold a schema message")
        schemas[name] = message
    return schemas


@dataclasses.dataclass(frozen=True)
class SortJob:
    input: str
    output: str
    order: str              # vertex, edge-out, edge-in or index
    extra: tuple = ()       # further zarn_sort options


@dataclasses.dataclass
class JobResult:
    job: SortJob
    ok: bool
    message: str            # the sorter's line on success, the failure otherwise
    written: bool = True    # False when the sorter wrote no output (an empty index file)


class Interrupted(BaseException):
    """A SIGTERM or SIGINT ends the script; raised once its programs ended.

    A BaseException, as KeyboardInterrupt, so that no handler of ordinary
    errors takes it for one; the `finally` clauses on its way still clean up.
    """

    def __init__(self, signo):
        super().__init__(signo)
        self.signo = signo


# The programs running now (their Popen objects), for the signal handler.
_running = set()
# An RLock: the handler takes it on the main thread, and a second signal may
# run the handler again inside the first.
_running_lock = threading.RLock()
# The first SIGTERM or SIGINT received; 0 before. No program starts after it.
_stop_signal = 0
# Above 0 while the main thread waits for programs that other threads run:
# the handler then only passes the signal on, and the wait ends the script.
_waiting = 0


def _on_stop_signal(signo, frame):
    global _stop_signal
    # Only the first signal ends the script. A later one comes while it is
    # already ending (a Ctrl-C reaches it from the terminal and again from
    # the loader); raised, it would cut short the `finally` clause it lands
    # in and skip that clean-up. It is still passed on.
    first = not _stop_signal
    if first:
        _stop_signal = signo
    with _running_lock:
        programs = list(_running)
    for program in programs:
        _send(program, signo)
    if first and _waiting == 0:
        raise Interrupted(signo)


def _send(program, signo):
    try:
        program.send_signal(signo)  # nothing is sent to a program already reaped
    except OSError:
        pass  # ended meanwhile


@contextlib.contextmanager
def passing_stop_signals():
    """A block in which the main thread waits for programs run by other threads.

    A SIGTERM or SIGINT inside it is passed on to the running programs and
    stops new ones (run_program), and the block runs on until its threads are
    done; then Interrupted is raised.
    """
    global _waiting
    _waiting += 1
    try:
        yield
    finally:
        _waiting -= 1
    if _stop_signal:
        raise Interrupted(_stop_signal)


def run_program(args, env=None):
    """Runs `args` with an empty standard input and both outputs captured.

    As subprocess.run(args, stdin=DEVNULL, capture_output=True, env=env),
    except that a SIGTERM or SIGINT of the script is passed on to the
    program. Returns the CompletedProcess, or None when such a signal came
    before the program started, which it then never does. Raises OSError when
    it cannot start.
    """
    with _running_lock:
        if _stop_signal:
            return None
    program = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env)
    # The handler sees either the program in _running or has set
    # _stop_signal before this reads it: the signal reaches it either way.
    with _running_lock:
        _running.add(program)
        signo = _stop_signal
    try:
        if signo:
            _send(program, signo)
        out, err = program.communicate()
    except BaseException:
        program.kill()
        program.wait()
        raise
    finally:
        with _running_lock:
            _running.discard(program)
    return subprocess.CompletedProcess(args, program.returncode, out, err)


# The environment variable by which a starter asks the program it starts to
# end with it, holding the starter's pid in decimal; zarn_sort reads it too.
END_WITH_PARENT = "ZARN_END_WITH_PARENT"
# The largest pid_t.
_MAX_PID = 2**31 - 1
_PR_SET_PDEATHSIG = 1
# How often the watch looks whether the parent and the starter still live.
_PARENT_POLL_SECONDS = 1.0


def _starter_pid(text):
    """The pid a ZARN_END_WITH_PARENT value names, or None when it names none.

    Only ASCII digits for a number from 1 to the largest pid count: no sign,
    no blanks (which int() would take).
    """
    if not (text.isascii() and text.isdigit()):
        return None
    pid = int(text)
    return pid if 0 < pid <= _MAX_PID else None


def _end_with_me_environment():
    """This process's environment, naming it in ZARN_END_WITH_PARENT.

    For the sorts alone: they are worth nothing once the script is gone. The
    copy programs are not told, and the script's own variable was taken out
    of its environment (_end_with_parent), so nothing else inherits one.
    """
    env = dict(os.environb)
    env[os.fsencode(END_WITH_PARENT)] = str(os.getpid()).encode()
    return env


def _ask_for_parent_death_signal():
    """True once the kernel sends SIGTERM when the parent thread ends.

    False where it cannot be asked: no Linux prctl, or a Python built without
    ctypes, which is imported only here so that the scripts run without it.
    """
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        ulong = ctypes.c_ulong
        return libc.prctl(ctypes.c_int(_PR_SET_PDEATHSIG), ulong(signal.SIGTERM), ulong(0), ulong(0), ulong(0)) == 0
    except (ImportError, OSError, AttributeError):
        return False


def _proc_stat(pid):
    """The state letter and the parent pid of `pid`, as /proc tells; None where it cannot tell."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        # "pid (comm) state ppid ...", where comm may hold anything.
        state, ppid = stat[stat.rindex(b")") + 2:].split()[:2]
        return state, int(ppid)
    except (OSError, ValueError, IndexError):
        return None


def _is_forebear(pid, parent):
    """Whether `pid` is `parent` or one of its forebears, as /proc tells."""
    for _ in range(4096):  # more than any chain of processes
        if parent == pid:
            return True
        if parent <= 1:
            return False
        stat = _proc_stat(parent)
        if stat is None:
            return False
        parent = stat[1]
    return False


def _has_ended(pid):
    """Whether `pid` names no process, or one that ended and waits for its reaper."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass  # it lives, as someone else's
    stat = _proc_stat(pid)
    return stat is not None and stat[0] in (b"Z", b"X")


def _end_with_parent(program):
    """Ends the script with its starter when the starter asks for it.

    The ask is ZARN_END_WITH_PARENT naming the starter's pid; it is taken out
    of the environment whatever it holds. Absent or empty, nothing is done:
    the script runs to its end whatever becomes of its starter; so it does,
    with a line on standard error, when the value names no pid, and when the
    parent lies outside the script's pid namespace (its parent pid reads 0,
    as under a "python" that runs the interpreter in a namespace of its own),
    so that no starter can be seen from here.

    Told, the script asks the kernel for SIGTERM at its parent's end (Linux's
    PR_SET_PDEATHSIG). The starter must be its parent or one of its
    forebears: the one named may be further up, when a "python" on the
    search path is a wrapper that starts the interpreter as its child. A
    starter that ended before the request sends nothing; the script,
    reparented, then has it neither for its parent nor among that parent's
    forebears, and ends at once with a ScriptError, as it does when the one
    named lives but is no forebear of it.

    The kernel's signal comes with the parent alone, so a thread watches what
    it cannot see: every second it looks whether the starter is still among
    the forebears when a wrapper stands between them, and whether the parent
    is still the one it had where the kernel could not be asked; once not,
    it sends the script SIGTERM, which ends it as the starter's end would.
    """
    text = os.environ.pop(END_WITH_PARENT, "")
    if text == "":
        return
    starter = _starter_pid(text)
    if starter is None:
        print(f"{program}: {END_WITH_PARENT} {text!r} names no process id, so the script runs on whatever "
              "becomes of its starter", file=sys.stderr)
        return
    if os.getppid() == 0:
        print(f"{program}: the process named in {END_WITH_PARENT} (pid {starter}) cannot be seen, since the "
              "script's parent lies outside its pid namespace, so the script runs on whatever becomes of its "
              "starter", file=sys.stderr)
        return
    asked = _ask_for_parent_death_signal()
    # Read after the request, so that a parent that ends meanwhile is missed
    # by neither.
    parent = os.getppid()
    if not _is_forebear(starter, parent):
        if _has_ended(starter):
            raise ScriptError(f"the process that started it (pid {starter}) has ended")
        raise ScriptError(f"the process named in {END_WITH_PARENT} (pid {starter}) is not among its forebears")
    watch_parent = not asked
    watch_starter = parent != starter
    if not (watch_parent or watch_starter):
        return

    def watch():
        while True:
            now = os.getppid()
            if watch_parent and now != parent:
                break
            if watch_starter and not _is_forebear(starter, now):
                break
            time.sleep(_PARENT_POLL_SECONDS)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch, name="starter watch", daemon=True).start()


def _catch_stop_signals():
    for signo in (signal.SIGTERM, signal.SIGINT):
        # One ignored when the script started (a background job of a shell)
        # stays ignored.
        if signal.getsignal(signo) != signal.SIG_IGN:
            signal.signal(signo, _on_stop_signal)


def run_sort_jobs(jobs, settings):
    """Runs zarn_sort on every job, `settings.parallelism` at a time.

    The memory budget is shared by the sorts that run at once. Run files go
    into a folder of this call under settings.run_dir, removed at the end.
    After the first failure no further job starts; those already running
    finish. Returns a JobResult per started job, in job order. A SIGTERM or
    SIGINT is passed on to the running sorts and raises Interrupted once
    they ended (passing_stop_signals).
    """
    if not jobs:
        return []
    workers = min(settings.parallelism, len(jobs))
    memory = max(settings.memory_bytes // workers, _MIN_SORT_MEMORY)
    made_run_dir = not os.path.isdir(settings.run_dir)
    os.makedirs(settings.run_dir, exist_ok=True)
    try:
        return _run_jobs(jobs, settings, workers, memory)
    finally:
        if made_run_dir:
            try:
                os.rmdir(settings.run_dir)
            except OSError:
                pass  # another sort still uses it, or it was never emptied: left as it is


def _run_jobs(jobs, settings, workers, memory):
    failed = threading.Event()
    env = _end_with_me_environment()
    with tempfile.TemporaryDirectory(prefix="sort-", dir=settings.run_dir) as run_dir:

        def run_one(job):
            if failed.is_set():
                return None
            delimiter, quote, escape = settings.dialect
            args = [os.fsencode(settings.sorter), b"--order", job.order.encode(), *[a.encode() for a in job.extra],
                    b"--delimiter", delimiter, b"--quote", quote, b"--escape", escape,
                    b"--memory-bytes", str(memory).encode(), b"--run-dir", os.fsencode(run_dir),
                    b"--", os.fsencode(job.input), os.fsencode(job.output)]
            try:
                done = run_program(args, env)
            except OSError as e:
                failed.set()
                return JobResult(job, False, f"cannot start the sorter {settings.sorter!r}: {e.strerror}")
            if done is None:
                return None  # interrupted before it started
            out = done.stdout.decode("utf-8", "replace").strip()
            err = done.stderr.decode("utf-8", "replace").strip()
            if done.returncode != 0:
                failed.set()
                why = err or f"the sorter ended with status {done.returncode}"
                return JobResult(job, False, why)
            return JobResult(job, True, out, written=os.path.exists(job.output))

        with passing_stop_signals(), concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(run_one, jobs))
    return [r for r in results if r is not None]


def report(results, program):
    """Prints each result (successes on stdout, failures on stderr); True when all succeeded."""
    ok = True
    for r in results:
        if r.ok:
            print(r.message)
        else:
            ok = False
            print(f"{program}: sorting {r.job.input!r} failed: {r.message}", file=sys.stderr)
    sys.stdout.flush()
    return ok


def script_main(program, body, argv):
    """Runs body(argv) and turns its outcome into the exit status.

    First the script is set to pass SIGTERM and SIGINT on to its programs
    (such a signal gives 128 + its number) and, when its starter asks, to end
    with it (_end_with_parent); a starter already gone, or one that is no
    forebear of the script, gives 1 before any work.
    """
    try:
        _catch_stop_signals()
        _end_with_parent(program)
        return body(argv)
    except Interrupted as e:
        print(f"{program}: interrupted by {signal.Signals(e.signo).name}", file=sys.stderr)
        return 128 + e.signo
    except ScriptError as e:
        print(f"{program}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" {e.filename!r}" if e.filename is not None else ""
        print(f"{program}:{where} {e.strerror or e}", file=sys.stderr)
        return 1
