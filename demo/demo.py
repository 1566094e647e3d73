"""A short demonstration of vantrel: draws a few training batches with each sampler."""

import numpy as np

from vantrel import _sampler


def main():
    length, batch_size, seed = 10, 4, 0
    print(f"data set of {length} records, batches of {batch_size}, seed {seed}")
    for name in ("fill_sequential", "fill_iid", "fill_cyclic"):
        fill = getattr(_sampler, name)
        for step in range(3):
            indices = np.zeros(batch_size, np.uint64)
            fill(length, batch_size, seed, step, indices)
            print(f"  {name:16} step {step}: {indices.tolist()}")


if __name__ == "__main__":
    main()
