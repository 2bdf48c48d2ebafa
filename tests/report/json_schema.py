#!/usr/bin/env python3
"""Every line kelvane-sim --json writes, validated against docs/kelvane-sim-json.schema.json.

usage: json_schema.py KELVANE_SIM SCHEMA SCENARIO...

Runs the scenarios in one call with --energy, so that the stream holds several files, held
lines and the summary and energy records, and a sweep of the first, whose stream holds one
record per combination. Besides the schema, checks what a schema cannot:
each field keeps one number type over the whole stream, and the lines of each file come
together, its summary and energy records last.
"""
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("skipped: python3-jsonschema is not installed (scripts/install-deps.sh installs it)")
    sys.exit(77)


def fail(text):
    print("json_schema: " + text, file=sys.stderr)
    sys.exit(1)


def number_types(value, path, seen):
    """Notes the number type at each path (list items share their list's path)."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return
    if isinstance(value, (int, float)):
        seen.setdefault(path, set()).add(type(value).__name__)
    elif isinstance(value, dict):
        for key, item in value.items():
            number_types(item, path + "." + key, seen)
    elif isinstance(value, list):
        for item in value:
            number_types(item, path + "[]", seen)


def main():
    sim, schema_path, scenarios = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "run.jsonl")
        run = subprocess.run([sim, "--energy", "--json", out, *scenarios],
                             capture_output=True, text=True, check=False)
        if run.returncode != 0:
            fail("kelvane-sim failed (%d): %s" % (run.returncode, run.stderr))
        with open(out, encoding="utf-8") as f:
            lines = f.read().splitlines()
    if not lines:
        fail("no lines")
    seen = {}
    order = []  # (file, kind) in stream order
    for n, text in enumerate(lines, 1):
        try:
            line = json.loads(text)
        except ValueError as e:
            fail("line %d is not JSON: %s" % (n, e))
        errors = sorted(validator.iter_errors(line), key=lambda e: list(e.path))
        if errors:
            fail("line %d does not match the schema: %s\n  %s" %
                 (n, "; ".join(e.message for e in errors[:3]), text[:300]))
        number_types(line, line["kind"], seen)
        order.append((line["file"], line["kind"]))
    mixed = {path: types for path, types in seen.items() if len(types) > 1}
    if mixed:
        fail("fields with more than one number type: %s" % mixed)

    files = [name for i, (name, _) in enumerate(order) if i == 0 or order[i - 1][0] != name]
    if files != scenarios:
        fail("the files' lines are not together in file order: %s" % files)
    for name in scenarios:
        kinds = [kind for file, kind in order if file == name]
        if kinds[-2:] != ["summary", "energy"] or kinds.count("summary") != 1:
            fail("%s does not end with one summary and one energy record: %s" % (name, kinds[-3:]))
    held = sum(1 for _, kind in order if kind == "held")
    if held == 0:
        fail("no held line was checked")

    # A sweep's stream: one combination record per combination.
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "sweep.jsonl")
        run = subprocess.run([sim, "--sweep", "delayTime=5,60", "--sweep", "lockEnabled=true,false",
                              "--json", out, scenarios[0]], capture_output=True, text=True,
                             check=False)
        if run.returncode != 0:
            fail("kelvane-sim --sweep failed (%d): %s" % (run.returncode, run.stderr))
        with open(out, encoding="utf-8") as f:
            records = [json.loads(line) for line in f.read().splitlines()]
    if len(records) != 4:
        fail("a sweep of 4 combinations gave %d records" % len(records))
    for record in records:
        errors = list(validator.iter_errors(record))
        if errors:
            fail("a combination record does not match the schema: %s" % errors[0].message)
    print("checked %d lines of %d files (%d held lines) and %d combination records" %
          (len(lines), len(scenarios), held, len(records)))


if __name__ == "__main__":
    main()
