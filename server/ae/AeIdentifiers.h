// The identifiers of this server's alarms and events: categories, attributes, condition names.
#pragma once
#include "platform/com/Types.h"

// Event categories.
inline constexpr DWORD kCategoryLimit = 0xEC000100;
inline constexpr DWORD kCategoryDigital = 0xEC000101;
inline constexpr DWORD kCategoryAlarmActive = 0xEC000102;
inline constexpr DWORD kCategoryDeviceFailure = 0xEC000005;
inline constexpr DWORD kCategoryBatchStatus = 0xEC000006;
inline constexpr DWORD kCategorySystemMessage = 0xEC000007;
inline constexpr DWORD kCategoryOperatorProcessChange = 0xEC000008;
inline constexpr DWORD kCategorySystemConfiguration = 0xEC000009;
inline constexpr DWORD kCategoryAdvancedControl = 0xEC00000A;

// Event attributes.
inline constexpr DWORD kAttributeAckComment = 0xEA000000;       // "ACK COMMENT", VT_BSTR
inline constexpr DWORD kAttributeCV = 0xEA000002;               // "CV"
inline constexpr DWORD kAttributeLimitExceeded = 0xEA000003;    // "LIMIT VALUE EXCEEDED", VT_R8
inline constexpr DWORD kAttributeNextLimit = 0xEA000004;        // "NEXT LIM", VT_R8
inline constexpr DWORD kAttributePreviousLimit = 0xEA000005;    // "PREV LIM", VT_R8
inline constexpr DWORD kAttributeDeadband = 0xEA000006;         // "DEADBAND", VT_R8
inline constexpr DWORD kAttributeLoopDescription = 0xEA000007;  // "LOOP DESC", VT_BSTR
inline constexpr DWORD kAttributeNormalState = 0xEA000008;      // "NORMAL STATE", VT_BOOL
inline constexpr DWORD kAttributeDeviceName = 0xEA00000B;       // "DEVICE NAME", VT_BSTR
inline constexpr DWORD kAttributeErrorCode = 0xEA00000C;        // "ERROR CODE/STRING", VT_BSTR
inline constexpr DWORD kAttributeBatchId = 0xEA00000D;          // "BATCHID", VT_R8
inline constexpr DWORD kAttributePreviousValue = 0xEA00000F;    // "PREV VALUE", VT_R8
inline constexpr DWORD kAttributeNewValue = 0xEA000010;         // "NEW VALUE", VT_R8
inline constexpr DWORD kAttributeParameterName = 0xEA000011;    // "NAME OF PARAMETER", VT_BSTR
inline constexpr DWORD kAttributeComment = 0xEA000012;          // "COMMENT", VT_BSTR

// Conditions and sub-conditions.
inline constexpr const char kConditionLimitExceeded[] = "LIMIT_EXCEEDED";
inline constexpr const char kConditionDigitalException[] = "DIGITAL_EXCEPTION";
inline constexpr const char kConditionAlarmActive[] = "ALARM_ACTIVE";
// The one sub-condition of a single-state condition.
inline constexpr const char kSubConditionDefault[] = "Default";
