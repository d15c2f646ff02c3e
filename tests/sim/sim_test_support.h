// A virtual bus of the test's own, named after the test and removed before and after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "virtual_bus.h"

namespace tavik::test {

class OwnBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Short enough for any platform's name limit, unique per test.
        name_ = "TavikTestBus-" +
                std::to_string(std::hash<std::string>{}(std::string(info->test_suite_name()) + "." +
                                                        info->name()) %
                               1000000007u);
        setenv("TAVIK_SIM_BUS", name_.c_str(), 1);
        VirtualBus::Remove(name_.c_str());
        ASSERT_TRUE(bus_.Open(name_.c_str(), true));
    }
    void TearDown() override {
        bus_.Close();
        VirtualBus::Remove(name_.c_str());
        unsetenv("TAVIK_SIM_BUS");
    }

    std::string name_;
    VirtualBus bus_;
};

}  // namespace tavik::test
