// The in-process backend that most query tests talk to, held to the local panel: one table of replies and
// failures, each run against both through the same query stack, each side answering in its own way (the fake
// by its fields, the panel by its failure switches). What the caller gets (the answer, or the failure's type
// and text), the key exchanges it cost and the envelope the backend opened must be the same on both sides.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QSslCertificate>

#include "QueryTestSupport.h"
#include "backend/http/SecureSocketContextProvider.h"
#include "backend/query/MiddlewareAttemptStats.h"
#include "foundation/Clock.h"
#include "foundation/Errors.h"
#include "foundation/ServiceSlot.h"
#include "subscription/services/PanelPeer.h"

namespace {

enum class Side { fake, panel };

// The whole query stack over one backend: the fake behind the POST seam, or the local panel over the client's
// own HTTPS transport.
class ContractStack {
public:
    explicit ContractStack(Side side)
        : m_side(side), poster(side == Side::fake ? backend.poster() : KeyManager::posterFor(http))
    {
        ApiConfig::resetSharedState();
        MiddlewareAttemptStats::clear();
        if (side == Side::panel) {
            ServiceSlot<SecureSocketContextProvider>::reset();
            SecureSocketContextProvider::instance().setExtraTrustedCertificates(
                QSslCertificate::fromPath(PanelPeer::shared().caPath(), QSsl::Pem));
            PanelPeer::shared().control(Json{{"reset", true}});
            fx.setPrimary(PanelPeer::shared().url());
        }
        m_base = primaryApiBaseUrl();
        fx.write("device_id", "dev-contract-1");
        keys.setKeyPairForTesting(sharedTestKeyPair());
        keys.setCurrentBase(m_base);
        airport.setKeyInvalidator([] {});
    }
    ~ContractStack()
    {
        runTask(middleware.settle());
        ApiConfig::resetSharedState();
        if (m_side == Side::panel) {
            PanelPeer::shared().control(Json{{"reset", true}});
            ServiceSlot<SecureSocketContextProvider>::reset();
        }
    }

    QString base() const { return m_base; }
    int keyExchanges()
    {
        return m_side == Side::fake ? backend.keyRegistrations : PanelPeer::shared().counter("key_register");
    }
    // The envelope the backend opened last since the stack was made, or null.
    Json lastEnvelope()
    {
        if (m_side == Side::fake)
            return backend.envelopes.isEmpty() ? Json() : backend.envelopes.last();
        // The panel keeps its last envelope across a reset; its log of opened queries starts again.
        const Json state = PanelPeer::shared().state();
        return state.value("query_log", Json::array()).empty() ? Json() : state.value("last_query", Json());
    }

private:
    Side m_side;
    QString m_base;

public:
    ProviderFixture fx;
    FakeBackend backend;
    NameResolver resolver;
    RhttpClient http{RhttpClient::Options{}, &resolver};
    KeyManager::Poster poster;
    AirportService airport{&fx.storage(), &fx.cache(), &http};
    MiddlewareManager middleware{&fx.storage(), &http};
    KeyManager keys{&fx.storage(), &middleware, &airport, poster};
    EncryptedHttpClient transport{&keys, &fx.storage(), &middleware, &airport, poster};
    QTemporaryDir plainDir;
    PreferencesStore plainPrefs{plainDir.filePath("plain.json")};
    ApiConfig config{&fx.storage(), &plainPrefs};
    V2QueryClient client{&transport, &config};
};

// What one query came to, as its caller sees it.
struct Outcome {
    QString result;  // "answer: <d as JSON>" or "<exception type>: <its text>", the base URL as <base>
    int keyExchanges = 0;
    Json envelopeKeys;  // the names in the envelope the backend opened, or null when it opened none
    QString action;  // the envelope's action

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << o.result.toStdString() << " | key exchanges " << o.keyExchanges << " | envelope "
               << o.envelopeKeys.dump() << " " << o.action.toStdString();
}

QCoro::Task<QString> resultOf(V2QueryClient& client, QString action)
{
    try {
        const Json d = co_await client.query(action);
        co_return "answer: " + json::toText(d);
    } catch (const AppError& e) {
        co_return QString::fromLatin1(typeid(e).name()) + ": " + e.toString();
    } catch (const std::exception& e) {
        co_return QString::fromLatin1(typeid(e).name()) + ": " + errorText(e);
    }
}

struct ContractCase {
    const char* name;
    std::function<void(FakeBackend&, const QString& base)> fake;  // the fake's fields for it
    Json panel;                                                      // the panel's switches for it
};

const char* const kAction = "app.check_update";
// The page a front answers while the backend behind it is down.
const QString kMaintenancePage = QStringLiteral(
    "<!DOCTYPE html><html><head><title>Down for maintenance</title></head>"
    "<body><h1>Down for maintenance</h1><p>We'll be back shortly.</p></body></html>");
// What the panel answers for that action with no switch set; the fake is handed the same answer.
const Json kUpdateAnswer = Json{{"has_update", false}, {"force_update", false}, {"version_code", 261},
                                {"download_urls", Json::array()}};

std::vector<ContractCase> contractCases()
{
    const auto answering = [](FakeBackend& b) {
        b.handler = [](const QString&, const Json&) { return Json{{"c", 0}, {"m", "ok"}, {"d", kUpdateAnswer}}; };
    };
    return {
        {"an answer", [=](FakeBackend& b, const QString&) { answering(b); }, Json::object()},
        {"an inner refusal code",
         [](FakeBackend& b, const QString&) {
             b.handler = [](const QString&, const Json&) {
                 return Json{{"c", 5000}, {"m", "forced inner code 5000"}, {"d", nullptr}};
             };
         },
         Json{{"inner_code", {{kAction, 5000}}}}},
        {"an outer refusal code",
         [](FakeBackend& b, const QString&) { b.outerReply = Json{{"code", 3001}, {"message", "forced outer code 3001"}}; },
         Json{{"outer_code", {{kAction, 3001}}}}},
        {"an HTTP 401", [](FakeBackend& b, const QString& base) { b.statusFor[base] = 401; },
         Json{{"status", {{"query", 401}}}}},
        {"an HTTP 503", [](FakeBackend& b, const QString& base) { b.statusFor[base] = 503; },
         Json{{"status", {{"query", 503}}}}},
        {"a page that is no JSON",
         [](FakeBackend& b, const QString& base) { b.rawReplyFor[base] = {200, kMaintenancePage}; },
         Json{{"break", {{"query", "html"}}}}},
        {"a key the backend forgot",
         [=](FakeBackend& b, const QString&) {
             answering(b);
             b.forgetKeysBeforeNextQueries = 1;
         },
         Json{{"key_expired_once", true}}},
        {"a wrong reply signature", [](FakeBackend& b, const QString&) { b.badSignature = true; },
         Json{{"bad_signature", true}}},
        {"an unsigned reply", [=](FakeBackend& b, const QString&) {
             answering(b);
             b.unsigned_ = true;
         }, Json{{"unsigned", true}}},
        {"a reply dated 400 s ago", [](FakeBackend& b, const QString&) { b.replyTimestampOffset = -400; },
         Json{{"expired_timestamp", true}}},
        {"a tampered reply", [](FakeBackend& b, const QString&) { b.tamper = true; }, Json{{"tamper", true}}},
        {"no answer within the limit", [](FakeBackend& b, const QString&) { b.delayMs = 60'000; },
         Json{{"stall_actions", {{kAction, 60'000}}}}},
    };
}

Outcome run(Side side, const ContractCase& c)
{
    ContractStack stack(side);
    runTask(stack.transport.ensureInitialized(true));
    const int exchanges = stack.keyExchanges();
    if (side == Side::fake)
        c.fake(stack.backend, stack.base());
    else
        PanelPeer::shared().control(c.panel);
    Outcome out;
    out.result = runTask(resultOf(stack.client, QString::fromLatin1(kAction))).replace(stack.base(), "<base>");
    if (side == Side::panel)
        PanelPeer::shared().control(Json{{"stall_actions", nullptr}});  // a held answer is let go
    out.keyExchanges = stack.keyExchanges() - exchanges;
    const Json envelope = stack.lastEnvelope();
    if (envelope.is_object()) {
        out.envelopeKeys = Json::array();
        for (const auto& [key, value] : envelope.items())
            out.envelopeKeys.push_back(key);
        out.action = json::qstr(envelope.value("a", std::string()));
    }
    return out;
}

}  // namespace

TEST(BackendContract, TheFakeBackendRepliesAndFailsAsTheLocalPanelDoes)
{
    ASSERT_TRUE(PanelPeer::shared().isRunning()) << "the local panel did not start";
    // Every limit twenty times shorter: the 20 s a query waits for its answer are one second.
    const double scale = Timing::scale();
    struct Restore {
        double scale;
        ~Restore() { Timing::setScale(scale); }
    } restore{scale};
    Timing::setScale(scale * 0.05);
    for (const ContractCase& c : contractCases()) {
        SCOPED_TRACE(c.name);
        const Outcome panel = run(Side::panel, c);
        const Outcome fake = run(Side::fake, c);
        EXPECT_EQ(fake, panel);
    }
}
