#!/usr/bin/env python3
"""A JUnit report as a CI server's reader takes it: Python's own xml.etree.

Prints what it read as one JSON object: the suites' counts and each testcase's name, failure
message (null for none), whether it was skipped, and its system-out:
    python3 junit_consumer.py REPORT.xml
Exits 1 when the file is no XML, or its counts disagree with the testcases it holds.
"""
import json
import sys
import xml.etree.ElementTree as ET


def main():
    root = ET.parse(sys.argv[1]).getroot()
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    out = {"root": root.tag, "suites": []}
    for suite in suites:
        cases = suite.findall("testcase")
        read = {
            "name": suite.get("name"),
            "tests": int(suite.get("tests")),
            "failures": int(suite.get("failures")),
            "errors": int(suite.get("errors", "0")),
            "skipped": int(suite.get("skipped", "0")),
            "time": float(suite.get("time")),
            "timestamp": suite.get("timestamp"),
            "cases": [],
        }
        for case in cases:
            failure = case.find("failure")
            read["cases"].append({
                "name": case.get("name"),
                "classname": case.get("classname"),
                "time": float(case.get("time")),
                "failure": failure.get("message") if failure is not None else None,
                "failure_text": failure.text if failure is not None else None,
                "skipped": case.find("skipped") is not None,
                "out": case.findtext("system-out", default=""),
            })
        if read["tests"] != len(cases) or read["failures"] != sum(c["failure"] is not None for c in read["cases"]) \
                or read["skipped"] != sum(c["skipped"] for c in read["cases"]):
            print(f"the counts of suite {read['name']!r} disagree with its testcases", file=sys.stderr)
            return 1
        out["suites"].append(read)
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
