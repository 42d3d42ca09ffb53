"""Reads ctest's JUnit report of the Windows tests under Wine and prints, one a line, the failed
tests that lost their Wine server before any of their own code ran: the one failure that is
Wine's and not the test's, and warrants one more try. Any other failure ends it with 1, naming
the tests."""
import sys
import xml.etree.ElementTree as ET

WINE_LOST = "recvmsg: Connection reset by peer"


def main(report):
    retry, failed = [], []
    for case in ET.parse(report).getroot().iter("testcase"):
        failure = case.find("failure")
        if case.get("status") != "fail" and failure is None:
            continue
        out = case.findtext("system-out") or ""
        if failure is not None:
            out += failure.get("message", "") + (failure.text or "")
        (retry if WINE_LOST in out else failed).append(case.get("name"))
    if failed:
        print("failed under Wine: " + " ".join(failed), file=sys.stderr)
        return 1
    print("\n".join(retry))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
