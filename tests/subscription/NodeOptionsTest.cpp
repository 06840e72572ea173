#include <gtest/gtest.h>

#include "subscription/ServerNode.h"

TEST(NodeOptions, CopiesShareTheOptionsUntilOneChangesItsOwn)
{
    ServerNode node;
    EXPECT_TRUE(node.options.is_object());
    EXPECT_TRUE(node.options.empty());
    node.options = Json::parse(R"({"sni":"a.example","alpn":["h2"]})");
    const ServerNode copy = node;
    // One object behind both: a list copied whole costs the nodes' own fields, not their options.
    EXPECT_EQ(&copy.options.json(), &node.options.json());

    ServerNode changed = node;
    changed.options.edit()["sni"] = "b.example";
    EXPECT_NE(&changed.options.json(), &node.options.json());
    EXPECT_EQ(node.options["sni"], Json("a.example"));
    EXPECT_EQ(copy.options["sni"], Json("a.example"));
    EXPECT_EQ(changed.options["sni"], Json("b.example"));
    EXPECT_FALSE(node.options == changed.options);
    EXPECT_TRUE(node.options == copy.options);

    // The sole holder changes its object in place.
    const Json* before = &changed.options.json();
    changed.options.edit()["fp"] = "chrome";
    EXPECT_EQ(&changed.options.json(), before);

    // Reading an absent member neither adds it nor fails.
    EXPECT_TRUE(node.options["absent"].is_null());
    EXPECT_EQ(node.options.value("absent", Json(5)), Json(5));
    EXPECT_FALSE(node.options.contains("absent"));
    EXPECT_EQ(node.options.dump(), R"({"sni":"a.example","alpn":["h2"]})");

    // Nodes without options share one empty object, and a change to one of them is its own.
    ServerNode a, b;
    EXPECT_EQ(&a.options.json(), &b.options.json());
    a.options.edit()["x"] = 1;
    EXPECT_TRUE(b.options.empty());
    EXPECT_EQ(a.options.size(), 1u);
}
