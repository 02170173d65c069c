"""Runs the curl examples of docs/api.md against a running panel as a reader
would: every sh block in order, in one bash, with the panel password typed
at its prompt; compares each block's output with the reply shown after it,
and fails for a route of the router that the document leaves out.

Usage: api_doc.py DOC ROUTES_SOURCE WORK_DIR  (the password in API_DOC_PASSWORD).
Prints one line per check and "N passed, N failed".
"""
import json
import os
import re
import secrets
import subprocess
import sys

HEADING = re.compile(r"^### (GET|POST) (/\S*)$")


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

    # One script: the blocks as they stand, each followed by a line that
    # marks where its output ends.
    marker = "@@api-doc-%s@@" % secrets.token_hex(8)
    script = ["set -euo pipefail"]
    for i, (_, code, _) in enumerate(examples):
        script += [code, "printf '\\n%s\\n' '" + marker + " " + str(i) + "'"]
    path = os.path.join(work, "api.sh")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")
    env = {k: v for k, v in os.environ.items() if k not in ("PANEL", "PASSWORD", "API_DOC_PASSWORD")}
    run = subprocess.run(["bash", path], cwd=work, env=env, input=os.environ["API_DOC_PASSWORD"] + "\n",
                         capture_output=True, text=True, timeout=600)
    rest = run.stdout
    for i, (heading, _, reply) in enumerate(examples):
        name = "%s %s" % heading if heading else "setup"
        end = "\n%s %d\n" % (marker, i)
        at = rest.find(end)
        if at < 0:
            result(False, name + ": the example runs",
                   "the shell stopped here, status %d\n%s" % (run.returncode, run.stderr))
            break
        output, rest = rest[:at], rest[at + len(end):]
        problem = check_reply(reply, output)
        result(problem is None, name + ": the reply is as documented",
               (problem or "") + "\noutput:\n" + output)
    else:
        result(run.returncode == 0, "the whole document runs", run.stderr)

    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
