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

}  // namespace

void WindowsCertStore::bind()
{
    Bindings& b = bindings();
    if (b.bound)
        return;
    if (!b.library.load())
        throw WindowsCertStoreException("crypt32.dll could not be loaded: " + b.library.errorString());
    b.open = reinterpret_cast<OpenSystemStoreW>(b.library.resolve("CertOpenSystemStoreW"));
    b.enumerate = reinterpret_cast<EnumCertificatesInStore>(b.library.resolve("CertEnumCertificatesInStore"));
    b.close = reinterpret_cast<CloseStore>(b.library.resolve("CertCloseStore"));
    if (!b.open || !b.enumerate || !b.close)
        throw WindowsCertStoreException(QStringLiteral("crypt32.dll lacks a root-store function"));
    b.bound = true;
}

bool WindowsCertStore::tryBind()
{
    try {
        bind();
        return true;
    } catch (...) {
        return false;
    }
}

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
