#!/usr/bin/env python3
"""Checks protocol lines against docs/protocol.schema.json for the tests.

Reads requests on standard input, one per line: "event <json>" or "command <json>". Answers
each with one line: "ok", or "invalid <reason>". Prints "ready" once the schema is loaded.
"""
import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match


def reject_constant(name):
    raise ValueError(name + " is not JSON")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validators = {
        part: Draft202012Validator({"$ref": "#/$defs/" + part, "$defs": schema["$defs"]})
        for part in ("event", "command")
    }
    print("ready", flush=True)

    for request in sys.stdin:
        part, _, text = request.rstrip("\n").partition(" ")
        try:
            value = json.loads(text, parse_constant=reject_constant)
            validator = validators.get(part)
            error = best_match(validator.iter_errors(value)) if validator else "unknown part " + part
        except ValueError as e:
            error = "not JSON: " + str(e)
        if error is None:
            print("ok", flush=True)
        else:
            if not isinstance(error, str):
                where = "/".join(str(p) for p in error.absolute_path)
                error = (where + ": " if where else "") + error.message
            print("invalid " + error.replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
