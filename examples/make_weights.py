"""Writes npy_service_weights.npy, the weights of the example's model.

The model scores an array by a linear function of five summary features
(mean, standard deviation, minimum, maximum, log(1 + element count)) plus a bias:
six numbers in all. Run from anywhere: python examples/make_weights.py
"""

import os

import numpy as np

WEIGHTS = np.array([0.5, -0.25, 0.125, 0.125, 0.0625, 1.0], dtype=np.float64)

if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "npy_service_weights.npy")
    np.save(path, WEIGHTS)
    print(f"wrote {path}")
