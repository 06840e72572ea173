#pragma once

#include <QByteArray>
#include <QList>

class QLibrary;

// Owns the run-time binding of crypt32's three root-store functions, bound once per process by name. Where the
// library is absent (every system but Windows) binding fails and the caller falls back to the built-in roots.
class WindowsCertStore {
public:
    static void bind();      // throws WindowsCertStoreException when the library or a function is missing
    static bool tryBind();
    // The DER bytes of every certificate in the "ROOT" system store.
    static QList<QByteArray> readRootCertificates();
};
