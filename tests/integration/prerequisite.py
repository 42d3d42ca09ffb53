"""What a test does when the machine lacks something it needs (a program, a built file): on a
developer's machine it is skipped with the reason; under CI (the CI variable set), where
everything is meant to be there, the same lack fails it, so the suite never thins out unseen."""
import os
import unittest


def running_in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def missing(what):
    """Ends the test (or the class, from setUpClass): `what` says what is missing."""
    if running_in_ci():
        raise AssertionError(f"missing under CI: {what}")
    raise unittest.SkipTest(what)
