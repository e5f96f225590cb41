// What a test needs from outside its own sources: the shared test data
// (../shared/testdata), the mingw-w64 toolchains that build the PE fixtures,
// wine64, the repository's sample and the built programs.  When something is
// missing the test ends through VORNA_MISSING_DATA(), with a message saying
// what:
//
//   if (!fs::is_directory(dir)) VORNA_MISSING_DATA() << dir << " is absent";
//
// Normally that is a skip.  A tree configured with VORNA_REQUIRE_TESTDATA=ON
// (scripts/test.sh, and so CI, does that) makes it a failure, so that the
// tests that check the tool against real data never pass by saying nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifndef VORNA_REQUIRE_TESTDATA
#define VORNA_REQUIRE_TESTDATA 0
#endif

namespace vorna::testing {

inline constexpr bool kRequireTestData = VORNA_REQUIRE_TESTDATA != 0;

// For a part of a test that is left out while the rest goes on: a failure
// when the data are required, else a note in the output.
inline void NoteMissingData(const std::string& what) {
    if (kRequireTestData)
        ADD_FAILURE() << "Missing, and required (VORNA_REQUIRE_TESTDATA=ON)\n" << what;
    else
        std::printf("Left out: %s\n", what.c_str());
}

}  // namespace vorna::testing

// Ends the current test (or SetUp) as a skip or, when the data are required,
// as a failure; a message may be streamed into it.
#define VORNA_MISSING_DATA()                                                                            \
    return ::testing::internal::AssertHelper(                                                           \
               ::vorna::testing::kRequireTestData ? ::testing::TestPartResult::kFatalFailure            \
                                                  : ::testing::TestPartResult::kSkip,                   \
               __FILE__, __LINE__,                                                                      \
               ::vorna::testing::kRequireTestData ? "Missing, and required (VORNA_REQUIRE_TESTDATA=ON)" \
                                                  : "Skipped") = ::testing::Message()
