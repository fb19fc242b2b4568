// Test support: a fixture for end-to-end tests with TessalyRun registered on a private bus and Line1
// of the demo plant served by plcsim (PumpStation: station 1, CPU 4; TankFarm: station 2, CPU 9).
// Line2 is left unserved, so its items stay bad.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/da_bus/DemoPlantRegistry.h"
#include "tests/host/PrivateBus.h"
#include "tests/koyo_integration/PlcSimulator.h"

class DemoPlantProcessTest : public ::testing::Test {
 protected:
  // The server starts on the first client's call, so a test's own SetUp may still set the PLC's
  // memory after this one: the server reads it first.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(bus_.Start(error)) << error;
    ASSERT_EQ(RunProgram({TessalyRunPath(), "/RegServer"}), 0);
    ASSERT_TRUE(
        plc_.Start(std::string(TESSALY_BIN_DIR) + "/plcsim", bus_.Directory() + "/line1", {"1:4", "2:9"}));
    ASSERT_NO_FATAL_FAILURE(ConfigureDemoPlant(bus_.Directory() + "/line1", bus_.Directory() + "/no-line2"));
  }

  void TearDown() override { plc_.Stop(); }

  CPrivateBus bus_;
  PlcSimulator plc_;
};
