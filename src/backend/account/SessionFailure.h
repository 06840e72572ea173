#pragma once

#include <exception>

// What a failed request says about the signed-in session. Only the backend's explicit refusal of the
// session ends it; every other failure (the connection cut or reset part-way, a time-out, a TLS failure, an
// error status of a front or of the backend, a reply that cannot be read, a maintenance page in place of
// the reply) says only that the backend could not answer now, and a session verified recently stays.
// A request given up at quit is no answer at all.
enum class SessionFailure { refused, unreachable, cancelled };

SessionFailure classifySessionFailure(const std::exception& error);
SessionFailure classifySessionFailure(std::exception_ptr error);
