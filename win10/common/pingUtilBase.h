#pragma once
// A latency measurement towards a server: average, jitter, packet loss,
// minimum and maximum latency in milliseconds, and a trace-route text.
#include "CString.h"

class pingUtilBase {
public:
    explicit pingUtilBase(void* context) : m_pContext(context) {}
    virtual ~pingUtilBase() = default;
    pingUtilBase(const pingUtilBase&) = delete;
    pingUtilBase& operator=(const pingUtilBase&) = delete;

    // Runs the measurement and fills the results.
    virtual void Measure() = 0;

    void* m_pContext;
    int m_nAvgLatency = 0;
    int m_nJitter = 0;
    int m_nPacketLoss = 0;
    int m_nMinLatency = 0;
    int m_nMaxLatency = 0;
    CString m_strTraceRoute;
};
