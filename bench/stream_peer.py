"""scikit-learn beside zendrel_stream() on the svmlight file: the whole file
loaded with load_svmlight_file, then one pass of SGDClassifier's
partial_fit with the logistic loss over all of its rows. Run under
/usr/bin/time for the peak RSS; writes a one-line JSON record of the rows,
the file's bytes, the seconds of each part and the training log loss of
the final model on the rows it was trained on (not progressive).

  python3 stream_peer.py --file=F --json=J
"""

import json
import os
import sys
import time

import numpy as np
from sklearn.datasets import load_svmlight_file
from sklearn.linear_model import SGDClassifier


def main():
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--"))
    path = opts["file"]
    t0 = time.perf_counter()
    x, y = load_svmlight_file(path, n_features=2**20 + 1, zero_based=False)
    t1 = time.perf_counter()
    model = SGDClassifier(loss="log_loss", shuffle=False)
    model.partial_fit(x, y, classes=np.array([-1.0, 1.0]))
    t2 = time.perf_counter()
    # The training loss, in slices so that the probabilities stay small.
    loss = 0.0
    step = 10**6
    for at in range(0, x.shape[0], step):
        p = model.predict_proba(x[at:at + step])[:, 1]
        p = np.clip(p, 1e-15, 1 - 1e-15)
        t = y[at:at + step] > 0
        loss -= np.sum(np.where(t, np.log(p), np.log1p(-p)))
    record = {"rows": x.shape[0], "bytes": os.path.getsize(path),
              "load_seconds": round(t1 - t0, 3), "fit_seconds": round(t2 - t1, 3),
              "logloss": round(loss / x.shape[0], 6)}
    with open(opts["json"], "w") as f:
        f.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
