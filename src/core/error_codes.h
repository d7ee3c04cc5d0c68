#pragma once
// The ErrorCodes the program raises itself; their texts and the Break column are in
// error_table.cpp.
namespace orva {

constexpr int kCodeNormalEnd = 0;
constexpr int kCodeUsage = 1;
constexpr int kCodeBadPort = 2;
constexpr int kCodeFileNotFound = 4;
constexpr int kCodeNoCarrier = 5;
constexpr int kCodeTimedOut = 8;
constexpr int kCodeNoSync = 9;
constexpr int kCodeLogFailed = 11;
constexpr int kCodeExists = 13;
constexpr int kCodeCannotCreate = 14;
constexpr int kCodeNoRoom = 15;
constexpr int kCodeFlushError = 16;
constexpr int kCodeReadError = 18;
constexpr int kCodeTransferError = 28;
constexpr int kCodeBreakReceived = 42;
constexpr int kCodeEsc = 43;
constexpr int kCodeHeaderCrc = 44;
constexpr int kCodeSizeMismatch = 45;
constexpr int kCodeListFile = 50;
constexpr int kCodeNoPort = 60;

}  // namespace orva
