"""A sweep on a Dask cluster of two worker processes equals the serial sweep."""

import numpy as np
import pytest

from tessaline import ModeSolver, examples

distributed = pytest.importorskip("distributed")

WAVELENGTHS = [1.50, 1.52, 1.54, 1.56, 1.58, 1.60]


def test_dask_cluster_sweep_equals_serial():
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(40))
    serial = solver.sweep(WAVELENGTHS, num_modes=2)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        lines: list[str] = []
        result = solver.sweep(WAVELENGTHS, num_modes=2, executor=client.get_executor(), progress=lines.append)
    assert result.labels == serial.labels == ("TE0", "TM0")
    np.testing.assert_allclose(result.neff, serial.neff, rtol=0, atol=1e-8)
    # The first point's full search once, here; the chunks start warm from its modes.
    assert result.cold.tolist() == [True] + [False] * (len(WAVELENGTHS) - 1)
    assert len(lines) == 5  # points 1-3 solved here one by one, then one line per worker's chunk
