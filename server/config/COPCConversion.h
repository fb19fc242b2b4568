// COPCConversion: the scaling and clamping conversion of a Conversions row, and its three interfaces.
//
// The tag calls IOPCConversion::ToEngineering on values read from the device (property 0) and
// ToDevice on values written by clients; the configuration store creates and sets the objects with
// ApplyConversionRow. Values in both directions are VT_R8 (arrays: one-dimensional VT_R8 arrays
// with the bounds of the input). Settings change only while the definition tables load, so the
// object holds no lock.
#pragma once
#include <string>
#include <string_view>

#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "server/config/ConfigTableRows.h"

// {6A0C2E31-5B7D-4C1A-9E42-3F1D8A6B0C01}
constexpr IID IID_IOPCConversion =
    MakeGuid(0x6A0C2E31, 0x5B7D, 0x4C1A, {0x9E, 0x42, 0x3F, 0x1D, 0x8A, 0x6B, 0x0C, 0x01});
// {6A0C2E31-5B7D-4C1A-9E42-3F1D8A6B0C02}
constexpr IID IID_IOPCConversionLimits =
    MakeGuid(0x6A0C2E31, 0x5B7D, 0x4C1A, {0x9E, 0x42, 0x3F, 0x1D, 0x8A, 0x6B, 0x0C, 0x02});
// {6A0C2E31-5B7D-4C1A-9E42-3F1D8A6B0C03}
constexpr IID IID_IOPCConversionRanges =
    MakeGuid(0x6A0C2E31, 0x5B7D, 0x4C1A, {0x9E, 0x42, 0x3F, 0x1D, 0x8A, 0x6B, 0x0C, 0x03});

// Scaling and clamp modes; other values behave as kNone.
enum : LONG { kScalingNone = 0, kScalingLinear = 1, kScalingSquareRoot = 2 };
enum : LONG { kClampNone = 0, kClampEngineering = 1, kClampLimits = 2 };

// The conversion itself: name, output type, modes, and both directions.
struct IOPCConversion : virtual IUnknown {
  virtual HRESULT GetName(std::string* name) = 0;
  virtual HRESULT SetName(std::string_view name) = 0;
  // VT_R8.
  virtual HRESULT GetOutputType(VARTYPE* type) = 0;
  // Stored unchanged, without a check.
  virtual HRESULT GetClampMode(LONG* mode) = 0;
  virtual HRESULT SetClampMode(LONG mode) = 0;
  virtual HRESULT GetScalingMode(LONG* mode) = 0;
  virtual HRESULT SetScalingMode(LONG mode) = 0;
  // Device value -> engineering value (scaled, then clamped). Booleans count as 0 and 1. A value
  // that does not coerce to VT_R8 gives the coercion's failure and leaves out untouched. in and out
  // may be the same VARIANT.
  virtual HRESULT ToEngineering(const VARIANT* in, VARIANT* out) = 0;
  // Engineering value -> device value (unscaled, never clamped), as VT_R8.
  virtual HRESULT ToDevice(const VARIANT* in, VARIANT* out) = 0;
};

// The clamp limits of clamp mode 2.
struct IOPCConversionLimits : virtual IUnknown {
  virtual HRESULT GetLimits(double* low, double* high) = 0;
  // E_INVALIDARG when high <= low; the stored pair is then unchanged.
  virtual HRESULT SetLimits(double low, double high) = 0;
};

// The engineering range (A) and the raw device range (B) of the scaling modes.
struct IOPCConversionRanges : virtual IUnknown {
  virtual HRESULT GetEngineeringRange(double* low, double* high) = 0;
  // E_INVALIDARG when low == high.
  virtual HRESULT SetEngineeringRange(double low, double high) = 0;
  virtual HRESULT GetRawRange(double* low, double* high) = 0;
  // E_INVALIDARG when low == high.
  virtual HRESULT SetRawRange(double low, double high) = 0;
};

class COPCConversion : public CUnknown,
                       public IOPCConversion,
                       public IOPCConversionLimits,
                       public IOPCConversionRanges {
 public:
  COPCConversion() = default;

  HRESULT GetName(std::string* name) override;
  HRESULT SetName(std::string_view name) override;
  HRESULT GetOutputType(VARTYPE* type) override;
  HRESULT GetClampMode(LONG* mode) override;
  HRESULT SetClampMode(LONG mode) override;
  HRESULT GetScalingMode(LONG* mode) override;
  HRESULT SetScalingMode(LONG mode) override;
  HRESULT ToEngineering(const VARIANT* in, VARIANT* out) override;
  HRESULT ToDevice(const VARIANT* in, VARIANT* out) override;

  HRESULT GetLimits(double* low, double* high) override;
  HRESULT SetLimits(double low, double high) override;

  HRESULT GetEngineeringRange(double* low, double* high) override;
  HRESULT SetEngineeringRange(double low, double high) override;
  HRESULT GetRawRange(double* low, double* high) override;
  HRESULT SetRawRange(double low, double high) override;

  // The scalar formulas on doubles, for callers that hold plain numbers.
  double ScaleToEngineering(double raw) const;
  double ScaleToDevice(double engineering) const;

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  enum class Direction { kToEngineering, kToDevice };
  HRESULT Convert(Direction direction, const VARIANT* in, VARIANT* out) const;
  HRESULT ConvertScalar(Direction direction, const VARIANT& in, VARIANT& out) const;

  std::string name_;
  LONG scalingMode_ = kScalingNone;
  LONG clampMode_ = kClampEngineering;
  double limitLow_ = 0.0, limitHigh_ = 1.0;
  double rawLow_ = 0.0, rawHigh_ = 10000.0;
  double engineeringLow_ = 0.0, engineeringHigh_ = 1.0;
};

// Applies a Conversions row to conversion (creating a new COPCConversion when it is null): name,
// scaling mode, clamp mode, then the ranges (scaling modes 1 and 2) and the limits (clamp mode 2).
// Stops at the first failing setter (E_INVALIDARG for equal range bounds or limits with high <=
// low) and returns it; the object keeps what was set before. On success conversion holds the object.
HRESULT ApplyConversionRow(const ConversionsRow& row, ComPtr<IOPCConversion>& conversion);
