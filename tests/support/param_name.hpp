#pragma once
// Readable, stable names for table-driven tests: "<row>_<label>" with everything but letters and
// digits turned into "_", so CTest lists the row instead of the bytes of its parameter.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovra::testing {

inline std::string param_name(std::size_t index, std::string_view label) {
    std::string out = std::to_string(index);
    out += '_';
    for (char c : label) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += keep ? c : '_';
    }
    return out;
}

// For parameters with a `label` member.
struct LabelName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        return param_name(info.index, info.param.label);
    }
};

}  // namespace tovra::testing
