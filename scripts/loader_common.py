"""Shared parts of the loader's scripts main.py, index.py and upload.py.

Each script gets the path of the loader's TOML configuration as its last
argument and reads its own settings from it: the loader's [import] and
[server] keys, and the scripts' own [sort] and [upload] keys (see
config/tools_config.example.toml). Nothing here ever prints a configuration
value other than a path: the file holds the server password.

The heavy sorting is done by the C++ program zarn_sort, one process per file,
several at once; this module finds it and runs it.
"""

import concurrent.futures
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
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
    """The three dialect bytes the loader reads: the first byte of each text."""
    dialect = []
    for key in ("csv_delimiter", "csv_quote", "csv_escape"):
        text = setting(config, "import", key, (str,))
        if text == "":
            raise ScriptError(f"the configuration key [import] {key} is empty")
        dialect.append(text.encode("utf-8")[:1])
    if dialect[0] == dialect[1]:
        raise ScriptError("the configuration keys [import] csv_delimiter and csv_quote give the same byte")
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


def run_sort_jobs(jobs, settings):
    """Runs zarn_sort on every job, `settings.parallelism` at a time.

    The memory budget is shared by the sorts that run at once. Run files go
    into a folder of this call under settings.run_dir, removed at the end.
    After the first failure no further job starts; those already running
    finish. Returns a JobResult per started job, in job order.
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
                done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True)
            except OSError as e:
                failed.set()
                return JobResult(job, False, f"cannot start the sorter {settings.sorter!r}: {e.strerror}")
            out = done.stdout.decode("utf-8", "replace").strip()
            err = done.stderr.decode("utf-8", "replace").strip()
            if done.returncode != 0:
                failed.set()
                why = err or f"the sorter ended with status {done.returncode}"
                return JobResult(job, False, why)
            return JobResult(job, True, out, written=os.path.exists(job.output))

        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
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
    """Runs body(argv) and turns its outcome into the exit status."""
    try:
        return body(argv)
    except ScriptError as e:
        print(f"{program}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f" {e.filename!r}" if e.filename is not None else ""
        print(f"{program}:{where} {e.strerror or e}", file=sys.stderr)
        return 1
