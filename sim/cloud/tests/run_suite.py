"""Runs one unittest module for CTest: exit 0 when it passed, 1 when it
failed, 77 (CTest's skip) when every case skipped, so a missing facility is
never a silent pass."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))

suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
result = unittest.TextTestRunner(verbosity=2).run(suite)
if not result.wasSuccessful():
    sys.exit(1)
if result.testsRun and len(result.skipped) == result.testsRun:
    for _case, reason in result.skipped:
        print("skipped:", reason)
    sys.exit(77)
sys.exit(0)
