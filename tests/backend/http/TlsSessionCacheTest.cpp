/*
 * Checks that a kept ticket is handed out once and that the number of origins stays within
 * kMaxOrigins.
 */
#include <gtest/gtest.h>

#include "backend/http/TlsSessionCache.h"

TEST(TlsSessionCache, ATicketIsOfferedOnceAndTheOriginsKeptAreBounded)
{
    TlsSessionCache cache;
    const auto origin = [](int i) { return QStringLiteral("https://h%1.example:443").arg(i); };
    cache.keep(origin(0), {});
    EXPECT_EQ(cache.kept(), 0) << "an empty ticket is nothing to keep";

    // The bound is inclusive, so kMaxOrigins + 1 different origins are kept and the last one
    // forces an older one out.
    for (int i = 0; i <= TlsSessionCache::kMaxOrigins; ++i)
        cache.keep(origin(i), "ticket " + QByteArray::number(i));
    EXPECT_EQ(cache.kept(), TlsSessionCache::kMaxOrigins);
    const int last = TlsSessionCache::kMaxOrigins;
    cache.keep(origin(last), "newer");  // a kept origin takes its newer ticket without making room
    EXPECT_EQ(cache.kept(), TlsSessionCache::kMaxOrigins);

    EXPECT_EQ(cache.take(origin(last)), "newer");
    EXPECT_EQ(cache.take(origin(last)), QByteArray()) << "a ticket is offered to one connection only";
    cache.forget();
    EXPECT_EQ(cache.kept(), 0);
}
