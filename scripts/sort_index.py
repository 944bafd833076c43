#!/usr/bin/env python3
"""Sorts encoded index CSV files into the form the index SST builders read.

An encoded index file (written by the index row encoders) has no header row;
each record holds one or more key fields and, for the primary-key index, the
vertex's _oid as its last field. A key field lists the key bytes as decimal
numbers joined by ", ".

The sorted form has a header row, then the records in ascending order of the
bytes of their first key field, compared as unsigned byte strings (a proper
prefix first). Every key field is rewritten without blanks ("0,0,7"); the
_oid field is kept as it is. Records with equal keys keep their input order,
so the builder, which refuses a repeated key, keeps the first one.

Usage:
  sort_index.py [--delimiter D] [--quote Q] INPUT OUTPUT

INPUT and OUTPUT are either two files, or two directories: then every file of
INPUT whose name ends in ".csv" is sorted into OUTPUT under the same name.
OUTPUT files are written beside their final place and renamed into it, so a
failed run never leaves a half-written sorted file. The delimiter and quote
are single characters and must be those the encoder wrote with (the loader's
import_csv_delimiter and import_csv_quote); they default to ',' and '"'.

Exits with status 0, or prints the fault (file, line) on standard error and
exits with status 1.
"""

import argparse
import csv
import os
import re
import sys
import tempfile

# A key field: 1 to 3 digits per byte, pieces joined by "," and optional
# blanks. Range (0..255) is checked when the bytes are built.
_KEY_FIELD = re.compile(r"[0-9]{1,3}(?: *, *[0-9]{1,3})*", re.ASCII)

# The index SST builders read only the first field (and, for the primary key,
# the last); the header names the fields for people looking at the files.
_KEY_HEADER = "index_key"
_OID_HEADER = "_oid"


class SortError(Exception):
    pass


def _key_bytes(text, where):
    if _KEY_FIELD.fullmatch(text) is None:
        raise SortError(f"{where}: key field {text!r} is not a list of decimal byte values")
    try:
        return bytes(int(piece) for piece in text.split(","))
    except ValueError:
        raise SortError(f"{where}: key field {text!r} holds a number above 255") from None


def _canonical(key):
    return ",".join(map(str, key))


def _header(field_count):
    if field_count <= 1:
        return [_KEY_HEADER]
    keys = [_KEY_HEADER] + [f"{_KEY_HEADER}_{i}" for i in range(2, field_count)]
    return keys + [_OID_HEADER]


def _read_rows(path, delimiter, quote):
    """Returns [(sort key, output fields)] in file order, and the field count."""
    rows = []
    field_count = None
    # newline="" lets the csv module see quoted line breaks as they are.
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f, delimiter=delimiter, quotechar=quote, doublequote=True,
                            quoting=csv.QUOTE_MINIMAL, strict=True)
        try:
            for record in reader:
                where = f"{path}, line {reader.line_num}"
                if not record:
                    continue
                if field_count is None:
                    field_count = len(record)
                elif len(record) != field_count:
                    raise SortError(f"{where}: record has {len(record)} fields, the first had {field_count}")
                # With two or more fields the last one is the _oid, kept as written.
                key_count = 1 if field_count == 1 else field_count - 1
                keys = [_key_bytes(record[i], where) for i in range(key_count)]
                out = [_canonical(k) for k in keys] + record[key_count:]
                rows.append((keys[0], out))
        except csv.Error as e:
            raise SortError(f"{path}, line {reader.line_num}: {e}") from None
    return rows, field_count or 1


def sort_file(src, dst, delimiter=",", quote='"'):
    rows, field_count = _read_rows(src, delimiter, quote)
    # list.sort is stable: equal keys keep their file order.
    rows.sort(key=lambda row: row[0])
    out_dir = os.path.dirname(os.path.abspath(dst))
    fd, tmp = tempfile.mkstemp(prefix=".sort_index_", suffix=".tmp", dir=out_dir)
    try:
        with os.fdopen(fd, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f, delimiter=delimiter, quotechar=quote, doublequote=True,
                                quoting=csv.QUOTE_MINIMAL, lineterminator="\n")
            writer.writerow(_header(field_count))
            writer.writerows(out for _, out in rows)
        os.replace(tmp, dst)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def sort_path(src, dst, delimiter=",", quote='"'):
    if os.path.isdir(src):
        os.makedirs(dst, exist_ok=True)
        for name in sorted(os.listdir(src)):
            path = os.path.join(src, name)
            if name.endswith(".csv") and os.path.isfile(path):
                sort_file(path, os.path.join(dst, name), delimiter, quote)
    else:
        sort_file(src, dst, delimiter, quote)


def _single_char(text):
    if len(text) != 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a single character")
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(description="Sort encoded index CSV files by key bytes.")
    parser.add_argument("--delimiter", type=_single_char, default=",")
    parser.add_argument("--quote", type=_single_char, default='"')
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args(argv)
    if args.delimiter == args.quote:
        parser.error("the delimiter and the quote must differ")
    try:
        sort_path(args.input, args.output, args.delimiter, args.quote)
    except (SortError, OSError, UnicodeDecodeError) as e:
        print(f"sort_index: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
