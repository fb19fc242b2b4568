// CKoyoApplication: this server's application object: its identity and the serial frame time-out.
#pragma once
#include <functional>

#include "server/app/COPCApplication.h"

class CKoyoApplication : public COPCApplication {
 public:
  // Builds and constructs an application object (not the process-wide one; see ProcessApplication.h).
  static HRESULT CreateInstance(ComPtr<CKoyoApplication>& application);

  CKoyoApplication() = default;

  std::string CompanyName() const override { return "Dalmoret"; }
  std::string ApplicationName() const override { return "Tessaly35 DA and Tessaly35 AE"; }
  std::string ShortName() const override { return "Tessaly35"; }
  void GetVersion(WORD& major, WORD& minor, WORD& build) const override {
    major = 3;
    minor = 50;
    build = 1;
  }

  // After the base initialisation: reads "MinimumRTUFrameTimeout" (ms) and hands it, in seconds, to
  // the serial layer.
  HRESULT InitializeApplication() override;

  // "MinimumRTUFrameTimeout" in seconds, as last read.
  float MinimumRTUFrameTimeout() const { return minimumRTUFrameTimeout_.load(std::memory_order_relaxed); }

  // The serial layer's setter of the minimum frame time-out (seconds). Process-wide; called with each
  // value read.
  static void SetMinimumFrameTimeoutHook(std::function<void(float)> hook);

 protected:
  ~CKoyoApplication() override = default;

  // This server's store: CKoyoConfigStore, opened on the configuration text file.
  HRESULT CreateConfigStore(ComPtr<COPCConfigStore>& store) override;
  // This server's scanner: CKoyoScanner, with the driver's operations in its pools; the serial
  // layer receives "MinimumRTUFrameTimeout" from then on.
  HRESULT CreateScanner(ComPtr<COPCScanner>& scanner) override;

 private:
  std::atomic<float> minimumRTUFrameTimeout_{0.0f};
};
