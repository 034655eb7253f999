#pragma once
// What did not answer while a connect is in progress, remembered for the
// rest of it: names
// whose look-up the name server never answered, and servers that took the
// connection and never answered its TLS. The connect's later steps (the
// issuer probe, the certificate check, the request itself) fail at once
// with the same cause instead of waiting for the silent server again, once
// per step.
#include <string>

// Remembers that the name server did not answer a look-up of name.
void kov_unanswered_name_note(const std::string& name);
// True when a look-up of name went unanswered in this connect.
bool kov_unanswered_name(const std::string& name);
// Remembers that host:port took the connection and did not answer its TLS
// within seconds.
void kov_silent_server_note(const std::string& host, int port, int seconds);
// The seconds host:port was waited for in vain in this connect; 0 when it
// was not.
int kov_silent_server_seconds(const std::string& host, int port);
// A first connect begins: what went unanswered before is forgotten, and
// from now on it is remembered.
void kov_unanswered_watch_start();
// The connect came up (or ended): everything is forgotten and nothing is
// remembered, so a session's later look-ups and reconnects ask anew.
void kov_unanswered_watch_stop();
