"""Large results reuse the memory of freed ones, and are written whole into it."""

import resource

import numpy as np
import pytest

import kelo

POINTS, LMAX = 2000, 20  # 14 MB of complex harmonics: large enough to reuse memory


def vectors(rng):
    return rng.normal(size=(POINTS, 3))


def angles(rng):
    return np.arccos(rng.uniform(-1, 1, POINTS)), rng.uniform(0, 2 * np.pi, POINTS)


# One of each way a result is made: by the threaded functions' checks (one array or
# two), by pointwise_sph*, by the vector functions and by the sums.
CALLS = {
    "sph": lambda rng: kelo.sph(*angles(rng), LMAX),
    "sph_grads": lambda rng: kelo.sph_grads(*angles(rng), LMAX),
    "pointwise_sph_grads": lambda rng: kelo.pointwise_sph_grads(*angles(rng), LMAX),
    "sph_xyz_grads": lambda rng: kelo.sph_xyz_grads(vectors(rng), LMAX),
    "sph_sum": lambda rng: kelo.sph_sum(vectors(rng), LMAX, np.arange(POINTS)),
}


def results_of(call):
    return call if isinstance(call, tuple) else (call,)


@pytest.mark.parametrize("name", CALLS)
def test_a_result_in_a_freed_results_memory_is_written_whole(name):
    call = CALLS[name]
    first = results_of(call(np.random.default_rng(5)))
    expected = [result.copy() for result in first]
    for result in first:  # back to the pool, poisoned
        result.fill(np.nan)
    del first, result
    again = results_of(call(np.random.default_rng(5)))
    assert all(np.array_equal(result, copy) for result, copy in zip(again, expected, strict=True))


def test_a_result_replacing_a_freed_one_touches_no_new_pages(rng):
    # 169 MB: beyond what the C library keeps of freed memory itself, and 80 huge pages,
    # far more faults than a call makes otherwise (some 50 under the sanitizers).
    phi, theta = np.tile(angles(rng), 12)
    nbytes = kelo.sph(phi, theta, LMAX).nbytes  # and freed
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    kelo.sph(phi, theta, LMAX)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    assert faults < nbytes / (2 << 20)  # new memory faults at least once per huge page


def test_results_resize_as_any_array(rng):
    result = kelo.sph(*angles(rng), LMAX)
    expected = result.copy()
    result.resize((3 * POINTS, result.shape[1]), refcheck=False)
    assert np.array_equal(result[:POINTS], expected)
    result.resize((POINTS // 2, result.shape[1]), refcheck=False)
    assert np.array_equal(result, expected[: POINTS // 2])


def test_a_result_beyond_the_address_space_raises_memory_error():
    with pytest.raises(MemoryError):
        kelo.sph(np.zeros(10**6), np.zeros(10**6), 20_000, threads=1)  # 6 PB
