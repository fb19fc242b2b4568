// The process-wide set-up of the event server tests.
#include "AeServerFixture.h"

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new aetest::AeEnvironment);
