#pragma once

#include <QString>

// A process-wide switch for programs that must never reach another machine (the picture renderer runs
// every screen with made-up services): once on, the HTTP layer refuses, and logs, a connection to any
// address outside loopback, and the resolver sends no DNS query, and starts no platform lookup, that
// could leave this machine. Off unless a program turns it on, or VABRIX_LOOPBACK_ONLY=1 is in its
// environment (the test runner sets it for every test and the clients they start), so the client itself is
// unchanged.
namespace NetworkGuard {

void setLoopbackOnly(bool on);
bool loopbackOnly();

// Whether the address (an IP literal) may be reached; a refusal is logged with what asked for it.
bool allowsAddress(const QString& address, const QString& what);
// Whether the host name may be looked up (only "localhost" while the guard is on); a refusal is logged.
bool allowsLookup(const QString& host);
// Whether a host given as either (an IP literal or a name to look up) may be reached; a refusal is logged.
bool allowsHost(const QString& host, const QString& what);

}  // namespace NetworkGuard
