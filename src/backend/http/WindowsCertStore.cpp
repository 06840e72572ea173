#include "backend/http/WindowsCertStore.h"

#include <cstdint>

#include <QLibrary>
#include <QString>

#include "foundation/Errors.h"

namespace {

// The leading fields of CERT_CONTEXT; only the encoded certificate and its length are read.
struct CertContext {
    std::uint32_t encodingType;
    const unsigned char* encoded;
    std::uint32_t encodedLength;
    void* info;
    void* store;
};

using OpenSystemStoreW = void* (*)(std::uintptr_t provider, const char16_t* storeName);
using EnumCertificatesInStore = const CertContext* (*)(void* store, const CertContext* previous);
using CloseStore = int (*)(void* store, std::uint32_t flags);

struct Bindings {
    QLibrary library{QStringLiteral("crypt32")};
    OpenSystemStoreW open = nullptr;
    EnumCertificatesInStore enumerate = nullptr;
    CloseStore close = nullptr;
    bool bound = false;
};

Bindings& bindings()
{
    static Bindings b;
    return b;
}

constexpr int kMaxCertificates = 10'000;

// Binds once; answers what is missing, or nothing once bound. The absent library is the common case (every
// system but Windows, at each start's first TLS connection), so it is answered, not thrown: throwing it
// read unwind tables of the executable and the runtime that the start otherwise never touches.
QString bindOnce()
{
    Bindings& b = bindings();
    if (b.bound)
        return {};
    if (!b.library.load())
        return "crypt32.dll could not be loaded: " + b.library.errorString();
    b.open = reinterpret_cast<OpenSystemStoreW>(b.library.resolve("CertOpenSystemStoreW"));
    b.enumerate = reinterpret_cast<EnumCertificatesInStore>(b.library.resolve("CertEnumCertificatesInStore"));
    b.close = reinterpret_cast<CloseStore>(b.library.resolve("CertCloseStore"));
    if (!b.open || !b.enumerate || !b.close)
        return QStringLiteral("crypt32.dll lacks a root-store function");
    b.bound = true;
    return {};
}

}  // namespace

void WindowsCertStore::bind()
{
    const QString missing = bindOnce();
    if (!missing.isEmpty())
        throw WindowsCertStoreException(missing);
}

bool WindowsCertStore::tryBind() { return bindOnce().isEmpty(); }

QList<QByteArray> WindowsCertStore::readRootCertificates()
{
    bind();
    Bindings& b = bindings();
    const std::u16string storeName = u"ROOT";
    void* store = b.open(0, storeName.c_str());
    if (!store)
        throw WindowsCertStoreException(QString::fromUtf8("CertOpenSystemStoreW(\"ROOT\") returned NULL — no root store"));
    QList<QByteArray> result;
    const CertContext* context = nullptr;
    for (int step = 0; step < kMaxCertificates; ++step) {
        context = b.enumerate(store, context);
        if (!context)
            break;
        if (context->encodedLength == 0 || !context->encoded)
            continue;
        result.append(QByteArray(reinterpret_cast<const char*>(context->encoded), qsizetype(context->encodedLength)));
    }
    b.close(store, 0);
    return result;
}
