/*
 * Answers connection queries and disconnect requests by passing them on to a RustCore, picked anew
 * on every call: the injected one, or else the shared instance.
 */
#include "engine/TunnelService.h"

#include "engine/RustCore.h"
#include "foundation/ServiceSlot.h"

TunnelService& TunnelService::instance() { return ServiceSlot<TunnelService>::get(); }

RustCore& TunnelService::core() const { return m_core ? *m_core : RustCore::instance(); }

bool TunnelService::isConnectedNow() const { return core().connected(); }

QCoro::Task<bool> TunnelService::isConnected() { co_return core().connected(); }

QCoro::Task<bool> TunnelService::disconnect() { co_return co_await core().disconnect(); }
