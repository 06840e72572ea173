/*
 * Checks the guard that limits what QML may load to the application's resources and files inside
 * its own folders. The first two tests ask allows directly, once with a given folder list and once
 * with the default folders. The last one installs the guard on a real engine and sends an image, a
 * script request and plain fetches through it, with a loopback server recording whatever reaches
 * it.
 */
#include <memory>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include "common/TestSupport.h"
#include "shell/window/QmlNetworkGuard.h"

namespace {

// Creates missing parent folders first, and returns false when the file cannot be opened or fewer
// bytes than given are written.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TEST(QmlNetworkGuard, AllowsTheApplicationsResourcesAndFilesInsideItsFoldersOnly)
{
    QTemporaryDir own;
    QTemporaryDir other;
    ASSERT_TRUE(own.isValid() && other.isValid());
    ASSERT_TRUE(writeFile(own.filePath("assets/logo.png"), "png"));
    ASSERT_TRUE(writeFile(other.filePath("secret.txt"), "secret"));
    // A folder whose name merely begins like the client's own is another folder (beside it, so it is
    // removed here).
    const std::shared_ptr<void> removeTwin(nullptr, [&own](void*) { QDir(own.path() + "-twin").removeRecursively(); });
    // The deleter of removeTwin runs even though its pointer is null, so the twin folder also goes
    // when an assertion ends the test early.
    ASSERT_TRUE(writeFile(own.path() + "-twin/x.png", "png"));
    // The link lies inside the allowed folder but its target does not; the target decides.
    ASSERT_TRUE(QFile::link(other.filePath("secret.txt"), own.filePath("assets/link.txt")));
    const QStringList folders{own.path()};
    const QString ownUrl = QUrl::fromLocalFile(own.path()).toString();

    struct Case {
        QString url;
        bool allowed;
    };
    // A file need not exist to be allowed, but the folder itself is not a file inside it. Paths
    // are judged after ".." is resolved, and a file URL that names a host is refused even when its
    // path would fit. The scheme is compared without regard to case.
    const Case cases[] = {
        {"qrc:/Vabrix/Kit/ToastHost.qml", true},
        {"QRC:/Vabrix/Shell/assets/icon.png", true},
        {ownUrl + "/assets/logo.png", true},
        {ownUrl + "/not-written-yet.json", true},
        {ownUrl, false},
        {ownUrl + "/../" + QFileInfo(other.path()).fileName() + "/secret.txt", false},
        {ownUrl + "/assets/link.txt", false},
        {QUrl::fromLocalFile(other.filePath("secret.txt")).toString(), false},
        {QUrl::fromLocalFile(own.path() + "-twin/x.png").toString(), false},
        {"file://fileserver" + own.path() + "/assets/logo.png", false},
        {"file:///etc/passwd", false},
        {"http://127.0.0.1:9/x.png", false},
        {"https://example.com/x.png", false},
        {"ftp://127.0.0.1/x.png", false},
        {"data:image/png;base64,iVBORw0KGgo=", false},
        {"image://icons/close", false},
        {"", false},
        {"relative/x.png", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(QmlNetworkGuard::allows(QUrl(c.url), folders), c.allowed);
    }
}

TEST(QmlNetworkGuard, TheClientsOwnFoldersAreItsSupportDocumentsDataAndExecutableFolders)
{
    TempAppRoot root;
    const QString inSupport = root.file("support/cache/x.png");
    ASSERT_TRUE(writeFile(inSupport, "png"));
    EXPECT_TRUE(QmlNetworkGuard::allows(QUrl::fromLocalFile(inSupport)));
    EXPECT_TRUE(QmlNetworkGuard::allows(QUrl::fromLocalFile(root.file("documents/a.txt"))));
    // Neither this file nor documents/a.txt has been written: the answer depends on the location
    // alone.
    EXPECT_TRUE(QmlNetworkGuard::allows(QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/data/a.png")));
    EXPECT_FALSE(QmlNetworkGuard::allows(QUrl::fromLocalFile(root.file("tmp/core-config.json"))))
        << "the shared temporary folder is not the client's own";
}

// An engine with the guard: what an item, a script or the engine's own manager asks of the network is
// refused without a connection, and the refusal arrives as an ordinary failure.
TEST(QmlNetworkGuard, AnEngineWithTheGuardConnectsNowhereAndStillReadsItsOwnFiles)
{
    TempAppRoot root;
    SilentServer server;
    ASSERT_TRUE(server.listening());
    const QString remote = QStringLiteral("http://127.0.0.1:%1/pixel.png").arg(server.port());
    QQmlEngine engine;
    // Installed before anything is loaded, because the engine creates its network manager on first
    // use and then keeps it.
    QmlNetworkGuard::install(&engine);
    QQmlComponent component(&engine);
    // The item copies the image's status and the request's outcome into properties of its own,
    // which the test can poll from C++. The request status starts at -1, so the later 0 proves
    // that the script's handler wrote it.
    component.setData(QStringLiteral(R"(
import QtQuick
Item {
    property string remote
    property int imageStatus: picture.status
    property int requestState: 0
    property int requestStatus: -1
    Image { id: picture; source: remote }
    Component.onCompleted: {
        const request = new XMLHttpRequest()
        request.onreadystatechange = function() {
            if (request.readyState === XMLHttpRequest.DONE) {
                requestStatus = request.status
                requestState = request.readyState
            }
        }
        request.open("GET", remote)
        request.send()
    }
}
)").toUtf8(), QUrl());
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // Initial properties are set before Component.onCompleted runs, so the script already has the
    // address when it opens its request.
    std::unique_ptr<QObject> item(component.createWithInitialProperties({{"remote", remote}}));
    ASSERT_NE(item, nullptr) << component.errorString().toStdString();
    constexpr int kImageError = 3;  // Image.Error
    ASSERT_TRUE(waitUntil([&] { return item->property("imageStatus").toInt() == kImageError; }))
        << "a remote image fails at once; it is not left waiting on a server";
    // 4 is XMLHttpRequest.DONE. The script writes requestStatus before requestState, so once the
    // state is seen the status is final.
    ASSERT_TRUE(waitUntil([&] { return item->property("requestState").toInt() == 4; }));
    EXPECT_EQ(item->property("requestStatus").toInt(), 0);

    QNetworkAccessManager* manager = engine.networkAccessManager();
    ASSERT_NE(manager, nullptr);
    const QString ownFile = root.file("support/notice.txt");
    ASSERT_TRUE(writeFile(ownFile, "from the client"));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(writeFile(elsewhere.filePath("x.txt"), "not ours"));
    struct Fetch {
        QUrl url;
        QNetworkReply::NetworkError error;
        QByteArray body;
    };
    // The refused fetches carry an error and an empty body; the client's own file shows that the
    // same manager still reads what is allowed.
    const Fetch fetches[] = {
        {QUrl(remote), QNetworkReply::ContentAccessDenied, {}},
        {QUrl::fromLocalFile(elsewhere.filePath("x.txt")), QNetworkReply::ContentAccessDenied, {}},
        {QUrl::fromLocalFile(ownFile), QNetworkReply::NoError, "from the client"},
    };
    for (const Fetch& f : fetches) {
        SCOPED_TRACE(f.url.toString().toStdString());
        // A QPointer becomes null if the reply is deleted elsewhere during the wait, which the
        // assertion below then reports instead of reading freed memory.
        QPointer<QNetworkReply> reply = manager->get(QNetworkRequest(f.url));
        bool finished = false;
        // Connected only after get has returned, so a refusal too must be signalled later from the
        // event loop. A signal sent inside get would be missed and the wait would run out.
        QObject::connect(reply, &QNetworkReply::finished, [&] { finished = true; });
        ASSERT_TRUE(waitUntil([&] { return finished; }));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error(), f.error);
        EXPECT_EQ(reply->readAll(), f.body);
        // The caller owns the reply, and the connected lambda refers to a variable of this loop
        // pass.
        delete reply;
    }
    // What was asked, not what connected: a client of another test running beside this one can reach the port.
    for (const QByteArray& request : server.received())
        EXPECT_FALSE(request.contains("pixel.png")) << "the loopback server was asked: " << request.left(200).toStdString();
}

}  // namespace
