#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "foundation/Errors.h"
#include "foundation/Json.h"
#include "foundation/PreferencesStore.h"
#include "foundation/SecureStorage.h"
#include "foundation/UpdateInfo.h"

// One input of each foundation fuzz target; the fuzzers call them and foundation_tests replays their
// corpora through them.
namespace foundationFuzzing {

inline Json jsonOf(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (std::optional<Json> parsed = json::parse(text))
        return std::move(*parsed);
    return Json(QString::fromUtf8(text.data(), qsizetype(text.size())).toStdString());
}

// A sealed value as it is read back from the preferences. Byte 0 even: the rest is a stored value, which
// opens to a text or to nothing. Byte 0 odd: the rest is a text sealed under a fixed key for one preference,
// which opens to itself under that preference and to nothing under another.
inline void sealedValue(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static const QByteArray key(32, '\x33');
    const QString prefix = QStringLiteral("ENCv3:");
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (!(data[0] & 1)) {
        (void)SecureStorage::decryptGcm(key, QString::fromUtf8(rest), QStringLiteral("secure_auth_token"), prefix, false);
        return;
    }
    const QString plain = QString::fromUtf8(rest);
    const QByteArray nonce = rest.left(12).leftJustified(12, '\0');
    const QString sealed = SecureStorage::encryptGcmWith(key, plain, QStringLiteral("secure_auth_token"), nonce, prefix);
    if (SecureStorage::decryptGcm(key, sealed, QStringLiteral("secure_auth_token"), prefix, false) != plain)
        std::abort();
    if (SecureStorage::decryptGcm(key, sealed, QStringLiteral("secure_device_id"), prefix, false))
        std::abort();  // a value moved under another preference must not open
}

// Any bytes as preferences.json: the store opens on them, and a setting saved then is read back by the
// next open.
inline void preferencesFile(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    PreferencesStore store(path);
    (void)store.getString(QStringLiteral("settings_language"));
    (void)store.getStringList(QStringLiteral("favorite_nodes"));
    if (!store.setString(QStringLiteral("settings_theme"), QStringLiteral("dark")))
        return;
    PreferencesStore again(path);
    if (again.getString(QStringLiteral("settings_theme")) != QStringLiteral("dark"))
        std::abort();
}

// The update check's reply: read or refused with a named error.
inline void updateInfo(const uint8_t* data, size_t size)
{
    const Json value = jsonOf(data, size);
    try {
        (void)UpdateInfo::fromJson(value);
    } catch (const AppError&) {
    }
}

}  // namespace foundationFuzzing
