// Initialises the crypto library with the system's additions and engines before the program's first
// case, as every program of the system does at its start: the layers under the initialisation (the
// provider layer) refuse to work in a process that has not.
#include <gtest/gtest.h>

#include "kvt_init.h"

namespace
{

class CryptoInitEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(kvt_OPENSSL_add_all_algorithms_noconf(), 1); }
};

/* Registered before main; the framework owns and deletes the environment. */
struct Registration {
    Registration() { ::testing::AddGlobalTestEnvironment(new CryptoInitEnvironment); }
} registration;

} // namespace
