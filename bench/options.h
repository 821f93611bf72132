// "--name=value" command-line options of the benchmark programs.
#ifndef ZENDREL_BENCH_OPTIONS_H
#define ZENDREL_BENCH_OPTIONS_H

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "yardstick.h"

namespace zendrel_bench {

// Turns the command line into a map from name to value once, in the constructor, and then answers
// typed look-ups from that map. A bad argument shape, a missing required option or a short list of
// numbers ends in std::invalid_argument, so callers need a handler around both construction and
// look-ups.
class Options {
public:
    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            const size_t eq = a.find('=');
            if (a.rfind("--", 0) != 0 || eq == std::string::npos)
                throw std::invalid_argument("expected --name=value, not " + a);
            // The split is at the first '=', so a value may itself contain one; a name given twice
            // keeps its last value.
            values_[a.substr(2, eq - 2)] = a.substr(eq + 1);
        }
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string str(const std::string& name, const std::string& fallback = "") const {
        const auto it = values_.find(name);
        if (it != values_.end()) return it->second;
        // An empty fallback counts as none and makes the option required.
        if (!fallback.empty()) return fallback;
        throw std::invalid_argument("missing option --" + name);
    }
    double num(const std::string& name, double fallback) const {
        const auto it = values_.find(name);
        return it == values_.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
    }
    // "--<prefix>=alpha,beta,lambda1,lambda2"
    Hyper hyper(const std::string& name, Hyper fallback) const {
        const auto it = values_.find(name);
        if (it == values_.end()) return fallback;
        Hyper h{};
        char* p = const_cast<char*>(it->second.c_str());
        double* fields[] = {&h.alpha, &h.beta, &h.lambda1, &h.lambda2};
        for (int k = 0; k < 4; ++k) {
            *fields[k] = std::strtod(p, &p);
            // strtod has moved p to the end of the number, so this tests for the comma and steps
            // over it; the fourth number needs none after it.
            if (k < 3 && *p++ != ',') throw std::invalid_argument("--" + name + " needs four numbers");
        }
        return h;
    }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace zendrel_bench

#endif
