"""Compare two pytest JUnit XML reports: the same tests, each with the same outcome.

usage: python tests/kit/same_results.py FIRST.xml SECOND.xml

Exits non-zero, naming the tests that differ, when a test ran in one report
only or ended differently (passed, failed, error, skipped).
"""

import sys
import xml.etree.ElementTree as ET


def outcomes(path):
    out = {}
    for case in ET.parse(path).iter("testcase"):
        ends = [c.tag for c in case if c.tag in ("failure", "error", "skipped")]
        out["%s::%s" % (case.get("classname"), case.get("name"))] = ends[0] if ends else "passed"
    return out


def main(first, second):
    a, b = outcomes(first), outcomes(second)
    differ = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
    for k in differ:
        print("%s: %s in %s, %s in %s" % (k, a.get(k, "absent"), first, b.get(k, "absent"), second))
    if differ:
        sys.exit("%d of %d tests differ" % (len(differ), len(a.keys() | b.keys())))
    print("same results: %d tests" % len(a))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
