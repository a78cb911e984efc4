// SPDX-License-Identifier: MIT
// One figure as `make bench` reports it: the measured value, the reference
// it is compared with (measured in the same run, or the physical limit it is
// a share of), and the target. bench/run_bench.py gathers these lines into the
// table and bench/results.md.
#pragma once

#include <cstdio>
#include <string>

namespace velmora::bench {

struct Figure {
    std::string key;  // short and stable: bench/run_bench.py keys its notes by it
    std::string name;
    double value;
    std::string unit;
    std::string referenceName;
    double reference;  // in the same unit as value
    std::string target;
    bool met;
};

inline void printFigure(const Figure& figure) {
    std::printf("figure\t%s\t%s\t%.6g\t%s\t%s\t%.6g\t%s\t%s\n", figure.key.c_str(), figure.name.c_str(), figure.value,
                figure.unit.c_str(), figure.referenceName.c_str(), figure.reference, figure.target.c_str(),
                figure.met ? "met" : "MISSED");
    std::fflush(stdout);
}

}  // namespace velmora::bench
