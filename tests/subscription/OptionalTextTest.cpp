// A node's optional texts read back as given: absent, empty and non-empty are three different values, through
// copies, moves, and the round trip to and from std::optional.
#include <gtest/gtest.h>

#include <optional>

#include "subscription/OptionalText.h"
#include "subscription/ServerNode.h"

// Each row goes through construction, copying and assignment, and all four resulting objects face
// the same checks.
TEST(OptionalText, AbsentEmptyAndTextStayApartThroughCopiesMovesAndStdOptional)
{
    struct Case {
        const char* name;
        std::optional<QString> given;
    };
    const Case cases[] = {
        {"absent", std::nullopt},
        {"a null text, which is a present empty text", QString()},
        {"an empty text", QStringLiteral("")},
        {"a text", QStringLiteral("ws")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OptionalText held(c.given);
        EXPECT_EQ(held.has_value(), c.given.has_value());
        const OptionalText copied = held;
        OptionalText moved = OptionalText(held);
        OptionalText assigned;
        assigned = moved;
        const OptionalText* forms[] = {&held, &copied, &moved, &assigned};
        for (const OptionalText* t : forms) {
            // Assigning to std::optional uses the type's own conversion, so this line tests the
            // trip back.
            const std::optional<QString> back = *t;
            EXPECT_EQ(back.has_value(), c.given.has_value());
            if (c.given) {
                EXPECT_EQ(*back, *c.given);
                // QString's equality treats a null and an empty text as the same, so the
                // comparison above cannot tell them apart. This check can: the row that gives a
                // null QString() must come back as a present text that is not null.
                EXPECT_FALSE(back->isNull());
                EXPECT_EQ(t->value_or(QStringLiteral("fallback")), *c.given);
            } else {
                EXPECT_EQ(t->value_or(QStringLiteral("fallback")), QStringLiteral("fallback"));
                // The cast to void discards the result, as the exception alone matters here.
                EXPECT_THROW((void)t->value(), std::bad_optional_access);
            }
            EXPECT_TRUE(*t == held);
            EXPECT_EQ(*t == std::nullopt, !c.given.has_value());
        }
    }
}

TEST(OptionalText, ComparesAsTheOptionalItStandsFor)
{
    const OptionalText absent;
    const OptionalText empty(QStringLiteral(""));
    const OptionalText ws(QStringLiteral("ws"));
    EXPECT_FALSE(absent == empty);
    EXPECT_FALSE(empty == ws);
    EXPECT_TRUE(ws == QStringLiteral("ws"));
    EXPECT_TRUE(ws == "ws");
    // Absent is not equal to a null QString, while the present empty text below is, because a null
    // QString counts as present.
    EXPECT_FALSE(absent == QString());
    EXPECT_TRUE(empty == QString());
    EXPECT_TRUE(ws == std::optional<QString>(QStringLiteral("ws")));
    EXPECT_FALSE(absent == std::optional<QString>(QString()));
    OptionalText reset = ws;
    reset = std::nullopt;
    EXPECT_FALSE(reset.has_value());
}

// The node keeps the room it saves: four optional texts take what four texts take.
TEST(OptionalText, TakesTheRoomOfOneText)
{
    // Equal sizes leave no space for a separate flag, so absence has to be recorded inside the
    // text's own storage.
    EXPECT_EQ(sizeof(OptionalText), sizeof(QString));
    ServerNode node;
    node.network = QStringLiteral("");
    // Assignment from a narrow literal must make the option present, just as assignment from a
    // QString does.
    node.security = "tls";
    EXPECT_TRUE(node.network.has_value());
    EXPECT_TRUE(node.network->isEmpty());
    EXPECT_EQ(*node.security, QStringLiteral("tls"));
    // Nothing assigned this option, so a fresh node starts with it absent rather than empty.
    EXPECT_FALSE(node.credential);
}
