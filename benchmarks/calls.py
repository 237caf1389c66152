"""What a call costs besides its points: each function on one point at lmax 0, on one
thread, and kelo.sph on one point at lmax 32 and 64 with its tables kept and rebuilt.

Times are the best of --repeat runs of many calls each, in microseconds a call.
"""

import argparse
import itertools
import timeit

import numpy as np

import kelo

PHI, THETA, XYZ = np.array([0.3]), np.array([0.2]), np.array([[0.1, 0.2, 0.3]])

SMALL_CALLS = {
    "kelo.sph": lambda: kelo.sph(PHI, THETA, 0, threads=1),
    "kelo.sph_grads": lambda: kelo.sph_grads(PHI, THETA, 0, threads=1),
    "kelo.sph_xyz": lambda: kelo.sph_xyz(XYZ, 0, threads=1),
    "kelo.sph_xyz_grads": lambda: kelo.sph_xyz_grads(XYZ, 0, threads=1),
    "kelo.pointwise_sph": lambda: kelo.pointwise_sph(PHI, THETA, 0),
    "kelo.sph, Python floats": lambda: kelo.sph(0.3, 0.2, 0, threads=1),
}

# (normalization, condon_shortley, real): twelve kinds of call, more than the eight whose
# tables are kept.
CONVENTIONS = list(itertools.product(("orthonormal", "4pi", "schmidt"), (False, True),
                                     (False, True)))


def microseconds(calls, number, repeat, per_run=1):
    """The best time of `calls`, over `repeat` runs of `number`, per call."""
    return min(timeit.repeat(calls, number=number, repeat=repeat)) / (number * per_run) * 1e6


def sph_in_turn(lmax, conventions):
    """kelo.sph on one point in each of the conventions, one after the other."""
    def calls():
        for normalization, condon_shortley, real in conventions:
            kelo.sph(PHI, THETA, lmax, normalization=normalization,
                     condon_shortley=condon_shortley, real=real, threads=1)
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=7, help="runs of each row (default 7)")
    repeat = parser.parse_args().repeat
    for name, call in SMALL_CALLS.items():
        print(f"{name + ', one point, lmax 0:':45s} {microseconds(call, 20000, repeat):6.2f} us")
    for lmax in (32, 64):
        kept = microseconds(sph_in_turn(lmax, CONVENTIONS[:4]), 500, repeat, 4)
        built = microseconds(sph_in_turn(lmax, CONVENTIONS), 100, repeat, len(CONVENTIONS))
        print(f"kelo.sph, one point, lmax {lmax}: {kept:5.1f} us with its tables kept, "
              f"{built:5.1f} us building them")


if __name__ == "__main__":
    main()
