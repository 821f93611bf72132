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

# Not a learner: the .C argument copies of a zendrel() call, timed alone.
COPIES = ".C copies alone"

GOAL_SPARSE_YARD = 1.25
GOAL_DENSE_YARD = 1.25
GOAL_R_LAYER = 1.2
GOAL_SK5 = 0.6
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
    with open(path) as f:
        doc = json.load(f)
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
            test = dict((d, t) for d, t, _ in DATASETS)[ds]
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
                with open(prefix + ".json") as fj:
                    r.update(json.load(fj))
                r["pred"] = prefix + ".pred.f64"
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
            if test not in ys:
                ys[test] = np.fromfile(os.path.join(out, "data", test, "y.f64"), dtype="<f8")
            p = np.fromfile(r["pred"], dtype="<f8")
            r["logloss"], r["auc"] = metrics(ys[test], p)
        r["rss_mib"] = max(rss) if rss else None
        r["rounds"] = len(ok)
        results.append(r)
    return results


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
        if r["dataset"] != ds or r["who"] == COPIES:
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
                  "<= 1", fmt(q), verdict(le(q, 1.0))])
    q = ratio(secs(r5), secs(s5))
    goals.append(["From R's dgCMatrix, five epochs / scikit-learn SGD five epochs",
                  "<= %.2g" % GOAL_SK5, fmt(q), verdict(le(q, GOAL_SK5))])
    for e, (a, b_) in ((1, (r1, s1)), (5, (r5, s5))):
        if a and b_:
            goals.append(["Holdout log loss, %d epoch(s): Zendrel vs scikit-learn SGD" % e,
                          "lower", "%.4f vs %.4f" % (a["logloss"], b_["logloss"]),
                          verdict(a["logloss"] < b_["logloss"])])
    goals.append(["Cost per stored value, 2^24 / 2^16 features (library; yardstick %s)" % fmt(flat_yard),
                  "flat up to cache effects", fmt(flat), ""])
    for e, (a, b_) in ((1, (r1, c1)), (5, (r5, c5))):
        q = ratio(secs(a), secs(b_))
        goals.append(["R layer (zendrel() on a dgCMatrix, .C copy included) / direct C++ call, %d epoch(s), 10^6 rows" % e,
                      "<= %.1f" % GOAL_R_LAYER, fmt(q), verdict(le(q, GOAL_R_LAYER))])
    q = ratio(ref, lib_small)
    goals.append(["Literal reference / library, 2x10^4 rows x 2^16 features (the design's speed-up)",
                  "(measured)", fmt(q), ""])

    # Where the R layer's time goes, one epoch on the 10^6-row set.
    cp = find(results, "ctr_1m", COPIES, 1)
    layer = None
    if r1 and c1 and cp:
        rest = r1["train_seconds"] - c1["train_seconds"] - cp["train_seconds"]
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
            if r["status"] == "ok" and r["who"] != COPIES:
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
