#pragma once
// The ping utility of this platform: it sends nothing, so its results stay
// zero and its trace-route text empty.
#include "pingUtilBase.h"

class CPingUtilWin10 : public pingUtilBase {
public:
    explicit CPingUtilWin10(void* context) : pingUtilBase(context) {}
    ~CPingUtilWin10() override = default;

    void Measure() override {}
};

// A new ping utility for the context (delete it when done), or null when it
// cannot be allocated.
pingUtilBase* CreatePingUtil(void* context);
