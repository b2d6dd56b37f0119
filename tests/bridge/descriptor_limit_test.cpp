/*
 * Checks that raise_descriptor_limit lifts the soft RLIMIT_NOFILE limit up to the unchanged hard
 * limit and returns std::nullopt, both when it raises the limit and when nothing is left to raise.
 * SavedDescriptorLimit reads the limit when it is built and writes it back when it is destroyed,
 * so lowering the limit here never outlives the test.
 */
#include "bridge/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qv {
namespace {

// Puts the process's own limit back, whatever the test did to it.
class SavedDescriptorLimit {
public:
    SavedDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SavedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& value() const { return saved_; }

private:
    rlimit saved_{};
};

rlimit current_limit() {
    rlimit now{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    return now;
}

TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardLimit) {
    SavedDescriptorLimit saved;
    rlimit lowered = saved.value();
    // Lowering the soft limit to 1024 leaves a gap to close only when the hard limit sits well
    // above it.
    if (lowered.rlim_max < 2048) GTEST_SKIP() << "hard limit too low to lower the soft one safely";
    lowered.rlim_cur = 1024;  // the usual desktop soft limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raise_descriptor_limit(), std::nullopt);
    EXPECT_EQ(current_limit().rlim_cur, saved.value().rlim_max);
    EXPECT_EQ(current_limit().rlim_max, saved.value().rlim_max);

    EXPECT_EQ(raise_descriptor_limit(), std::nullopt) << "already at the hard limit";
    EXPECT_EQ(current_limit().rlim_cur, saved.value().rlim_max);
}

}  // namespace
}  // namespace qv
