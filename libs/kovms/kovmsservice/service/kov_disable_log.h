#pragma once
// The local file that records when and why the client was disabled.
inline constexpr char kDisableLogFile[] = "dalog.dat";
