#pragma once
// The plug-in's status line: the service's own status reply, put in words.
#include <string>

// One line from the text of a status reply ("<response><type>status</type>
// ...") and the tunnel's cipher (its encryption and authentication names as
// the gateway's configuration gave them; empty when unknown): the gateway,
// the tunnel kind and cipher, the addresses and the uptime (the host adds
// the traffic, as the interface counts it). A reply that does not parse gives "no status reply".
std::string kov_status_line_from_reply(const std::string& reply, const std::string& encryption,
                                       const std::string& authentication);
