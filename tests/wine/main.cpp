// The end-to-end suite: every test runs under the one Wine server that this
// environment starts before the first test and ends after the last.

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
    void TearDown() override { wine::end_session(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WineSession);
    return RUN_ALL_TESTS();
}
