// A wait that a fault makes long on every round and a busy machine only now
// and then: the quickest of a few rounds is what a test judges.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace brenlo::testing {

constexpr int ROUNDS = 3;

inline void expectQuickest(const std::vector<std::chrono::steady_clock::duration>& took,
                           std::chrono::milliseconds limit) {
    ASSERT_FALSE(took.empty());
    std::string rounds;
    // Appended piece by piece: GCC 12 at -O3 takes `" " + std::string` for
    // an overlapping copy (-Wrestrict).
    for (const auto d : took) {
        rounds += ' ';
        rounds += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    std::printf("ms per round:%s\n", rounds.c_str());
    EXPECT_LT(*std::min_element(took.begin(), took.end()), limit) << "ms per round:" << rounds;
}

}  // namespace brenlo::testing
