// The launch ticket: the current UTC time as a FILETIME, enciphered with RC4 under a key derived
// from the pass phrase shared with the scanner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Time.h"

// 100-nanosecond intervals since 1 January 1601, UTC.
uint64_t SystemTimeToFileTime(const platform::SystemTime& time);

// The ticket for now under the build's pass phrase, or 0 when none was made. Logs every "TICKET:"
// line. When origin is given it receives the enciphered FILETIME (0 when none was read).
uint64_t CreateLaunchTicket(uint64_t* origin = nullptr);

// The cipher under a given phrase (its first 15 UTF-16LE bytes are hashed): plaintext() is read
// after the key is made and enciphered as eight little-endian bytes; the result is those bytes read
// as a little-endian number, or 0 when none was made. RC4 is its own inverse, so the scanner reads
// a ticket with the same call. Logs as CreateLaunchTicket.
uint64_t ApplyTicketCipher(const std::u16string& phrase, const std::function<uint64_t()>& plaintext,
                           uint64_t& origin);

// The two numbers of the scanner's command line: high half first, upper-case hexadecimal.
std::u16string FormatTicket(uint64_t ticket);
