/*
 * Issues test certificates through TestTls and checks the verdicts of ServerCertificateCheck on
 * them. leafProblem judges one leaf against one host; weakness judges key size and signature
 * digest without any host. Both return an empty optional when there is nothing to object to and a
 * readable text otherwise, so the tests look for fragments of that text. On platforms other than
 * Windows a last test covers how WindowsCertStore behaves when its library cannot be loaded.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "HttpTestPeers.h"
#include "backend/http/ServerCertificateCheck.h"
#include "backend/http/WindowsCertStore.h"
#include "foundation/Errors.h"

namespace {

// One row pairs a certificate recipe with a host to ask about. Rows may share a certificate, which
// lets one leaf be tried against several hosts.
struct LeafCase {
    // Doubles as the cache key in the loop below, so rows with the same name must also have the
    // same subject and extensions; a differing later row would silently be tested against the
    // first row's certificate.
    const char* name;
    const char* subject;
    // Extension lines, each ended by a newline; the authority case passes two of them in one
    // string.
    const char* extensions;
    const char* host;
    const char* problem;  // fragment of the refusal, or nullptr when the leaf may serve the host
};

}  // namespace

TEST(ServerCertificateCheck, TheLeafMustNameTheHostAsAlternativeNamesSayAndNotBeAnAuthority)
{
    const LeafCase cases[] = {
        {"san-dns", "/CN=ignored", "subjectAltName=DNS:api.vabrix.test\n", "api.vabrix.test", nullptr},
        {"san-dns", "/CN=ignored", "subjectAltName=DNS:api.vabrix.test\n", "API.Vabrix.Test", nullptr},
        // The common name counts only where there is no alternative name at all.
        {"san-other-cn-ours", "/CN=api.vabrix.test", "subjectAltName=DNS:other.vabrix.test\n", "api.vabrix.test", "not valid for the host name api.vabrix.test"},
        {"san-ip-cn-ours", "/CN=api.vabrix.test", "subjectAltName=IP:127.0.0.1\n", "api.vabrix.test", "not valid for the host name"},
        {"cn-only", "/CN=api.vabrix.test", "basicConstraints=CA:FALSE\n", "api.vabrix.test", nullptr},
        {"cn-only", "/CN=api.vabrix.test", "basicConstraints=CA:FALSE\n", "www.vabrix.test", "not valid for the host name www.vabrix.test"},
        // An address is matched against address entries only: never a common name, never a DNS entry.
        {"cn-only-ip", "/CN=127.0.0.1", "basicConstraints=CA:FALSE\n", "127.0.0.1", "names no IP address 127.0.0.1"},
        {"ip-as-dns", "/CN=x", "subjectAltName=DNS:127.0.0.1\n", "127.0.0.1", "names no IP address 127.0.0.1"},
        {"san-ip", "/CN=x", "subjectAltName=IP:127.0.0.1,IP:::1\n", "127.0.0.1", nullptr},
        {"san-ip", "/CN=x", "subjectAltName=IP:127.0.0.1,IP:::1\n", "::1", nullptr},
        {"san-ip", "/CN=x", "subjectAltName=IP:127.0.0.1,IP:::1\n", "127.0.0.2", "names no IP address 127.0.0.2"},
        // A wildcard stands for exactly one whole leftmost label.
        {"wildcard", "/CN=x", "subjectAltName=DNS:*.vabrix.test\n", "api.vabrix.test", nullptr},
        {"wildcard", "/CN=x", "subjectAltName=DNS:*.vabrix.test\n", "a.b.vabrix.test", "not valid for the host name"},
        {"wildcard", "/CN=x", "subjectAltName=DNS:*.vabrix.test\n", "vabrix.test", "not valid for the host name"},
        {"partial-wildcard", "/CN=x", "subjectAltName=DNS:api*.vabrix.test\n", "api1.vabrix.test", "not valid for the host name"},
        // An authority's certificate is no server's certificate, whatever it names.
        {"leaf-is-ca", "/CN=api.vabrix.test", "subjectAltName=DNS:api.vabrix.test\nbasicConstraints=critical,CA:TRUE\n", "api.vabrix.test",
         "is a certificate authority (CA:TRUE)"},
    };
    std::map<std::string, TestIdentity> issued;
    for (const LeafCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " for " + c.host);
        // Issue once per name: the three "san-ip" rows, for instance, share one certificate and
        // differ only in the host.
        if (!issued.count(c.name))
            issued[c.name] = TestTls::issue(c.name, c.subject, c.extensions);
        const TestIdentity& id = issued[c.name];
        const auto problem = ServerCertificateCheck::leafProblem(id.cert, c.host);
        if (!c.problem) {
            // The dereference is harmless on success, because gtest evaluates the streamed message
            // only when the expectation fails, and then problem holds a text.
            EXPECT_FALSE(problem) << problem->toStdString();
        } else {
            // Fatal on purpose: the next line dereferences problem. A failure here ends the whole
            // test, so the rows after it are not run.
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->contains(c.problem)) << problem->toStdString();
        }
    }
    // A null certificate must be refused as well, not pass as having nothing wrong with it.
    EXPECT_TRUE(ServerCertificateCheck::leafProblem(QSslCertificate(), "api.vabrix.test"));
}

TEST(ServerCertificateCheck, ShortKeysAndWeakDigestsAreNamedAndAStrongCertificateHasNoWeakness)
{
    // The baseline uses the default key and digest of issue. The two certificates below keep its
    // subject and extensions and change one property each, so a reported weakness can only come
    // from that property.
    const TestIdentity strong = TestTls::issue("strong", "/CN=api.vabrix.test", "subjectAltName=DNS:api.vabrix.test\n");
    EXPECT_FALSE(ServerCertificateCheck::weakness(strong.cert));
    EXPECT_FALSE(ServerCertificateCheck::weakness(TestTls::shared().ca)) << "a root's own signature is never relied on";

    const TestIdentity rsa1024 = TestTls::issue("rsa1024", "/CN=api.vabrix.test", "subjectAltName=DNS:api.vabrix.test\n", {"rsa:1024"});
    const auto shortKey = ServerCertificateCheck::weakness(rsa1024.cert);
    ASSERT_TRUE(shortKey);
    EXPECT_TRUE(shortKey->contains("RSA key of only 1024 bits")) << shortKey->toStdString();

    // The elliptic curve key is spelled out because the digest follows it in the argument list;
    // the key itself must not be what is reported.
    const TestIdentity sha1 = TestTls::issue("sha1", "/CN=api.vabrix.test", "subjectAltName=DNS:api.vabrix.test\n",
                                             {"ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}, "sha1");
    const auto digest = ServerCertificateCheck::weakness(sha1.cert);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(digest->contains("signed with SHA-1")) << digest->toStdString();
    // Four certificates give two entries: strong adds none, the repeated sha1 certificate counts
    // once, and rsa1024 adds the second. Equal findings are therefore merged rather than listed
    // per certificate.
    EXPECT_EQ(ServerCertificateCheck::weaknesses({strong.cert, sha1.cert, sha1.cert, rsa1024.cert}).size(), 2);
}

#ifndef Q_OS_WIN
// Where there is no Windows root store (here), asking whether it binds answers no every time, without an
// exception; what needs the store still fails with the library's name.
TEST(WindowsCertStore, WithoutTheStoreTryBindAnswersNoAndWhatNeedsItThrowsNamingTheLibrary)
{
    // The second round shows that a failed first attempt leaves no state behind that would change
    // the answer or make it throw.
    for (int ask = 0; ask < 2; ++ask)
        EXPECT_FALSE(WindowsCertStore::tryBind());
    try {
        WindowsCertStore::bind();
        FAIL() << "bound a store that is not there";
    } catch (const WindowsCertStoreException& e) {
        EXPECT_TRUE(e.toString().contains(QStringLiteral("crypt32"))) << e.toString().toStdString();
    }
    // Reading the roots must throw too: an empty list would look like a store that simply holds no
    // certificates.
    EXPECT_THROW(WindowsCertStore::readRootCertificates(), WindowsCertStoreException);
}
#endif
