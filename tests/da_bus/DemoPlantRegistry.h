// Test support: points the private bus's registry at the demo plant, with its two serial lines
// mapped to the paths given (a path nothing serves leaves that line's items bad).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/Registry.h"

inline void ConfigureDemoPlant(const std::string& line1, const std::string& line2) {
  CRegKey configuration, serial;
  ASSERT_EQ(configuration.Create(HKEY_LOCAL_MACHINE,
                                 "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration"),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(configuration.Get(), "FileName", std::string(TESSALY_SOURCE_DIR) + "/examples/plant.txt"),
            ERROR_SUCCESS);
  ASSERT_EQ(serial.Create(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(serial.Get(), "COM1:", line1), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(serial.Get(), "COM2:", line2), ERROR_SUCCESS);
}
