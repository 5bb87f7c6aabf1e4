// Message intake: the data callback registered with the alarm host client library.
#pragma once

namespace movra {

// Hands one message to the main dialog; runs on whatever thread the library calls on.
void ClientDataCallback(const char *text, int value);

} // namespace movra
