"""scikit-learn beside zendrel_stream() on the svmlight file, as a user
would stream it: the file read in chunks of --chunk lines (10^5 by
default, as the R side's chunk_rows), each chunk parsed by
load_svmlight_file and passed to SGDClassifier's partial_fit with the
logistic loss; one pass. With --whole the file is loaded at once instead
(the memory of a whole-file load, for comparison). Run under
/usr/bin/time for the peak RSS; writes a one-line JSON record of the rows,
the file's bytes, the seconds of reading and of fitting, and the log loss
of the final model on the last chunk read (chunked) or on every row
(whole), which is not progressive.

  python3 stream_peer.py --file=F --json=J [--chunk=N] [--whole]
"""

import io
import itertools
import json
import os
import sys
import time

import numpy as np
from sklearn.datasets import load_svmlight_file
from sklearn.linear_model import SGDClassifier

N_FEATURES = 2**20 + 1


def log_loss(model, x, y):
    p = np.clip(model.predict_proba(x)[:, 1], 1e-15, 1 - 1e-15)
    t = y > 0
    return -float(np.sum(np.where(t, np.log(p), np.log1p(-p))))


def chunked(path, chunk):
    model = SGDClassifier(loss="log_loss", shuffle=False)
    classes = np.array([-1.0, 1.0])
    rows = 0
    read_s = fit_s = 0.0
    loss = 0.0
    last = 0
    with open(path, "rb") as f:
        while True:
            t0 = time.perf_counter()
            lines = list(itertools.islice(f, chunk))
            if not lines:
                break
            x, y = load_svmlight_file(io.BytesIO(b"".join(lines)), n_features=N_FEATURES,
                                      zero_based=False)
            del lines
            t1 = time.perf_counter()
            model.partial_fit(x, y, classes=classes)
            t2 = time.perf_counter()
            read_s += t1 - t0
            fit_s += t2 - t1
            rows += x.shape[0]
            last = x.shape[0]
            loss = log_loss(model, x, y)
    return rows, read_s, fit_s, loss / max(last, 1)


def whole(path):
    t0 = time.perf_counter()
    x, y = load_svmlight_file(path, n_features=N_FEATURES, zero_based=False)
    t1 = time.perf_counter()
    model = SGDClassifier(loss="log_loss", shuffle=False)
    model.partial_fit(x, y, classes=np.array([-1.0, 1.0]))
    t2 = time.perf_counter()
    loss = 0.0
    step = 10**6
    for at in range(0, x.shape[0], step):
        loss += log_loss(model, x[at:at + step], y[at:at + step])
    return x.shape[0], t1 - t0, t2 - t1, loss / x.shape[0]


def main():
    opts = dict((a[2:].split("=", 1) + [""])[:2] for a in sys.argv[1:] if a.startswith("--"))
    path = opts["file"]
    if "whole" in opts:
        rows, read_s, fit_s, loss = whole(path)
    else:
        rows, read_s, fit_s, loss = chunked(path, int(opts.get("chunk") or 100000))
    record = {"rows": rows, "bytes": os.path.getsize(path), "mode": "whole" if "whole" in opts else "chunked",
              "load_seconds": round(read_s, 3), "fit_seconds": round(fit_s, 3),
              "logloss": round(loss, 6)}
    with open(opts["json"], "w") as f:
        f.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
