"""scikit-learn's SGDClassifier as a contestant of the peer comparison, in a
process of its own: logistic loss, elastic-net penalty, no shuffling, on a
CSR matrix (sparse sets) or a C-ordered array (dense sets). Times the fit
alone (the best of --repeat fits, this machine being shared) and its peak
memory above the loaded data, scores the holdout and writes the
probabilities (raw doubles) and a one-line JSON record.

  python3 peers.py --train=DIR --test=DIR --epochs=E --alpha=A --l1_ratio=R
                   [--intercept=0|1] [--repeat=N] --pred=FILE --json=FILE

--intercept=0 fits no intercept (fit_intercept=False), as Zendrel runs on
the sets whose first column is already a constant feature.
"""

import gc
import json
import resource
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import SGDClassifier


def read_set(d):
    info = {}
    with open(d + "/info.txt") as f:
        for line in f:
            k, v = line.split()
            info[k] = v
    nrow, ncol, nnz = int(info["nrow"]), int(info["ncol"]), int(info["nnz"])
    y = np.fromfile(d + "/y.f64", dtype="<f8", count=nrow)
    if info["kind"] == "sparse":
        x = sp.csr_matrix(
            (
                np.fromfile(d + "/csr_val.f64", dtype="<f8", count=nnz),
                np.fromfile(d + "/csr_idx.i32", dtype="<i4", count=nnz),
                np.fromfile(d + "/csr_ptr.i32", dtype="<i4", count=nrow + 1),
            ),
            shape=(nrow, ncol),
        )
    else:
        # Stored column-major: read as (ncol, nrow), transpose, then lay out
        # row by row as the SGD solver walks it.
        x = np.ascontiguousarray(
            np.fromfile(d + "/x.f64", dtype="<f8", count=nnz).reshape(ncol, nrow).T
        )
    return x, y, nnz


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def reset_peak():
    """Resets the kernel's high-water mark of this process (VmHWM) to its
    present RSS, so that VmHWM after the fit less VmRSS before it is what
    the fit took beyond the loaded data; checked, as a kernel may ignore it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return False
    return status_kib("VmHWM") - status_kib("VmRSS") <= 256


def input_bytes(x):
    if sp.issparse(x):
        return int(x.data.nbytes + x.indices.nbytes + x.indptr.nbytes)
    return int(x.nbytes)


def main(argv):
    opt = {}
    for a in argv:
        if not a.startswith("--") or "=" not in a:
            raise SystemExit("expected --name=value, not " + a)
        k, v = a[2:].split("=", 1)
        opt[k] = v
    x, y, nnz = read_set(opt["train"])
    xt, _, _ = read_set(opt["test"])
    epochs = int(opt["epochs"])
    repeat = max(1, int(opt.get("repeat", "1")))
    times = []
    gc.collect()
    peak_reset = reset_peak()
    rss_before = status_kib("VmRSS")
    use0 = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(repeat):
        model = SGDClassifier(
            loss="log_loss",
            penalty="elasticnet",
            alpha=float(opt["alpha"]),
            l1_ratio=float(opt["l1_ratio"]),
            max_iter=epochs,
            fit_intercept=opt.get("intercept", "1") == "1",
            tol=None,
            shuffle=False,
            random_state=0,
        )
        with warnings.catch_warnings():
            # max_iter is the number of epochs here, by design.
            warnings.simplefilter("ignore", ConvergenceWarning)
            t0 = time.perf_counter()
            model.fit(x, y)
            times.append(time.perf_counter() - t0)
    use1 = resource.getrusage(resource.RUSAGE_SELF)
    peak = status_kib("VmHWM")
    pred = model.predict_proba(xt)[:, 1].astype("<f8")
    pred.tofile(opt["pred"])
    rec = {
        "train_seconds": min(times),
        "all_seconds": times,
        "rows": int(x.shape[0]),
        "values": nnz,
        "epochs": epochs,
        "fit_intercept": opt.get("intercept", "1") == "1",
        "nonzero_weights": int(np.count_nonzero(model.coef_)),
        "input_bytes": input_bytes(x),
        "peak_reset": int(peak_reset),
        "rss_before_kib": rss_before,
        "peak_kib": peak,
        # Over every timed fit, as the R contestants record them.
        "system_seconds": use1.ru_stime - use0.ru_stime,
        "minor_faults": use1.ru_minflt - use0.ru_minflt,
    }
    with open(opt["json"], "w") as f:
        f.write(json.dumps(rec) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
