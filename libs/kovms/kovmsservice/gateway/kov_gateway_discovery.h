#pragma once
// Pieces shared by the external discovery's files: the pre-connect VPN
// event, the address-family switch test, and the process-wide memory of the
// gateway that was connected last.
#include <atomic>
#include <string>

#include "CString.h"

class CKovGateway;
class CKovGatewayList;
class IKovGatewayHost;

// Set when the device just resumed; external gateway measurement reads it.
extern std::atomic<bool> g_bJustResumed;

// Runs the "pre-vpn-connect" event for the gateway and records its outcome
// on the gateway; the tunnel is tried whatever it gives.
void kov_run_pre_vpn_connect(IKovGatewayHost* host, CKovGateway* gateway);

// The family the gateway has not chosen has an address text to switch to.
bool kov_other_family_has_address(const CKovGateway* gateway);

// The host text of the external gateway the last discovery connected (at
// most 511 characters; empty before the first). Process-wide: the weight
// pass favours that gateway after a resume and among equal weights.
CString kov_last_connected_gateway();
void kov_set_last_connected_gateway(const char* host);

// The event log's summary of a selection: "Gateway selection(Priority-TCP-
// SSL-Weight): " and, for every measured external gateway, its description,
// priority, TCP time, handshake time and weight; at most 2,047 characters,
// ending with a full stop and a line feed.
std::string kov_selection_summary(const CKovGatewayList& list);
