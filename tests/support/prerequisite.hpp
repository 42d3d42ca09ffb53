#pragma once
// A test that needs something the machine may lack (a program, a built file): on a developer's
// machine it is skipped with the reason; under CI (the CI variable set), where everything is
// meant to be there, the same lack fails it, so a suite never thins out unseen.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace tovra::testing {

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view value(ci);
    return !value.empty() && value != "0" && value != "false";
}

}  // namespace tovra::testing

// Ends the test: a failure under CI, a skip elsewhere; `what` says what is missing and how to
// get it (anything a stream takes).
#define TOVRA_MISSING_PREREQUISITE(what)                  \
    do {                                                  \
        if (::tovra::testing::running_in_ci()) {          \
            GTEST_FAIL() << "missing under CI: " << what; \
        } else {                                          \
            GTEST_SKIP() << what;                         \
        }                                                 \
    } while (0)
