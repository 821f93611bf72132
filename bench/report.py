"""Writes report.md (and, through plot.R, the plots) from one benchmark run:
the Google Benchmark record gbench.json, the peer results listed in
results/manifest.tsv and machine.txt, all under OUT.

  python3 report.py --out=OUT --src=BENCH_SOURCES --t0=START_SECONDS
"""

import csv
import json
import math
import os
import re
import subprocess
import sys
import time

import numpy as np
from scipy.stats import rankdata

M = 1000000
F16, F20, F24 = 1 << 16, 1 << 20, 1 << 24

DATASETS = [
    ("ctr_1m", "ctr_test", "Sparse, click-through-like: 10^6 rows, 2^20 features"),
    ("ctr_100k", "ctr_test", "Sparse, click-through-like: its first 10^5 rows (all peers)"),
    ("dense", "dense_test", "Dense: 10^5 x 100"),
    ("spam", "spam_test", "kernlab's spam: 3000 training rows x 57"),
]
# The data frame benchmarks (bench/frames.R): the generated 10^6-row frame
# (the encoders; the fits score its first rows, no holdout) and
# modeldata's credit set.
FRAME_SETS = [("frame", None), ("credit", "credit_test")]
ENCODERS = [("encode_dict", "`zendrel_encode(label ~ ., df)`, dictionary"),
            ("encode_hash", "`zendrel_encode(label ~ ., df, hash_bits = 20)`"),
            ("smm", "`sparse.model.matrix(label ~ ., df)` (NA levels by `addNA()`, `na.pass`)")]
CREDIT = [("credit_zendrel", "Zendrel, `zendrel(Status ~ ., train)`, dictionary"),
          ("credit_glm", "`glm(binomial)` on `sparse.model.matrix()`, dense"),
          ("credit_cvglmnet", "`cv.glmnet(binomial)` on `sparse.model.matrix()`, lambda.min")]
GOAL_ENCODE = 0.1            # encoder / sparse.model.matrix (10x faster)
GOAL_FORMULA = 1.5           # zendrel(formula) / zendrel() on the encoded matrix

# Not a learner: the .C argument copies of a zendrel() call, timed alone.
COPIES = ".C copies alone"
# Zendrel from R on the row layout of the same sparse data.
DGR = "Zendrel (R, dgRMatrix)"
# Not learners either: the model the calls below share, and the calls on it.
MODEL = "model for the calls"
PREDICT_NATIVE, PREDICT_MATRIX = "predict (native)", "predict (matrix)"
ONE_ROW = [("continue", "dgc"), ("predict", "dgc"), ("continue", "dense"), ("predict", "dense")]
CALLS = [MODEL, PREDICT_NATIVE, PREDICT_MATRIX] + ["one-row %s (%s)" % c for c in ONE_ROW]
NOT_LEARNERS = set([COPIES] + CALLS)

GOAL_SPARSE_YARD = 1.25
GOAL_DENSE_YARD = 1.25
GOAL_R_LAYER = (1.1, 1.05)   # zendrel() / direct call, one and five epochs
GOAL_SK = (0.5, 0.25)        # zendrel() / scikit-learn SGD, one and five epochs
GOAL_SK_4T = (0.35, 0.25)    # the same with threads = 4
GOAL_DGR = 0.6               # one epoch from a dgRMatrix / from a dgCMatrix
GOAL_MEM_DGC = 0.6           # peak memory above the data / the input's bytes
GOAL_MEM_DGR = 0.25
GOAL_CONTINUE_MS = 10.0      # one-row zendrel_continue() at 2^20 features
GOAL_PREDICT_MS = 3.0        # one-row predict()
GOAL_INDEX_NS = 10.0


def options(argv):
    opt = {}
    for a in argv:
        k, v = a[2:].split("=", 1)
        opt[k] = v
    return opt


def read_kv(path):
    out = {}
    with open(path) as f:
        for line in f:
            if ":" in line:
                k, v = line.split(":", 1)
                out[k.strip()] = v.strip()
    return out


def metrics(y, p):
    """Holdout log loss (probabilities clipped to [1e-15, 1 - 1e-15]) and AUC
    (the rank statistic, ties sharing their mean rank)."""
    q = np.clip(p, 1e-15, 1 - 1e-15)
    ll = float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))
    if not np.all(np.isfinite(p)):
        return ll, float("nan")
    r = rankdata(p)
    n1 = float(np.sum(y == 1))
    n0 = float(len(y)) - n1
    auc = float((np.sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * n0))
    return ll, auc


# --- Google Benchmark -----------------------------------------------------------


def parse_gbench(path):
    # A failed or missing run leaves its figures n/a, not the report.
    try:
        with open(path) as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}, {}
    runs = {}
    for b in doc["benchmarks"]:
        m = re.match(r"(sparse|dense)/([a-z_]+)/rows:(\d+)/nfeat:(\d+)(?:/epochs:(\d+))?", b["name"])
        if not m:
            continue
        key = (m.group(1), m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5) or 1))
        runs[key] = b
    return doc.get("context", {}), runs


def g(runs, kind, who, rows, nfeat, epochs=1):
    b = runs.get((kind, who, rows, nfeat, epochs))
    if b is None or b.get("error_occurred"):
        return None
    return b


def fmt(v, digits=3):
    if v is None or (isinstance(v, float) and not math.isfinite(v)):
        return "n/a"
    if v == 0:
        return "0"
    a = abs(v)
    if a >= 1e6:
        return "%.3gM" % (v / 1e6) if a < 1e9 else "%.3gG" % (v / 1e9)
    if a >= 100:
        return "%.0f" % v
    return ("%%.%dg" % digits) % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for r in rows:
        out.append("| " + " | ".join(r) + " |")
    return "\n".join(out)


def verdict(ok):
    if ok is None:
        return "n/a"
    return "yes" if ok else "**no**"


# --- peers ----------------------------------------------------------------------


def load_peers(out):
    """One record per data set, contestant and epoch count: the best of its
    rounds (the shortest training time), with the largest peak RSS of its
    rounds and the number of rounds that finished."""
    path = os.path.join(out, "results", "manifest.tsv")
    if not os.path.exists(path):
        return []
    ys = {}
    groups = {}
    order = []
    with open(path) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            ds = row["dataset"]
            test = dict([(d, t) for d, t, _ in DATASETS] + FRAME_SETS)[ds]
            key = (ds, row["contestant"], int(row["epochs"]))
            if key not in groups:
                groups[key] = []
                order.append(key)
            r = {"dataset": ds, "who": key[1], "epochs": key[2], "status": row["status"],
                 "test": test}
            prefix = row["prefix"]
            try:
                with open(prefix + ".rss") as fr:
                    r["rss_mib"] = float(fr.read().split()[-1]) / 1024.0
            except (OSError, ValueError, IndexError):
                r["rss_mib"] = None
            if r["status"] == "ok":
                try:
                    with open(prefix + ".json") as fj:
                        r.update(json.load(fj))
                    r["pred"] = prefix + ".pred.f64"
                except (OSError, ValueError):
                    r["status"] = "failed"
            r["mem_extra"] = extra_memory(r)
            groups[key].append(r)
    results = []
    for key in order:
        rounds = groups[key]
        ok = [r for r in rounds if r["status"] == "ok"]
        rss = [r["rss_mib"] for r in rounds if r["rss_mib"] is not None]
        if not ok:
            r = dict(rounds[-1])
        else:
            r = dict(min(ok, key=lambda q: q["train_seconds"]))
            test = r["test"]
            if test is not None and test not in ys:
                ys[test] = np.fromfile(os.path.join(out, "data", test, "y.f64"), dtype="<f8")
            p = np.fromfile(r["pred"], dtype="<f8")
            if test is not None and len(p) == len(ys[test]):
                r["logloss"], r["auc"] = metrics(ys[test], p)
        r["rss_mib"] = max(rss) if rss else None
        # Memory: the largest of the rounds, as for the whole process.
        mem = [q["mem_extra"] for q in ok if q["mem_extra"] is not None]
        r["mem_extra"] = max(mem) if mem else None
        r["mem_rounds"] = len(mem)
        r["rounds"] = len(ok)
        results.append(r)
    return results


def extra_memory(r):
    """Bytes the fit took above the loaded data: the kernel's high-water
    mark after the fit less the RSS before it, the mark reset once the data
    was loaded (None where the reset did not take or was not measured)."""
    if r.get("peak_reset") != 1 or r.get("peak_kib") is None or r.get("rss_before_kib") is None:
        return None
    if r["peak_kib"] < 0 or r["rss_before_kib"] < 0:
        return None
    return (r["peak_kib"] - r["rss_before_kib"]) * 1024.0


def find(results, ds, who, epochs):
    for r in results:
        if r["dataset"] == ds and r["who"] == who and r["epochs"] == epochs and r["status"] == "ok":
            return r
    return None


def secs(r):
    return None if r is None else r["train_seconds"]


def peer_table(results, ds):
    rows = []
    for r in results:
        if r["dataset"] != ds or r["who"] in NOT_LEARNERS:
            continue
        if r["status"] != "ok":
            rows.append([r["who"], str(r["epochs"]), r["status"]] + ["n/a"] * 5 +
                        [fmt(r.get("rss_mib"))])
            continue
        t = r["train_seconds"]
        per_pass = r["epochs"] if r["who"].startswith(("Zendrel", "yardstick", "scikit")) else 1
        ref = find(results, ds, "Zendrel (R)", r["epochs"] if per_pass != 1 else 1)
        rows.append([
            r["who"], str(r["epochs"]), fmt(t), fmt(t * 1e9 / (r["values"] * per_pass)),
            fmt(r["rows"] * per_pass / t), "%.4f" % r["logloss"], "%.4f" % r["auc"],
            fmt(r.get("rss_mib")), fmt(ratio(t, secs(ref)), 3),
        ])
    return table(["contestant", "epochs", "train time (s)", "ns / stored value", "rows / s",
                  "holdout log loss", "AUC", "peak RSS (MiB)", "time / Zendrel (R)"], rows)


# --- headline figures -----------------------------------------------------------

HEADLINE_NOTES = """\
- Time ratios: the training time of each contestant (the fit alone, its best of
  %(rounds)s rounds of fresh processes, the rounds interleaved) on the 10^6 x 2^20
  set, from the same run. `zendrel()` trains with `save_loss = TRUE`; the direct
  C++ call (`zendrel_fit --method=library`) is the library's sparse entry point
  on the same column arrays, recording every step's loss too. The dgRMatrix is
  read from the set's row arrays (`new("dgRMatrix", ...)`, identical to
  `as(x, "RsparseMatrix")`), so no conversion happens in its process or clock.
- Memory: in each fit's own process, after the data is loaded and a full
  garbage collection, `5` is written to `/proc/self/clear_refs`, which resets the
  kernel's high-water mark (VmHWM) to the present RSS; the reset is checked (right
  after it VmHWM must equal VmRSS, else the figure is n/a). VmRSS is read before
  the fit and VmHWM right after it (before the holdout is scored); the difference
  is divided by the input's size: `object.size(x)` of the dgCMatrix or dgRMatrix
  (its slots), the CSR arrays' bytes for scikit-learn, the arrays' bytes for the
  direct call. The fit's result (model vectors, losses) counts as the fit's.
  glmnet runs on the first 10^5 rows only (on 10^6 rows its path takes many
  minutes); the 10^5-row figures of the others are beside it.
- Native prediction: `predict(fit, X)` on the holdout's dgCMatrix (10^5 rows)
  against `plogis(as.vector(X %%*%% w) + b)` with Matrix, `w` and the intercept `b`
  split from the fit before the clock; the best of %(predict_repeat)s calls in
  each process, each after a garbage collection. The model: one epoch of
  `zendrel(intercept = TRUE, save_loss = FALSE)` on the 10^6-row set, 2^20 + 1
  features, trained once and read back with `readRDS()`.
- One-row calls: on that model, `zendrel_continue(fit, x1, y1, progress = FALSE)`
  and `predict(fit, x1)`, `x1` the holdout's first row as a 1 x 2^20 dgCMatrix
  (`X[1, , drop = FALSE]`) or as a dense matrix; each call timed alone
  (`Sys.time()`), the median of %(calls)s calls after %(warmup)s untimed ones, each kind
  in its own process; the best round's median.
"""


def mib(v):
    return None if v is None else v / 2.0 ** 20


def headline_figures(results, machine):
    """The headline table, the memory table and the table of calls."""
    def get(ds, who, epochs=1):
        return find(results, ds, who, epochs)

    def missing(ds, who, epochs=1):
        for r in results:
            if r["dataset"] == ds and r["who"] == who and r["epochs"] == epochs:
                return "missing (%s: %s)" % (who, r["status"])
        return "missing (%s: not run)" % who

    def row(figure, goal, limit, num, den, what=None):
        """A ratio of two records' times, or the reason it is missing."""
        a, b = num, den
        if a is None or b is None:
            return [figure, goal, what or "missing", "n/a"]
        q = ratio(secs(a), secs(b))
        return [figure, goal, fmt(q), verdict(None if limit is None else q <= limit)]

    def why(*keys):
        for ds, who, ep in keys:
            if get(ds, who, ep) is None:
                return missing(ds, who, ep)
        return None

    R, C, SK = "Zendrel (R)", "Zendrel (C++ call)", "scikit-learn SGD"
    H = []
    for k, ep in enumerate((1, 5)):
        H.append(row("`zendrel()` on the 10^6 x 2^20 dgCMatrix / direct C++ call, %d epoch%s"
                     % (ep, "s" if ep > 1 else ""), "<= %.2f" % GOAL_R_LAYER[k], GOAL_R_LAYER[k],
                     get("ctr_1m", R, ep), get("ctr_1m", C, ep),
                     why(("ctr_1m", R, ep), ("ctr_1m", C, ep))))
    for k, ep in enumerate((1, 5)):
        H.append(row("`zendrel()` / scikit-learn SGD on CSR, %d epoch%s" % (ep, "s" if ep > 1 else ""),
                     "<= %.2f" % GOAL_SK[k], GOAL_SK[k], get("ctr_1m", R, ep), get("ctr_1m", SK, ep),
                     why(("ctr_1m", R, ep), ("ctr_1m", SK, ep))))
    R4 = "Zendrel (R, 4 threads)"
    for k, ep in enumerate((1, 5)):
        H.append(row("`zendrel(threads = 4)` / scikit-learn SGD on CSR, %d epoch%s" % (ep, "s" if ep > 1 else ""),
                     "<= %.2f" % GOAL_SK_4T[k], GOAL_SK_4T[k], get("ctr_1m", R4, ep), get("ctr_1m", SK, ep),
                     why(("ctr_1m", R4, ep), ("ctr_1m", SK, ep))))
    H.append(row("One epoch from the dgRMatrix / from the dgCMatrix (10^6 rows)",
                 "<= %.2f" % GOAL_DGR, GOAL_DGR, get("ctr_1m", DGR), get("ctr_1m", R),
                 why(("ctr_1m", DGR, 1), ("ctr_1m", R, 1))))

    def mem_ratio(ds, who, epochs=1):
        r = get(ds, who, epochs)
        if r is None:
            return None, missing(ds, who, epochs)
        if r.get("mem_extra") is None or not r.get("input_bytes"):
            return None, "n/a (peak not measured or its reset failed)"
        q = r["mem_extra"] / r["input_bytes"]
        return q, "%s (%s MiB above %s MiB of input)" % (
            fmt(q), fmt(mib(r["mem_extra"])), fmt(mib(r["input_bytes"])))

    for label, ds, who, goal in (
            ("`zendrel()` from the dgCMatrix, 10^6 rows, one epoch", "ctr_1m", R, GOAL_MEM_DGC),
            ("`zendrel()` from the dgRMatrix, 10^6 rows, one epoch", "ctr_1m", DGR, GOAL_MEM_DGR),
            ("`zendrel(threads = 4)` from the dgCMatrix, 10^6 rows, one epoch", "ctr_1m",
             "Zendrel (R, 4 threads)", GOAL_MEM_DGC),
            ("scikit-learn SGD on CSR, 10^6 rows, one epoch", "ctr_1m", SK, None),
            ("glmnet, default path, on the 10^5-row set (10^6 rows too slow)", "ctr_100k",
             "glmnet (default path)", None),
            ("glmnet, one lambda, on the 10^5-row set", "ctr_100k", "glmnet (one lambda)", None)):
        q, text = mem_ratio(ds, who)
        H.append(["Peak memory above the data / input bytes: " + label,
                  "<= %.2f" % goal if goal else "(peer, for comparison)", text,
                  "" if goal is None else verdict(None if q is None else q <= goal)])

    nat, mat = get("ctr_1m", PREDICT_NATIVE), get("ctr_1m", PREDICT_MATRIX)
    agree = ""
    if nat and mat:
        pn, pm = np.fromfile(nat["pred"], dtype="<f8"), np.fromfile(mat["pred"], dtype="<f8")
        if len(pn) == len(pm):
            agree = "; largest probability difference %s" % fmt(float(np.max(np.abs(pn - pm))))
    r = row("`predict(fit, X)` on the holdout's dgCMatrix (10^5 rows, 2^20 + 1 features) / "
            "`plogis(X %*% w + b)` with Matrix", "(no goal set; < 1 is faster)", None, nat, mat,
            why(("ctr_1m", PREDICT_NATIVE, 1), ("ctr_1m", PREDICT_MATRIX, 1)))
    r[2] += agree
    r[3] = ""
    H.append(r)

    def one_row(call, input_):
        who = "one-row %s (%s)" % (call, input_)
        r = get("ctr_1m", who)
        return (None, missing("ctr_1m", who)) if r is None else (r["train_seconds"] * 1e3, None)

    for call, input_ in ONE_ROW:
        ms, err = one_row(call, input_)
        goal = GOAL_CONTINUE_MS if call == "continue" else GOAL_PREDICT_MS
        what = ("`zendrel_continue(fit, x1, y1)`" if call == "continue" else "`predict(fit, x1)`")
        kind = "a one-row dgCMatrix" if input_ == "dgc" else "a one-row dense matrix"
        H.append(["%s, median ms, x1 %s, 2^20 + 1 model features" % (what, kind),
                  "<= %g ms%s" % (goal, "" if input_ == "dgc" else " (the dgCMatrix goal)"),
                  err or fmt(ms), verdict(None if ms is None else ms <= goal)])
    H.append(["Machine", "", "%s; %s cores; %s; %s" % (
        machine.get("cpu"), machine.get("cores"), machine.get("memory"), machine.get("kernel", "?")), ""])
    resets = [r for r in results if r.get("input_bytes")]
    H.append(["Peak reset through /proc/self/clear_refs took in", "every fit",
              "%d of %d fits (best records)" % (sum(1 for r in resets if r.get("mem_extra") is not None),
                                               len(resets)), ""])

    # Every fit's memory on the sparse sets.
    M_rows = []
    for ds in ("ctr_1m", "ctr_100k"):
        for r in results:
            if r["dataset"] != ds or r["who"] in NOT_LEARNERS:
                continue
            if r["status"] != "ok":
                M_rows.append([ds, r["who"], str(r["epochs"]), r["status"], "n/a", "n/a", "n/a"])
                continue
            ok = r.get("mem_extra") is not None and r.get("input_bytes")
            M_rows.append([ds, r["who"], str(r["epochs"]), fmt(mib(r.get("input_bytes"))),
                           fmt(mib(r.get("mem_extra"))),
                           fmt(r["mem_extra"] / r["input_bytes"]) if ok else "n/a",
                           fmt(r.get("rss_mib"))])
    memory = table(["data", "contestant", "epochs", "input (MiB)", "peak above the data (MiB)",
                    "/ input", "whole process peak (MiB)"], M_rows)

    C_rows = []
    for who in CALLS:
        r = get("ctr_1m", who)
        if r is None:
            C_rows.append([who, missing("ctr_1m", who), "", "", ""])
        elif who == MODEL:
            C_rows.append([who + " (trained once; not a figure)", fmt(r["train_seconds"] * 1e3),
                           "", "", "1"])
        elif who.startswith("one-row"):
            C_rows.append([who, fmt(r["median_seconds"] * 1e3), fmt(r["min_seconds"] * 1e3),
                           fmt(r["max_seconds"] * 1e3), str(r["rounds"])])
        else:
            C_rows.append([who + ", 10^5 holdout rows", fmt(r["train_seconds"] * 1e3), "", "",
                           str(r["rounds"])])
    calls = table(["call", "ms (best round: best call, or median of one-row calls)",
                   "fastest one-row call", "slowest one-row call", "rounds"], C_rows)
    return H, memory, calls


# --- data frames -----------------------------------------------------------------


def frame_figures(results):
    """Headline rows of the data frame benchmarks, the table of the
    encoders and fits on the generated frame, and the credit table."""
    def get(ds, who, epochs=1):
        return find(results, ds, who, epochs)

    def status(ds, who):
        for r in results:
            if r["dataset"] == ds and r["who"] == who:
                return "missing (%s: %s)" % (who, r["status"])
        return "missing (%s: not run)" % who

    H = []
    smm = get("frame", "smm")
    for who, label in ENCODERS[:2]:
        r = get("frame", who)
        q = ratio(secs(r), secs(smm))
        H.append([label + " / `sparse.model.matrix()`, 10^6-row frame, 8 factors and 2 numbers",
                  "<= %.2f" % GOAL_ENCODE,
                  fmt(q) if q is not None else status("frame", who if r is None else "smm"),
                  verdict(None if q is None else q <= GOAL_ENCODE)])
    ff, fm = get("frame", "fit_formula"), get("frame", "fit_matrix")
    q = ratio(secs(ff), secs(fm))
    same = ""
    if ff and fm:
        a, b = np.fromfile(ff["pred"], dtype="<f8"), np.fromfile(fm["pred"], dtype="<f8")
        same = "; same model (first 10^5 rows' probabilities identical): %s" % (
            "yes" if len(a) == len(b) and len(a) > 0 and np.array_equal(a, b) else "**no**")
    H.append(["`zendrel(label ~ ., df)` one epoch / `zendrel()` on the encoded dgCMatrix, 10^6 rows",
              "<= %.2f" % GOAL_FORMULA,
              (fmt(q) + same) if q is not None else status("frame", "fit_formula" if ff is None else "fit_matrix"),
              verdict(None if q is None else q <= GOAL_FORMULA)])
    rows = []
    for who, label in ENCODERS + [("fit_formula", "`zendrel(label ~ ., df)`, one epoch"),
                                  ("fit_matrix", "`zendrel()` on the encoded dgCMatrix, one epoch")]:
        r = get("frame", who)
        if r is None:
            rows.append([label, status("frame", who)] + [""] * 5)
            continue
        mem = r.get("mem_extra")
        rows.append([label, fmt(r["train_seconds"]), fmt(mib(mem)),
                     fmt(None if mem is None else mem / r["input_bytes"]),
                     fmt(r.get("columns", r.get("features"))), fmt(r.get("stored")),
                     str(r["rounds"])])
    frame = table(["call", "seconds", "peak above the data (MiB)", "/ input bytes",
                   "columns", "stored values", "rounds"], rows)
    rows = []
    for who, label in CREDIT:
        r = None
        for e in (1, 5):
            r = r or get("credit", who, e)
        if r is None or "logloss" not in r:
            rows.append([label, status("credit", who), "", "", ""])
            continue
        rows.append([label, fmt(r["train_seconds"] * 1e3), "%.4f" % r["logloss"], "%.4f" % r["auc"],
                     str(r["rounds"])])
    credit = table(["contestant", "train time (ms)", "holdout log loss", "holdout AUC", "rounds"], rows)
    return H, frame, credit


FRAME_NOTES = """The frame (bench/frame.R, a fixed seed): 10^6 rows; 8 factor columns of 10, 37,
139, 518, 1931, 7197, 26827 and 10^5 declared levels, each drawn with a Zipf-like
skew (weight 1 / rank), 0.1%% of each NA; 2 Gaussian numbers, one with 0.1%% NA; a
0/1 label from a logistic truth. Zendrel reads it as it is (`na_numeric = "zero"`:
NA levels are a level "NA", an NA number reads 0 plus an indicator). For
`sparse.model.matrix()` every factor's NA is made a level by `addNA()` before the
clock and `options(na.action = "na.pass")` keeps the rows with an NA number (as NA
values), so both encode all 10^6 rows; it keeps every declared level (used or not)
and drops each factor's first, Zendrel has one column per level seen. Memory: the
peak above the loaded data (VmHWM reset through clear_refs, as for the fits above)
over `object.size()` of the frame (of the dgCMatrix for the fit from it). The
fits: alpha = %(hyper)s as everywhere, `zendrel()` from the frame encodes inside
its clock; from the matrix, `zendrel_encode()` ran before the clock.

The credit set (modeldata's `credit_data`, bench/credit.R): the demo's split (3000
training rows, 1454 held out; bad is the event). Zendrel reads the data frame with
NAs, `standardize = TRUE, na_numeric = "zero"`, alpha, beta, lambda1, lambda2 =
%(credit)s, %(epochs)s epochs (the demo's); glm and cv.glmnet (10 folds, seed 1,
scored at lambda.min) read `sparse.model.matrix()` of the frame with the demo's NA
handling for glm (an NA number 0 beside a 0/1 column, an NA level a level "NA"),
built on all rows before the split. Times: the best of 5 fits in each of the
rounds' processes (cv.glmnet: one fit a process).
"""


# --- the report -----------------------------------------------------------------


def main(argv):
    opt = options(argv)
    out, src, t0 = opt["out"], opt["src"], float(opt["t0"])
    machine = read_kv(os.path.join(out, "machine.txt"))
    context, runs = parse_gbench(os.path.join(out, "gbench.json"))
    results = load_peers(out)

    def best(kind, who, rows, nfeat, epochs=1):
        b = g(runs, kind, who, rows, nfeat, epochs)
        return None if b is None else b["best_ms"] / 1e3

    def nspv(kind, who, rows, nfeat, epochs=1):
        b = g(runs, kind, who, rows, nfeat, epochs)
        return None if b is None else b["ns_per_value"]

    nnz_main = None
    b = g(runs, "sparse", "library", M, F20)
    if b:
        nnz_main = b["values"]

    # Sparse figures of the main set, from the one Google Benchmark run.
    lib1 = best("sparse", "library", M, F20)
    lib2 = best("sparse", "library", M, F20, 2)
    yard = best("sparse", "yardstick", M, F20)
    yardp = best("sparse", "yardstick_prefetch", M, F20)
    yardi = best("sparse", "yardstick_interleaved", M, F20)
    epoch_only = None if lib1 is None or lib2 is None else lib2 - lib1
    index = None if epoch_only is None else lib1 - epoch_only
    index_ns = None if index is None or not nnz_main else index * 1e9 / nnz_main
    ref = best("sparse", "reference", 20000, F16)
    lib_small = best("sparse", "library", 20000, F16)
    yard_small = best("sparse", "yardstick", 20000, F16)
    flat = ratio(nspv("sparse", "library", M, F24), nspv("sparse", "library", M, F16))
    flat_yard = ratio(nspv("sparse", "yardstick", M, F24), nspv("sparse", "yardstick", M, F16))

    r1 = find(results, "ctr_1m", "Zendrel (R)", 1)
    r5 = find(results, "ctr_1m", "Zendrel (R)", 5)
    c1 = find(results, "ctr_1m", "Zendrel (C++ call)", 1)
    c5 = find(results, "ctr_1m", "Zendrel (C++ call)", 5)
    s1 = find(results, "ctr_1m", "scikit-learn SGD", 1)
    s5 = find(results, "ctr_1m", "scikit-learn SGD", 5)

    def le(x, limit):
        return None if x is None else x <= limit

    goals = []
    q = ratio(lib1, yard)
    goals.append(["Sparse 10^6 x 2^20, one epoch from CSC (row index included) / yardstick on CSR",
                  "<= %.2f" % GOAL_SPARSE_YARD, fmt(q), verdict(le(q, GOAL_SPARSE_YARD))])
    q = ratio(epoch_only, yard)
    goals.append(["Sparse 10^6 x 2^20, one epoch without the row index (2-epoch call minus 1-epoch call) / yardstick",
                  "<= %.2f" % GOAL_SPARSE_YARD, fmt(q), verdict(le(q, GOAL_SPARSE_YARD))])
    q = ratio(lib1, yardp)
    goals.append(["Sparse, one epoch / yardstick with prefetching",
                  "(for information)", fmt(q), ""])
    q = ratio(epoch_only, yardi)
    goals.append(["Sparse, one epoch without the row index / the loop on interleaved state with prefetching (leaves the three arrays)",
                  "(for information)", fmt(q), ""])
    goals.append(["Once-per-call work (row index, state in and out), ns per stored value (2 x one-epoch call - two-epoch call)",
                  "< %g" % GOAL_INDEX_NS, fmt(index_ns), verdict(None if index_ns is None else index_ns < GOAL_INDEX_NS)])
    for rows, cols in ((100000, 100), (10000, 10000)):
        q = ratio(best("dense", "library", rows, cols), best("dense", "yardstick", rows, cols))
        goals.append(["Dense %s x %s, one epoch / yardstick" % (fmt(rows), fmt(cols)),
                      "<= %.2f" % GOAL_DENSE_YARD, fmt(q), verdict(le(q, GOAL_DENSE_YARD))])
    q = ratio(secs(r1), secs(s1))
    goals.append(["From R's dgCMatrix, one epoch / scikit-learn SGD one epoch on CSR (10^6 rows)",
                  "<= %.2f" % GOAL_SK[0], fmt(q), verdict(le(q, GOAL_SK[0]))])
    q = ratio(secs(r5), secs(s5))
    goals.append(["From R's dgCMatrix, five epochs / scikit-learn SGD five epochs",
                  "<= %.2f" % GOAL_SK[1], fmt(q), verdict(le(q, GOAL_SK[1]))])
    for e, (a, b_) in ((1, (r1, s1)), (5, (r5, s5))):
        if a and b_:
            goals.append(["Holdout log loss, %d epoch(s): Zendrel vs scikit-learn SGD" % e,
                          "lower", "%.4f vs %.4f" % (a["logloss"], b_["logloss"]),
                          verdict(a["logloss"] < b_["logloss"])])
    goals.append(["Cost per stored value, 2^24 / 2^16 features (library; yardstick %s)" % fmt(flat_yard),
                  "flat up to cache effects", fmt(flat), ""])
    for k, (e, (a, b_)) in enumerate(((1, (r1, c1)), (5, (r5, c5)))):
        q = ratio(secs(a), secs(b_))
        goals.append(["R layer (zendrel() on a dgCMatrix, any copy included) / direct C++ call, %d epoch(s), 10^6 rows" % e,
                      "<= %.2f" % GOAL_R_LAYER[k], fmt(q), verdict(le(q, GOAL_R_LAYER[k]))])
    q = ratio(ref, lib_small)
    goals.append(["Literal reference / library, 2x10^4 rows x 2^16 features (the design's speed-up)",
                  "(measured)", fmt(q), ""])

    headline, memory, calls = headline_figures(results, machine)
    frame_head, frame_table, credit_table = frame_figures(results)
    headline = headline[:-2] + frame_head + headline[-2:]

    # Where the R layer's time goes, one epoch on the 10^6-row set.
    cp = find(results, "ctr_1m", COPIES, 1)
    layer = None
    rest = None
    if r1 and c1 and cp:
        rest = r1["train_seconds"] - c1["train_seconds"] - cp["train_seconds"]
    # Once zendrel() reads its data in place, a .C call's copies are no
    # part of it, and the difference says nothing.
    if rest is not None and rest >= 0:
        layer = table(["part of zendrel(), one epoch, 10^6 x 2^20", "seconds", "share"], [
            ["the library's work (the direct C++ call)", fmt(secs(c1)), "%.0f%%" % (100 * secs(c1) / secs(r1))],
            ["the `.C` copies of the arguments (a `.C` call with nobs = 0)", fmt(secs(cp)), "%.0f%%" % (100 * secs(cp) / secs(r1))],
            ["the rest: input checks, result and fit bookkeeping (by difference)", fmt(rest), "%.0f%%" % (100 * rest / secs(r1))],
            ["zendrel() in all", fmt(secs(r1)), "100%"],
        ])

    # Points for the plots.
    with open(os.path.join(out, "points.tsv"), "w") as f:
        f.write("dataset\tcontestant\tepochs\tseconds\tlogloss\n")
        for r in results:
            if (r["status"] == "ok" and r["who"] not in NOT_LEARNERS
                    and r["dataset"] in [d for d, _, _ in DATASETS]):
                f.write("%s\t%s\t%d\t%.9g\t%.9g\n" % (r["dataset"], r["who"], r["epochs"],
                                                     r["train_seconds"], r["logloss"]))
    feats = [F16, 1 << 18, F20, 1 << 22, F24]
    with open(os.path.join(out, "scaling.tsv"), "w") as f:
        f.write("nfeat\tcontestant\tns_per_value\n")
        for nf in feats:
            for who in ("library", "yardstick", "yardstick_prefetch", "yardstick_interleaved",
                        "state_read"):
                v = nspv("sparse", who, M, nf)
                if v is not None:
                    f.write("%d\t%s\t%.9g\n" % (nf, who, v))
    plots = subprocess.run(["Rscript", os.path.join(src, "plot.R"), out],
                           capture_output=True, text=True)
    if plots.returncode != 0:
        sys.stderr.write(plots.stdout + plots.stderr)

    # The Google Benchmark table, in run order.
    gb_rows = []
    for key, b in runs.items():
        kind, who, rows, nfeat, epochs = key
        if b.get("error_occurred"):
            gb_rows.append([b["name"].split("/iterations")[0], "error: " + b.get("error_message", "")] + [""] * 4)
            continue
        gb_rows.append([
            "%s/%s" % (kind, who), fmt(rows), fmt(nfeat), str(epochs), str(b["iterations"]),
            fmt(b["best_ms"]), fmt(b["mean_ms"]), fmt(b["ns_per_value"]), fmt(b["rows_per_s"]),
        ])

    scale_rows = []
    base = nspv("sparse", "library", M, F20)
    for rows in (M // 100, M // 10, M):
        scale_rows.append([fmt(rows), "2^20", fmt(best("sparse", "library", rows, F20)),
                           fmt(nspv("sparse", "library", rows, F20)),
                           fmt(ratio(nspv("sparse", "library", rows, F20), base)),
                           fmt(nspv("sparse", "yardstick", rows, F20))])
    feat_rows = []
    base = nspv("sparse", "library", M, F16)
    for nf in feats:
        lib = nspv("sparse", "library", M, nf)
        feat_rows.append(["2^%d" % int(round(math.log2(nf))), fmt(best("sparse", "library", M, nf)),
                          fmt(lib), fmt(ratio(lib, base)),
                          fmt(nspv("sparse", "yardstick", M, nf)),
                          fmt(nspv("sparse", "yardstick_prefetch", M, nf)),
                          fmt(nspv("sparse", "yardstick_interleaved", M, nf)),
                          fmt(nspv("sparse", "state_read", M, nf)),
                          fmt(ratio(lib, nspv("sparse", "yardstick", M, nf)))])

    wall = time.time() - t0
    hyper = machine.get("zendrel_hyper", "?").split(",")
    L = []
    L.append("# Zendrel benchmark report\n")
    L.append("Written by `make bench` (started %s). Every ratio below comes from this one run.\n"
             % machine.get("started", "?"))
    L.append("- Machine: %s, %s cores usable by this run (caches %s, L2 per core), %s GiB; %s." % (
        machine.get("cpu"), machine.get("cores"), machine.get("caches"),
        machine.get("memory", "?").replace(" GiB", ""),
        machine.get("compiler")))
    L.append("- Peers: %s, glmnet %s, scikit-learn %s (numpy %s); Google Benchmark %s." % (
        machine.get("R"), machine.get("glmnet"), machine.get("scikit-learn"), machine.get("numpy"),
        machine.get("google-benchmark")))
    L.append("- Single-threaded throughout: OPENBLAS_NUM_THREADS=1, OMP_NUM_THREADS=1 and "
             "MKL_NUM_THREADS=1 for every process; one contestant runs at a time, each in a "
             "process of its own.")
    L.append("- Whole run (`make bench`: setup check, build, data, every benchmark, this report): "
             "**%.0f s** wall time." % wall)
    L.append("- The yardstick computes the library's bits (checked on sparse and dense data "
             "before timing): **%s**." % context.get("yardstick_matches_library", "?"))
    L.append("")
    L.append("## Headline figures\n")
    L.append("Each figure beside its goal, from this run: times are each contestant's best "
             "round, memory the largest of its rounds. Machine: %s; %s cores usable of the "
             "machine's (single-threaded runs); %s GiB; %s. How each is measured follows the "
             "table (see also Settings).\n" % (
                 machine.get("cpu"), machine.get("cores"),
                 machine.get("memory", "?").replace(" GiB", ""), machine.get("kernel", "?")))
    L.append(table(["figure", "goal", "measured", "met"], headline))
    L.append("")
    L.append(HEADLINE_NOTES % dict(calls=machine.get("calls", "?"),
                                   warmup=machine.get("warmup", "?"),
                                   predict_repeat=machine.get("predict_repeat", "?"),
                                   rounds=machine.get("rounds", "?")))
    L.append("### Peak memory above the loaded data\n")
    L.append(memory)
    L.append("")
    L.append("### Calls on a model of the 10^6-row set\n")
    L.append(calls)
    L.append("")
    L.append("## Data frames\n")
    L.append(FRAME_NOTES % dict(hyper=machine.get("zendrel_hyper", "?"),
                                credit=machine.get("credit_hyper", "?"),
                                epochs=machine.get("credit_epochs", "?")))
    L.append(frame_table)
    L.append("")
    L.append("modeldata's credit set, holdout of 1454 rows:\n")
    L.append(credit_table)
    L.append("")
    L.append("## Goals\n")
    L.append(table(["figure", "goal", "measured", "met"], goals))
    L.append("")
    if layer:
        L.append("What the R layer adds (each part the best of its own runs, so the parts need "
                 "not sum exactly):\n")
        L.append(layer)
        L.append("")
    L.append("## Settings\n")
    L.append("- Zendrel everywhere: alpha = %s, beta = %s, lambda1 = %s, lambda2 = %s, "
             "`save_loss = TRUE` (the R default; the C++ calls and the yardstick also record "
             "every step's loss). Sparse sets carry their own bias feature (id 0, in every "
             "row), so `intercept = FALSE`; the dense sets use `intercept = TRUE` from R, and "
             "the C++ contestants get the same column of ones before their clock starts."
             % tuple(hyper))
    L.append("- scikit-learn: `SGDClassifier(loss=\"log_loss\", penalty=\"elasticnet\", "
             "l1_ratio=%s, max_iter=epochs, tol=None, shuffle=False)`, on a CSR matrix for "
             "sparse sets and a C-ordered array for dense ones; its alpha picked per data set "
             "and epoch count by holdout log loss (10^6 rows: 3e-5 for one epoch, 1e-5 for "
             "five; 10^5 rows: 3e-4 and 1e-4; dense: 3e-3; spam: 1e-2). Zendrel's were not "
             "tuned per set." % machine.get("sk_l1_ratio", "?"))
    L.append("- glmnet: `family = \"binomial\"`, defaults otherwise (standardize, intercept). "
             "The default path of 100 lambdas is scored at its best lambda on the holdout; "
             "\"one lambda\" fits 1.5 times that lambda alone (a single lambda at the best "
             "itself takes minutes to converge on the sparse set). glmnet and glm do not run "
             "on the 10^6-row set; limit %s s per glmnet fit." % machine.get("glmnet_timeout", "?"))
    L.append("- glm: `glm(y ~ x, family = binomial())` on the dense matrix.")
    L.append("- Train time is the fit alone, the best of %s rounds: each round runs every "
             "contestant of a data set once, each in a fresh process, so every time is a first "
             "fit in its process (on spam, whose fits take milliseconds, the best of 5 fits in "
             "the process); glmnet's path on the sparse set runs in one round. Reading the files "
             "and scoring the holdout are outside the clock. For Zendrel from R it is the whole `zendrel()` call: "
             "argument checks, the `.C` copies and the library's row index. ns per stored "
             "value and rows/s count every pass (glmnet and glm: the whole fit per stored "
             "value). Peak RSS is the whole process's (`/usr/bin/time`), data included: R "
             "and Python carry their interpreters. Holdout log loss clips probabilities to "
             "[1e-15, 1 - 1e-15]; AUC is the rank statistic; peak RSS is the largest of the "
             "rounds." % machine.get("rounds", "?"))
    L.append("- Data, generated from fixed seeds: click-through-like rows hold a bias feature "
             "and one value (1.0) for each of 26 fields, each drawn with a Zipf-like skew "
             "(exponent 1.1) over its vocabulary of 10 .. 10^6 values and hashed into the "
             "feature space: 27 distinct stored values per row; labels from a logistic ground "
             "truth with one hashed feature in five weighted. Holdout: 10^5 rows of another "
             "stream. Dense: Gaussian features, every fifth with a weight, score standard "
             "deviation 2; holdout 10^5 rows. Spam: the split of the demo (3000 rows in a fixed "
             "random order for training, 1601 held out), log1p and standardisation with the "
             "training rows' moments.\n")
    for ds, test, title in DATASETS:
        L.append("## %s\n" % title)
        L.append(peer_table(results, ds))
        L.append("")
    L.append("![Holdout log loss against training time](logloss_vs_time.png)\n")
    L.append("## The entry points called directly (Google Benchmark)\n")
    L.append("The contestants on one data set run round-robin, one call each per round, each "
             "call from a zero model with only the call timed, so that all of them see the same "
             "machine (it is shared); the figures take each contestant's best call (mean ms: the "
             "mean). ns per value counts stored "
             "values (sparse) or matrix elements (dense) per pass. `library` is the entry "
             "point on CSC or column-major data (row index included); `yardstick` the "
             "tightest loop of the same arithmetic on CSR or on the same column-major data "
             "(transposed in blocks of rows); `yardstick_prefetch` the same touching the "
             "state two rows ahead; `yardstick_interleaved` the same on w, z and sqgrad copied "
             "into one 32-byte record per feature for the call (and back), with prefetching: "
             "not the goals' yardstick, but what a change of layout can buy; `state_read` reads every row's w, z and sqgrad and does "
             "nothing else (the memory floor); `csc_to_csr` a plain counting pass; "
             "`reference` the literal model of the tests. (Debian's Google Benchmark warns that it "
             "was built in debug mode; that concerns its own loop, not these figures, which are "
             "timed around each call.)\n")
    L.append(table(["benchmark", "rows", "nfeat", "epochs", "iterations", "best ms", "mean ms",
                    "ns / value", "rows / s"], gb_rows))
    L.append("")
    if lib1 is not None and lib2 is not None:
        L.append("Derived from the 10^6 x 2^20 calls: one epoch of training %s ms (%s ns per "
                 "stored value; the two-epoch call less the one-epoch call), the once-per-call "
                 "rest, mostly the row index, %s ms (%s ns per stored value); "
                 "the library's extra memory for the index is (nobs + 1) x 8 + stored values "
                 "x 12 bytes, %s MiB here.\n" % (
                     fmt(epoch_only * 1e3), fmt(epoch_only * 1e9 / nnz_main), fmt(index * 1e3),
                     fmt(index_ns), fmt(((M + 1) * 8 + nnz_main * 12) / 2 ** 20)))
    L.append("Reduced sparse set (2x10^4 rows, 2^16 features, one epoch): the literal "
             "reference %s s, the library %s ms, the yardstick %s ms: the library is **%sx** "
             "faster than the reference (the yardstick %sx).\n" % (
                 fmt(ref), fmt(None if lib_small is None else lib_small * 1e3),
                 fmt(None if yard_small is None else yard_small * 1e3),
                 fmt(ratio(ref, lib_small)), fmt(ratio(ref, yard_small))))
    L.append("## Scaling, Zendrel alone (direct call, one epoch)\n")
    L.append("Rows, at 2^20 features:\n")
    L.append(table(["rows", "nfeat", "time (s)", "ns / stored value", "vs 10^6 rows",
                    "yardstick ns / value"], scale_rows))
    L.append("\nFeatures, at 10^6 rows and 27 stored values per row:\n")
    L.append(table(["nfeat", "time (s)", "ns / stored value", "vs 2^16", "yardstick",
                    "yardstick + prefetch", "interleaved + prefetch", "state read alone",
                    "library / yardstick"],
                   feat_rows))
    L.append("\n![Cost per stored value against the number of features](scaling.png)\n")
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(L) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
