// The end-to-end suite. CTest runs each test in a process of its own; each
// process first finds the checkout's prefix and its server, or makes them.

#include <gtest/gtest.h>

#include <exception>

#include "wine_session.h"

namespace {

class WineSession : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            wine::start_session();
        } catch (const std::exception& error) {
            FAIL() << "cannot start the Wine session: " << error.what();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WineSession);
    return RUN_ALL_TESTS();
}
