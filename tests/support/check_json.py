#!/usr/bin/env python3
"""Checks what `Updater --json` wrote to standard output.

Usage: check_json.py SCHEMA OUTPUT [--show PATH]...

OUTPUT must be UTF-8 JSON Lines and nothing else: one JSON object per line,
every line (the last too) ending in a newline. Each object must match SCHEMA
(a JSON Schema; the subset below is checked). The output is either exactly one
document (no "event") or a stream of events that ends with exactly one
"result". On success it prints "shape=document" or "shape=stream", for a
stream "phases=a,b,..." (the phase names in order) and "progress=N", then for
each --show PATH (dots between keys and list indexes) "PATH=VALUE" with VALUE
as compact JSON, read from the document, or from the stream's result event
("data." paths from its data event). Exit status 1 with the reason otherwise.
"""

import json
import re
import sys


class Invalid(Exception):
    pass


def resolve(root, ref):
    if not ref.startswith("#/"):
        raise Invalid("unsupported $ref " + ref)
    node = root
    for part in ref[2:].split("/"):
        node = node[part]
    return node


def type_ok(value, name):
    if name == "null":
        return value is None
    if name == "boolean":
        return isinstance(value, bool)
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if name == "string":
        return isinstance(value, str)
    if name == "array":
        return isinstance(value, list)
    if name == "object":
        return isinstance(value, dict)
    raise Invalid("unsupported type " + name)


def same(a, b):
    # JSON equality: true is not 1.
    return type(a) is type(b) and a == b if isinstance(a, bool) or isinstance(b, bool) else a == b


KNOWN = {"$schema", "$id", "$defs", "title", "$ref", "type", "enum", "const", "properties", "required",
         "additionalProperties", "items", "minItems", "maxItems", "pattern", "minimum", "oneOf", "anyOf"}


def check(root, schema, value, where):
    unknown = set(schema) - KNOWN
    if unknown:
        raise Invalid("schema keyword(s) not supported: " + ", ".join(sorted(unknown)))
    if "$ref" in schema:
        check(root, resolve(root, schema["$ref"]), value, where)
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(type_ok(value, n) for n in names):
            raise Invalid("%s: %r is not of type %s" % (where, value, "/".join(names)))
    if "const" in schema and not same(value, schema["const"]):
        raise Invalid("%s: %r is not %r" % (where, value, schema["const"]))
    if "enum" in schema and not any(same(value, e) for e in schema["enum"]):
        raise Invalid("%s: %r is not one of %r" % (where, value, schema["enum"]))
    if isinstance(value, str) and "pattern" in schema and not re.search(schema["pattern"], value):
        raise Invalid("%s: %r does not match %s" % (where, value, schema["pattern"]))
    if type_ok(value, "number") and "minimum" in schema and value < schema["minimum"]:
        raise Invalid("%s: %r is below %r" % (where, value, schema["minimum"]))
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                raise Invalid("%s: missing %s" % (where, key))
        extra = schema.get("additionalProperties", True)
        for key, item in value.items():
            if key in props:
                check(root, props[key], item, where + "." + key)
            elif extra is False:
                raise Invalid("%s: field %s is not described" % (where, key))
            elif isinstance(extra, dict):
                check(root, extra, item, where + "." + key)
    if isinstance(value, list):
        if "minItems" in schema and len(value) < schema["minItems"]:
            raise Invalid("%s: fewer than %d items" % (where, schema["minItems"]))
        if "maxItems" in schema and len(value) > schema["maxItems"]:
            raise Invalid("%s: more than %d items" % (where, schema["maxItems"]))
        if "items" in schema:
            for i, item in enumerate(value):
                check(root, schema["items"], item, "%s[%d]" % (where, i))
    for key, need in (("oneOf", 1), ("anyOf", None)):
        if key not in schema:
            continue
        fits, why = 0, []
        for option in schema[key]:
            try:
                check(root, option, value, where)
                fits += 1
            except Invalid as e:
                why.append(str(e))
        if fits == 0 or (need is not None and fits != need):
            raise Invalid("%s: matches %d of the %s choices (%s)" % (where, fits, key, "; ".join(why)))


def lookup(obj, path):
    for part in path.split("."):
        if isinstance(obj, list):
            obj = obj[int(part)]
        else:
            obj = obj[part]
    return obj


def main(argv):
    if len(argv) < 3:
        raise Invalid(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    with open(argv[2], "rb") as f:
        raw = f.read()
    shows = []
    rest = argv[3:]
    while rest:
        if rest[0] != "--show" or len(rest) < 2:
            raise Invalid("unexpected argument " + rest[0])
        shows.append(rest[1])
        rest = rest[2:]
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Invalid("output is not UTF-8: %s" % e)
    if not text.endswith("\n"):
        raise Invalid("output is empty or its last line has no newline: %r" % text[-200:])
    objects = []
    for number, line in enumerate(text[:-1].split("\n"), 1):
        try:
            obj = json.loads(line)
        except ValueError as e:
            raise Invalid("line %d is not JSON (%s): %r" % (number, e, line[:200]))
        if not isinstance(obj, dict):
            raise Invalid("line %d is not an object" % number)
        check(schema, schema, obj, "line %d" % number)
        objects.append(obj)
    if "event" not in objects[0]:
        if len(objects) != 1:
            raise Invalid("a document must be the only line, got %d lines" % len(objects))
        print("shape=document")
        source = {"": objects[0], "data": objects[0]}
    else:
        if any("event" not in o for o in objects):
            raise Invalid("a stream mixes events and documents")
        results = [o for o in objects if o["event"] == "result"]
        if len(results) != 1 or objects[-1]["event"] != "result":
            raise Invalid("a stream must end with its one result event")
        data = [o for o in objects if o["event"] == "data"]
        if len(data) > 1:
            raise Invalid("more than one data event")
        print("shape=stream")
        print("phases=" + ",".join(o["name"] for o in objects if o["event"] == "phase"))
        print("progress=%d" % sum(1 for o in objects if o["event"] == "progress"))
        source = {"": results[0], "data": data[0] if data else {}}
    for path in shows:
        head, _, tail = path.partition(".")
        obj, sub = (source["data"], tail) if head == "data" and "event" in objects[0] else (source[""], path)
        try:
            value = lookup(obj, sub)
        except (KeyError, IndexError, ValueError, TypeError):
            raise Invalid("no %s in the output" % path)
        print("%s=%s" % (path, json.dumps(value, separators=(",", ":"), ensure_ascii=False)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Invalid as e:
        print("check_json: %s" % e, file=sys.stderr)
        sys.exit(1)
