"""Endless garbage for the codecs of the MP4 container (AAC, ALAC) and for
DSD, as test_faults_garbage does for the others: their container walks read
the most before they give up."""
# ctest-labels: faults;threaded
# ctest-timeout: 600
# ctest-cost: 120
import unittest

import test_faults_garbage as garbage


class GarbageFaultsMp4Dsd(garbage.GarbageFaults):
    codecs = [c for c in garbage.CODECS if c[0] in garbage.SECOND_HALF]


if __name__ == '__main__':
    unittest.main()
