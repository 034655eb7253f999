#pragma once
// Names whose look-up the name server never answered, remembered for the
// rest of the connect: the connect's later steps (the issuer probe, the
// certificate check, the request itself) fail at once with the same cause
// instead of waiting for the silent server again, once per step.
#include <string>

// Remembers that the name server did not answer a look-up of name.
void kov_unanswered_name_note(const std::string& name);
// True when a look-up of name went unanswered in this connect.
bool kov_unanswered_name(const std::string& name);
// Forgets every name: a new connect asks again.
void kov_unanswered_names_forget();
