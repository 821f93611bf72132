// What the two training targets share: decoding a training problem from the
// fuzzer's bytes, and the check of one call of the library against the
// literal reference.
//
// Layout of an input (each field as Bytes decodes it):
//   nobs count(64), nfeat count(64), epochs count(4), save_loss one signed byte,
//   alpha, beta, lambda1, lambda2 hyper(),
//   a byte choosing the starting model: a multiple of 4 starts from zeros,
//     anything else reads w, z and sqgrad, nfeat value()s each, in that order,
//   a byte: the share of zeros in the matrix (a matrix byte below it is a
//     +0 or -0, by its lowest bit; otherwise the byte starts a value()),
//   nobs labels: a byte below 0xc0 is the label (byte & 1), otherwise the
//     byte is dropped and a value() is the label,
//   then the matrix (see the two targets).
#ifndef ZENDREL_FUZZ_TRAIN_H
#define ZENDREL_FUZZ_TRAIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "decode.h"
#include "random_inputs.h"

namespace zendrel_fuzz {

// Keeps one execution short: the reference allocates a heap node per active
// feature and step, so a call costs about epochs * nobs * nfeat of them.
// Past this the passes are cut down (never below one); wide and long
// problems are still reached, with fewer passes.
constexpr long kMaxWork = 32768;

inline void decode_header(Bytes& in, zendrel_test::Problem& p) {
    p.nobs = in.count(64);
    p.nfeat = in.count(64);
    p.epochs = in.count(4);
    p.save_loss = static_cast<int8_t>(in.u8());
    if (p.nobs > 0 && p.nfeat > 0 && p.epochs > 1) {
        const long per_pass = static_cast<long>(p.nobs) * p.nfeat;
        while (p.epochs > 1 && per_pass * p.epochs > kMaxWork) --p.epochs;
    }
    p.alpha = in.hyper();
    p.beta = in.hyper();
    p.lambda1 = in.hyper();
    p.lambda2 = in.hyper();
}

inline void decode_model(Bytes& in, zendrel_test::Problem& p) {
    const size_t nf = p.nfeat > 0 ? static_cast<size_t>(p.nfeat) : 0;
    p.w.assign(nf, 0.0);
    p.z.assign(nf, 0.0);
    p.sqgrad.assign(nf, 0.0);
    if (in.u8() % 4 == 0) return;
    for (double& v : p.w) v = in.value();
    for (double& v : p.z) v = in.value();
    for (double& v : p.sqgrad) v = in.value();
}

inline void decode_labels(Bytes& in, zendrel_test::Problem& p) {
    p.y.assign(p.nobs > 0 ? static_cast<size_t>(p.nobs) : 0, 0.0);
    for (double& y : p.y) {
        const uint8_t b = in.u8();
        y = b < 0xc0 ? static_cast<double>(b & 1) : in.value();
    }
}

// One matrix entry: a zero of either sign when its byte falls below the
// zero share, otherwise a value() that starts with that byte.
class Entries {
  public:
    Entries(Bytes& in, uint8_t zero_share) : in_(in), zero_share_(zero_share) {}
    double next() {
        // Read the tag twice over: once here to decide, once by value().
        const uint8_t b = in_.u8();
        if (b < zero_share_) return (b & 1) ? -0.0 : 0.0;
        in_.unread();
        return in_.value();
    }

  private:
    Bytes& in_;
    uint8_t zero_share_;
};

// With ZENDREL_FUZZ_SHOW set, prints every decoded call: run a target on one
// file to see what it holds.
inline void show_if_asked(const std::string& call) {
    if (std::getenv("ZENDREL_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "%s\n", call.c_str());
}

inline std::string outcome_difference(const zendrel_test::Outcome& got,
                                      const zendrel_test::Outcome& want) {
    std::string s;
    if (!got.fault.empty()) s += "library: " + got.fault;
    if (!want.fault.empty()) s += "reference: " + want.fault;
    const struct {
        const char* name;
        const std::vector<double>& a;
        const std::vector<double>& b;
    } outputs[] = {{"w", got.w, want.w},
                   {"z", got.z, want.z},
                   {"sqgrad", got.sqgrad, want.sqgrad},
                   {"loss", got.loss, want.loss}};
    for (const auto& o : outputs) {
        const long i = first_difference(o.a, o.b);
        if (i < 0) continue;
        char buf[256];
        if (o.a.size() != o.b.size()) {
            std::snprintf(buf, sizeof buf, "%s: length %zu, want %zu\n", o.name, o.a.size(),
                          o.b.size());
        } else {
            std::snprintf(buf, sizeof buf, "%s[%ld]: got %.17g (0x%016llx), want %.17g (0x%016llx)\n",
                          o.name, i, o.a[i], static_cast<unsigned long long>(bits_of(o.a[i])),
                          o.b[i], static_cast<unsigned long long>(bits_of(o.b[i])));
        }
        s += buf;
    }
    return s;
}

}  // namespace zendrel_fuzz

#endif
