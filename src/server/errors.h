// Error codes and their texts, the error record 'L' and the handler for error
// records that nodes send.
#pragma once

#include <cstddef>

// Longest text is 59 characters.
inline constexpr size_t ERROR_TEXT_SIZE = 64;

// Formats the text of code for station into buffer (ERROR_TEXT_SIZE bytes).
// Codes outside the table share the "UNKNOWN ERROR NUMBER" text.
void ErrorText(int code, int station, char* buffer);

// Sends the error record for the request being handled and logs the text.
// Worker thread.
void ReportError(int code);

// Handler for a received 'L'.
void L_in();
