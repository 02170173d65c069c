"""Runs the curl examples of docs/api.md against a running panel and compares
each output with the reply shown after it; fails for a route of the router
that the document leaves out.

Usage: api_doc.py DOC ROUTES_SOURCE WORK_DIR  (PANEL and PASSWORD in the
environment). Prints one line per check and "N passed, N failed".
"""
import json
import os
import re
import subprocess
import sys

HEADING = re.compile(r"^### (GET|POST) (/\S*)$")
# After these examples the test keeps the id of the reply for the next ones.
KEEP_ID = {"/api/server/create": "SERVER_ID", "/api/client/create": "CLIENT_ID"}


def parse(text):
    """Yields (heading, code, reply) for every sh block; reply is
    (language, text) of the json or text block that follows it, or None."""
    examples = []
    heading = None
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            m = HEADING.match(line)
            heading = (m.group(1), m.group(2)) if m else None
        elif line.startswith("```"):
            lang = line[3:].strip()
            j = i + 1
            while not lines[j].startswith("```"):
                j += 1
            body = "\n".join(lines[i + 1 : j])
            if lang == "sh":
                examples.append([heading, body, None])
            elif lang in ("json", "text") and examples and examples[-1][2] is None:
                examples[-1][2] = (lang, body)
            i = j
        i += 1
    return examples


def shape(value):
    """The keys and kinds of a JSON value; numbers, booleans and null stand
    for themselves, strings (ids, keys, times) only for their kind."""
    if isinstance(value, dict):
        return {k: shape(v) for k, v in value.items()}
    if isinstance(value, list):
        return [shape(value[0])] if value else []
    if isinstance(value, str):
        return "string"
    return value


def same_shape(documented, actual):
    if isinstance(documented, dict) and isinstance(actual, dict):
        return documented.keys() == actual.keys() and all(
            same_shape(documented[k], actual[k]) for k in documented)
    if isinstance(documented, list) and isinstance(actual, list):
        # An empty list on either side has nothing to contradict.
        return not documented or not actual or same_shape(documented[0], actual[0])
    return documented == actual


def check_reply(reply, output):
    """Returns None when the output matches the documented reply, else why not."""
    if reply is None:
        return None if output == "" else "expected no output"
    lang, body = reply
    if lang == "json":
        try:
            actual = json.loads(output)
        except ValueError:
            return "the output is not JSON"
        if not same_shape(shape(json.loads(body)), shape(actual)):
            return "keys, kinds of values, numbers or booleans differ"
        return None
    got = [line.rstrip("\r") for line in output.split("\n")]
    for line in body.split("\n"):
        if not line:
            continue
        if line.endswith("…"):
            if not any(g.startswith(line[:-1]) for g in got):
                return "no line begins with: " + line[:-1]
        elif line not in got:
            return "missing line: " + line
    return None


def main():
    doc_path, routes_path, work = sys.argv[1:4]
    examples = parse(open(doc_path, encoding="utf-8").read())
    routes = set(re.findall(r'router\.Add\("([^"]+)"', open(routes_path, encoding="utf-8").read()))
    passed = failed = 0

    def result(ok, name, detail=""):
        nonlocal passed, failed
        if ok:
            passed += 1
            print("ok   " + name)
        else:
            failed += 1
            print("FAIL " + name)
            for line in detail.rstrip("\n").split("\n"):
                print("     " + line)

    documented = {h[1] for h, _, _ in examples if h}
    result(bool(routes), "the router's routes are found in " + routes_path)
    for route in sorted(routes):
        result(route in documented, "the document has an example for " + route)

    def deferred(example):
        heading = example[0]
        return heading is not None and (heading[1].endswith("/delete") or heading[1] == "/logout")

    order = [e for e in examples if not deferred(e)] + [e for e in examples if deferred(e)][::-1]
    env = dict(os.environ)
    for heading, code, reply in order:
        name = "%s %s" % heading if heading else "setup"
        run = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=work, env=env,
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            result(False, name + ": the example runs", "status %d\n%s" % (run.returncode, run.stderr))
            continue
        problem = check_reply(reply, run.stdout)
        result(problem is None, name + ": the reply is as documented",
               (problem or "") + "\noutput:\n" + run.stdout)
        if heading and heading[1] in KEEP_ID:
            try:
                env[KEEP_ID[heading[1]]] = json.loads(run.stdout)["id"]
            except (ValueError, KeyError, TypeError):
                pass  # the examples that need it fail on their own

    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
