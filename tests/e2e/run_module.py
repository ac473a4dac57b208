"""Runs one end-to-end module as `python3 -m unittest -v MODULE` does, and
ends with status 77 when every test in it was skipped, so that CTest shows
the module as skipped rather than passed (SKIP_RETURN_CODE)."""
import sys
import unittest

ALL_SKIPPED = 77


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        reasons = sorted({reason for _, reason in result.skipped})
        print('all %d tests skipped: %s' % (result.testsRun, '; '.join(reasons)))
        return ALL_SKIPPED
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
