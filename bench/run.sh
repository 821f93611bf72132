#!/bin/bash
# Runs the whole benchmark: generates the data (once per generator
# version), runs the Google Benchmark binary, every contestant of the peer
# comparison and the calls on a fitted model, each in a process of its own
# under /usr/bin/time for its peak memory (fits also measure their peak
# above the loaded data from inside), then writes report.md and the plots.
# A contestant that fails shows as missing in the report.
#
#   bench/run.sh OUT RLIB [T0]
#
# OUT is the CMake build folder of the benchmarks (the programs are in
# OUT/bench); RLIB the library folder where Zendrel is installed; T0 the
# start of the whole run in seconds since the epoch (default: now).
set -euo pipefail

out=$(cd "$1" && pwd)
rlib=$(cd "$2" && pwd)
t0=${3:-$(date +%s.%N)}
src=$(cd "$(dirname "$0")" && pwd)
bin=$out/bench
data=$out/data
res=$out/results

# Cores this run may use (taskset narrows them), and the machine's.
cores="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc) of $(getconf _NPROCESSORS_ONLN)"

# Single-threaded, every peer: the BLAS, OpenMP and anything else that asks.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 \
       OPENBLAS_MAIN_FREE=1 R_LIBS="$rlib" R_LIBS_USER=NULL
PY=/usr/bin/python3

# The same hyper-parameters for Zendrel everywhere; scikit-learn's alpha
# (its regularisation strength, which also sets its step sizes) was picked
# per data set and epoch count by holdout log loss from 1e-6 .. 3e-2.
ZENDREL_HYPER=0.1,1,1,1
SK_L1_RATIO=0.15
# On the credit set, the settings of demo/demo.R (its alpha picked there by
# the first pass's progressive loss): alpha 0.2, lambda1 0.5, lambda2 1.
CREDIT_HYPER=0.2,1,0.5,1
CREDIT_EPOCHS=5
sk_alpha() {  # data set, epochs
  case $1 in
    ctr_1m) [ "$2" = 1 ] && echo 3e-5 || echo 1e-5 ;;
    ctr_100k) [ "$2" = 1 ] && echo 3e-4 || echo 1e-4 ;;
    dense) echo 3e-3 ;;
    spam) echo 1e-2 ;;
  esac
}
# Every contestant runs ROUNDS times, each time in a fresh process, the
# rounds of a data set interleaved (this machine may be shared); within a
# process its fit is timed REPEAT times from scratch. The report keeps the
# best.
ROUNDS=3
REPEAT=1
GLMNET_TIMEOUT=300
# The calls on a fitted model: one-row calls timed one by one, the median
# of CALLS after WARMUP untimed; the holdout scored PREDICT_REPEAT times.
CALLS=50
WARMUP=5
PREDICT_REPEAT=20

log() { printf '[bench %5.0fs] %s\n' "$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {print a - b}')" "$*"; }

# --- data -------------------------------------------------------------
stamp=$(cat "$src/data.h" "$src/data.cpp" "$src/make_data.cpp" "$src/spam.R" | sha1sum | cut -c1-16)
if [ "$(cat "$data/stamp" 2>/dev/null)" != "$stamp" ]; then
  log "generating data into $data"
  rm -rf "$data"
  mkdir -p "$data"
  "$bin/zendrel_make_data" --dir="$data"
  Rscript "$src/spam.R" "$data"
  echo "$stamp" > "$data/stamp"
else
  log "data up to date in $data"
fi

# The data frames: the generated 10^6-row frame and modeldata's credit
# set, each once per version of its script.
frames=$data/frames
fstamp=$(cat "$src/frame.R" "$src/credit.R" | sha1sum | cut -c1-16)
if [ "$(cat "$frames/stamp" 2>/dev/null)" != "$fstamp" ]; then
  log "generating the data frames into $frames"
  rm -rf "$frames" "$data/credit_test"
  mkdir -p "$frames"
  Rscript "$src/frame.R" "$frames/frame.rds"
  Rscript "$src/credit.R" "$data"
  echo "$fstamp" > "$frames/stamp"
fi

# --- the machine --------------------------------------------------------
{
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cores: $cores"
  echo "caches: $(lscpu -C=NAME,ONE-SIZE 2>/dev/null | awk 'NR > 1 && $1 ~ /^L[23]$/ {printf "%s%s %s", sep, $1, $2; sep = ", "}')"
  echo "memory: $(free -g | awk '/^Mem:/ {print $2}') GiB"
  echo "kernel: $(uname -sr)"
  echo "compiler: $(c++ --version | head -1)"
  echo "R: $(Rscript -e 'cat(R.version.string)')"
  echo "glmnet: $(Rscript -e 'cat(as.character(packageVersion("glmnet")))')"
  echo "scikit-learn: $($PY -c 'import sklearn; print(sklearn.__version__)')"
  echo "numpy: $($PY -c 'import numpy; print(numpy.__version__)')"
  echo "google-benchmark: $(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo unknown)"
  echo "zendrel_hyper: $ZENDREL_HYPER"
  echo "sk_l1_ratio: $SK_L1_RATIO"
  echo "glmnet_timeout: $GLMNET_TIMEOUT"
  echo "credit_hyper: $CREDIT_HYPER"
  echo "credit_epochs: $CREDIT_EPOCHS"
  echo "repeat: $REPEAT"
  echo "rounds: $ROUNDS"
  echo "calls: $CALLS"
  echo "warmup: $WARMUP"
  echo "predict_repeat: $PREDICT_REPEAT"
  echo "started: $(date -u -d @"${t0%.*}" '+%Y-%m-%d %H:%M UTC')"
} > "$out/machine.txt"

# --- Google Benchmark -------------------------------------------------------
log "Google Benchmark: the entry points, the reference and the yardstick"
# A failure here leaves its figures missing from the report, not the run.
rm -f "$out/gbench.json"
"$bin/zendrel_bench_train" --sparse="$ZENDREL_HYPER" --dense="$ZENDREL_HYPER" --save_loss=1 \
  --benchmark_out="$out/gbench.json" --benchmark_out_format=json > "$out/gbench.txt" 2>&1 \
  || log "  Google Benchmark failed (see $out/gbench.txt)"

# --- peers ----------------------------------------------------------------
rm -rf "$res"
mkdir -p "$res"

log "the step, its floor and the thread sweep (zendrel_step)"
for values in ones general; do
  "$bin/zendrel_step" --rounds=5 --threads=1,2,4 --values=$values > "$res/step_$values.txt" 2>&1 ||
    echo "step benchmark failed (see above)" >> "$res/step_$values.txt"
done
manifest=$res/manifest.tsv
printf 'dataset\tcontestant\tepochs\tround\tstatus\tprefix\n' > "$manifest"

# run DATASET CONTESTANT EPOCHS TIMEOUT COMMAND...: one round of one
# contestant, in a process of its own; the command gets --pred= and
# --json= appended, its peak RSS goes to PREFIX.rss.
run() {
  local ds=$1 who=$2 ep=$3 limit=$4
  shift 4
  local prefix=$res/${ds}__$(echo "$who" | tr -c 'A-Za-z0-9\n' '_')__e${ep}__r$round status=ok rc=0
  log "$ds, round $round: $who, $ep epoch(s)"
  timeout "$limit" /usr/bin/time -f '%M' -o "$prefix.rss" "$@" \
    --pred="$prefix.pred.f64" --json="$prefix.json" > "$prefix.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    status=failed
    [ $rc -eq 124 ] && status=timeout
    log "  $status after ${limit}s limit or error (see $prefix.log)"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$ds" "$who" "$ep" "$round" "$status" "$prefix" >> "$manifest"
}

best_lambda() {  # the record of the first round's glmnet path
  sed -n 's/.*"lambda": \([0-9.e+-]*\).*/\1/p' "$res/${1}__glmnet__default_path___e1__r1.json" 2>/dev/null
}

# One round of every contestant on data set $ds.
peers() {
  local ds=$1 test intercept repeat=$REPEAT lambda
  case $ds in
    ctr_*) test=ctr_test intercept=0 ;;
    *) test=${ds}_test intercept=1 ;;
  esac
  # Fits of a few milliseconds are timed several times in their process.
  [ "$ds" = spam ] && repeat=5
  for ep in 1 5; do
    run "$ds" "Zendrel (R)" "$ep" 600 Rscript "$src/peers.R" --method=zendrel \
      --train="$data/$ds" --test="$data/$test" --epochs="$ep" --hyper="$ZENDREL_HYPER" \
      --intercept=$intercept --repeat=$repeat
    # The same call with threads = 4: the row index built in windows by
    # threads beside the training loop (the only contestant that is not
    # single-threaded).
    if [ "$ds" = ctr_1m ]; then
      run "$ds" "Zendrel (R, 4 threads)" "$ep" 600 Rscript "$src/peers.R" --method=zendrel \
        --train="$data/$ds" --test="$data/$test" --epochs="$ep" --hyper="$ZENDREL_HYPER" \
        --intercept=$intercept --repeat=$repeat --threads=4
    fi
    if [ "$ep" = 1 ] && [ "${ds#ctr_}" != "$ds" ]; then
      run "$ds" "Zendrel (R, dgRMatrix)" 1 600 Rscript "$src/peers.R" --method=zendrel_dgr \
        --train="$data/$ds" --test="$data/$test" --epochs=1 --hyper="$ZENDREL_HYPER" \
        --intercept=$intercept --repeat=$repeat
    fi
    run "$ds" "Zendrel (C++ call)" "$ep" 600 "$bin/zendrel_fit" --method=library \
      --train="$data/$ds" --test="$data/$test" --epochs="$ep" --hyper="$ZENDREL_HYPER" \
      --intercept=$intercept --save_loss=1 --repeat=$repeat
    run "$ds" "yardstick" "$ep" 600 "$bin/zendrel_fit" --method=yardstick \
      --train="$data/$ds" --test="$data/$test" --epochs="$ep" --hyper="$ZENDREL_HYPER" \
      --intercept=$intercept --save_loss=1 --repeat=$repeat
    run "$ds" "scikit-learn SGD" "$ep" 600 $PY "$src/peers.py" \
      --train="$data/$ds" --test="$data/$test" --epochs="$ep" \
      --alpha="$(sk_alpha "$ds" "$ep")" --l1_ratio=$SK_L1_RATIO --intercept=$intercept \
      --repeat=$repeat
  done
  if [ "$ds" = ctr_1m ]; then
    run "$ds" ".C copies alone" 1 600 Rscript "$src/peers.R" --method=dotc_copy \
      --train="$data/$ds" --test="$data/$test" --repeat=$repeat
  fi
  # glmnet and glm are too slow (and glmnet too large) for the 10^6-row
  # set; glmnet's path on the sparse set, some 20 s, runs in one round.
  if [ "$ds" != ctr_1m ]; then
    if [ "$round" = 1 ] || [ "$ds" != ctr_100k ]; then
      run "$ds" "glmnet (default path)" 1 $GLMNET_TIMEOUT Rscript "$src/peers.R" \
        --method=glmnet_path --train="$data/$ds" --test="$data/$test" --repeat=$repeat
    fi
    lambda=$(best_lambda "$ds")
    if [ -n "$lambda" ]; then
      # A single lambda at the path's best converges very slowly on the
      # sparse set (minutes); 1.5 times it is still near the best.
      lambda=$(awk -v l="$lambda" 'BEGIN {printf "%.10g", 1.5 * l}')
      run "$ds" "glmnet (one lambda)" 1 $GLMNET_TIMEOUT Rscript "$src/peers.R" \
        --method=glmnet_lambda --lambda="$lambda" --train="$data/$ds" --test="$data/$test" \
        --repeat=$repeat
    fi
  fi
  case $ds in
    dense|spam) run "$ds" "glm" 1 600 Rscript "$src/peers.R" --method=glm \
                  --train="$data/$ds" --test="$data/$test" --repeat=$repeat ;;
  esac
}

# One round of the calls on a model of the 10^6-row set (2^20 features and
# the intercept): scoring its holdout natively and with Matrix's product,
# then one-row training and prediction from a dgCMatrix and a dense matrix,
# each kind in its own process.
calls() {
  local fit=$res/ctr_1m_model.rds
  for how in native matrix; do
    run ctr_1m "predict ($how)" 1 600 Rscript "$src/peers.R" --method=predict_$how \
      --test="$data/ctr_test" --fit="$fit" --repeat=$PREDICT_REPEAT
  done
  for call in continue predict; do
    for input in dgc dense; do
      run ctr_1m "one-row $call ($input)" 1 600 Rscript "$src/peers.R" --method=small_calls \
        --call=$call --input=$input --test="$data/ctr_test" --fit="$fit" \
        --calls=$CALLS --warmup=$WARMUP
    done
  done
}

# Rounds: every contestant of a data set once, then again, so that a
# neighbour's passing load does not fall on one contestant alone; the
# report keeps each contestant's best round.
for ds in ctr_1m ctr_100k dense spam; do
  for round in $(seq 1 $ROUNDS); do
    peers "$ds"
  done
done
# The model the calls share, trained once (its time is no figure).
round=1
run ctr_1m "model for the calls" 1 600 Rscript "$src/peers.R" --method=save_fit \
  --train="$data/ctr_1m" --test="$data/ctr_test" --epochs=1 --hyper="$ZENDREL_HYPER" \
  --fit="$res/ctr_1m_model.rds"
for round in $(seq 1 $ROUNDS); do
  calls
done

# The data frames, the rounds interleaved as above: encoding the
# generated frame (Zendrel's encoder, dictionary and hashed, and Matrix's
# sparse.model.matrix), one epoch from the frame and from its encoded
# dgCMatrix; then the credit set, Zendrel with the demo's settings beside
# glm and cv.glmnet.
for round in $(seq 1 $ROUNDS); do
  for m in encode_dict encode_hash smm fit_formula fit_matrix; do
    run frame "$m" 1 600 Rscript "$src/frames.R" --method=$m --frame="$frames/frame.rds" \
      --hyper="$ZENDREL_HYPER"
  done
done
for round in $(seq 1 $ROUNDS); do
  run credit credit_zendrel "$CREDIT_EPOCHS" 600 Rscript "$src/frames.R" --method=credit_zendrel \
    --credit="$data/credit" --hyper="$CREDIT_HYPER" --epochs="$CREDIT_EPOCHS" --repeat=5
  run credit credit_glm 1 600 Rscript "$src/frames.R" --method=credit_glm \
    --credit="$data/credit" --repeat=5
  run credit credit_cvglmnet 1 600 Rscript "$src/frames.R" --method=credit_cvglmnet \
    --credit="$data/credit"
done

# --- the live learner ----------------------------------------------------------
log "live learner: one-row update and predict at 2^20 features"
Rscript "$src/learner.R" > "$res/learner.txt" 2> "$res/learner.err" ||
  echo "learner benchmark failed: see $res/learner.err" > "$res/learner.txt"

# --- cross-validation --------------------------------------------------------
log "cross-validation: 24 settings x 5 folds x 10 epochs, 1, 2, 4 and 8 workers; cv.glmnet"
Rscript "$src/cv.R" "$data" 2 4 8 > "$res/cv.txt" 2> "$res/cv.err" ||
  echo "cross-validation benchmark failed: see $res/cv.err" > "$res/cv.txt"

# --- real tables with no settings -----------------------------------------------
log "defaults: nine real tables as they come, zendrel() and zendrel_cv() beside glm and cv.glmnet"
OPENBLAS_NUM_THREADS=1 Rscript "$src/defaults.R" 1 > "$res/defaults.txt" 2> "$res/defaults.err" ||
  echo "defaults benchmark failed: see $res/defaults.err" > "$res/defaults.txt"

# --- cross-validation's fixed costs ---------------------------------------------
log "cross-validation's fixed costs: a bag of words on 4 workers, fresh and warm"
Rscript "$src/cv_words.R" 3 > "$res/cv_words.txt" 2> "$res/cv_words.err" ||
  echo "cross-validation benchmark failed: see $res/cv_words.err" > "$res/cv_words.txt"

# --- formula fits against their matrices ---------------------------------------
log "formula fits and cross-validation against the matrix the formula encodes to"
Rscript "$src/formula.R" 3 > "$res/formula.txt" 2> "$res/formula.err" ||
  echo "formula benchmark failed: see $res/formula.err" > "$res/formula.txt"

# --- families -----------------------------------------------------------------
log "families: quality on real tables beside cv.glmnet and glm; multinomial speed beside scikit-learn"
Rscript "$src/families_quality.R" "$out/families" > "$res/families_quality.txt" 2> "$res/families_quality.err" ||
  echo "families quality benchmark failed: see $res/families_quality.err" > "$res/families_quality.txt"
Rscript "$src/families_speed.R" "$out/families" 3 > "$res/families_speed.txt" 2> "$res/families_speed.err" ||
  echo "families speed benchmark failed: see $res/families_speed.err" > "$res/families_speed.txt"

# --- validation inside the training call ----------------------------------------
log "validation: held-out evaluations in the training call against an epoch per call in R"
Rscript "$src/validate.R" 3 > "$res/validate.txt" 2> "$res/validate.err" ||
  echo "validation benchmark failed: see $res/validate.err" > "$res/validate.txt"

# --- streaming ----------------------------------------------------------------
# Its files (some 2.6 GB, generated once per version of the generator) live
# beside the other data but outside it, so regenerating one leaves the other.
log "streaming: peak memory at 10^6 and 10^7 rows, training over reading, scikit-learn"
# ZENDREL_BENCH_BEFORE: a library with another build of Zendrel (say main
# before a change), whose stream training runs beside this build's.
Rscript "$src/stream.R" all "$out/stream_data" "$res/stream" ${ZENDREL_BENCH_BEFORE:+"$ZENDREL_BENCH_BEFORE"} > "$res/stream.txt" 2> "$res/stream.err" ||
  echo "streaming benchmark failed: see $res/stream.err" > "$res/stream.txt"

# --- report -----------------------------------------------------------------
log "writing $out/report.md"
$PY "$src/report.py" --out="$out" --src="$src" --t0="$t0"
{
  echo
  echo "## The step, its floor and the thread sweep, 10^6 x 2^20"
  echo
  echo "\`zendrel_step\` (bench/step.cpp), the library's core called directly, medians of 5 rounds, every contestant once a round in turn: one epoch and five from a zero model with the threads shown (\"further epoch\" is (six - two) / 4 on the first thread count, the row index held alike in both), the row index alone, prediction of the 10^6 training rows from the columns (\`predict\`: columns of few values are scored on one thread) and from the rows (\`predict_csr\`), the rows of an encoded design (8 categorical and 2 numeric terms of 10^6 rows) written as CSR (\`encode\`), the floor (each row's records read and written in the step's order with the same prefetch, one addition per value) and a streaming read of the index's bytes. Values all 1.0 (indicator data), then drawn from (0.5, 1.5)."
  echo
  for values in ones general; do
    echo '```'
    cat "$res/step_$values.txt"
    echo '```'
  done
  echo
  echo "## Live learner: one row at a time, 2^20 features"
  echo
  echo "Median microseconds per call (\`Rscript bench/learner.R\`, the row prepared beforehand unless said; goals: 50 us for a sparse row or named vector, 200 us for a one-row data frame, 10 ms for a one-row \`zendrel_continue()\` and 3 ms for a one-row \`predict(fit)\`)."
  echo
  echo '```'
  cat "$res/learner.txt"
  echo '```'
  echo
  echo "## Cross-validation over a grid, 10^5 rows"
  echo
  echo "\`zendrel_cv()\` of 24 settings x 5 folds x up to 10 epochs (\`Rscript bench/cv.R\`), sequential and on multisession workers (goal: at least 5x on 8 workers), beside \`cv.glmnet\` on the same folds."
  echo
  cat "$res/cv.txt"
  echo
  echo "## Real tables with no settings"
  echo
  echo "Nine tables of Debian's R data packages as they come (\`Rscript bench/defaults.R\`, a seeded 70/30 split): holdout log loss and seconds of \`zendrel(y ~ ., data)\` and \`zendrel_cv(y ~ ., data)\` with no settings, beside \`glm\` and \`cv.glmnet\` (5 folds, \`lambda.min\`) on the same rows, NA numbers given to the peers as the training mean. Goals: \`zendrel_cv()\` within 1.02x of cv.glmnet's log loss on every table in at most half its time (geometric mean); \`zendrel()\` within 1.10x with no prediction exactly 0 or 1."
  echo
  cat "$res/defaults.txt"
  echo
  echo "## Cross-validation's fixed costs, a bag of words"
  echo
  echo "\`zendrel_cv()\` of 24 settings x 5 folds x 5 epochs on 40,000 rows of word counts (\`Rscript bench/cv_words.R\`), sequential and on 4 multisession workers, a fresh pool's first call and a second call; medians of 3 rounds."
  echo
  cat "$res/cv_words.txt"
  echo
  echo "## Formula fits against their matrices"
  echo
  echo "\`zendrel(y ~ ., df)\` and \`zendrel_cv()\` through the formula against the same calls on \`zendrel_encode(y ~ ., df)\`, made before the clock (\`Rscript bench/formula.R\`, medians of 3 rounds; goal: formula / matrix at most 1.3)."
  echo
  cat "$res/formula.txt"
  echo
  echo "## Families: quality on real tables and multinomial speed"
  echo
  echo "\`Rscript bench/families_quality.R\`: holdout loss of \`zendrel_cv()\` with its defaults beside \`cv.glmnet\` (lambda.min) and \`glm\` of the same family, every fourth row held out (goal: at most 1.03x cv.glmnet's). \`Rscript bench/families_speed.R\`: one epoch, 5 classes, 10^6 x 2^20 sparse rows, beside scikit-learn's SGD one-versus-rest (goal: at most 0.5x its time); medians of 3 rounds."
  echo
  echo '```'
  cat "$res/families_quality.txt"
  echo
  cat "$res/families_speed.txt"
  echo '```'
  echo
  echo "## Validation while training"
  echo
  echo "\`zendrel(validation = )\` evaluating in the training call, against one call per epoch with \`predict()\` and the R metrics after each (\`Rscript bench/validate.R\`, best of 3, the same process; goal: faster, with identical evaluations and model)."
  echo
  cat "$res/validate.txt"
  echo
  echo "## Streaming from files"
  echo
  echo "\`zendrel_stream()\` over \`csv_source()\` (6 categorical columns of 10 .. 10^4 levels, 2 numeric, a dictionary formula) and \`svmlight_source()\` (20 active features of 2^20), chunks of 10^5 rows, each run a process of its own (\`Rscript bench/stream.R all\`); \"read\" is the same source's chunks read as dgRMatrix (svmlight, Matrix loaded) or data frames and dropped; an svmlight stream trains on the reader's rows and never loads Matrix. Goals: peak RSS at 10^7 rows at most 1.05 times that at 10^6; the svmlight stream's peak at most scikit-learn's; training at most 1.3 times the time of reading. scikit-learn (\`bench/stream_peer.py\`) reads the file in chunks of 10^5 lines, each through \`load_svmlight_file\` and \`SGDClassifier(loss=\"log_loss\").partial_fit\`, one pass. Log loss: Zendrel's progressive loss of the pass; scikit-learn's loss of its final model on the last chunk."
  echo
  cat "$res/stream.txt"
} >> "$out/report.md"
log "done"
