#pragma once
// The memory statistics that the documents the service parses (the agent's
// requests, the portal's and the gateways' answers, the replies it builds)
// count into: one for the process, there from its start to its end.
struct kov_mem_stats;

kov_mem_stats* kov_parse_statistics();
