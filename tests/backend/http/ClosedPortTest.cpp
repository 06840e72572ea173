#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "common/TestSupport.h"

// The port a test means to find closed: refused at once, and nobody else's while the test holds it.
TEST(ClosedPort, RefusesAConnectionAndCannotBeTakenWhileHeld)
{
    const ClosedPort closed;
    ASSERT_TRUE(closed.held());
    EXPECT_EQ(closed.url(), QStringLiteral("https://127.0.0.1:%1").arg(closed.port()));

    QTcpServer other;
    EXPECT_FALSE(other.listen(QHostAddress::LocalHost, closed.port())) << "another listener took the held port";
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, closed.port());
    EXPECT_FALSE(client.waitForConnected(5000));
    EXPECT_EQ(client.error(), QAbstractSocket::ConnectionRefusedError) << client.errorString().toStdString();
}
