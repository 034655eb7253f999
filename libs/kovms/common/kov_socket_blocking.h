#pragma once
// Switches a socket between blocking and non-blocking mode; false when the
// socket's flags cannot be read or set.
bool kov_set_blocking(int socket, bool blocking);
