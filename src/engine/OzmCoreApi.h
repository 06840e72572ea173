#pragma once

#include <cstdint>

// The C interface of the native proxy core. Texts travel as NUL-terminated UTF-8; every non-null text
// the core returns belongs to the caller and goes back exactly once through ozm_frs.
extern "C" {
using OzmSetupFn = int32_t (*)(const char* dataDir);
using OzmBeginFn = int32_t (*)(const char* configJson);
using OzmEndFn = int32_t (*)();
using OzmStateFn = int32_t (*)();
using OzmCounterFn = int64_t (*)();
using OzmPingFn = int64_t (*)(const char* outboundJson, uint32_t timeoutMs);
using OzmPingExFn = char* (*)(const char* outboundJson, uint32_t timeoutMs);
using OzmTextFn = char* (*)();
using OzmFreeTextFn = void (*)(char* text);
using OzmIntArgFn = int32_t (*)(int32_t value);
using OzmTextArgFn = int32_t (*)(const char* text);
using OzmVoidFn = void (*)();
using OzmTunStartAsyncFn = int64_t (*)(const char* bypassJson);
using OzmTunStartStatusFn = int32_t (*)(int64_t taskId);
using OzmTunStartForgetFn = void (*)(int64_t taskId);
using OzmCoredStartFn = int32_t (*)(uint16_t port);
}
