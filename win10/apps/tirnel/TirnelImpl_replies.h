#pragma once
// The agent's handling of the service's replies: parse, dispatch by type to
// the agent-side handlers, answer a challenge with the user's code.

// 0 after the reply was dispatched (whatever the handler did); -1 when the
// text is missing, refused, unparsable or without a type.
int SendResponseToQva(const char* text);
