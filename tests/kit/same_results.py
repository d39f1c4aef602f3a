"""Compare two pytest JUnit XML reports: the same tests, each with the same outcome.

usage: python tests/kit/same_results.py [--subset] FIRST.xml SECOND.xml

Exits non-zero, naming the tests that differ, when a test ran in one report
only or ended differently (passed, failed, error, skipped). With --subset the
second report may hold fewer tests: each of them must have run in the first
and ended the same way.
"""

import sys
import xml.etree.ElementTree as ET


def outcomes(path):
    out = {}
    for case in ET.parse(path).iter("testcase"):
        ends = [c.tag for c in case if c.tag in ("failure", "error", "skipped")]
        out["%s::%s" % (case.get("classname"), case.get("name"))] = ends[0] if ends else "passed"
    return out


def main(first, second, subset=False):
    a, b = outcomes(first), outcomes(second)
    if subset and not b:
        sys.exit("no test ran in %s" % second)
    keys = b.keys() if subset else a.keys() | b.keys()
    differ = sorted(k for k in keys if a.get(k) != b.get(k))
    for k in differ:
        print("%s: %s in %s, %s in %s" % (k, a.get(k, "absent"), first, b.get(k, "absent"), second))
    if differ:
        sys.exit("%d of %d tests differ" % (len(differ), len(keys)))
    print("same results: %d tests" % len(keys))


if __name__ == "__main__":
    args = sys.argv[1:]
    subset = args[:1] == ["--subset"]
    if subset:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    main(*args, subset=subset)
