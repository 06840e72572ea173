#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "foundation/Json.h"

// The bypass list the system proxy is applied with: the fixed local, connectivity-check and private
// entries, then the hosts of the given backend base URLs (each once, compared without regard to case).
QStringList builtInProxyBypass(const QStringList& apiBaseUrls);

// The bypass text to write, from the current ProxyOverride text: the user's own entries first (in their
// order, host:port entries without the port, IPv6 addresses dropped), then the built-in ones, each once.
QString mergeProxyBypass(const QString& existing, const QStringList& apiBaseUrls);

// The number in a registry value's printed data ("0x1", "1"); nothing for empty or unparsable data.
std::optional<long long> parseRegistryDword(const Json& data);
std::optional<long long> parseRegistryDword(const QString& data);
